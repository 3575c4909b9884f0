/*
 * Checks the CRC-32C, error and platform helpers, from known checksums and error chains to locked
 * directories and the removal of trees. The file tests work in scratch directories, and some place
 * a folder outside the tree to show that links to it are not followed. Code that ends its process,
 * or that needs a fresh one, runs in a child and is judged by its exit code or signal. Whether a
 * lock is held is found out by trying to take it through a separate open of the directory.
 */
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "crc32c.h"
#include "error.h"
#include "platform.h"
#include "test_support.h"

namespace pindle {
namespace {

TEST(Crc32c, KnownVectors) {
    struct Case {
        std::string text;
        std::uint32_t crc;
    };
    const std::vector<Case> cases = {
        {"", 0x00000000u},
        {"a", 0xC1D04330u},
        {"123456789", 0xE3069283u},
        {std::string(32, '\0'), 0x8A9136AAu},
        {std::string(32, '\xFF'), 0x62A8AB43u},
    };
    for (const auto& c : cases) {
        auto* p = reinterpret_cast<const std::uint8_t*>(c.text.data());
        EXPECT_EQ(crc32c(c.text), c.crc) << c.text.size();
        EXPECT_EQ(crc32c_portable(p, c.text.size()), c.crc);
        // Where the processor lacks the instruction, only the general entry point and the portable
        // routine are compared.
        if (crc32c_hardware_available()) {
            EXPECT_EQ(crc32c_hardware(p, c.text.size()), c.crc);
        }
    }
}

// Sixteen neighbouring offsets give every start alignment modulo 16, and the lengths lie on both
// sides of 4 and 8 bytes, where code that works in words has to handle a remainder.
TEST(Crc32c, HardwareAndPortableAgreeOnRandomInput) {
    if (!crc32c_hardware_available()) GTEST_SKIP() << "no CRC-32C instruction on this processor";
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937_64 rng(42);
    std::vector<std::uint8_t> buf(4096);
    for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
    // The furthest read ends at 15 + 4000 = 4015, inside the 4096 bytes.
    for (std::size_t off = 0; off < 16; ++off) {
        for (std::size_t len : {0u, 1u, 3u, 4u, 7u, 8u, 9u, 15u, 31u, 64u, 1000u, 4000u}) {
            ASSERT_EQ(crc32c_hardware(buf.data() + off, len), crc32c_portable(buf.data() + off, len))
                << off << " " << len;
        }
    }
}

TEST(Error, ContextWrapsAndOutermostIsShown) {
    Error e("inner");
    Error wrapped = std::move(e).context("middle").context("outer");
    // The message is the outermost context alone; the chain keeps every layer, from the outermost
    // to the original error.
    EXPECT_EQ(wrapped.message(), "outer");
    EXPECT_EQ(wrapped.chain(), (std::vector<std::string>{"outer", "middle", "inner"}));
}

TEST(Error, SystemErrorsCarryTheirCode) {
    Error e = Error::from_os(ENOENT);
    EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
    EXPECT_EQ(e.os_code(), ENOENT);
    Result<int> r = fail_os(EACCES);
    // Context hides the system's text from message() but leaves it as the last link of the chain.
    auto wrapped = with_context(std::move(r), "failed to open spill file: x");
    ASSERT_FALSE(wrapped.has_value());
    EXPECT_EQ(wrapped.error().message(), "failed to open spill file: x");
    EXPECT_EQ(wrapped.error().chain().back(), "Permission denied (os error 13)");
}

// The call runs in a child process, which must exit with 101 and have "boom" in what it writes to
// standard error.
TEST(BrokenInvariant, ExitsWith101) { EXPECT_EXIT(broken_invariant("boom"), ::testing::ExitedWithCode(101), "boom"); }

TEST(Platform, Basics) {
    EXPECT_GT(platform::current_process_id(), 0u);
    EXPECT_GE(platform::processor_count(), 1u);
    auto mem = platform::total_physical_memory();
    ASSERT_TRUE(mem.has_value());
    // The bound is 64 MiB, a plausibility check and not an exact figure.
    EXPECT_GT(*mem, 64u << 20);
    // Two equal draws of 64 random bits have a chance of one in 2^64, so equality points to a
    // constant or repeated source.
    EXPECT_NE(platform::system_random_u64(), platform::system_random_u64());
    auto missing = platform::canonical_path("/definitely/not/here");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().os_code(), ENOENT);
}

// Workers give the heap's free pages back after a spill, several at once and
// possibly as the first thing the process does with the C library's heap.
// Each round is a fresh child, so that the heap has not been set up yet;
// threads start together to meet inside the call. Every child must end
// normally, in a sanitizer build too.
TEST(Platform, ReleasingTheFreeHeapFromManyThreadsAtOnceIsSafe) {
    constexpr int kRounds = 20, kThreads = 8;
    for (int round = 0; round < kRounds; ++round) {
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::atomic<int> ready{0};
            std::vector<std::thread> threads;
            for (int i = 0; i < kThreads; ++i) {
                threads.emplace_back([&] {
                    // Each thread counts itself in and then spins until all eight have arrived, so
                    // the calls overlap as closely as possible.
                    ready.fetch_add(1);
                    while (ready.load() < kThreads) std::this_thread::yield();
                    platform::release_free_heap();
                });
            }
            for (auto& thread : threads) thread.join();
            // Ends the child here without running exit handlers, so it does not go on with the
            // parent's loop and the remaining tests.
            std::_Exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A child killed by a signal, as after a crash in the heap, fails the first condition.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << ", status " << status;
    }
}

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::write_file;

// Whether another open file description could take the directory's lock now.
bool lock_is_free(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << dir;
    // A flock belongs to the open file description, so this attempt conflicts with a lock held
    // elsewhere in the same process. LOCK_NB makes it fail at once instead of waiting, and the
    // close below drops the lock if it was taken.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// A tree with links to a folder and a file outside it, at the top and deeper down.
void make_tree_with_links(const std::string& root, const std::string& outside) {
    write_file(root + "/a.bin", "a");
    write_file(root + "/sub/deeper/b.bin", "b");
    // The same outside folder is linked at two depths, so a removal that followed a link at either
    // one would take keep.txt with it.
    fs::create_directory_symlink(outside, root + "/dir-link");
    fs::create_directory_symlink(outside, root + "/sub/deeper/dir-link");
    fs::create_symlink(outside + "/keep.txt", root + "/sub/file-link");
}

TEST(Platform, RemoveAllRemovesLinksAndNeverTheirTargets) {
    ScratchDir tmp;
    const std::string outside = tmp / "outside";
    write_file(outside + "/keep.txt", "kept");

    make_tree_with_links(tmp / "tree", outside);
    ASSERT_TRUE(platform::remove_all(tmp / "tree"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "tree")));

    // A link given itself goes, its target stays.
    fs::create_directory_symlink(outside, tmp / "top-link");
    ASSERT_TRUE(platform::remove_all(tmp / "top-link"));
    // Asked without following the link, so a link left behind is noticed even if its target is
    // gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "top-link")));

    write_file(tmp / "file", "x");
    ASSERT_TRUE(platform::remove_all(tmp / "file"));
    EXPECT_FALSE(fs::exists(tmp / "file"));
    // Removing a path that does not exist counts as success.
    EXPECT_TRUE(platform::remove_all(tmp / "missing"));

    EXPECT_EQ(testing::read_file(outside + "/keep.txt"), "kept");
    // The outside folder was given one entry, keep.txt, so a count of one shows that nothing was
    // removed from it or added to it.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

TEST(Platform, LockedDirectoryHoldsItsLockUntilReleased) {
    ScratchDir tmp;
    auto lock = platform::create_locked_directory(tmp / "d");
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_TRUE(lock->held());
    EXPECT_TRUE(fs::is_directory(tmp / "d"));
    EXPECT_FALSE(lock_is_free(tmp / "d"));

    // Moving the lock keeps it held.
    platform::DirectoryLock moved = std::move(*lock);
    EXPECT_FALSE(lock->held());
    EXPECT_FALSE(lock_is_free(tmp / "d"));

    // Creation refuses a directory that already exists instead of taking it over, and it does not
    // make missing parents.
    auto again = platform::create_locked_directory(tmp / "d");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().os_code(), EEXIST);
    auto no_parent = platform::create_locked_directory(tmp / "no/such/d");
    ASSERT_FALSE(no_parent);
    EXPECT_EQ(no_parent.error().os_code(), ENOENT);

    // Releasing gives up the lock but leaves the directory in place.
    moved.release();
    EXPECT_TRUE(lock_is_free(tmp / "d"));
    EXPECT_TRUE(fs::is_directory(tmp / "d"));
}

TEST(Platform, RemoveUnlockedDirectoriesTakesOnlyUnlockedCandidates) {
    ScratchDir tmp;
    const std::string dir = tmp / "cache";
    const std::string outside = tmp / "outside";
    write_file(outside + "/keep.txt", "kept");
    make_tree_with_links(dir + "/cand-abandoned", outside);
    // Stays in scope to the end of the test, which keeps the directory locked during the sweep.
    auto held = platform::create_locked_directory(dir + "/cand-held");
    ASSERT_TRUE(held);
    write_file(dir + "/cand-held/x", "x");
    write_file(dir + "/other/x", "x");
    fs::create_directory_symlink(outside, dir + "/cand-link");
    write_file(dir + "/cand-file", "x");

    // Removal needs a name the filter accepts, a real directory and a free lock. Only
    // cand-abandoned has all three: cand-held is locked, cand-link is a link, cand-file is a file,
    // and other fails the filter.
    platform::remove_unlocked_directories(dir, [](std::string_view name) { return name.starts_with("cand-"); });

    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"cand-file", "cand-held", "cand-link", "other"}));
    EXPECT_TRUE(fs::exists(dir + "/cand-held/x"));
    EXPECT_EQ(testing::read_file(outside + "/keep.txt"), "kept");

    // A cache directory that does not exist is no error.
    platform::remove_unlocked_directories(tmp / "missing", [](std::string_view) { return true; });
}

