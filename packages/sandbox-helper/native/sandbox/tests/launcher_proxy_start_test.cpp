// The proxy process start: the ready line judged, and stand-in proxy programs
// (shell scripts) that answer OK, ERR, garbage or nothing.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "network/policy.h"
#include "proxy_start.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace sandbox {
namespace {

using sandbox_test::read_file;
using sandbox_test::TempDir;

// Tests the proxy start from the inside out: parse_startup_line judges one ready line,
// read_startup_line takes that line from a pipe before a deadline, and start_proxy_child_from runs
// a program and uses its answer. For the last, the FakeProxy fixture writes a shell script that
// records its pid, arguments and session id in files beside it. A failed start returns no process,
// so the tests find the child through the pid file. They also have to wait for it themselves,
// after it was terminated or ended.
TEST(StartupLine, PortsAndFailures) {
    struct Case {
        std::string line;
        std::uint16_t http = 0;
        std::uint16_t socks = 0;
        std::string error;  // empty: success
    };
    // Ports are separated by any number of blanks; a missing second one is 0 and a third is
    // ignored. Digits are judged from left to right, so 70000x is too large before its x is seen,
    // while 8a is an invalid digit. In the text after "ERR ", blanks and colons become underscores
    // one for one: " two: words" gives "_two__words". The accented letter is two bytes but one
    // character, so it gives one underscore.
    const Case cases[] = {
        {"OK 8080 1080\n", 8080, 1080, ""},
        {"OK 8080\n", 8080, 0, ""},
        {"  OK 1   2  3 \r\n", 1, 2, ""},
        {"OK +7 +0\n", 7, 0, ""},
        {"OK 0 65535", 0, 65535, ""},
        {"OK 65536 1\n", 0, 0, "number too large to fit in target type"},
        {"OK 1 99999\n", 0, 0, "number too large to fit in target type"},
        {"OK 70000x 1\n", 0, 0, "number too large to fit in target type"},
        {"OK 8a 1\n", 0, 0, "invalid digit found in string"},
        {"OK -1 1\n", 0, 0, "invalid digit found in string"},
        {"OK + 1\n", 0, 0, "invalid digit found in string"},
        {"OK 80 x\n", 0, 0, "invalid digit found in string"},
        {"OK\n", 0, 0, "proxy startup handshake failed"},
        {"OK \n", 0, 0, "proxy startup handshake failed"},
        {"ERR\n", 0, 0, "proxy startup handshake failed"},
        {"ok 1 2\n", 0, 0, "proxy startup handshake failed"},
        {"OK\t1 2\n", 0, 0, "proxy startup handshake failed"},
        {"", 0, 0, "proxy startup handshake failed"},
        {"hello\n", 0, 0, "proxy startup handshake failed"},
        {"ERR missing_policy\n", 0, 0, "missing_policy"},
        {"ERR  two: words\n", 0, 0, "_two__words"},
        {"ERR \xc3\xa9\n", 0, 0, "_"},
    };
    for (const auto& c : cases) {
        auto r = parse_startup_line(c.line);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.line << " -> " << r.error();
            EXPECT_EQ(r->http_port, c.http) << c.line;
            EXPECT_EQ(r->socks_port, c.socks) << c.line;
        } else {
            ASSERT_FALSE(r) << c.line;
            EXPECT_EQ(r.error(), c.error) << c.line;
        }
    }
}

// The first line read from a pipe within the limit, whatever pieces it comes in.
TEST(StartupLine, ReadFromThePipeWithinTheLimit) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;  // written one after another, 20 ms apart
        bool close_after = true;          // the writing end closed after the pieces
        std::optional<std::string> line;  // nothing: the limit passes first
        std::string error;
    };
    // In the second case the line is complete with the third piece, and what follows its line feed
    // is not returned. The last case differs from "OK 5" in one point: the pipe stays open, so the
    // unfinished line is not taken as the whole answer.
    const Case cases[] = {
        {"whole line", {"OK 1 2\n"}, true, "OK 1 2\n", ""},
        {"line in pieces, more after it", {"O", "K 3", " 4\nextra", "\nmore\n"}, false, "OK 3 4\n", ""},
        {"end without a line feed", {"OK 5"}, true, "OK 5", ""},
        {"end without output", {}, true, "", ""},
        {"not UTF-8", {"OK \xff\n"}, true, std::nullopt, "stream did not contain valid UTF-8"},
        {"silence", {"OK 6"}, false, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        // The descriptor is captured by value and the case by reference; the join below comes
        // before the case goes out of scope.
        std::thread writer([&c, out = fds[1]] {
            for (const auto& piece : c.pieces) {
                // The pause makes the reader meet an incomplete line. Four pieces take about 80
                // ms, well within the 300 ms limit.
                std::this_thread::sleep_for(20ms);
                (void)!::write(out, piece.data(), piece.size());
            }
            if (c.close_after) ::close(out);
        });
        const auto limit = 300ms;
        // Taken before the call and used for the deadline as well, so the time waited can be
        // compared with the limit directly.
        const auto start = std::chrono::steady_clock::now();
        const auto got = read_startup_line(fds[0], start + limit);
        const auto waited = std::chrono::steady_clock::now() - start;
        // The join must come before the reading end is closed: the writer may still have a piece
        // to send after the line was returned, and writing to a pipe without a reader would raise
        // SIGPIPE in the test.
        writer.join();
        if (!c.close_after) ::close(fds[1]);
        ::close(fds[0]);
        // The result has two layers. The outer one is empty when the limit passed; otherwise the
        // inner one holds the line or the error of the reading.
        if (c.line) {
            ASSERT_TRUE(got) << c.name;
            ASSERT_TRUE(*got) << c.name << ": " << got->error();
            EXPECT_EQ(**got, *c.line) << c.name;
        } else if (!c.error.empty()) {
            ASSERT_TRUE(got) << c.name;
            ASSERT_FALSE(*got) << c.name;
            EXPECT_EQ(got->error(), c.error) << c.name;
        } else {
            EXPECT_FALSE(got) << c.name;
            EXPECT_GE(waited, limit) << c.name;  // never given up before the limit
        }
    }
}

