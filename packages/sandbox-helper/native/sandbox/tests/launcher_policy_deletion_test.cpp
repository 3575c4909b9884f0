// Where following a path by its names and links ends: at one of the
// launcher's own descriptors (the system's links to the standard handles,
// the descriptor folders of the process and of its threads, reached
// directly, through links of any kind and through ".."), at its last name
// (paths that only look alike), or nowhere (a path that cannot be followed,
// which must never count as reaching no descriptor, with the error the
// system gives for it). A descriptor number that nothing held when the walk
// began names nothing, though the walk holds descriptors of its own. Also from working folders that have no name:
// removed, or deeper than a path can name. And that what is read and what is
// deleted is what that one walk reached, whatever is swapped after it.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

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
    // A descriptor of the process's own that holds a folder, for paths that
    // go on past it.
    const int held = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const std::string through_held = "/proc/self/fd/" + std::to_string(held) + "/";
    const int home = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(home, 0);
    // Numbers that no descriptor holds: the walk takes its own there.
    std::vector<int> free_numbers;
    for (int fd = 0; free_numbers.size() < 4; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0) free_numbers.push_back(fd);
    }

    struct Case {
        std::string path;
        PathEnd end;
        int number;       // OwnDescriptor: the descriptor; Unfollowed: the system's error
        int from = here;  // the working folder: this one, or one held
    };
    // An OwnDescriptor case ends where the system's own lookup ends.
    const PathEnd own = PathEnd::OwnDescriptor;
    const PathEnd none = PathEnd::NoDescriptor;
    const PathEnd unfollowed = PathEnd::Unfollowed;
    std::vector<Case> cases = {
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
        // Past a descriptor that holds a folder: the last descriptor counts.
        {through_held + "plain.json", own, held},
        {through_held + "stdin.link", own, 0},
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
        {dir.path().string() + "/", none, -1},
        {(dir / "missing.json").string(), unfollowed, ENOENT},
        {(dir / "loop.link").string(), unfollowed, ELOOP},
        {(dir / "plain.json" / "x").string(), unfollowed, ENOTDIR},
        {(dir / "plain.json").string() + "/", unfollowed, ENOTDIR},
        {(dir / "plain.json").string() + "/.", unfollowed, ENOTDIR},
        {(dir / "file.link").string() + "/", unfollowed, ENOTDIR},
        {(dir / std::string(NAME_MAX + 1, 'x')).string(), unfollowed, ENAMETOOLONG},
        // Longer than the system takes at once, though it names a short way.
        {dir.path().string() + repeat("/.", PATH_MAX / 2) + "/plain.json", unfollowed, ENAMETOOLONG},
        {"", unfollowed, ENOENT},
    };
    for (const int number : free_numbers) {
        const std::string n = std::to_string(number);
        cases.push_back({"/dev/fd/" + n, own, number});
        cases.push_back({"/proc/self/fd/" + n + "/x", own, number});
        cases.push_back({"/proc/thread-self/fd/" + n, own, number});
        cases.push_back({"/proc/self/fdinfo/" + n, unfollowed, ENOENT});
        cases.push_back({"/proc/self/task/" + tid + "/fdinfo/" + n, unfollowed, ENOENT});
    }
    for (const auto& c : cases) {
        if (c.from != here) {
            ASSERT_EQ(::fchdir(c.from), 0);
        }
        const PathReach reach = follow_path(c.path);
        // What the system finds at the path, from the same working folder.
        struct stat found {};
        const bool exists = ::stat(c.path.c_str(), &found) == 0;
        const int found_error = exists ? 0 : errno;
        if (c.from != here) {
            ASSERT_EQ(::fchdir(home), 0);
        }
        const std::string trace = c.path.substr(0, 300) + (c.from == here   ? ""
                                                           : c.from == gone ? " (from a removed folder)"
                                                                            : " (from a deep folder)");
        EXPECT_EQ(static_cast<int>(reach.end), static_cast<int>(c.end)) << trace;
        if (c.end == own) {
            EXPECT_EQ(reach.descriptor, c.number) << trace;
            EXPECT_EQ(reach.error, found_error) << trace;
        } else if (c.end == unfollowed) {
            EXPECT_EQ(reach.error, c.number) << trace;
            EXPECT_EQ(found_error, c.number) << trace;
        } else {
            // The walk reached what the system reaches.
            EXPECT_EQ(reach.error, 0) << trace;
            ASSERT_TRUE(exists) << trace;
            EXPECT_EQ(reach.reached.st.st_dev, found.st_dev) << trace;
            EXPECT_EQ(reach.reached.st.st_ino, found.st_ino) << trace;
        }
    }
    for (const int fd : {home, gone, middle, bottom, held}) ::close(fd);
}