// In a child process: SIGTERM and SIGINT remove the locked directories and
// end the process with the signal; a signal ignored from the start stays
// ignored and removes nothing.
TEST(PlatformDeathTest, TerminationRemovesLockedDirectoriesAndEndsWithTheSignal) {
    struct Case {
        int sig;
        bool ignored_at_start;
    };
    for (const Case c : {Case{SIGTERM, false}, Case{SIGINT, false}, Case{SIGINT, true}}) {
        SCOPED_TRACE(fmt::format("{}{}", strsignal(c.sig), c.ignored_at_start ? ", ignored at start" : ""));
        ScratchDir tmp;
        const std::string locked = tmp / "locked";
        const std::string released = tmp / "released";
        auto child = [&] {
            // Must come before the registration below, which has to find the signal already
            // ignored.
            if (c.ignored_at_start) std::signal(c.sig, SIG_IGN);
            platform::remove_locked_directories_on_termination();
            // The lock object lives until the process ends, so the directory is still locked when
            // the signal arrives.
            auto kept = platform::create_locked_directory(locked);
            auto let_go = platform::create_locked_directory(released);
            // Code 3 matches neither expected ending, so a failed setup cannot pass as a result.
            if (!kept || !let_go) std::_Exit(3);
            write_file(locked + "/segment_0.bin", "x");
            // Once released, the directory is no longer removed on termination; it must survive in
            // all three cases.
            let_go->release();
            ::kill(::getpid(), c.sig);
            // Long enough for the signal to be taken, unless it is ignored.
            std::this_thread::sleep_for(c.ignored_at_start ? std::chrono::milliseconds(300) : std::chrono::seconds(30));
            // Reached when the signal did not end the process: the expected end when it is
            // ignored, and a failure in the other cases, which demand death by that signal.
            std::_Exit(0);
        };
        if (c.ignored_at_start) {
            EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
            EXPECT_TRUE(fs::exists(locked + "/segment_0.bin"));
        } else {
            EXPECT_EXIT(child(), ::testing::KilledBySignal(c.sig), "");
            EXPECT_FALSE(fs::exists(locked));
        }
        EXPECT_TRUE(fs::is_directory(released));
    }
}

}  // namespace
}  // namespace pindle
