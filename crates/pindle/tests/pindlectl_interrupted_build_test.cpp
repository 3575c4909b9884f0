// Builds that end early: `pindlectl build` killed (SIGKILL) or interrupted
// (SIGTERM, SIGINT) while its spill and staging directories exist, or while
// it deletes a broken index directory that it moved aside, and the
// next build's removal of what killed builds left in the cache directory,
// which takes nothing a running build still holds and follows no link.
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using pindle::testing::git;
using pindle::testing::git_line;
using pindle::testing::list_dir;
using pindle::testing::RunOptions;
using pindle::testing::RunResult;
using pindle::testing::ScratchDir;
using pindle::testing::write_file;

const std::string kHex = "0102030405060708090a0b0c0d0e0f1011121314";

RunOptions build_options() {
    RunOptions options;
    options.env = {"PINDLE_NUM_THREADS=2", "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null",
                   "GIT_CEILING_DIRECTORIES=" + fs::temp_directory_path().string()};
    return options;
}

void make_repo(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& files) {
    fs::create_directories(dir);
    git(dir, {"init", "-q"});
    for (const auto& [name, contents] : files) write_file(dir + "/" + name, contents);
    git(dir, {"add", "-A"});
    git(dir, {"commit", "-q", "-m", "first"});
}

// Names in the cache directory that belong to a build in progress.
std::vector<std::string> build_dirs_in(const std::string& cache) {
    std::vector<std::string> found;
    for (const auto& name : list_dir(cache)) {
        if (name.starts_with("pindle-spill-") || name.find(".staging.") != std::string::npos ||
            name.find(".stale.") != std::string::npos)
            found.push_back(name);
    }
    return found;
}

bool has_spill_dir(const std::string& cache) {
    for (const auto& name : list_dir(cache)) {
        if (name.starts_with("pindle-spill-")) return true;
    }
    return false;
}

bool has_segment_file(const std::string& cache) {
    for (const auto& name : list_dir(cache)) {
        if (name.starts_with("pindle-spill-") && !list_dir(cache + "/" + name).empty()) return true;
    }
    return false;
}

bool has_stale_dir(const std::string& cache) {
    for (const auto& name : list_dir(cache)) {
        if (name.find(".stale.") != std::string::npos) return true;
    }
    return false;
}

bool has_staging_dir(const std::string& cache) {
    for (const auto& name : list_dir(cache)) {
        if (name.find(".staging.") != std::string::npos) return true;
    }
    return false;
}