// What a run reads and deletes is what one walk of the path reached: a
// folder or a name swapped after the walk is neither read nor deleted, and a
// name that no longer leads where the walk went is not opened at all. Each
// case walks its path, changes the tree, then opens what the walk reached and
// removes the entry that a run would delete.
TEST(FollowPath, WhatIsReadAndDeletedIsWhatTheWalkReached) {
    const sandbox_test::TempDir dir("policy-walk");
    // A descriptor of the test's own, reached through a link of procfs.
    sandbox_test::write_file(dir / "held.json", "held");
    const int held = ::open((dir / "held.json").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const std::string held_link = "/proc/self/fd/" + std::to_string(held);
    struct Case {
        const char* name;
        const char* path;    // in the case's folder (see below)
        const char* change;  // made after the walk (sh, in the case's folder)
        const char* read;    // nullptr: the name no longer leads there (EAGAIN)
        std::vector<const char*> gone;
        std::vector<const char*> kept;
    };
    // Each case's folder holds d/p.json ("walked"), d/l.json linking to
    // s.json ("s"), other/p.json ("other"), and desc/p.json linking to the
    // held descriptor, with x a link to desc.
    const Case cases[] = {
        {"nothing changed", "d/p.json", ":", "walked", {"d/p.json"}, {"other/p.json"}},
        {"the folder moved, a link to another folder in its place",
         "d/p.json",
         "mv d d.old && ln -s other d",
         "walked",
         {"d.old/p.json"},
         {"other/p.json", "d"}},
        {"a link to a descriptor's folder replaced by a folder",
         "x/p.json",
         "rm x && mkdir x && echo new > x/p.json",
         "held",
         {},
         {"x/p.json", "desc/p.json"}},
        {"the named link's folder moved, another link in its place",
         "d/l.json",
         "mv d d.old && mkdir d && ln -s ../other/p.json d/l.json",
         "s",
         {"d.old/l.json"},
         {"d/l.json", "s.json", "other/p.json"}},
        {"the file replaced by another", "d/p.json", "echo new > d/q && mv d/q d/p.json", nullptr, {}, {"d/p.json"}},
        {"the file replaced by a link",
         "d/p.json",
         "rm d/p.json && ln -s ../s.json d/p.json",
         nullptr,
         {},
         {"d/p.json", "s.json"}},
        {"the file removed", "d/p.json", "rm d/p.json", nullptr, {}, {}},
    };
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir / ("case" + std::to_string(++serial));
        fs::create_directories(folder / "d");
        fs::create_directories(folder / "other");
        fs::create_directories(folder / "desc");
        sandbox_test::write_file(folder / "d" / "p.json", "walked");
        sandbox_test::write_file(folder / "s.json", "s");
        fs::create_symlink("../s.json", folder / "d" / "l.json");
        sandbox_test::write_file(folder / "other" / "p.json", "other");
        fs::create_symlink(held_link, folder / "desc" / "p.json");
        fs::create_directory_symlink("desc", folder / "x");

        PathReach reach = follow_path((folder / c.path).string());
        ASSERT_EQ(reach.error, 0);
        ASSERT_EQ(std::system(("cd '" + folder.string() + "' && " + c.change).c_str()), 0);
        const auto opened = open_reached(reach);
        if (c.read == nullptr) {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error(), EAGAIN);
        } else {
            ASSERT_TRUE(opened) << opened.error();
            std::string text(64, '\0');
            const ssize_t n = ::pread(opened->get(), text.data(), text.size(), 0);
            ASSERT_GE(n, 0);
            text.resize(static_cast<std::size_t>(n));
            EXPECT_EQ(text, c.read);
            const auto entry = PolicyEntry::take(std::move(reach));
            EXPECT_EQ(entry.has_value(), !c.gone.empty());
            if (entry) entry->remove();
        }
        // Entries, links not followed.
        const auto present = [&](const char* path) {
            return fs::symlink_status(folder / path).type() != fs::file_type::not_found;
        };
        for (const char* path : c.gone) EXPECT_FALSE(present(path)) << path << " was kept";
        for (const char* path : c.kept) EXPECT_TRUE(present(path)) << path << " was deleted";
    }
    EXPECT_EQ(sandbox_test::read_file(dir / "held.json"), "held");
    ::close(held);
}

}  // namespace
}  // namespace sandbox