class FakeProxy : public ::testing::Test {
protected:
    // A stand-in proxy program: records its pid, arguments and session id, then runs `body`.
    std::string script(const std::string& body) {
        const fs::path path = dir_ / "proxy.sh";
        // The records come before `body`, so they are complete once the body has printed its line.
        // A body that ends in `exec` keeps the shell's pid, so the recorded pid stays valid for
        // the program that replaces it.
        sandbox_test::write_file(path,
                                 "#!/bin/sh\n"
                                 "d=$(dirname \"$0\")\n"
                                 "printf '%s' \"$$\" > \"$d/pid\"\n"
                                 "printf '%s|%s|%s' \"$1\" \"$2\" \"$3\" > \"$d/args\"\n"
                                 "printf '%s' \"$VELMORA_SANDBOX_SESSION_ID\" > \"$d/sid\"\n" +
                                     body + "\n");
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    }

    std::string read(const std::string& name) { return read_file(dir_ / name); }

    // Waits for the stand-in (our child) and reports how it ended.
    int reap_signal() {
        const pid_t pid = static_cast<pid_t>(std::stol(read("pid")));
        int status = 0;
        // -1 means there was no such child left to wait for. A normal end gives 0 whatever the
        // exit code, so `exit 3` also reports 0.
        if (::waitpid(pid, &status, 0) != pid) return -1;
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }

    const TempDir dir_{"launcher-fake-proxy"};
};

TEST_F(FakeProxy, ReadyLineGivesPortsAndTheChildKeepsRunning) {
    ::setenv("VELMORA_SANDBOX_SESSION_ID", "stale", 1);
    // Blanks, quotes and a backslash would be changed if the policy passed through a shell on its
    // way; the recorded arguments must match it exactly.
    const std::string policy = R"({"allow":["a b"],"x":"q\"\\"})";
    auto child = start_proxy_child_from(script("echo 'OK 4242 4343'; exec sleep 30"), policy, "sbx-1-2", 5000ms);
    ::unsetenv("VELMORA_SANDBOX_SESSION_ID");
    ASSERT_TRUE(child) << format_proxy_error(child.error());
    EXPECT_EQ(child->http_port, 4242);
    EXPECT_EQ(child->socks_port, 4343);
    EXPECT_EQ(read("args"), "--run-proxy|--policy-json|" + policy);
    // The test's own environment held "stale" at the start, so the session id given to the call
    // must replace an inherited one.
    EXPECT_EQ(read("sid"), "sbx-1-2");
    // Signal 0 is not delivered; the call just checks that the process exists.
    EXPECT_EQ(::kill(child->process.pid, 0), 0);
    terminate_proxy(*child);
    // Terminating leaves the wait to the caller: had it already reaped the child, this would be
    // -1.
    EXPECT_EQ(reap_signal(), SIGKILL);
}

