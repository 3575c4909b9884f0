// Where following a path by its names and links ends: at one of the
// launcher's own descriptors (the system's links to the standard handles,
// the descriptor folders of the process and of its threads, reached
// directly, through links of any kind and through ".."), at its last name
// (paths that only look alike), or nowhere known (a path that cannot be
// followed, which must never count as reaching no descriptor). Also from
// working folders that have no name: removed, or deeper than a path can
// name.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "policy_deletion.h"
#include "test_support.h"

namespace sandbox {
namespace {

namespace fs = std::filesystem;

std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

TEST(FollowPath, ByTheNamesAndLinksOfThePath) {
    const sandbox_test::TempDir dir("policy-deletion");
    const std::string pid = std::to_string(::getpid());
    const std::string tid = std::to_string(::syscall(SYS_gettid));
    sandbox_test::write_file(dir / "plain.json", "{}");
    fs::create_symlink(dir / "plain.json", dir / "file.link");
    fs::create_symlink("/dev/stdin", dir / "stdin.link");
    fs::create_symlink(dir / "stdin.link", dir / "chain.link");
    fs::create_directory_symlink("/proc/self/fd", dir / "fd.link");
    // Relative to the link's own folder, however deep that is.
    std::string up;
    for (const auto& part : dir.path().relative_path()) {
        (void)part;
        up += "../";
    }
    fs::create_symlink(up + "proc/self/fd/0", dir / "relative.link");
    fs::create_symlink(dir / "loop.link", dir / "loop.link");

    // Two links that lead, together, 24 folders of 200 letters deep (far
    // past the longest path the system takes at once); 24 ".." climb back.
    const std::string part(200, 'n');
    const std::string half = part + repeat("/" + part, 11);
    const int middle = sandbox_test::make_folder_chain(dir.path(), part, 12);
    ASSERT_GE(middle, 0);
    const int bottom = sandbox_test::make_folder_chain(dir / half, part, 12);
    ASSERT_GE(bottom, 0);
    ASSERT_EQ(::symlinkat(half.c_str(), middle, "more"), 0);
    fs::create_directory_symlink(half, dir / "deep.link");
    const std::string climb = repeat("../", 24);
    const std::string long_way = (dir / "deep.link" / "more").string() + "/" + climb;

    // Working folders without a name: one removed, one 24 folders deep.
    fs::create_directory(dir / "gone");
    const int gone = ::open((dir / "gone").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(gone, 0);
    fs::remove(dir / "gone");
    ASSERT_EQ(::symlinkat("/dev/stdin", bottom, "stdin.link"), 0);
    constexpr int here = -1;

    struct Case {
        std::string path;
        PathEnd end;
        int descriptor;   // for OwnDescriptor
        int from = here;  // the working folder: this one, or one held
    };
    const PathEnd own = PathEnd::OwnDescriptor;
    const PathEnd none = PathEnd::NoDescriptor;
    const PathEnd unfollowed = PathEnd::Unfollowed;
    const Case cases[] = {
        {"/dev/stdin", own, 0},
        {"/dev/stdout", own, 1},
        {"/dev/stderr", own, 2},
        {"/dev/fd/0", own, 0},
        {"/dev/fd/5", own, 5},
        {"/proc/self/fd/1", own, 1},
        {"/proc/" + pid + "/fd/2", own, 2},
        {"/proc/thread-self/fd/0", own, 0},
        {"/proc/self/task/" + tid + "/fd/0", own, 0},
        {"/dev/../dev/./stdin", own, 0},
        {"//dev//stdin", own, 0},
        {(dir / "stdin.link").string(), own, 0},
        {(dir / "chain.link").string(), own, 0},
        {(dir / "fd.link" / "0").string(), own, 0},
        {(dir / "fd.link" / "name").string(), own, -1},
        {(dir / "relative.link").string(), own, 0},
        // A link of procfs, followed where it leads.
        {"/proc/self/root" + (dir / "stdin.link").string(), own, 0},
        {long_way + "stdin.link", own, 0},
        {"../stdin.link", own, 0, gone},
        {"/proc/self/cwd/../stdin.link", own, 0, gone},
        {"stdin.link", own, 0, bottom},
        {climb + "stdin.link", own, 0, bottom},
        {(dir / "plain.json").string(), none, -1},
        {(dir / "file.link").string(), none, -1},
        {long_way + "plain.json", none, -1},
        {"../plain.json", none, -1, gone},
        {"/proc/self/cwd/../file.link", none, -1, gone},
        {climb + "file.link", none, -1, bottom},
        {"/proc/self/fd", none, -1},
        {"/proc/self/fdinfo/0", none, -1},
        {"/proc/self/cwd", none, -1},
        {"/proc/" + std::to_string(::getppid()) + "/fd/0", none, -1},
        {"/dev/null", none, -1},
        {(dir / "missing.json").string(), unfollowed, -1},
        {(dir / "loop.link").string(), unfollowed, -1},
        {(dir / "plain.json" / "x").string(), unfollowed, -1},
        {(dir / std::string(NAME_MAX + 1, 'x')).string(), unfollowed, -1},
        {"", unfollowed, -1},
    };
    const int home = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(home, 0);
    for (const auto& c : cases) {
        if (c.from != here) {
            ASSERT_EQ(::fchdir(c.from), 0);
        }
        const PathReach reach = follow_path(c.path);
        if (c.from != here) {
            ASSERT_EQ(::fchdir(home), 0);
        }
        const std::string trace = c.path + (c.from == here   ? ""
                                            : c.from == gone ? " (from a removed folder)"
                                                             : " (from a deep folder)");
        EXPECT_EQ(static_cast<int>(reach.end), static_cast<int>(c.end)) << trace;
        if (c.end == own) {
            EXPECT_EQ(reach.descriptor, c.descriptor) << trace;
        }
    }
    for (const int fd : {home, gone, middle, bottom}) ::close(fd);
}

}  // namespace
}  // namespace sandbox
