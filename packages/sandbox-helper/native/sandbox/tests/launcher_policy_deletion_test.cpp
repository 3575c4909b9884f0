// Which paths reach one of the launcher's own descriptors, decided by their
// names and links: the system's links to the standard handles, the
// descriptor folders of the process and of its threads, reached directly,
// through links of any kind and through "..", against paths that only look
// alike.
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "policy_deletion.h"
#include "test_support.h"

namespace sandbox {
namespace {

namespace fs = std::filesystem;

TEST(ReachesOwnDescriptor, ByTheNamesAndLinksOfThePath) {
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
    struct Case {
        std::string path;
        bool reaches;
    };
    const Case cases[] = {
        {"/dev/stdin", true},
        {"/dev/stdout", true},
        {"/dev/stderr", true},
        {"/dev/fd/0", true},
        {"/dev/fd/5", true},
        {"/proc/self/fd/1", true},
        {"/proc/" + pid + "/fd/2", true},
        {"/proc/thread-self/fd/0", true},
        {"/proc/self/task/" + tid + "/fd/0", true},
        {"/dev/../dev/./stdin", true},
        {"//dev//stdin", true},
        {(dir / "stdin.link").string(), true},
        {(dir / "chain.link").string(), true},
        {(dir / "fd.link" / "0").string(), true},
        {(dir / "relative.link").string(), true},
        {(dir / "plain.json").string(), false},
        {(dir / "file.link").string(), false},
        {(dir / "missing.json").string(), false},
        {(dir / "loop.link").string(), false},
        {"/proc/self/fd", false},
        {"/proc/self/fdinfo/0", false},
        {"/proc/self/cwd", false},
        {"/proc/" + std::to_string(::getppid()) + "/fd/0", false},
        {"/dev/null", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reaches_own_descriptor(c.path), c.reaches) << c.path;
    }
}

}  // namespace
}  // namespace sandbox