TEST_F(FakeProxy, NullInputAndOnlyTheStandardDescriptors) {
    EXPECT_EQ(STARTUP_TIMEOUT, 5s);
    // The launcher holds a descriptor of its own while it starts the proxy.
    const int own = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(own, 0);
    auto child = start_proxy_child_from(script("echo 'OK 5 6'; exec sleep 30"), "{}", "s", 5000ms);
    ::close(own);
    ASSERT_TRUE(child) << format_proxy_error(child.error());
    EXPECT_EQ(child->http_port, 5);
    EXPECT_EQ(child->socks_port, 6);
    const fs::path proc = "/proc/" + std::to_string(child->process.pid);
    // Past the script's own exec: the shell's script descriptor is gone.
    for (int i = 0; i < 200 && read_file(proc / "comm") != "sleep\n"; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(read_file(proc / "comm"), "sleep\n");
    const fs::path fds = proc / "fd";
    // Right after its exec, sleep's own start-up (loading its libraries and
    // locale) briefly holds a descriptor of its own; one inherited by mistake
    // would stay for good.
    std::set<std::string> open_fds;
    // Gives the extra descriptor up to two seconds to go away, 200 rounds of 10 ms. One that stays
    // fails the comparison after the loop.
    for (int i = 0; i < 200; ++i) {
        open_fds.clear();
        for (const auto& entry : fs::directory_iterator(fds)) open_fds.insert(entry.path().filename().string());
        if (open_fds.size() <= 3) break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(open_fds, (std::set<std::string>{"0", "1", "2"}));
    EXPECT_EQ(fs::read_symlink(fds / "0"), "/dev/null");
    EXPECT_EQ(fs::read_symlink(fds / "2"), "/dev/null");
    // Standard output is the pipe that carried the ready line.
    EXPECT_TRUE(fs::read_symlink(fds / "1").string().starts_with("pipe:"));
    terminate_proxy(*child);
    EXPECT_EQ(reap_signal(), SIGKILL);
}

TEST_F(FakeProxy, StandardErrorPassesThroughOnlyInDebugMode) {
    const std::string program = script("echo \"stderr-of-the-proxy $SBX_DEBUG.\" >&2; echo 'OK 1'; exec sleep 30");
    const fs::path captured = dir_ / "stderr.txt";
    // Descriptor 2 of the test itself is pointed at a file, since that is what a child would
    // inherit; the copy restores it afterwards.
    const int saved = ::dup(2);
    const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    ::dup2(file, 2);
    ::close(file);
    // Both rounds write to the same file, so the single line expected at the end proves that the
    // second round added nothing. The script writes to standard error before its ready line, so
    // the text is in place when the start returns.
    for (const bool debug : {true, false}) {
        if (debug) {
            ::setenv("SBX_DEBUG", "", 1);
        } else {
            ::unsetenv("SBX_DEBUG");
        }
        auto child = start_proxy_child_from(program, "{}", "s", 5000ms);
        ASSERT_TRUE(child);
        EXPECT_EQ(child->socks_port, 0);
        terminate_proxy(*child);
        EXPECT_EQ(reap_signal(), SIGKILL);
    }
    ::dup2(saved, 2);
    ::close(saved);
    EXPECT_EQ(read("stderr.txt"), "stderr-of-the-proxy .\n");
}

TEST_F(FakeProxy, ErrLineFailsAndTerminates) {
    auto child = start_proxy_child_from(script("echo 'ERR proxy policy error: bad'; exec sleep 30"), "{}", "s", 5000ms);
    ASSERT_FALSE(child);
    EXPECT_EQ(format_proxy_error(child.error()), "proxy startup failed: proxy_policy_error__bad");
    // SIGKILL shows that the failed start ended the sleeping program itself; the test sent no
    // signal.
    EXPECT_EQ(reap_signal(), SIGKILL);
}

TEST_F(FakeProxy, SilenceTimesOutAndTerminates) {
    // The limit also has to leave the shell time to write its pid, which reap_signal reads below.
    auto child = start_proxy_child_from(script("exec sleep 30"), "{}", "s", 300ms);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().kind, ProxyErrorKind::StartupFailed);
    EXPECT_EQ(child.error().message, "proxy startup timeout");
    EXPECT_EQ(reap_signal(), SIGKILL);
}

TEST_F(FakeProxy, EndingWithoutOutputIsAFailedHandshake) {
    auto child = start_proxy_child_from(script("exit 3"), "{}", "s", 5000ms);
    ASSERT_FALSE(child);
    // The script's exit closes the pipe without a byte, which reads as an empty line and is judged
    // like any line without OK or ERR.
    EXPECT_EQ(child.error().message, "proxy startup handshake failed");
    EXPECT_EQ(reap_signal(), 0);  // it had already ended; terminating it raised nothing
}

TEST_F(FakeProxy, BytesThatAreNotUtf8) {
    // The shell's printf turns the octal escape into the byte 0xff. The reading refuses it, so the
    // line is not judged for its ports.
    auto child = start_proxy_child_from(script("printf 'OK \\377\\n'; exec sleep 30"), "{}", "s", 5000ms);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().message, "stream did not contain valid UTF-8");
    EXPECT_EQ(reap_signal(), SIGKILL);
}

TEST_F(FakeProxy, ProgramThatCannotBeStarted) {
    // No script was written here, so there is no pid file and reap_signal cannot be used. The
    // system's own message is passed on behind the usual prefix.
    auto child = start_proxy_child_from((dir_ / "missing").string(), "{}", "s", 5000ms);
    ASSERT_FALSE(child);
    EXPECT_EQ(format_proxy_error(child.error()), "proxy startup failed: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace sandbox