// True once the child has ended (it is left to wait_program to collect).
bool has_ended(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Waits until `ready` holds; false when the child ended (or a minute passed) first.
bool wait_until(pid_t pid, const std::function<bool()>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) return true;
        if (has_ended(pid)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// A pipe whose buffer is full: a program writing to it blocks.
struct FullPipe {
    int fds[2] = {-1, -1};
    FullPipe() {
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
        const std::string chunk(4096, 'x');
        while (::write(fds[1], chunk.data(), chunk.size()) > 0) {}
        ::fcntl(fds[1], F_SETFL, 0);
    }
    ~FullPipe() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
};

class InterruptedBuild : public ::testing::Test {
protected:
    // One repository large enough that a build with the 64 MB limit spills
    // and spends a while writing its index (random lines give many distinct
    // n-grams), and one small repository, shared by all tests.
    static void SetUpTestSuite() {
        root_ = new ScratchDir();
        std::mt19937 rng(7);
        const std::string chars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
        std::vector<std::pair<std::string, std::string>> files;
        for (int f = 0; f < 100; ++f) {
            std::string text;
            for (int line = 0; line < 160; ++line) {
                for (int c = 0; c < 60; ++c) text += chars[rng() % chars.size()];
                text += '\n';
            }
            files.emplace_back(fmt::format("f{}.txt", f), std::move(text));
        }
        make_repo(big_repo(), files);
        make_repo(small_repo(), {{"main.c", "int main(void) { return 0; }\n"}, {"README", "small\n"}});
    }
    static void TearDownTestSuite() {
        delete root_;
        root_ = nullptr;
    }
    static std::string big_repo() { return root_->path() + "/big"; }
    static std::string small_repo() { return root_->path() + "/small"; }

    // Starts a build of the big repository into `cache` with the 64 MB limit;
    // standard output goes nowhere, standard error to `err_fd` (or nowhere).
    static pid_t start_big_build(const std::string& cache, int err_fd = -1) {
        const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        const pid_t pid = pindle::testing::start_program(pindle::testing::pindlectl_path(),
                                                         {"build", "-w", big_repo(), "-C", cache, "-M", "64"},
                                                         build_options(), devnull, err_fd >= 0 ? err_fd : devnull);
        ::close(devnull);
        return pid;
    }

    static RunResult build_small(const std::string& cache) {
        return pindle::testing::run_pindlectl({"build", "-w", small_repo(), "-C", cache}, build_options());
    }

    static ScratchDir* root_;
};

ScratchDir* InterruptedBuild::root_ = nullptr;

struct KillPoint {
    const char* name;
    std::function<bool(const std::string& cache)> reached;
};

const std::vector<KillPoint> kKillPoints = {
    {"after the first spill", has_segment_file},
    {"while writing the index", has_staging_dir},
};

TEST_F(InterruptedBuild, KilledBuildsLeaveFoldersThatTheNextBuildRemoves) {
    for (const KillPoint& point : kKillPoints) {
        SCOPED_TRACE(point.name);
        ScratchDir tmp;
        const std::string cache = tmp.path();
        const pid_t pid = start_big_build(cache);
        const bool reached = wait_until(pid, [&] { return point.reached(cache); });
        ::kill(pid, SIGKILL);
        const RunResult killed = pindle::testing::wait_program(pid);
        ASSERT_TRUE(reached) << "the build ended before it could be killed";
        EXPECT_EQ(killed.signal, SIGKILL);
        ASSERT_FALSE(build_dirs_in(cache).empty());

        // The next build, of another repository, removes what the killed one left.
        const RunResult next = build_small(cache);
        EXPECT_EQ(next.exit_code, 0) << next.err;
        EXPECT_TRUE(next.out.starts_with("{\"success\":[2,")) << next.out;
        EXPECT_EQ(build_dirs_in(cache), std::vector<std::string>{});
    }
}

TEST_F(InterruptedBuild, TerminationSignalsRemoveTheBuildsFoldersAndEndTheProcessWithTheSignal) {
    struct Point {
        const char* name;
        bool block_stderr;  // the build is held at its first notice line
        std::function<bool(const std::string& cache)> reached;
    };
    const std::vector<Point> points = {
        {"held at its notice line", true, has_spill_dir},
        {"after the first spill", false, has_segment_file},
        {"while writing the index", false, has_staging_dir},
    };
    for (const int sig : {SIGTERM, SIGINT}) {
        for (const Point& point : points) {
            SCOPED_TRACE(std::string(point.name) + (sig == SIGTERM ? ", SIGTERM" : ", SIGINT"));
            ScratchDir tmp;
            const std::string cache = tmp.path();
            FullPipe full;
            const pid_t pid = start_big_build(cache, point.block_stderr ? full.fds[1] : -1);
            const bool reached = wait_until(pid, [&] { return point.reached(cache); });
            ::kill(pid, sig);
            const RunResult ended = pindle::testing::wait_program(pid);
            ASSERT_TRUE(reached) << "the build ended before the signal";
            EXPECT_EQ(ended.signal, sig);
            EXPECT_EQ(ended.exit_code, -1);
            EXPECT_EQ(build_dirs_in(cache), std::vector<std::string>{});
        }
    }
}

// A broken index directory of the big repository's commit (no index.bin)
// with many files, so that deleting it once it is moved aside takes a while.
void make_broken_index_dir(const std::string& dir) {
    for (int d = 0; d < 40; ++d) {
        for (int f = 0; f < 500; ++f) write_file(fmt::format("{}/d{}/f{}", dir, d, f), "old\n");
    }
}

TEST_F(InterruptedBuild, TheBrokenIndexDirectoryMovedAsideGoesWithAnInterruptedBuildOrTheNextBuild) {
    const std::string head = git_line(big_repo(), {"rev-parse", "HEAD"});
    for (const int sig : {SIGKILL, SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        ScratchDir tmp;
        const std::string cache = tmp.path();
        make_broken_index_dir(cache + "/" + head);
        const pid_t pid = start_big_build(cache);
        const bool reached = wait_until(pid, [&] { return has_stale_dir(cache); });
        ::kill(pid, sig);
        const RunResult ended = pindle::testing::wait_program(pid);
        ASSERT_TRUE(reached) << "the build ended before the signal";
        EXPECT_EQ(ended.signal, sig);
        if (sig == SIGKILL) {
            ASSERT_TRUE(has_stale_dir(cache));
            const RunResult next = build_small(cache);
            EXPECT_EQ(next.exit_code, 0) << next.err;
        }
        EXPECT_EQ(build_dirs_in(cache), std::vector<std::string>{});
    }
}

TEST_F(InterruptedBuild, ARunningBuildKeepsItsFoldersWhileAnotherBuildStarts) {
    ScratchDir tmp;
    const std::string cache = tmp.path();
    const pid_t pid = start_big_build(cache);
    ASSERT_TRUE(wait_until(pid, [&] { return has_segment_file(cache); }));
    const std::vector<std::string> running = build_dirs_in(cache);

    const RunResult other = build_small(cache);
    EXPECT_EQ(other.exit_code, 0) << other.err;
    if (!has_ended(pid)) {
        // Still running: its spill directory is where it was.
        for (const auto& name : running) EXPECT_TRUE(fs::is_directory(cache + "/" + name)) << name;
    }
    const RunResult first = pindle::testing::wait_program(pid);
    EXPECT_EQ(first.exit_code, 0);
    EXPECT_EQ(build_dirs_in(cache), std::vector<std::string>{});
    EXPECT_EQ(list_dir(cache).size(), 2u);  // both index directories
}

// Holds an exclusive lock on a directory, as a running build does.
class HeldLock {
public:
    explicit HeldLock(const std::string& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        EXPECT_GE(fd_, 0) << dir;
        EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0) << dir;
    }
    ~HeldLock() { ::close(fd_); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    int fd_;
};

TEST_F(InterruptedBuild, TheSweepTakesOnlyUnlockedBuildFoldersAndFollowsNoLink) {
    ScratchDir tmp;
    const std::string cache = tmp.path() + "/cache";
    const std::string outside = tmp.path() + "/outside";
    write_file(outside + "/keep.txt", "the user's own file\n");
    fs::create_directories(cache);

    // Left by killed builds: removed, links inside them removed without following.
    const std::vector<std::string> abandoned = {"pindle-spill-Ab3dE9", kHex + ".staging.4242.18446744073709551615",
                                                kHex + ".stale.4242.7"};
    for (const auto& name : abandoned) {
        write_file(cache + "/" + name + "/segment_0.bin", "segment");
        write_file(cache + "/" + name + "/nested/deeper/postings.bin", "postings");
        fs::create_directory_symlink(outside, cache + "/" + name + "/link-to-outside");
        fs::create_directory_symlink(outside, cache + "/" + name + "/nested/link-to-outside");
        fs::create_symlink(outside + "/keep.txt", cache + "/" + name + "/file-link");
    }
    // Held by a running build (this process): kept with their contents.
    const std::vector<std::string> held = {"pindle-spill-Held01", kHex + ".staging.7.8", kHex + ".stale.7.9"};
    for (const auto& name : held) write_file(cache + "/" + name + "/segment_0.bin", "in use");
    HeldLock spill_lock(cache + "/" + held[0]);
    HeldLock staging_lock(cache + "/" + held[1]);
    HeldLock stale_lock(cache + "/" + held[2]);
    // Named like build folders but links or files, or named otherwise: kept.
    fs::create_directory_symlink(outside, cache + "/pindle-spill-Link01");
    fs::create_directory_symlink(outside, cache + "/" + kHex + ".staging.1.2");
    write_file(cache + "/pindle-spill-File01", "a file\n");
    const std::vector<std::string> others = {"pindle-spill-toolong1", "pindle-spill-",       "notes",
                                             "0102.staging.1.2",      kHex + ".staging.x.2", "0102.stale.1.2",
                                             kHex + ".stale.x.2"};
    for (const auto& name : others) write_file(cache + "/" + name + "/keep.txt", "kept\n");

    const RunResult r = build_small(cache);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("{\"success\":[2,")) << r.out;

    for (const auto& name : abandoned) EXPECT_FALSE(fs::exists(fs::symlink_status(cache + "/" + name))) << name;
    for (const auto& name : held) {
        EXPECT_EQ(pindle::testing::read_file(cache + "/" + name + "/segment_0.bin"), "in use") << name;
    }
    EXPECT_TRUE(fs::is_symlink(cache + "/pindle-spill-Link01"));
    EXPECT_TRUE(fs::is_symlink(cache + "/" + kHex + ".staging.1.2"));
    EXPECT_TRUE(fs::is_regular_file(cache + "/pindle-spill-File01"));
    for (const auto& name : others) EXPECT_TRUE(fs::exists(cache + "/" + name + "/keep.txt")) << name;
    EXPECT_EQ(list_dir(outside), std::vector<std::string>{"keep.txt"});
    EXPECT_EQ(pindle::testing::read_file(outside + "/keep.txt"), "the user's own file\n");
}

}  // namespace
