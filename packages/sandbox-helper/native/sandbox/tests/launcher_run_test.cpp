// Whole command runs through the real velmorasandbox program, each with HOME
// set to a fresh temporary folder: early errors, the command's environment in
// each network mode, the deny-command folder, exit codes, arguments, working
// directory, the launch log, preflight, the policy file's fate, and proxy
// runs through the started proxy process to a server on 127.0.0.1.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fuse_folder.h"
#include "network/logging.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

using sandbox_test::program_path;
using sandbox_test::read_file;
using sandbox_test::TempDir;
using sandbox_test::write_file;

struct RunResult {
    int code = -1;
    std::string out;
    std::string err;
};

struct RunOptions {
    std::vector<std::string> env;
    std::optional<fs::path> cwd;
    std::optional<int> closed_handle;       // 0, 1 or 2: started without that standard handle
    bool ignore_sigchld = false;            // as a caller that never waits for its children leaves it
    std::vector<int> ignored_signals;       // as a run under nohup or in the background has them
    std::vector<int> blocked_signals;       // held back by the caller, who starts the program with them blocked
    rlim_t file_size_limit = 0;             // the limit on the size of written files, in bytes (ulimit -f); 0: none
    uid_t uid = 0;                          // run as this user (from root) with at most `processes` threads; 0: as is
    rlim_t processes = 0;
    std::optional<std::string> stdin_text;  // standard input a pipe that holds this text and then ends
    std::optional<fs::path> stdin_file;     // standard input this file, read from its start
    int stdout_fd = -1;                     // standard output this descriptor in place of a file
    int stderr_fd = -1;                     // standard error this descriptor in place of a file
    std::function<bool()> in_child;         // a last step in the child before the program starts; false fails it
    std::string program;                    // another program (its full path) in place of the launcher
};

// Every signal that ends the launcher by default and that it ends its run on.
std::vector<int> ending_signals() {
    std::vector<int> signals = {SIGTERM,   SIGHUP,  SIGINT, SIGQUIT, SIGUSR1, SIGUSR2,  SIGALRM,
                                SIGVTALRM, SIGPROF, SIGIO,  SIGXCPU, SIGPWR,  SIGSTKFLT};
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) signals.push_back(sig);
    return signals;
}

// Starts the program with exactly `options.env` as its environment, its
// output going to files in `scratch`.
pid_t spawn(const std::vector<std::string>& args, const RunOptions& options, const fs::path& scratch) {
    const fs::path out_path = scratch / "stdout.txt";
    const fs::path err_path = scratch / "stderr.txt";
    const std::string program = options.program.empty() ? program_path() : options.program;
    std::vector<std::string> argv_s = {program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = options.env;
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    int input[2] = {-1, -1};
    if (options.stdin_text && ::pipe2(input, O_CLOEXEC) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Standard output and error: the descriptor the case gives, else a
        // file that collect() reads.
        const auto output = [](int given, const fs::path& path, int target) {
            if (given >= 0) {
                ::dup2(given, target);
                return;
            }
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, target);
            ::close(fd);
        };
        output(options.stdout_fd, out_path, 1);
        output(options.stderr_fd, err_path, 2);
        if (options.stdin_text) {
            ::dup2(input[0], 0);
        } else if (options.stdin_file) {
            const int in = ::open(options.stdin_file->c_str(), O_RDONLY);
            ::dup2(in, 0);
            ::close(in);
        } else {
            const int in = ::open("/dev/null", O_RDONLY);
            ::dup2(in, 0);
            ::close(in);
        }
        if (options.closed_handle) ::close(*options.closed_handle);
        // Whatever the test runner was started with, the signals reach the
        // program at their defaults, unless the case ignores them.
        for (int sig : ending_signals()) ::signal(sig, SIG_DFL);
        for (int sig : options.ignored_signals) ::signal(sig, SIG_IGN);
        if (options.ignore_sigchld) ::signal(SIGCHLD, SIG_IGN);
        // A launcher that dies of SIGQUIT or SIGXCPU leaves no core file behind.
        const rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        ::signal(SIGXFSZ, SIG_DFL);
        if (options.file_size_limit > 0) {
            const rlimit limit{options.file_size_limit, options.file_size_limit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int sig : options.blocked_signals) sigaddset(&blocked, sig);
        ::sigprocmask(SIG_SETMASK, &blocked, nullptr);
        if (options.uid != 0 && !sandbox_test::become_limited_user(options.uid, options.processes)) ::_exit(126);
        if (options.cwd && ::chdir(options.cwd->c_str()) != 0) ::_exit(126);
        if (options.in_child && !options.in_child()) ::_exit(126);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    if (options.stdin_text) {
        // A short text: the pipe takes it whole before anyone reads.
        ::close(input[0]);
        (void)!::write(input[1], options.stdin_text->data(), options.stdin_text->size());
        ::close(input[1]);
    }
    return pid;
}

// The raw wait status of a program started by spawn.
int wait_status(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return status;
}

RunResult collect(int status, const fs::path& scratch) {
    RunResult r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    r.out = read_file(scratch / "stdout.txt");
    r.err = read_file(scratch / "stderr.txt");
    return r;
}

// Runs the program to its end.
RunResult run(const std::vector<std::string>& args, const RunOptions& options, const fs::path& scratch) {
    return collect(wait_status(spawn(args, options, scratch)), scratch);
}

// A process that has ended (reaped, or a zombie left to another parent).
bool process_gone(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
}

bool wait_until_gone(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!process_gone(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The ids of the children of the process's main thread, from the kernel's
// own list: read fast enough to catch a child between its start and its
// first output.
std::vector<pid_t> main_thread_children(pid_t parent) {
    const std::string id = std::to_string(parent);
    std::istringstream list(read_file("/proc/" + id + "/task/" + id + "/children"));
    std::vector<pid_t> pids;
    for (pid_t pid = 0; list >> pid;) pids.push_back(pid);
    return pids;
}

// The living processes whose parent is `parent`, with their command lines
// (arguments joined by a blank).
// A process that ends while /proc is read can fail the read of the folder
// itself ("No such process"); such a scan is made again.
std::map<pid_t, std::string> children_of(pid_t parent) {
    std::map<pid_t, std::string> children;
    for (int attempt = 0; attempt < 10; ++attempt) {
        children.clear();
        std::error_code ec;
        for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string stat = read_file(it->path() / "stat");
            const auto close = stat.rfind(')');
            if (close == std::string::npos || stat.size() < close + 4 || stat[close + 2] == 'Z') continue;
            // After the state: the parent's id.
            if (std::atol(stat.c_str() + close + 4) != parent) continue;
            std::string cmdline = read_file(it->path() / "cmdline");
            std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
            children[static_cast<pid_t>(std::stol(name))] = cmdline;
        }
        if (!ec) break;
    }
    return children;
}

// Waits up to 4 seconds for a child of `parent` whose command line (see
// children_of) begins with `cmdline`; true once there is one.
bool wait_for_child(pid_t parent, const std::string& cmdline) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& [pid, line] : children_of(parent)) {
            if (line.starts_with(cmdline)) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Parses the output of `env -0`.
std::map<std::string, std::string> parse_env0(const std::string& text) {
    std::map<std::string, std::string> env;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto end = text.find('\0', i);
        const std::string entry = text.substr(i, end - i);
        const auto eq = entry.find('=', 1);
        env[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
        if (end == std::string::npos) break;
        i = end + 1;
    }
    return env;
}

// The names of the output of `env -0`, in the order the command received them.
std::vector<std::string> env0_names(const std::string& text) {
    std::vector<std::string> names;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto end = text.find('\0', i);
        const std::string entry = text.substr(i, end - i);
        names.push_back(entry.substr(0, entry.find('=', 1)));
        if (end == std::string::npos) break;
        i = end + 1;
    }
    return names;
}

// A server on 127.0.0.1 that answers every request with "hello".
class LocalServer {
public:
    int port() const { return server_.port(); }
    int requests() const { return server_.accepted(); }

private:
    static void answer(int c) {
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            request.append(buf, static_cast<std::size_t>(n));
        }
        const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
        (void)!::write(c, response.data(), response.size());
    }
    sandbox_test::TestServer server_{answer};
};

class LauncherRun : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(home_);
        fs::create_directories(work_);
    }

    std::vector<std::string> base_env() const { return {"HOME=" + home_.string(), "PATH=/usr/bin:/bin"}; }

    fs::path policy(const std::string& json, const std::string& name = "policy.json") {
        const fs::path p = root_ / name;
        write_file(p, json);
        return p;
    }

    RunOptions with_env(std::vector<std::string> extra_env, RunOptions options) const {
        options.env = base_env();
        for (const auto& extra : extra_env) {
            const std::string name = extra.substr(0, extra.find('=') + 1);
            std::erase_if(options.env, [&](const std::string& e) { return e.starts_with(name); });
            options.env.push_back(extra);
        }
        if (!options.cwd) options.cwd = work_;
        return options;
    }

    RunResult launch(const std::vector<std::string>& args, std::vector<std::string> extra_env = {},
                     RunOptions options = {}) {
        return run(args, with_env(std::move(extra_env), std::move(options)), root_);
    }

    // Starts the program without waiting for it.
    pid_t start(const std::vector<std::string>& args, std::vector<std::string> extra_env = {},
                RunOptions options = {}) {
        return spawn(args, with_env(std::move(extra_env), std::move(options)), root_);
    }

    // Runs the program to its end, or kills it (and with it its children)
    // when it runs past `limit`; `timed_out` tells which.
    RunResult launch_within(const std::vector<std::string>& args, std::vector<std::string> extra_env,
                            std::chrono::milliseconds limit, bool& timed_out) {
        const pid_t pid = start(args, std::move(extra_env));
        if (pid <= 0) return RunResult{};
        const auto deadline = std::chrono::steady_clock::now() + limit;
        timed_out = false;
        int status = 0;
        while (true) {
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid || (done < 0 && errno != EINTR)) break;
            if (std::chrono::steady_clock::now() > deadline) {
                timed_out = true;
                ::kill(pid, SIGKILL);
                status = wait_status(pid);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return collect(status, root_);
    }

    std::string launch_log() { return read_file(home_ / ".velmora-sandbox" / "sandbox_commands.log"); }

    const TempDir scratch_{"launcher-run"};
    const fs::path root_ = scratch_.path();
    const fs::path home_ = root_ / "home";
    const fs::path work_ = root_ / "work";
};

constexpr const char* kInsecure = R"({"sandbox":{"type":"insecure_none"}})";

TEST_F(LauncherRun, EarlyErrorsKeepThePolicyFile) {
    const fs::path bad = policy("{}", "bad.json");
    const fs::path not_utf8 = policy("{\"sandbox\":\xff}", "latin.json");
    const fs::path good = policy(kInsecure);
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{}, "Error: No command specified to execute\n"},
        {{"--preflight-only"}, "Error: No command specified to execute\n"},
        {{"--", "true"}, "Error: --policy is required\n"},
        {{"--policy", (root_ / "none.json").string(), "true"},
         "Error: Failed to read policy file " + (root_ / "none.json").string() +
             ": No such file or directory (os error 2)\n"},
        {{"--policy", not_utf8.string(), "true"},
         "Error: Failed to read policy file " + not_utf8.string() + ": stream did not contain valid UTF-8\n"},
        {{"--policy", bad.string(), "true"},
         "Error: Failed to parse policy file: missing field `sandbox` at line 1 column 2\n"},
        // Only a regular file or a pipe is read: a device may never end.
        {{"--policy", "/dev/zero", "true"},
         "Error: Failed to read policy file /dev/zero: not a regular file or a pipe\n"},
        {{"--policy", work_.string(), "true"},
         "Error: Failed to read policy file " + work_.string() + ": Is a directory (os error 21)\n"},
    };
    for (const auto& c : cases) {
        const RunResult r = launch(c.args);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(fs::exists(bad));
    EXPECT_TRUE(fs::exists(not_utf8));
    EXPECT_TRUE(fs::exists(good));
    EXPECT_FALSE(fs::exists(home_ / ".velmora-sandbox"));

    // A policy that names a decision log but does not parse opens no log.
    const fs::path log = root_ / "decisions.jsonl";
    const fs::path unparsable =
        policy(R"({"networkPolicy":{"logging":{"decisionLogPath":")" + log.string() + R"("}}})", "nolog.json");
    const RunResult r = launch({"--policy", unparsable.string(), "true"}, {"SBX_DEBUG="});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Error: Failed to parse policy file: missing field `sandbox` at line 1 column " +
                         std::to_string(read_file(unparsable).size()) + "\n");
    EXPECT_FALSE(fs::exists(log));
    EXPECT_TRUE(fs::exists(unparsable));
}

// A policy file is read up to 4 MiB, from a regular file or from a pipe; a
// longer one is refused like an unreadable one and stays in place.
TEST_F(LauncherRun, PolicyFileSizeLimit) {
    constexpr std::size_t kLimit = 4 * 1024 * 1024;
    const std::string whole = std::string(kInsecure) + std::string(kLimit - std::string(kInsecure).size(), ' ');
    ASSERT_EQ(whole.size(), kLimit);
    const std::string too_large = ": file is larger than 4 MiB\n";
    {
        const fs::path p = policy(whole);
        const RunResult r = launch({"--policy", p.string(), "true"});
        EXPECT_EQ(r.code, 0) << r.err;
    }
    {
        const fs::path p = policy(whole + " ");
        const RunResult r = launch({"--policy", p.string(), "true"});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "Error: Failed to read policy file " + p.string() + too_large);
        EXPECT_TRUE(fs::exists(p));
    }

    // Through a pipe: a policy that ends is read; one that does not is cut
    // off at the limit.
    struct sigaction ignore {};
    struct sigaction saved {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &saved);  // the writer outlives its reader
    const fs::path fifo = root_ / "policy.fifo";
    for (const bool endless : {false, true}) {
        fs::remove(fifo);  // a FIFO outlives the run that read it
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        std::thread writer([&] {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) return;
            if (endless) {
                const std::string spaces(65536, ' ');
                while (::write(fd, spaces.data(), spaces.size()) > 0) {}
            } else {
                (void)!::write(fd, kInsecure, std::string(kInsecure).size());
            }
            ::close(fd);
        });
        const RunResult r = launch({"--policy", fifo.string(), "sh", "-c", "echo ran"});
        // Releases the writer should the program never have opened the pipe.
        const int unblock = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        writer.join();
        if (unblock >= 0) ::close(unblock);
        if (endless) {
            EXPECT_EQ(r.code, 1);
            EXPECT_EQ(r.err, "Error: Failed to read policy file " + fifo.string() + too_large);
        } else {
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(r.out, "ran\n");
        }
    }
    ::sigaction(SIGPIPE, &saved, nullptr);
}

TEST_F(LauncherRun, DirectModeEnvironment) {
    const fs::path p = policy(kInsecure);
    const RunResult r = launch({"--policy", p.string(), "--", "env", "-0"},
                               {"NULLISH= /DEV/NULL ", "PAGER=less", "PATHEXT=.COM;.EXE;.BAT;.CMD"});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto env = parse_env0(r.out);
    const std::map<std::string, std::string> expected = {
        {"HOME", home_.string()},           {"PATH", "/usr/bin:/bin"}, {"NULLISH", "NUL"}, {"PAGER", "less"},
        {"PATHEXT", ".COM;.EXE;.BAT;.CMD"}, {"GIT_PAGER", "more.com"}, {"LESS", ""},
    };
    EXPECT_EQ(env, expected);
    EXPECT_FALSE(fs::exists(home_ / ".sbx-denybin"));
    EXPECT_FALSE(fs::exists(p));  // deleted after the run
}

TEST_F(LauncherRun, EnvironmentBlockOrder) {
    // Names ordered by their full upper-case form (the German sharp s becomes
    // SS), then by the names themselves; "=C:" after digits, before letters.
    // clang-format off
    const RunResult r = launch({"--policy", policy(kInsecure).string(), "env", "-0"},
                               {"Path=/x", "b=1", "B=2", "=C:=C:\\w", "9X=n", "stra\xc3\x9f" "e=1", "STRASSE=2"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> expected = {"9X",   "=C:",  "B",    "b",       "GIT_PAGER",          "HOME",
                                               "LESS", "PAGER", "PATH", "Path", "STRASSE", "stra\xc3\x9f" "e"};
    // clang-format on
    EXPECT_EQ(env0_names(r.out), expected);
    EXPECT_EQ(parse_env0(r.out).at("=C:"), "C:\\w");
}

// A member of another name is skipped whatever it holds: a lone surrogate
// escape in it leaves the policy valid. The launcher's untyped reading of the
// same text fails, so the launcher opens no decision log even where the
// network policy names one (with network access off, the launcher alone
// would open it).
TEST_F(LauncherRun, SkippedMemberWithALoneSurrogate) {
    const fs::path log = root_ / "decisions.jsonl";
    const fs::path p = policy(R"({"sandbox":{"type":"workspace_readonly","cwd":"."},"comment":"\ud800",)"
                              R"("networkPolicy":{"logging":{"decisionLogPath":")" +
                              log.string() + R"("}}})");
    const RunResult r = launch({"--policy", p.string(), "--", "echo", "ran"}, {"SBX_DEBUG="});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "ran\n");
    EXPECT_EQ(r.err.find("Error"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(log));
}

TEST_F(LauncherRun, NullNetworkPolicyCountsAsNone) {
    const std::string check = "printf '%s|%s' \"${SBX_NONET_ACTIVE-unset}\" \"${HTTP_PROXY-unset}\"";
    {
        // No proxy and no warning; the mode follows networkAccess alone.
        const fs::path p = policy(R"({"sandbox":{"type":"workspace_readonly","cwd":"."},"networkPolicy":null})");
        const RunResult r = launch({"--policy", p.string(), "sh", "-c", check});
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "1|http://127.0.0.1:9");
    }
    {
        const fs::path p = policy(R"({"sandbox":{"type":"insecure_none"},"networkPolicy":null})");
        const RunResult r = launch({"--policy", p.string(), "sh", "-c", check});
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "unset|unset");
    }
}

TEST_F(LauncherRun, LaunchLogThatCannotBeOpenedChangesNothing) {
    fs::create_directories(home_ / ".velmora-sandbox" / "sandbox_commands.log");
    const RunResult r = launch({"--policy", policy(kInsecure).string(), "sh", "-c", "echo ran; exit 5"});
    EXPECT_EQ(r.code, 5);
    EXPECT_EQ(r.out, "ran\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(LauncherRun, DenyModeEnvironmentAndFolder) {
    const fs::path p = policy(R"({"sandbox":{"type":"workspace_readwrite","cwd":")" + work_.string() + R"("}})");
    fs::create_directories(home_ / ".sbx-denybin");
    write_file(home_ / ".sbx-denybin" / "curl.cmd", "x");
    write_file(home_ / ".sbx-denybin" / "ssh.bat", "mine");
    const RunResult r =
        launch({"--policy", p.string(), "env", "-0"}, {"HTTPS_PROXY=http://corp:3128", "SBX_NONET_ACTIVE=0"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string deny = (home_ / ".sbx-denybin").string();
    const std::map<std::string, std::string> expected = {
        {"HOME", home_.string()},
        {"PATH", deny + ";/usr/bin:/bin"},
        {"PATHEXT", ".BAT;.CMD;.COM;.EXE"},
        {"GIT_PAGER", "more.com"},
        {"PAGER", "more.com"},
        {"LESS", ""},
        {"SBX_NONET_ACTIVE", "1"},
        {"HTTP_PROXY", "http://127.0.0.1:9"},
        {"HTTPS_PROXY", "http://corp:3128"},
        {"ALL_PROXY", "http://127.0.0.1:9"},
        {"NO_PROXY", "localhost,127.0.0.1,::1"},
        {"PIP_NO_INDEX", "1"},
        {"PIP_DISABLE_PIP_VERSION_CHECK", "1"},
        {"NPM_CONFIG_OFFLINE", "true"},
        {"CARGO_NET_OFFLINE", "true"},
        {"GIT_HTTP_PROXY", "http://127.0.0.1:9"},
        {"GIT_HTTPS_PROXY", "http://127.0.0.1:9"},
        {"GIT_SSH_COMMAND", "cmd /c exit 1"},
        {"GIT_ALLOW_PROTOCOLS", ""},
    };
    EXPECT_EQ(parse_env0(r.out), expected);
    EXPECT_EQ(read_file(home_ / ".sbx-denybin" / "ssh.bat"), "mine");
    for (const char* name : {"ssh.cmd", "scp.bat", "scp.cmd"}) {
        EXPECT_EQ(read_file(home_ / ".sbx-denybin" / name), "@echo off\r\nexit /b 1\r\n");
    }
    EXPECT_FALSE(fs::exists(home_ / ".sbx-denybin" / "curl.cmd"));
}

// Links planted in place of the deny-command folder, the launch-log folder
// or the launch log are never followed: nothing outside the two folders is
// written or deleted. An unusable deny-command folder ends the run before the
// command starts; an unusable launch log only loses its lines.
TEST_F(LauncherRun, PlantedLinksAreNeverFollowed) {
    const fs::path own = root_ / "own-tools";
    fs::create_directories(own);
    write_file(own / "curl.cmd", "mine");
    write_file(own / "wget.bat", "mine");
    const auto names_in = [](const fs::path& dir) {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
        return names;
    };
    const std::string deny_policy = R"({"sandbox":{"type":"workspace_readonly","cwd":"."}})";
    {
        fs::create_directory_symlink(own, home_ / ".sbx-denybin");
        const RunResult r = launch({"--policy", policy(deny_policy).string(), "sh", "-c", "echo ran"});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "Error: Failed to apply sandbox: Not a directory (os error 20)\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(names_in(own), (std::set<std::string>{"curl.cmd", "wget.bat"}));
        EXPECT_EQ(read_file(own / "curl.cmd"), "mine");
        fs::remove(home_ / ".sbx-denybin");
    }
    {
        const fs::path logs = root_ / "other-logs";
        fs::create_directories(logs);
        fs::create_directory_symlink(logs, home_ / ".velmora-sandbox");
        const RunResult r = launch({"--policy", policy(kInsecure).string(), "sh", "-c", "echo ran"});
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, "ran\n");
        EXPECT_TRUE(fs::is_empty(logs));
        fs::remove(home_ / ".velmora-sandbox");
    }
    {
        write_file(root_ / "precious", "keep");
        fs::create_directories(home_ / ".velmora-sandbox");
        fs::create_symlink(root_ / "precious", home_ / ".velmora-sandbox" / "sandbox_commands.log");
        const RunResult r = launch({"--policy", policy(deny_policy).string(), "sh", "-c", "echo ran"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, "ran\n");
        EXPECT_EQ(read_file(root_ / "precious"), "keep");
    }
}

TEST_F(LauncherRun, NetworkPolicyWithoutNetworkAccessWarnsAndDenies) {
    const std::string json = R"({"sandbox":{"type":"workspace_readonly","cwd":".","networkAccess":false},)"
                             R"("networkPolicy":{"default":"allow"}})";
    for (bool preflight : {false, true}) {
        const fs::path p = policy(json);
        std::vector<std::string> args = {"--policy", p.string()};
        if (preflight) args.push_back("--preflight-only");
        args.insert(args.end(), {"sh", "-c", "printf %s \"$SBX_NONET_ACTIVE\""});
        const RunResult r = launch(args);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.err, "sandbox: network policy provided but network_access is false\n");
        EXPECT_EQ(r.out, preflight ? "" : "1");
    }
}

TEST_F(LauncherRun, ExitCodesMissingProgramAndTheLaunchLog) {
    const fs::path log_dir = home_ / ".velmora-sandbox";
    {
        const RunResult r = launch({"--policy", policy(kInsecure).string(), "sh", "-c", "exit 7"});
        EXPECT_EQ(r.code, 7);
        EXPECT_EQ(r.err, "");
    }
    {
        const RunResult r = launch({"--policy", policy(kInsecure).string(), "true"});
        EXPECT_EQ(r.code, 0);
    }
    {
        const RunResult r = launch({"--policy", policy(kInsecure).string(), "sh", "-c", "kill -9 $$"});
        EXPECT_EQ(r.code, 128 + 9);
    }
    {
        const RunResult r = launch({"--policy", policy(kInsecure).string(), "no-such-program-xyz", "a"});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "Error: Failed to apply sandbox: CreateProcessW failed: 2\n");
    }
    EXPECT_EQ(launch_log(),
              "START: sh -c exit 7\nFAILURE: sh -c exit 7 (exit code 7)\n"
              "START: true\nSUCCESS: true\n"
              "START: sh -c kill -9 $$\nFAILURE: sh -c kill -9 $$ (exit code 137)\n"
              "START: no-such-program-xyz a\n");
    struct stat st {};
    ASSERT_EQ(::stat(log_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((log_dir / "sandbox_commands.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LauncherRun, MissingProgramInDebugModeTracesTheAttempt) {
    const RunResult r = launch({"--policy", policy(kInsecure).string(), "no-such-program-xyz", "a b"}, {"SBX_DEBUG="});
    EXPECT_EQ(r.code, 1);
    // Each entry of the command's environment with its 0 unit, and one more 0 unit.
    std::size_t env_len = 1;
    for (const std::string& entry :
         {"HOME=" + home_.string(), std::string("PATH=/usr/bin:/bin"), std::string("SBX_DEBUG="),
          std::string("GIT_PAGER=more.com"), std::string("PAGER=more.com"), std::string("LESS=")}) {
        env_len += entry.size() + 1;
    }
    const std::string trace =
        "CreateProcessW failed: 2 (No such file or directory) | cwd=. | "
        "cmd=no-such-program-xyz \"a b\" | env_u16_len=" +
        std::to_string(env_len) + " | si_flags=256";
    EXPECT_EQ(r.err, trace + "\nError: Failed to apply sandbox: CreateProcessW failed: 2\n");
    EXPECT_EQ(launch_log(), "START: no-such-program-xyz a b\nDEBUG: " + trace + "\n");
}

TEST_F(LauncherRun, ProgramFoundOnTheLaunchersPathWithSigpipeAtItsDefault) {
    // A relative PATH entry counts from the launcher's directory, not the command's.
    fs::create_directories(work_ / "tools");
    write_file(work_ / "tools" / "hello-tool", "#!/bin/sh\necho tool:$(pwd)\n");
    fs::permissions(work_ / "tools" / "hello-tool", fs::perms::owner_all);
    const fs::path other = root_ / "other";
    fs::create_directories(other);
    const fs::path p =
        policy(R"({"sandbox":{"type":"workspace_readwrite","networkAccess":true,"cwd":")" + other.string() + R"("}})");
    const RunResult tool = launch({"--policy", p.string(), "hello-tool"}, {"PATH=tools:/usr/bin:/bin"});
    EXPECT_EQ(tool.code, 0) << tool.err;
    EXPECT_EQ(tool.out, "tool:" + other.string() + "\n");
    // The launcher ignores SIGPIPE for itself; the command gets the default
    // back, so a writer into a closed pipe ends quietly.
    const RunResult pipe = launch({"--policy", policy(kInsecure).string(), "sh", "-c", "yes | head -n 1"});
    EXPECT_EQ(pipe.code, 0);
    EXPECT_EQ(pipe.out, "y\n");
    EXPECT_EQ(pipe.err, "");
}

TEST_F(LauncherRun, DecisionLogBeyondTheFileSizeLimitEndsNothing) {
    // The launcher's debug events go to a decision log already larger than the
    // limit on the size of written files (ulimit -f): each write fails, is
    // reported, and the run goes on. The command gets SIGXFSZ at its default
    // action back, so a writer beyond the limit ends by that signal (a shell
    // reports 128 + 25).
    const fs::path log = root_ / "decisions.jsonl";
    write_file(log, std::string(8192, 'x') + "\n");
    const fs::path p = policy(R"({"sandbox":{"type":"insecure_none"},"networkPolicy":{"version":2,)"
                              R"("logging":{"decisionLogPath":")" +
                              log.string() + R"("}}})");
    RunOptions options;
    options.file_size_limit = 4096;
    const std::string big = (root_ / "big").string();
    const RunResult r = launch({"--policy", p.string(), "sh", "-c", "head -c 8192 /dev/zero > '" + big + "'; echo $?"},
                               {"SBX_DEBUG="}, options);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "153\n");
    EXPECT_NE(r.err.find("sandbox: failed to write network decision log entry\n"), std::string::npos) << r.err;
    EXPECT_EQ(fs::file_size(log), 8193u);
}

TEST_F(LauncherRun, ArgumentsReachTheCommandUnchanged) {
    const std::vector<std::string> words = {"a b", "q\"uote",           "back\\slash\\", "",
                                            " ",   "trail\\\\",         "\\\"",          "--policy",
                                            "-h",  "\xc3\xa9t\xc3\xa9", "tab\there"};
    std::vector<std::string> args = {
        "--policy", policy(kInsecure).string(), "--", "sh", "-c", "for a in \"$@\"; do printf '[%s]' \"$a\"; done",
        "x"};
    args.insert(args.end(), words.begin(), words.end());
    const RunResult r = launch(args);
    ASSERT_EQ(r.code, 0) << r.err;
    std::string expected;
    for (const auto& w : words) expected += "[" + w + "]";
    EXPECT_EQ(r.out, expected);
}

// Programs whose paths hold double quotes, backslashes and blanks start, and
// see their own path and their arguments unchanged.
TEST_F(LauncherRun, ProgramPathsWithQuotesAndBackslashes) {
    const std::string dirs[] = {"q\"uote", "sp ace\\", "\\\"both \\\\\""};
    for (const auto& dir : dirs) {
        const fs::path program = work_ / dir / "pr\"o\\g";
        fs::create_directories(program.parent_path());
        write_file(program, "#!/bin/sh\nprintf '[%s]' \"$0\" \"$@\"\n");
        fs::permissions(program, fs::perms::owner_all);
        const RunResult r = launch({"--policy", policy(kInsecure).string(), program.string(), "a\"b", "c d\\"});
        EXPECT_EQ(r.code, 0) << dir;
        EXPECT_EQ(r.err, "") << dir;
        // Built by appending: g++ 12 at -O3 warns falsely (-Wrestrict) on a
        // literal followed by a temporary string.
        std::string expected = "[";
        expected += program.string();
        expected += "][a\"b][c d\\]";
        EXPECT_EQ(r.out, expected) << dir;
    }
}

TEST_F(LauncherRun, WorkingDirectory) {
    const fs::path other = root_ / "other dir";
    fs::create_directories(other);
    {
        const RunResult r = launch({"--policy", policy(kInsecure).string(), "pwd"});
        EXPECT_EQ(r.out, work_.string() + "\n");
    }
    {
        const fs::path p = policy(R"({"sandbox":{"type":"workspace_readwrite","networkAccess":true,"cwd":")" +
                                  other.string() + R"("}})");
        const RunResult r = launch({"--policy", p.string(), "pwd"});
        EXPECT_EQ(r.out, other.string() + "\n");
    }
    {
        const fs::path p = policy(R"({"sandbox":{"type":"workspace_readwrite","networkAccess":true,"cwd":")" +
                                  (root_ / "missing").string() + R"("}})");
        const RunResult r = launch({"--policy", p.string(), "pwd"});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "Error: Failed to apply sandbox: CreateProcessW failed: 2\n");
    }
}

TEST_F(LauncherRun, PreflightLogsTheStartOnly) {
    const fs::path p = policy(R"({"sandbox":{"type":"workspace_readonly","cwd":"."}})");
    const RunResult r = launch({"--policy", p.string(), "--preflight-only", "touch", "marker"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(work_ / "marker"));
    EXPECT_EQ(launch_log(), "START: touch marker\n");
    EXPECT_TRUE(fs::exists(home_ / ".sbx-denybin" / "scp.cmd"));
    EXPECT_FALSE(fs::exists(p));
}

TEST_F(LauncherRun, PolicyFileDeletionByTheGivenPath) {
    {
        const fs::path p = policy(kInsecure);
        launch({"--policy", p.string(), "true"}, {"SBX_DEBUG="});
        EXPECT_TRUE(fs::exists(p));  // kept in debug mode
        EXPECT_NE(launch_log().find("START: true\nSUCCESS: true\n"), std::string::npos);
    }
    {
        const fs::path target = policy(kInsecure, "target.json");
        const fs::path link = root_ / "link.json";
        fs::create_symlink(target, link);
        const RunResult r = launch({"--policy", link.string(), "true"});
        EXPECT_EQ(r.code, 0);
        EXPECT_FALSE(fs::is_symlink(link));
        EXPECT_TRUE(fs::exists(target));
    }
    {
        const fs::path p = policy(kInsecure);
        const RunResult r = launch({"--policy", p.string(), "sh", "-c", "exit 3"});
        EXPECT_EQ(r.code, 3);
        EXPECT_FALSE(fs::exists(p));
    }
}

TEST_F(LauncherRun, NoLeakedDescriptors) {
    const RunResult r =
        launch({"--policy", policy(kInsecure).string(), "sh", "-c", "readlink /proc/$$/fd/0; ls /proc/$$/fd"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "/dev/null\n0\n1\n2\n");
}

// A launcher started without one of its standard handles fails the run where
// it would hand them to the command: the launch log holds the start line
// only, the command never starts and the run ends as a failed one does (exit
// 1, the policy file deleted). Until then the null device stands in for the
// missing handle, so nothing the launcher opens takes its place: neither the
// decision log nor the launch log receives the error line.
TEST_F(LauncherRun, AClosedStandardHandleFailsTheRun) {
    const fs::path log = root_ / "decisions.jsonl";
    const std::string text = R"({"sandbox":{"type":"workspace_readwrite","cwd":".","networkAccess":false},)"
                             R"("networkPolicy":{"logging":{"decisionLogPath":")" +
                             log.string() + R"("}}})";
    const std::string error = "Error: Failed to apply sandbox: GetStdHandle failed: 6\n";
    for (const int fd : {0, 1, 2}) {
        SCOPED_TRACE("standard handle " + std::to_string(fd) + " closed");
        fs::remove_all(home_ / ".velmora-sandbox");
        fs::remove(log);
        fs::remove(work_ / "marker");
        const fs::path p = policy(text);
        RunOptions options;
        options.closed_handle = fd;
        const RunResult r = launch({"--policy", p.string(), "touch", "marker"}, {}, options);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, fd == 2 ? "" : "sandbox: network policy provided but network_access is false\n" + error);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(work_ / "marker"));
        EXPECT_EQ(launch_log(), "START: touch marker\n");
        EXPECT_TRUE(fs::exists(log));
        EXPECT_EQ(read_file(log), "");
        EXPECT_FALSE(fs::exists(p));

        // A preflight run stops before the standard handles are needed.
        const fs::path preflight = policy(text);
        const RunResult pre = launch({"--policy", preflight.string(), "--preflight-only", "true"}, {}, options);
        EXPECT_EQ(pre.code, 0) << pre.err;
        EXPECT_FALSE(fs::exists(preflight));
    }
}

// A decision log path that names anything but a regular file (here a FIFO
// without a reader, which an ordinary open would wait on for ever) leaves the
// run without a decision log, as a path that cannot be opened does: each
// process that opens it says so once, and the command runs.
TEST_F(LauncherRun, ADecisionLogThatIsNoRegularFileIsLeftOut) {
    const fs::path fifo = root_ / "dec.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string notice =
        "sandbox: network decision log unavailable (label=dec.fifo, hash=" + sandbox::sha256_hex(fifo.string()) +
        ", err=No such device or address (os error 6))\n";
    const std::string logging = R"("logging":{"decisionLogPath":")" + fifo.string() + R"("})";
    struct Case {
        const char* name;
        std::string policy;
        std::vector<std::string> env;
        std::size_t notices;
    };
    const Case cases[] = {
        {"network access off: the launcher opens the log",
         R"({"sandbox":{"type":"workspace_readwrite","cwd":"/tmp","networkAccess":false},)"
         R"("networkPolicy":{"version":1,)" +
             logging + "}}",
         {},
         1},
        // In debug mode the proxy process's notice reaches standard error too.
        {"proxy run: both processes open it",
         R"({"sandbox":{"type":"insecure_none"},"networkPolicy":{)" + logging + "}}",
         {"SBX_DEBUG="},
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = policy(c.policy);
        bool timed_out = false;
        const RunResult r =
            launch_within({"--policy", p.string(), "--", "echo", "ran"}, c.env, std::chrono::seconds(10), timed_out);
        ASSERT_FALSE(timed_out) << "the run hung on the decision log";
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, "ran\n");
        std::size_t count = 0;
        for (auto at = r.err.find(notice); at != std::string::npos; at = r.err.find(notice, at + 1)) ++count;
        EXPECT_EQ(count, c.notices) << r.err;
        EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
    }
}

// A network policy that allows 127.0.0.1 and denies everything else, with a decision log.
std::string proxy_policy(const fs::path& log, const std::string& extra = "") {
    return R"({"sandbox":{"type":"insecure_none"},"networkPolicy":{"allow":["127.0.0.1"],)"
           R"("logging":{"decisionLogPath":")" +
           log.string() + "\"}" + extra + "}}";
}

TEST_F(LauncherRun, ProxyModeCarriesCurlThroughTheProxy) {
    LocalServer server;
    const fs::path log = root_ / "decisions.jsonl";
    const fs::path p = policy(proxy_policy(log));
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/hello";
    const std::string script =
        "curl -s -p --noproxy '' -x \"$HTTP_PROXY\" " + url +
        "; echo; printf '%s|%s|%s\\n' \"$NO_PROXY\" \"$GIT_ALLOW_PROTOCOLS\" \"${SBX_NONET_ACTIVE-unset}\"";
    const RunResult r = launch({"--policy", p.string(), "sh", "-c", script}, {"SBX_DEBUG="});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "hello\n127.0.0.1,::1,localhost|http,https|unset\n");
    EXPECT_EQ(server.requests(), 1);
    const std::string lines = read_file(log);
    EXPECT_NE(lines.find(R"("host":"127.0.0.1")"), std::string::npos) << lines;
    EXPECT_NE(lines.find(R"("decision":"allow")"), std::string::npos) << lines;
    EXPECT_NE(lines.find("network proxy started (http_port="), std::string::npos) << lines;
    EXPECT_NE(launch_log().find("DEBUG: sandbox: note - on Windows, network filtering is via proxy env vars only"),
              std::string::npos);

    // The proxy process (the pid of the decision line) is gone after the launcher exits.
    const auto at = lines.find(R"("decision":"allow")");
    const auto line_start = lines.rfind('\n', at) == std::string::npos ? 0 : lines.rfind('\n', at) + 1;
    const auto pid_at = lines.find(R"("pid":)", line_start) + 6;
    const int proxy_pid = std::stoi(lines.substr(pid_at));
    EXPECT_TRUE(wait_until_gone(proxy_pid, std::chrono::seconds(5)))
        << "proxy process " << proxy_pid << " still running";
}

// Debug mode is one setting for both processes of a run: the variable's name
// is looked up the Windows way, in the launcher and in the proxy process.
TEST_F(LauncherRun, DebugVariableInAnyLetterCaseReachesBothProcesses) {
    const fs::path log = root_ / "decisions.jsonl";
    const fs::path p = policy(proxy_policy(log));
    const RunResult r = launch({"--policy", p.string(), "true"}, {"Sbx_Debug="});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string lines = read_file(log);
    EXPECT_NE(lines.find("network proxy started (http_port="), std::string::npos) << lines;
    EXPECT_NE(lines.find("proxy server starting (session_id="), std::string::npos) << lines;
    EXPECT_TRUE(fs::exists(p));  // kept in debug mode
}

TEST_F(LauncherRun, ProxyModeEnvironment) {
    const fs::path p = policy(R"({"sandbox":{"type":"workspace_readwrite","cwd":".","networkAccess":true},)"
                              R"("networkPolicy":{"allow":["example.com"]}})");
    const RunResult r =
        launch({"--policy", p.string(), "env", "-0"}, {"NO_PROXY= example.com,,.corp ", "no_proxy=ignored",
                                                       "GIT_SSH_COMMAND=ssh -v", "VELMORA_SANDBOX_SESSION_ID=outer"});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto env = parse_env0(r.out);
    ASSERT_TRUE(env.contains("HTTP_PROXY"));
    const std::string http = env.at("HTTP_PROXY");
    ASSERT_TRUE(http.starts_with("http://127.0.0.1:")) << http;
    ASSERT_TRUE(env.contains("SOCKS_PROXY"));
    const std::string socks = env.at("SOCKS_PROXY");
    ASSERT_TRUE(socks.starts_with("socks5://127.0.0.1:")) << socks;
    EXPECT_NE(http.substr(17), "0");
    EXPECT_NE(socks.substr(19), "0");
    const std::string no_proxy = ".corp,127.0.0.1,::1,example.com,localhost";
    std::map<std::string, std::string> expected = {
        {"HOME", home_.string()},
        {"PATH", (home_ / ".sbx-denybin").string() + ";/usr/bin:/bin"},
        {"PATHEXT", ".BAT;.CMD;.COM;.EXE"},
        {"GIT_PAGER", "more.com"},
        {"PAGER", "more.com"},
        {"LESS", ""},
        {"GIT_SSH_COMMAND", "ssh -v"},
        {"GIT_ALLOW_PROTOCOLS", "http,https"},
        {"VELMORA_SANDBOX_SESSION_ID", "outer"},
        {"NO_PROXY", no_proxy},
        {"no_proxy", no_proxy},
    };
    std::string restore;
    for (const char* name :
         {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "GIT_HTTP_PROXY", "GIT_HTTPS_PROXY"}) {
        expected[name] = http;
        restore += std::string("builtin export ") + name + "='" + http + "'; ";
    }
    for (const char* name : {"SOCKS_PROXY", "SOCKS5_PROXY", "socks_proxy", "socks5_proxy"}) {
        expected[name] = socks;
        restore += std::string("builtin export ") + name + "='" + socks + "'; ";
    }
    for (const char* name : {"ALL_PROXY", "all_proxy"}) {
        expected[name] = http;
        restore += std::string("builtin export ") + name + "='" + http + "'; ";
    }
    restore += "builtin export NO_PROXY='" + no_proxy + "'; builtin export no_proxy='" + no_proxy + "'";
    expected["__VELMORA_SANDBOX_ENV_RESTORE"] = restore;
    EXPECT_EQ(env, expected);
}

TEST_F(LauncherRun, ProxyDeniesADestinationOutsideTheAllowList) {
    LocalServer server;
    const fs::path log = root_ / "decisions.jsonl";
    const fs::path p = policy(proxy_policy(log));
    const std::string script =
        "curl -s -o /dev/null -w '%{http_code}' --noproxy '' -x \"$HTTP_PROXY\" http://127.0.0.2:" +
        std::to_string(server.port()) + "/";
    const RunResult r = launch({"--policy", p.string(), "sh", "-c", script});
    EXPECT_EQ(r.out, "403");
    EXPECT_EQ(server.requests(), 0);
    EXPECT_NE(read_file(log).find(R"("decision":"deny")"), std::string::npos);
}

TEST_F(LauncherRun, ProxyThatFailsToStartFallsBackByTheStrictFlag) {
    const std::string check = "printf %s \"${SBX_NONET_ACTIVE-unset}\"";
    const std::string start_error =
        "Error: Failed to start network proxy: proxy startup failed: "
        "proxy_policy_error__policy_validation_error__unsupported_policy_version_2_\n";
    {
        const fs::path p = policy(R"({"sandbox":{"type":"insecure_none"},"networkPolicy":{"version":2}})");
        const RunResult r = launch({"--policy", p.string(), "sh", "-c", check});
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.err, start_error + "sandbox: policy strict enabled; network access disabled\n");
        EXPECT_EQ(r.out, "1");
    }
    {
        const fs::path p =
            policy(R"({"sandbox":{"type":"insecure_none"},"networkPolicyStrict":false,"networkPolicy":{"version":2}})");
        const RunResult r = launch({"--policy", p.string(), "sh", "-c", check});
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.err, start_error);
        EXPECT_EQ(r.out, "unset");
    }
    {
        // In debug mode (an empty SBX_DEBUG counts) the launcher logs its events
        // and keeps the policy file.
        const fs::path log = root_ / "decisions.jsonl";
        const fs::path p = policy(R"({"sandbox":{"type":"insecure_none"},"networkPolicy":{"version":2,)"
                                  R"("logging":{"decisionLogPath":")" +
                                  log.string() + R"("}}})");
        const RunResult r = launch({"--policy", p.string(), "sh", "-c", check}, {"SBX_DEBUG="});
        EXPECT_EQ(r.out, "1");
        EXPECT_NE(r.err.find(start_error + "sandbox: policy strict enabled; network access disabled\n"),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(fs::exists(p));
        const std::string events = read_file(log);
        EXPECT_NE(events.find(R"("message":"failed to start network proxy: proxy startup failed: )"
                              R"(proxy_policy_error__policy_validation_error__unsupported_policy_version_2_"})"),
                  std::string::npos)
            << events;
        EXPECT_NE(events.find(R"("message":"policy strict enabled; forcing network mode to deny"})"), std::string::npos)
            << events;
    }
}

// A proxy process whose threads the system refuses (its user is at the limit
// of its processes) reports it before its ready line, and the launcher falls
// back by the strict flag, saying why, instead of handing the command a proxy
// that is gone.
TEST_F(LauncherRun, ProxyWhoseThreadsAreRefusedFallsBackByTheStrictFlag) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a user of its own";
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer needs a thread of its own, which the limit refuses";
#endif
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "needs a proxy of at least two workers";
    const uid_t uid = sandbox_test::unused_uid();
    ASSERT_NE(uid, 0u);
    // Four threads: the launcher's own two (its main thread and the reader of
    // the ready line), the proxy's main thread and one more, while the proxy
    // needs one per processor and a lookup thread.
    const fs::path p = policy(R"({"sandbox":{"type":"insecure_none"},"networkPolicy":{"allow":["127.0.0.1"]}})");
    for (const fs::path& owned : {root_, home_, work_, p}) ASSERT_EQ(::chown(owned.c_str(), uid, uid), 0);
    RunOptions options;
    options.uid = uid;
    options.processes = 4;
    const RunResult r = launch({"--policy", p.string(), "sh", "-c", "printf %s \"${SBX_NONET_ACTIVE-unset}\""}, {},
                               options);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err,
              "Error: Failed to start network proxy: proxy startup failed: "
              "proxy_io_error__Resource_temporarily_unavailable__os_error_11_\n"
              "sandbox: policy strict enabled; network access disabled\n");
    EXPECT_EQ(r.out, "1");
}

// A launcher that is stopped or killed at any point of a proxy-mode run takes
// the proxy process and the command with it. Ended by any signal whose
// default is to end it (SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR1, the timer
// and real-time signals...) it also deletes the policy file, as a finished run
// does, and dies of that signal; SIGKILL leaves it no chance to delete
// anything.
TEST_F(LauncherRun, StoppedOrKilledLauncherLeavesNoProcessBehind) {
    const std::string proxy_policy = R"({"sandbox":{"type":"insecure_none"},"networkPolicy":{"default":"deny"}})";
    struct Point {
        const char* name;
        bool command_started;
    };
    const Point points[] = {
        {"while waiting for the proxy's ready line", false},
        {"while the command runs", true},
    };
    // Every ending signal but the real-time ones, of which the first and the
    // last stand for all.
    std::vector<int> signals = {SIGKILL};
    for (const int sig : ending_signals()) {
        if (sig < SIGRTMIN || sig == SIGRTMIN || sig == SIGRTMAX) signals.push_back(sig);
    }
    int serial = 0;
    for (const int sig : signals) {
        for (const auto& point : points) {
            SCOPED_TRACE(std::string(point.name) + ", signal " + std::to_string(sig));
            pid_t launcher = 0;
            pid_t proxy = 0;
            pid_t command = 0;
            fs::path p;
            // The proxy process is held in its start-up by stopping it as soon
            // as it runs; should it have written its ready line before the stop
            // reached it, the attempt is made again.
            for (int attempt = 0; attempt < 20; ++attempt) {
                // A command no other process has: sleep with a unique fraction.
                const std::string marker = "3600." + std::to_string(::getpid()) + std::to_string(++serial);
                p = policy(proxy_policy);
                launcher = start({"--policy", p.string(), "sleep", marker});
                proxy = 0;
                command = 0;
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
                while (proxy == 0 && std::chrono::steady_clock::now() < deadline) {
                    for (const pid_t pid : main_thread_children(launcher)) {
                        if (read_file("/proc/" + std::to_string(pid) + "/cmdline").find("--run-proxy") ==
                            std::string::npos) {
                            continue;
                        }
                        if (!point.command_started) ::kill(pid, SIGSTOP);
                        proxy = pid;
                    }
                }
                ASSERT_NE(proxy, 0) << "no proxy process started";
                const auto command_deadline =
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(point.command_started ? 4000 : 300);
                while (command == 0 && std::chrono::steady_clock::now() < command_deadline) {
                    for (const auto& [pid, cmdline] : children_of(launcher)) {
                        if (cmdline == "sleep " + marker + " ") command = pid;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                if (point.command_started || command == 0) break;
                // Stopped too late: the proxy was ready and the command runs.
                ::kill(launcher, SIGKILL);
                wait_status(launcher);
                for (const pid_t pid : {proxy, command}) {
                    if (pid > 0) ::kill(pid, SIGKILL);
                }
                fs::remove(p);
                launcher = 0;
            }
            ASSERT_NE(launcher, 0) << "the proxy process was never stopped before its ready line";
            if (point.command_started) {
                ASSERT_NE(command, 0) << "the command did not start";
            } else {
                ASSERT_EQ(command, 0) << "the command started before the proxy was ready";
            }

            ASSERT_EQ(::kill(launcher, sig), 0);
            const int status = wait_status(launcher);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "wait status " << status;
            EXPECT_TRUE(wait_until_gone(proxy, std::chrono::seconds(5)))
                << "proxy process " << proxy << " left running";
            if (command != 0) {
                EXPECT_TRUE(wait_until_gone(command, std::chrono::seconds(5)))
                    << "command " << command << " left running";
            }
            EXPECT_EQ(fs::exists(p), sig == SIGKILL);
            fs::remove(p);
            // Cleans up after a failure: nothing of ours may outlive the test.
            for (const pid_t pid : {proxy, command}) {
                if (pid != 0 && !process_gone(pid)) ::kill(pid, SIGKILL);
            }
        }
    }
}

// A signal that the launcher's caller ignores (a run under nohup, a
// background job) stays ignored: the run goes on to its own end.
TEST_F(LauncherRun, SignalsIgnoredAtStartStayIgnored) {
    const std::vector<int> ignored = {SIGHUP, SIGQUIT, SIGUSR1, SIGRTMIN};
    const std::string marker = "30." + std::to_string(::getpid()) + "1";
    const fs::path done = work_ / "done";
    const fs::path p = policy(kInsecure);
    RunOptions options;
    options.ignored_signals = ignored;
    const pid_t launcher =
        start({"--policy", p.string(), "sh", "-c", "sleep " + marker + " & wait; touch done; exit 3"}, {}, options);
    // Signalled once the command runs.
    ASSERT_TRUE(wait_for_child(launcher, "sh -c sleep " + marker)) << "the command did not start";
    for (const int sig : ignored) ASSERT_EQ(::kill(launcher, sig), 0);
    // The sleep ends early, so that the run ends by itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const auto& [pid, cmdline] : children_of(launcher)) {
        for (const auto& [grandchild, line] : children_of(pid)) {
            if (line == "sleep " + marker + " ") ::kill(grandchild, SIGKILL);
        }
    }
    const int status = wait_status(launcher);
    ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_TRUE(fs::exists(done));
    EXPECT_FALSE(fs::exists(p));
}

// Started by a caller that ignores SIGCHLD (so the system would reap the
// children by itself), the launcher still waits for its command.
TEST_F(LauncherRun, ChildSignalIgnoredByTheCaller) {
    RunOptions options;
    options.ignore_sigchld = true;
    const RunResult r = launch({"--policy", policy(kInsecure).string(), "sh", "-c", "exit 3"}, {}, options);
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.err, "");
}

TEST_F(LauncherRun, PreflightNeverStartsTheProxy) {
    const fs::path log = root_ / "decisions.jsonl";
    const fs::path p = policy(proxy_policy(log));
    const RunResult r = launch({"--policy", p.string(), "--preflight-only", "true"}, {"SBX_DEBUG="});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(launch_log(), "START: true\n");
    EXPECT_EQ(read_file(log), "");
}

// The launcher, a foreground program, writes its own lines whole and waits
// for a slow reader of its standard error: a notice written while the pipe is
// full arrives once the reader comes, before the line that follows it. (Only
// the proxy process drops what its standard error cannot take at once.)
TEST_F(LauncherRun, LauncherLinesWaitForASlowReader) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    // Filled to capacity before the launcher starts.
    const int flags = ::fcntl(pipe_fds[1], F_GETFL);
    ASSERT_EQ(::fcntl(pipe_fds[1], F_SETFL, flags | O_NONBLOCK), 0);
    std::size_t filled = 0;
    for (const std::size_t chunk : {std::size_t{4096}, std::size_t{1}}) {
        const std::string bytes(chunk, 'f');
        while (true) {
            const ssize_t n = ::write(pipe_fds[1], bytes.data(), bytes.size());
            if (n <= 0) break;
            filled += static_cast<std::size_t>(n);
        }
        ASSERT_EQ(errno, EAGAIN);
    }
    ASSERT_EQ(::fcntl(pipe_fds[1], F_SETFL, flags), 0);

    const fs::path folder = root_ / "logs";
    fs::create_directories(folder);
    const fs::path p = policy(R"({"sandbox":{"type":"workspace_readwrite","cwd":".","networkAccess":false},)"
                              R"("networkPolicy":{"logging":{"decisionLogPath":")" +
                              folder.string() + R"("}}})");
    RunOptions options;
    options.stderr_fd = pipe_fds[1];
    const pid_t launcher = start({"--policy", p.string(), "--", "echo", "ran"}, {}, options);
    ::close(pipe_fds[1]);
    ASSERT_GT(launcher, 0);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::string seen;
    char buffer[65536];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    const RunResult r = collect(wait_status(launcher), root_);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "ran\n");
    ASSERT_GE(seen.size(), filled);
    EXPECT_EQ(seen.substr(filled),
              "sandbox: network decision log unavailable (label=logs, hash=" + sandbox::sha256_hex(folder.string()) +
                  ", err=Is a directory (os error 21))\n"
                  "sandbox: network policy provided but network_access is false\n");
}

// The policy file is deleted at the end of a run only when what was read is a
// regular file, named itself or through a link (the link then goes, as the
// path given), whatever the standard handles hold. A pipe is left alone,
// named itself or through a link; so is any path that reaches a standard
// handle (/dev/stdin, /dev/fd/0, /proc/self/fd/0, /proc/thread-self/fd/0 and
// links to them), even when that handle holds a regular file: the path is
// decided by its links, not by what the handles hold.
TEST_F(LauncherRun, OnlyAPolicyReadFromARegularFileIsDeleted) {
    struct sigaction ignore {};
    struct sigaction saved {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &saved);  // a writer whose reader never came
    const fs::path fifo = root_ / "policy.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path target = policy(kInsecure, "target.json");
    const fs::path via = root_ / "via.link";
    fs::create_symlink("/dev/stdin", via);
    // Stdin: standard input a pipe; StdinFile: standard input a regular file,
    // the policy named directly or else the target.
    enum class Source { File, Fifo, Stdin, StdinFile };
    struct Case {
        const char* name;
        fs::path path;
        fs::path link_to;  // empty: the path is the policy itself
        Source source;
        bool deleted;
    };
    const Case cases[] = {
        {"a regular file", root_ / "plain.json", {}, Source::File, true},
        {"a link to a regular file", root_ / "file.link", target, Source::File, true},
        {"a FIFO", fifo, {}, Source::Fifo, false},
        {"a link to a FIFO", root_ / "fifo.link", fifo, Source::Fifo, false},
        {"a link to standard input, a pipe", root_ / "stdin.link", "/proc/self/fd/0", Source::Stdin, false},
        {"a link to /dev/stdin", root_ / "dev-stdin.link", "/dev/stdin", Source::Stdin, false},
        // The text comes from a regular file here, but through the system's
        // link to a standard handle, which is no policy file of the caller's.
        {"a link to standard input, a regular file", root_ / "stdin-file.link", "/proc/self/fd/0", Source::StdinFile,
         false},
        {"a link to /dev/stdin, a regular file", root_ / "dev-stdin-file.link", "/dev/stdin", Source::StdinFile, false},
        {"a link to /dev/fd/0, a regular file", root_ / "dev-fd-file.link", "/dev/fd/0", Source::StdinFile, false},
        {"a link to /proc/thread-self/fd/0, a regular file", root_ / "thread-file.link", "/proc/thread-self/fd/0",
         Source::StdinFile, false},
        {"a link to a link to /dev/stdin, a regular file", root_ / "chain-file.link", via, Source::StdinFile, false},
        // A file of the caller's, which standard input happens to hold too.
        {"a regular file that standard input holds", root_ / "held.json", {}, Source::StdinFile, true},
        {"a link to the regular file that standard input holds", root_ / "shared.link", target, Source::StdinFile,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool regular = c.source == Source::File || c.source == Source::StdinFile;
        if (c.link_to.empty() && regular) write_file(c.path, kInsecure);
        if (!c.link_to.empty()) fs::create_symlink(c.link_to, c.path);
        RunOptions options;
        if (c.source == Source::Stdin) options.stdin_text = kInsecure;
        // The policy itself when it is named directly, else the target.
        if (c.source == Source::StdinFile) options.stdin_file = c.link_to.empty() ? c.path : target;
        std::thread writer;
        if (c.source == Source::Fifo) {
            writer = std::thread([&] {
                const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
                if (fd < 0) return;
                (void)!::write(fd, kInsecure, std::string(kInsecure).size());
                ::close(fd);
            });
        }
        const RunResult r = launch({"--policy", c.path.string(), "sh", "-c", "echo ran"}, {}, options);
        if (writer.joinable()) {
            // Releases the writer should the program never have opened the pipe.
            const int unblock = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            writer.join();
            if (unblock >= 0) ::close(unblock);
        }
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, "ran\n");
        EXPECT_EQ(fs::is_symlink(c.path) || fs::exists(c.path), !c.deleted);
        if (!c.link_to.empty() && !c.deleted) {
            std::error_code ec;
            EXPECT_EQ(fs::read_symlink(c.path, ec), c.link_to);
        }
    }
    EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
    EXPECT_EQ(read_file(target), kInsecure);
    ::sigaction(SIGPIPE, &saved, nullptr);
}

// A path that reaches a standard handle is kept also where its names cannot
// be followed as text: from a removed working folder or one deeper than a
// path can name, along links that lead deeper than that before ".." climbs
// back, through /proc/self/cwd once its folder is removed (the link then
// reads "... (deleted)"), and through a procfs mounted a second time. Each
// case's path reaches the case's own link to /dev/stdin or /proc/self/fd/0,
// standard input being a regular file; the link must stay.
TEST_F(LauncherRun, APathToAStandardHandleIsKeptWhereItsNamesCannotBeFollowedAsText) {
    const fs::path target = policy(kInsecure, "target.json");
    // 24 folders of 200 letters: far past the longest path the system takes at once.
    const std::string part(200, 'n');
    std::string half = part;
    for (int i = 1; i < 12; ++i) half += "/" + part;
    std::string climb;
    for (int i = 0; i < 24; ++i) climb += "../";
    struct Case {
        const char* name;
        std::string path;  // as given
        int folder;        // the folder that holds the case's link.json
        std::string link_to;
        std::function<bool()> in_child;  // how the launcher starts: its working folder, its mounts
        bool needs_root = false;
    };
    std::vector<Case> cases;
    std::vector<int> held;
    const auto folder = [&](const fs::path& path) {
        fs::create_directories(path);
        held.push_back(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        return held.back();
    };
    {
        const fs::path f = root_ / "removed";
        const fs::path gone = f / "gone";
        fs::create_directories(gone);
        cases.push_back({"from a removed working folder", "../link.json", folder(f), "/dev/stdin",
                         [gone] { return ::chdir(gone.c_str()) == 0 && ::rmdir(gone.c_str()) == 0; }});
    }
    {
        const int bottom = sandbox_test::make_folder_chain(root_, part, 24);
        held.push_back(bottom);
        cases.push_back({"in a working folder deeper than a path can name", "link.json", bottom, "/dev/stdin",
                         [bottom] { return ::fchdir(bottom) == 0; }});
    }
    {
        const fs::path f = root_ / "long";
        const int top = folder(f);
        const int middle = sandbox_test::make_folder_chain(f, part, 12);
        held.push_back(middle);
        held.push_back(sandbox_test::make_folder_chain(f / half, part, 12));
        ASSERT_EQ(::symlinkat(half.c_str(), middle, "more"), 0);
        fs::create_directory_symlink(half, f / "deep");
        cases.push_back({"along links deeper than a path can name, then back up",
                         (f / "deep" / "more").string() + "/" + climb + "link.json", top, "/proc/self/fd/0", nullptr});
    }
    {
        const fs::path f = root_ / "cwd";
        const fs::path gone = f / "gone";
        fs::create_directories(gone);
        cases.push_back({"through /proc/self/cwd of a removed working folder", "/proc/self/cwd/../link.json", folder(f),
                         "/dev/stdin", [gone] { return ::chdir(gone.c_str()) == 0 && ::rmdir(gone.c_str()) == 0; }});
    }
    {
        // Mounted in a mount namespace of the launcher's own, gone with it.
        const fs::path f = root_ / "procfs";
        const fs::path proc = f / "proc";
        fs::create_directories(proc);
        cases.push_back({"through a second procfs mount", (f / "link.json").string(), folder(f),
                         (proc / "self" / "fd" / "0").string(),
                         [proc] {
                             const unsigned long flags = MS_NOSUID | MS_NODEV | MS_NOEXEC;
                             return ::unshare(CLONE_NEWNS) == 0 &&
                                    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                                    ::mount("proc", proc.c_str(), "proc", flags, nullptr) == 0;
                         },
                         true});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GE(c.folder, 0);
        ASSERT_EQ(::symlinkat(c.link_to.c_str(), c.folder, "link.json"), 0);
        std::string before(4096, '\0');
        const ssize_t n = ::readlinkat(c.folder, "link.json", before.data(), before.size());
        ASSERT_GT(n, 0);
        before.resize(static_cast<std::size_t>(n));
        if (c.needs_root && ::geteuid() != 0) {
            std::cerr << "skipped without root: " << c.name << "\n";
            continue;
        }
        RunOptions options;
        options.stdin_file = target;
        options.cwd = root_;
        options.in_child = c.in_child;
        const RunResult r = launch({"--policy", c.path, "sh", "-c", "echo ran"}, {}, options);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, "ran\n");
        std::string after(4096, '\0');
        const ssize_t m = ::readlinkat(c.folder, "link.json", after.data(), after.size());
        after.resize(static_cast<std::size_t>(std::max<ssize_t>(m, 0)));
        EXPECT_EQ(after, before) << "the link was deleted";
    }
    EXPECT_EQ(read_file(target), kInsecure);
    for (const int fd : held) ::close(fd);
}

// A policy path that reaches the launcher's standard output or standard
// error fails as unreadable before anything is opened: reading a pipe there
// would wait for output that only the launcher could write. Standard output
// is a pipe, standard error a file. The pipe is refused under other names
// too: another descriptor of the launcher's that holds it (/dev/fd/5 with
// 5>&1), or its parent's descriptor for it. A regular file that standard
// output holds is read as any other.
TEST_F(LauncherRun, APolicyPathToStandardOutputOrErrorIsNotRead) {
    fs::create_symlink("/dev/stdout", root_ / "out.link");
    fs::create_symlink("/proc/self/fd/2", root_ / "err.link");
    const std::string parents = "/proc/" + std::to_string(::getpid()) + "/fd/";
    const std::vector<std::string> names = {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/2", "out.link", "err.link",
                                            "/dev/fd/5",   parents};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        int out[2] = {-1, -1};
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        // The parent's descriptor: the test's own end of the pipe, held until the launcher is gone.
        const std::string path = name == parents ? parents + std::to_string(out[1]) : name;
        RunOptions options;
        options.cwd = root_;
        options.stdout_fd = out[1];
        options.in_child = [] { return ::dup2(STDOUT_FILENO, 5) == 5; };
        const pid_t pid = start({"--policy", path, "sh", "-c", "echo ran"}, {}, options);
        ASSERT_GT(pid, 0);
        bool ended = wait_until_gone(pid, std::chrono::seconds(10));
        if (!ended) ::kill(pid, SIGKILL);
        const RunResult r = collect(wait_status(pid), root_);
        ::close(out[1]);
        std::string written;
        char buffer[256];
        for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) written.append(buffer, n);
        ::close(out[0]);
        EXPECT_TRUE(ended) << "the launcher waited for its own output";
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(written, "");
        EXPECT_EQ(r.err, "Error: Failed to read policy file " + path + ": Bad file descriptor (os error 9)\n");
    }
    EXPECT_TRUE(fs::is_symlink(root_ / "out.link"));
    EXPECT_TRUE(fs::is_symlink(root_ / "err.link"));

    const fs::path p = policy(kInsecure, "output.json");
    const int held = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(held, 0);
    RunOptions options;
    options.stdout_fd = held;
    const RunResult r = launch({"--policy", p.string(), "true"}, {}, options);
    ::close(held);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(fs::exists(p));
}

// The run's end deletes the entry the policy was read from, and nothing else.
// The command, which runs outside the launcher's trust, may move the policy's
// folder and put a link to another folder in its place, or replace the file
// (or the link) by something else of the same name: whatever then stands at
// the path stays, and the entry that was read goes only while it still has
// its name in the folder it was read in. The same holds when a stop signal
// ends the run. (With an entry's number given to a new file as soon as it is
// free, as ext4 does, a new file is told from the old one only because the
// old one is held open.)
TEST_F(LauncherRun, OnlyTheEntryThatWasReadIsDeleted) {
    struct Case {
        const char* name;
        const char* policy;  // the path given, in the case's folder
        const char* change;  // what the command does first (sh)
        std::vector<const char*> kept;
        std::vector<const char*> gone;
    };
    // Each case's folder holds d/p.json (the policy), s.json (a policy that
    // d/l.json links to) and victim/p.json (no policy).
    const Case cases[] = {
        {"a file left alone", "d/p.json", ":", {"victim/p.json"}, {"d/p.json"}},
        {"a file whose folder moved, a link to another folder in its place",
         "d/p.json",
         "mv d d.old; ln -s victim d",
         {"victim/p.json"},
         {"d.old/p.json"}},
        {"a file replaced by a FIFO", "d/p.json", "rm d/p.json; mkfifo d/p.json", {"d/p.json"}, {}},
        {"a file replaced by a new file", "d/p.json", "rm d/p.json; echo new > d/p.json", {"d/p.json"}, {}},
        {"a file replaced by a link to another file",
         "d/p.json",
         "rm d/p.json; ln -s ../victim/p.json d/p.json",
         {"d/p.json", "victim/p.json"},
         {}},
        {"a file renamed", "d/p.json", "mv d/p.json d/q.json", {"d/q.json"}, {}},
        {"a link left alone", "d/l.json", ":", {"s.json"}, {"d/l.json"}},
        {"a link whose folder moved, another link in its place",
         "d/l.json",
         "mv d d.old; mkdir d; ln -s ../victim/p.json d/l.json",
         {"d/l.json", "victim/p.json", "s.json"},
         {"d.old/l.json"}},
        {"a link replaced by a new link to the same file",
         "d/l.json",
         "rm d/l.json; ln -s ../s.json d/l.json",
         {"d/l.json", "s.json"},
         {}},
    };
    int serial = 0;
    for (const auto& c : cases) {
        for (const bool signalled : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (signalled ? ", the run ended by SIGTERM" : ", the run ended"));
            const fs::path folder = root_ / ("case" + std::to_string(++serial));
            fs::create_directories(folder / "d");
            fs::create_directories(folder / "victim");
            write_file(folder / "d" / "p.json", kInsecure);
            write_file(folder / "s.json", kInsecure);
            fs::create_symlink("../s.json", folder / "d" / "l.json");
            write_file(folder / "victim" / "p.json", "x");
            RunOptions options;
            options.cwd = folder;
            const std::string script =
                std::string(c.change) + (signalled ? "; touch changed; exec sleep 30" : "; exit 5");
            const pid_t launcher = start({"--policy", c.policy, "sh", "-c", script}, {}, options);
            ASSERT_GT(launcher, 0);
            if (signalled) {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (!fs::exists(folder / "changed") && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                EXPECT_TRUE(fs::exists(folder / "changed")) << "the command never made its change";
                ::kill(launcher, SIGTERM);
            }
            const int status = wait_status(launcher);
            if (signalled) {
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;
            } else {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << "wait status " << status;
            }
            // Entries, links not followed.
            const auto present = [&](const char* path) {
                return fs::symlink_status(folder / path).type() != fs::file_type::not_found;
            };
            for (const char* path : c.kept) EXPECT_TRUE(present(path)) << path << " was deleted";
            for (const char* path : c.gone) EXPECT_FALSE(present(path)) << path << " was kept";
            EXPECT_EQ(read_file(folder / "victim" / "p.json"), "x");
        }
    }
}

// A process that exchanges two names of a folder (renameat2 with
// RENAME_EXCHANGE) again and again, from its start until the object goes,
// while it is not stopped.
class NameExchanger {
public:
    NameExchanger(int folder, const char* first, const char* second) : parent_(::getpid()), pid_(::fork()) {
        if (pid_ == 0) {
            // Ends with the test, also when the test is killed.
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent_) ::_exit(1);
            for (;;) ::renameat2(folder, first, folder, second, RENAME_EXCHANGE);
        }
    }
    ~NameExchanger() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        wait_status(pid_);
    }
    NameExchanger(const NameExchanger&) = delete;
    NameExchanger& operator=(const NameExchanger&) = delete;

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // On again after a SIGSTOP.
    void resume() const { ::kill(pid_, SIGCONT); }

private:
    pid_t parent_;
    pid_t pid_;
};

// The policy path is followed once, and the policy is read from what that
// walk reached: names exchanged while the launcher starts never make it
// delete an entry the walk did not go through. A process exchanges two names
// while the launcher starts, in many runs, each run's path 1,000 folders deep
// so that each lookup of the path takes a while; each run's command stops
// the exchange, since no call removes a name only while it is a given entry
// (the run's end checks it, then removes it):
// - the policy's folder, which holds a policy named `stdin`, and a link to
//   /dev, whose `stdin` is the system's link to the launcher's standard
//   input. The launcher runs in a mount namespace of its own whose /dev is a
//   folder of the test's, so that the system's /dev/stdin is never at stake;
// - the policy file and a link to /proc/self/fd/0 beside it.
// Standard input is a regular file that holds a policy. Whichever way each
// walk went, the link stays; the policy file may go, and is made again.
TEST_F(LauncherRun, NamesExchangedWhileThePathIsFollowedNeverDeleteALink) {
    const fs::path input = policy(kInsecure, "input.json");
    const fs::path dev = root_ / "dev";
    fs::create_directories(dev);
    fs::create_symlink("/proc/self/fd/0", dev / "stdin");
    const int bottom = sandbox_test::make_folder_chain(root_, "a", 1000);
    ASSERT_GE(bottom, 0);
    std::string deep = root_.string();
    for (int i = 0; i < 1000; ++i) deep += "/a";
    ASSERT_EQ(::mkdirat(bottom, "d", 0755), 0);
    ASSERT_EQ(::symlinkat("/dev", bottom, "l"), 0);
    ASSERT_EQ(::mkdirat(bottom, "e", 0755), 0);
    const int d = ::openat(bottom, "d", O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int e = ::openat(bottom, "e", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(d, 0);
    ASSERT_GE(e, 0);
    ASSERT_EQ(::symlinkat("/proc/self/fd/0", e, "m"), 0);

    const auto own_dev = [dev] {
        return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount(dev.c_str(), "/dev", nullptr, MS_BIND, nullptr) == 0;
    };
    const pid_t probe = ::fork();
    if (probe == 0) ::_exit(own_dev() ? 0 : 1);
    const int probed = wait_status(probe);
    const bool can_own_dev = WIFEXITED(probed) && WEXITSTATUS(probed) == 0;
    // The policy file, made again in its folder (held, wherever its name now is).
    const auto renew = [](int folder, const char* name) {
        struct stat st {};
        if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return;
        const int fd = ::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return;
        (void)!::write(fd, kInsecure, std::string(kInsecure).size());
        ::close(fd);
    };
    // The links, held: one that is deleted has no name left, whatever names
    // the exchange gives it meanwhile.
    const int dev_link = ::open((dev / "stdin").c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    const int input_link = ::openat(e, "m", O_PATH | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(dev_link, 0);
    ASSERT_GE(input_link, 0);

    struct Case {
        const char* name;
        const char* first;  // the two names exchanged, in the deepest folder or in e
        const char* second;
        int exchanged_in;
        std::string path;
        int policy_folder;
        const char* policy_name;
        int link;
        bool in_own_dev;
    };
    const Case cases[] = {
        {"the policy's folder and a link to /dev", "d", "l", bottom, deep + "/d/stdin", d, "stdin", dev_link, true},
        {"the policy file and a link to standard input", "p.json", "m", e, deep + "/e/p.json", e, "p.json", input_link,
         false},
    };
    constexpr int kRuns = 50;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.in_own_dev && !can_own_dev) {
            std::cerr << "skipped (the launcher needs a mount namespace of its own, made by root): " << c.name << "\n";
            continue;
        }
        renew(c.policy_folder, c.policy_name);
        const NameExchanger exchanger(c.exchanged_in, c.first, c.second);
        ASSERT_TRUE(exchanger.running());
        for (int run = 1; run <= kRuns; ++run) {
            renew(c.policy_folder, c.policy_name);
            RunOptions options;
            options.stdin_file = input;
            if (c.in_own_dev) options.in_child = own_dev;
            exchanger.resume();
            const std::string stop = "kill -STOP " + std::to_string(exchanger.pid());
            const RunResult r = launch({"--policy", c.path, "sh", "-c", stop}, {}, options);
            // A last name that keeps changing between the walk and the
            // opening may fail the reading; nothing else fails.
            if (r.code != 0) {
                EXPECT_EQ(r.err, "Error: Failed to read policy file " + c.path +
                                     ": Resource temporarily unavailable (os error 11)\n");
            }
            struct stat link {};
            if (::fstat(c.link, &link) != 0 || link.st_nlink == 0) {
                ADD_FAILURE() << "the link was deleted in run " << run << " of " << kRuns;
                break;
            }
        }
    }
    EXPECT_EQ(read_file(input), kInsecure);
    for (const int fd : {bottom, d, e, dev_link, input_link}) ::close(fd);
}

// A file system that cannot tell what it is (its statfs fails: a FUSE file
// system may answer ENOSYS, and the system needs no statfs to open or remove
// a file there) is no procfs: a policy file on it is deleted at the end of
// the run as on any other, named by its absolute path, relative to the
// working folder or through /proc/self/cwd, and also when a stop signal ends
// the run. The file system is the test's own, mounted for the launcher alone.
TEST_F(LauncherRun, APolicyOnAFileSystemWithoutStatfsIsDeleted) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a FUSE file system needs root";
    const fs::path mount = root_ / "fuse";
    fs::create_directories(mount);
    {
        sandbox_test::FuseFolder probe({});
        if (!probe.ready()) GTEST_SKIP() << "/dev/fuse cannot be opened";
        const pid_t child = ::fork();
        if (child == 0) ::_exit(probe.mount_in_child(mount.c_str()) ? 0 : 1);
        const int status = wait_status(child);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) GTEST_SKIP() << "a FUSE file system cannot be mounted";
    }
    struct Case {
        const char* name;
        std::string path;
        bool signalled;
    };
    const Case cases[] = {
        {"named by its absolute path", (mount / "p.json").string(), false},
        {"named relative to the working folder", "p.json", false},
        {"named through /proc/self/cwd", "/proc/self/cwd/p.json", false},
        {"the run ended by SIGTERM", "p.json", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox_test::FuseFolder served(std::map<std::string, std::string>{{"p.json", kInsecure}});
        ASSERT_TRUE(served.ready());
        RunOptions options;
        options.in_child = [&] { return served.mount_in_child(mount.c_str()); };
        if (c.signalled) {
            const pid_t launcher = start({"--policy", c.path, "sleep", "30"}, {}, options);
            ASSERT_GT(launcher, 0);
            EXPECT_TRUE(wait_for_child(launcher, "sleep 30")) << "the command never started";
            ::kill(launcher, SIGTERM);
            const int status = wait_status(launcher);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;
        } else {
            const RunResult r = launch({"--policy", c.path, "sh", "-c", "exit 4"}, {}, options);
            EXPECT_EQ(r.code, 4) << r.err;
        }
        EXPECT_FALSE(served.has("p.json")) << "the policy file was kept";
    }
}

// What a path gave: "read" when it was read (as a policy or not), else the
// system's message for it. The launcher's, from its standard error:
std::string launcher_outcome(const RunResult& r, const std::string& path) {
    if (r.code == 0 && r.out == "ran\n" && r.err.empty()) return "read";
    if (r.code == 1 && r.err.starts_with("Error: Failed to parse policy file: ")) return "read";
    const std::string prefix = "Error: Failed to read policy file " + path + ": ";
    const auto os_error = r.err.rfind(" (os error ");
    if (r.code != 1 || !r.err.starts_with(prefix) || os_error == std::string::npos) {
        return "exit code " + std::to_string(r.code) + ": " + r.err;
    }
    return r.err.substr(prefix.size(), os_error - prefix.size());
}

// cat's (started as /bin/cat), from its exit code and standard error.
std::string cat_outcome(const RunResult& r, const std::string& path) {
    if (r.code == 0) return "read";
    const std::string prefix = "/bin/cat: " + path + ": ";
    if (!r.err.starts_with(prefix) || !r.err.ends_with("\n"))
        return "exit code " + std::to_string(r.code) + ": " + r.err;
    return r.err.substr(prefix.size(), r.err.size() - prefix.size() - 1);
}

// Sets fs.protected_symlinks for as long as the object lives.
class ProtectedLinksSetting {
public:
    static std::string read() { return read_file("/proc/sys/fs/protected_symlinks").substr(0, 1); }
    explicit ProtectedLinksSetting(const std::string& value) : saved_(read()) { set_ = write(value); }
    ~ProtectedLinksSetting() {
        if (set_) write(saved_);
    }
    ProtectedLinksSetting(const ProtectedLinksSetting&) = delete;
    ProtectedLinksSetting& operator=(const ProtectedLinksSetting&) = delete;
    bool set() const { return set_; }

private:
    static bool write(const std::string& value) {
        const int fd = ::open("/proc/sys/fs/protected_symlinks", O_WRONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool written = ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
        ::close(fd);
        return written && read() == value;
    }
    std::string saved_;
    bool set_ = false;
};

// The policy path reaches what the system's own lookup reaches: each path is
// given to the launcher and to cat, started alike (working folder, mounts,
// descriptors), and both must end alike: read (as a policy or not), or
// refused with the same system error. Where the path was read, the entry it
// named is deleted; where it was refused, it stays. The cases:
// - a folder mounted on lookup (tracefs under debugfs) is mounted when a path
//   goes through it, also through a link;
// - no link is followed on a mount that follows none (nosymfollow): a tmpfs,
//   a folder of the test's bound there, or a FUSE folder whose statfs fails
//   (the mount's flags are the system's, not the file system's);
// - a trailing link (the path's last name, or the last of a trailing link's
//   text) in a sticky folder that anyone may write is followed only when its
//   owner is the follower or the folder's owner, while fs.protected_symlinks
//   is on; run under the machine's setting, and under the other one where the
//   test may set it;
// - a descriptor number that nothing holds when the launcher starts names
//   nothing, though the launcher holds descriptors of its own while it
//   follows the path.
// Mounts are made afresh for each run, in a mount namespace of its own.
TEST_F(LauncherRun, APolicyPathReachesWhatTheSystemsOwnLookupReaches) {
    constexpr unsigned kDebugfs = 1;  // debug/: debugfs, whose tracing folder is mounted on lookup
    constexpr unsigned kTmpfs = 2;    // tmp/: a tmpfs mounted nosymfollow (real/p.json, dl -> real, fl.json)
    constexpr unsigned kBound = 4;    // nsf/: bound/ bound there nosymfollow
    constexpr unsigned kOwners = 8;   // links in open/ owned by another user
    // fuse/ and fusef/: FUSE folders that cannot tell what they are (their
    // statfs fails), holding p.json and l.json -> p.json, the first mounted
    // nosymfollow.
    constexpr unsigned kFuse = 16;
    const std::map<std::string, std::string> fuse_files = {{"p.json", kInsecure}};
    const std::map<std::string, std::string> fuse_links = {{"l.json", "p.json"}};
    using sandbox_test::FuseFolder;
    const bool root = ::geteuid() == 0;
    const std::string policy_text = kInsecure;
    // Makes the mounts of `kinds` for the case folder `f`, in a mount
    // namespace of the calling process's own, the FUSE folders served by
    // `fuse` (the nosymfollow one first). In a child between fork and exec:
    // system calls only.
    const auto make_mounts = [policy_text](const fs::path& f, unsigned kinds,
                                           const std::array<std::optional<FuseFolder>, 2>& fuse) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return false;
        }
        if ((kinds & kDebugfs) != 0 && ::mount("debugfs", (f / "debug").c_str(), "debugfs", 0, nullptr) != 0) {
            return false;
        }
        if ((kinds & kTmpfs) != 0) {
            const fs::path tmp = f / "tmp";
            if (::mount("tmpfs", tmp.c_str(), "tmpfs", MS_NOSYMFOLLOW, "mode=0755") != 0) return false;
            if (::mkdir((tmp / "real").c_str(), 0755) != 0) return false;
            const int fd = ::open((tmp / "real" / "p.json").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0) return false;
            const bool written =
                ::write(fd, policy_text.data(), policy_text.size()) == static_cast<ssize_t>(policy_text.size());
            ::close(fd);
            if (!written || ::symlink("real", (tmp / "dl").c_str()) != 0 ||
                ::symlink("real/p.json", (tmp / "fl.json").c_str()) != 0) {
                return false;
            }
        }
        if ((kinds & kBound) != 0) {
            const fs::path nsf = f / "nsf";
            if (::mount((f / "bound").c_str(), nsf.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                ::mount(nullptr, nsf.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_NOSYMFOLLOW, nullptr) != 0) {
                return false;
            }
        }
        if ((kinds & kFuse) != 0 && (!fuse[0] || !fuse[0]->mount_here((f / "fuse").c_str(), MS_NOSYMFOLLOW) ||
                                     !fuse[1] || !fuse[1]->mount_here((f / "fusef").c_str(), 0))) {
            return false;
        }
        return true;
    };
    // FUSE folders for one run of the cases that need them.
    using FuseFolders = std::array<std::optional<FuseFolder>, 2>;
    const auto serve_fuse = [&](unsigned kinds, FuseFolders& fuse) {
        if ((kinds & kFuse) == 0) return;
        for (auto& folder : fuse) {
            folder.emplace(fuse_files, fuse_links);
            if (!folder->ready()) folder.reset();
        }
    };
    // Which mounts this machine lets the test make.
    unsigned available = 0;
    if (root) {
        const fs::path probe = root_ / "probe";
        for (const char* name : {"debug", "tmp", "bound", "nsf", "fuse", "fusef"}) fs::create_directories(probe / name);
        for (const unsigned kind : {kDebugfs, kTmpfs, kBound, kFuse}) {
            FuseFolders fuse;
            serve_fuse(kind, fuse);
            const pid_t child = ::fork();
            if (child == 0) {
                const bool made = make_mounts(probe, kind, fuse);
                // The kernel may have been built without tracing.
                const bool tracing = kind != kDebugfs || ::access((probe / "debug/tracing/README").c_str(), R_OK) == 0;
                ::_exit(made && tracing ? 0 : 1);
            }
            const int status = wait_status(child);
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) available |= kind;
        }
        available |= kOwners;
    }
    const std::map<unsigned, const char*> missing = {
        {kDebugfs, "debugfs with tracefs in it cannot be mounted in a mount namespace of the test's own"},
        {kTmpfs, "a tmpfs cannot be mounted nosymfollow in a mount namespace of the test's own"},
        {kBound, "a folder cannot be bound nosymfollow in a mount namespace of the test's own"},
        {kOwners, "links of another user need root"},
        {kFuse, "a FUSE file system cannot be mounted nosymfollow in a mount namespace of the test's own"},
    };

    const char* const read = "read";
    const char* const loop = "Too many levels of symbolic links";
    const char* const absent = "No such file or directory";
    // Refused while fs.protected_symlinks is on, read otherwise.
    const char* const protected_link = nullptr;
    struct Case {
        const char* name;
        std::string path;  // as given, from the case's folder
        unsigned needs;
        const char* outcome;
        const char* named = nullptr;  // the entry the path names: deleted when read, else kept
        std::vector<const char*> kept = {};
    };
    const std::vector<Case> cases = {
        {"a file in a folder mounted on lookup", "debug/tracing/README", kDebugfs, read},
        {"a file through a link to a folder mounted on lookup", "trace.link/README", kDebugfs, read},
        {"a folder mounted on lookup, named last", "debug/tracing", kDebugfs, "Is a directory"},
        {"a link on the way, on a nosymfollow tmpfs", "tmp/dl/p.json", kTmpfs, loop},
        {"a link named last, on a nosymfollow tmpfs", "tmp/fl.json", kTmpfs, loop},
        {"a link on the way and then .., on a nosymfollow tmpfs", "tmp/dl/../real/p.json", kTmpfs, loop},
        {"a file on a nosymfollow tmpfs", "tmp/real/p.json", kTmpfs, read},
        {"a link from elsewhere into a nosymfollow tmpfs", "into.link", kTmpfs, read, "into.link"},
        {"a link on the way, in a folder bound nosymfollow",
         "nsf/dl/p.json",
         kBound,
         loop,
         "bound/real/p.json",
         {"bound/dl"}},
        {"a link named last, in a folder bound nosymfollow",
         "nsf/fl.json",
         kBound,
         loop,
         "bound/fl.json",
         {"bound/real/p.json"}},
        {"a file in a folder bound nosymfollow", "nsf/real/p.json", kBound, read, "bound/real/p.json"},
        {"the same link where it is followed", "bound/fl.json", 0, read, "bound/fl.json", {"bound/real/p.json"}},
        {"another user's link named last, in a sticky folder anyone may write",
         "open/theirs.link",
         kOwners,
         protected_link,
         "open/theirs.link",
         {"open/p.json"}},
        {"the same link at the end of the caller's own",
         "open/chain.link",
         kOwners,
         protected_link,
         "open/chain.link",
         {"open/theirs.link", "open/p.json"}},
        {"another user's link on the way, in a sticky folder anyone may write",
         "open/theirs.dir/p.json",
         kOwners,
         read,
         "open/sub/p.json",
         {"open/theirs.dir"}},
        {"the caller's own link named last, in a sticky folder anyone may write",
         "open/mine.link",
         0,
         read,
         "open/mine.link",
         {"open/p.json"}},
        {"a link named last, in a nosymfollow folder whose statfs fails", "fuse/l.json", kFuse, loop},
        {"a file there", "fuse/p.json", kFuse, read},
        {"a link named last, in a folder whose statfs fails that follows links", "fusef/l.json", kFuse, read},
        {"a free descriptor number", "/dev/fd/3", 0, absent},
        {"a free descriptor number", "/dev/fd/4", 0, absent},
        {"a free descriptor number", "/dev/fd/5", 0, absent},
        {"a free descriptor number", "/dev/fd/6", 0, absent},
        {"a free descriptor number", "/proc/self/fd/4", 0, absent},
        {"a free descriptor number", "/proc/thread-self/fd/5", 0, absent},
        {"a free descriptor number, and a name in it", "/dev/fd/4/p.json", 0, absent},
        {"a free descriptor number's information", "/proc/self/fdinfo/3", 0, absent},
        {"a free descriptor number's information", "/proc/self/fdinfo/4", 0, absent},
        {"a free descriptor number's information", "/proc/thread-self/fdinfo/5", 0, absent},
    };

    const auto run_cases = [&](const std::string& setting, bool owners_only) {
        int serial = 0;
        for (const auto& c : cases) {
            if (owners_only && (c.needs & kOwners) == 0) continue;
            SCOPED_TRACE(std::string(c.name) + ": " + c.path + ", fs.protected_symlinks " + setting);
            if ((c.needs & available) != c.needs) {
                for (const auto& [kind, why] : missing) {
                    if ((c.needs & kind) != 0 && (available & kind) == 0) std::cerr << "skipped (" << why << "): ";
                }
                std::cerr << c.name << "\n";
                continue;
            }
            // The case's folder.
            const fs::path f = root_ / ("lookup" + std::to_string(++serial) + "-" + setting);
            for (const char* name : {"debug", "tmp", "nsf", "bound/real", "open/sub", "fuse", "fusef"}) {
                fs::create_directories(f / name);
            }
            write_file(f / "bound" / "real" / "p.json", kInsecure);
            fs::create_directory_symlink("real", f / "bound" / "dl");
            fs::create_symlink("real/p.json", f / "bound" / "fl.json");
            fs::create_directory_symlink("debug/tracing", f / "trace.link");
            fs::create_symlink("tmp/real/p.json", f / "into.link");
            fs::permissions(f / "open", fs::perms::all | fs::perms::sticky_bit);
            write_file(f / "open" / "p.json", kInsecure);
            write_file(f / "open" / "sub" / "p.json", kInsecure);
            fs::create_symlink("p.json", f / "open" / "theirs.link");
            fs::create_directory_symlink("sub", f / "open" / "theirs.dir");
            fs::create_symlink("p.json", f / "open" / "mine.link");
            fs::create_symlink("theirs.link", f / "open" / "chain.link");
            if (root) {
                constexpr uid_t kOtherUser = 65534;
                for (const char* link : {"open/theirs.link", "open/theirs.dir"}) {
                    ASSERT_EQ(::lchown((f / link).c_str(), kOtherUser, kOtherUser), 0) << link;
                }
            }
            // One run, of cat or of the launcher, with mounts of its own.
            const auto outcome_of = [&](bool by_cat) {
                FuseFolders fuse;
                serve_fuse(c.needs, fuse);
                RunOptions options;
                options.cwd = f;
                options.in_child = [&] {
                    // Only the standard handles: a free number is free in both runs.
                    return ((c.needs & ~kOwners) == 0 || make_mounts(f, c.needs, fuse)) &&
                           ::close_range(3, ~0U, 0) == 0;
                };
                if (by_cat) {
                    options.program = "/bin/cat";
                    return cat_outcome(launch({c.path}, {}, options), c.path);
                }
                return launcher_outcome(launch({"--policy", c.path, "sh", "-c", "echo ran"}, {}, options), c.path);
            };
            const std::string by_cat = outcome_of(true);
            const std::string by_launcher = outcome_of(false);
            const char* expected = c.outcome != nullptr ? c.outcome : setting == "0" ? read : "Permission denied";
            EXPECT_EQ(by_cat, expected) << "this machine's lookup differs from the test's expectation";
            EXPECT_EQ(by_launcher, by_cat);
            const auto present = [&](const char* path) {
                return fs::symlink_status(f / path).type() != fs::file_type::not_found;
            };
            if (c.named != nullptr) {
                EXPECT_EQ(present(c.named), by_launcher != read) << c.named;
            }
            for (const char* path : c.kept) EXPECT_TRUE(present(path)) << path << " was deleted";
        }
    };
    const std::string setting = ProtectedLinksSetting::read();
    run_cases(setting, false);
    const std::string other = setting == "0" ? "1" : "0";
    if (!root) {
        std::cerr << "skipped (setting fs.protected_symlinks needs root): the links of another user with the setting "
                  << other << "\n";
        return;
    }
    const ProtectedLinksSetting changed(other);
    if (!changed.set()) {
        std::cerr << "skipped (fs.protected_symlinks cannot be set here): the links of another user with the setting "
                  << other << "\n";
        return;
    }
    run_cases(other, true);
}

// The resident memory of a process, in bytes; 0 once it is gone.
std::size_t resident_bytes(pid_t pid) {
    std::istringstream statm(read_file("/proc/" + std::to_string(pid) + "/statm"));
    std::size_t total = 0;
    std::size_t resident = 0;
    if (!(statm >> total >> resident)) return 0;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A launcher, a child of the test, traced by the test: run on from one
// system call stop (the entry or the exit of a call) to the next, so that a
// test can act at an exact point of its run. Signals the launcher receives
// meanwhile reach it as usual.
class SyscallTracer {
public:
    explicit SyscallTracer(pid_t pid) : pid_(pid) {
        if (::ptrace(PTRACE_SEIZE, pid_, nullptr, PTRACE_O_TRACESYSGOOD) != 0) return;
        int status = 0;
        attached_ = ::ptrace(PTRACE_INTERRUPT, pid_, nullptr, nullptr) == 0 &&
                    ::waitpid(pid_, &status, __WALL) == pid_ && WIFSTOPPED(status);
    }
    ~SyscallTracer() { detach(); }
    SyscallTracer(const SyscallTracer&) = delete;
    SyscallTracer& operator=(const SyscallTracer&) = delete;

    // On to the next stop; false once the launcher has ended (or was never traced).
    bool next(__ptrace_syscall_info& info) {
        int pass_on = 0;
        while (attached_) {
            if (::ptrace(PTRACE_SYSCALL, pid_, nullptr, pass_on) != 0) break;
            int status = 0;
            if (::waitpid(pid_, &status, __WALL) != pid_ || !WIFSTOPPED(status)) break;
            pass_on = 0;
            if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
                info = {};
                if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid_, sizeof info, &info) > 0) return true;
            } else if ((status >> 16) == 0) {
                pass_on = WSTOPSIG(status);  // a signal of its own
            }
        }
        attached_ = false;
        return false;
    }

    // Runs on to the entry of the call that opens `path` for reading, or
    // deletes it (in a folder held open, `path` is the name in that folder).
    bool to_open_of(const std::string& path) { return to_entry(path, {SYS_openat}); }
    bool to_deletion_of(const std::string& path) {
#ifdef SYS_unlink
        return to_entry(path, {SYS_unlink, SYS_unlinkat});
#else
        return to_entry(path, {SYS_unlinkat});
#endif
    }

    // Lets the launcher go on untraced.
    void detach() {
        if (attached_) ::ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
        attached_ = false;
    }

private:
    // Whether the launcher's memory at `address` holds `text` and its NUL.
    bool holds_path(std::uint64_t address, const std::string& text) const {
        std::string found(text.size() + 1, 'x');
        const int mem = ::open(("/proc/" + std::to_string(pid_) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
        if (mem < 0) return false;
        const ssize_t n = ::pread(mem, found.data(), found.size(), static_cast<off_t>(address));
        ::close(mem);
        return n == static_cast<ssize_t>(found.size()) && found == text + '\0';
    }

    bool to_entry(const std::string& path, std::initializer_list<long> calls) {
        __ptrace_syscall_info info{};
        while (next(info)) {
            if (info.op != PTRACE_SYSCALL_INFO_ENTRY) continue;
            for (const long call : calls) {
                if (static_cast<long>(info.entry.nr) != call) continue;
                // An open that only holds a place in the tree reads nothing.
                if (call == SYS_openat && (info.entry.args[2] & O_PATH) != 0) continue;
                // The path is the first argument of unlink, the second of the "at" calls.
                const bool at_call = call == SYS_openat || call == SYS_unlinkat;
                if (holds_path(at_call ? info.entry.args[1] : info.entry.args[0], path)) return true;
            }
        }
        return false;
    }

    pid_t pid_;
    bool attached_ = false;
};

// A stop signal that comes once the policy file has been parsed ends the run
// as its own end would: the file is deleted, and the launcher dies of the
// signal. The launcher reads the text a second time, into a full JSON value
// (for its decision log path); with a large file that takes a while, and a
// signal sent meanwhile is such a signal. That reading is seen under way by
// the memory it takes: the text is read whole and closed, the first reading
// takes next to no memory, the second one a value for every element.
TEST_F(LauncherRun, SignalWhileThePolicyIsReadASecondTimeDeletesIt) {
    std::string text = R"({"sandbox":{"type":"insecure_none"},"padding":[)";
    while (text.size() < 3'800'000) text += "{},";
    text += "{}]}";
    const fs::path p = policy(text);
    const std::string marker = "30." + std::to_string(::getpid()) + "2";
    const pid_t launcher = start({"--policy", p.string(), "sleep", marker});
    ASSERT_GT(launcher, 0);
    std::size_t baseline = 0;
    {
        SyscallTracer tracer(launcher);
        ASSERT_TRUE(tracer.to_open_of(p.filename().string())) << "the policy file was never opened";
        __ptrace_syscall_info info{};
        ASSERT_TRUE(tracer.next(info));
        ASSERT_EQ(info.op, PTRACE_SYSCALL_INFO_EXIT);
        const auto fd = static_cast<std::uint64_t>(info.exit.rval);
        bool closed = false;
        while (!closed && tracer.next(info)) {
            closed = info.op == PTRACE_SYSCALL_INFO_ENTRY && info.entry.nr == SYS_close && info.entry.args[0] == fd;
        }
        ASSERT_TRUE(closed) << "the policy file was never closed";
        baseline = resident_bytes(launcher);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool signalled = false;
    while (!signalled && std::chrono::steady_clock::now() < deadline) {
        const std::size_t now = resident_bytes(launcher);
        if (now == 0) break;
        if (now > baseline + (16u << 20)) signalled = ::kill(launcher, SIGTERM) == 0;
    }
    ASSERT_TRUE(signalled) << "the second reading was never seen under way";
    const int status = wait_status(launcher);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;
    EXPECT_FALSE(fs::exists(p));
}

// A stop signal that comes while the launcher ends its run (the proxy process
// stopped, the policy file being deleted) waits until that end is done; the
// launcher then dies of it, as of a signal that came earlier, instead of
// exiting with the command's code.
TEST_F(LauncherRun, SignalWhileTheRunEndsStillEndsTheLauncher) {
    for (const int sig : {SIGTERM, SIGINT, SIGRTMIN}) {
        SCOPED_TRACE("signal " + std::to_string(sig));
        const fs::path p = policy(kInsecure);
        const pid_t launcher = start({"--policy", p.string(), "sh", "-c", "exit 3"});
        ASSERT_GT(launcher, 0);
        bool sent = false;
        {
            // Sent where the launcher enters the deletion, its last step.
            SyscallTracer tracer(launcher);
            sent = tracer.to_deletion_of(p.filename().string()) && ::kill(launcher, sig) == 0;
        }
        const int status = wait_status(launcher);
        ASSERT_TRUE(sent) << "the launcher never deleted its policy file; wait status " << status;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "wait status " << status;
        EXPECT_FALSE(fs::exists(p));
    }
}

// A stop signal that the launcher's caller blocks before starting it (the
// launcher starts with the caller's mask) never ends the launcher, neither
// sent while the command runs nor while the run ends: the run goes on to its
// own end, deletes the policy file and exits with the command's code, the
// signal left pending as the caller asked.
TEST_F(LauncherRun, SignalsBlockedByTheCallerNeverEndTheLauncher) {
    const fs::path go = work_ / "go";
    // The command ends once the test lets it: when `go` exists.
    const std::string script = "while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done; exit 7";
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        for (const bool while_the_run_ends : {false, true}) {
            SCOPED_TRACE("signal " + std::to_string(sig) +
                         (while_the_run_ends ? ", sent while the run ends" : ", sent while the command runs"));
            fs::remove(go);
            if (while_the_run_ends) write_file(go, "");
            const fs::path p = policy(kInsecure);
            RunOptions options;
            options.blocked_signals = {sig};
            const pid_t launcher = start({"--policy", p.string(), "sh", "-c", script}, {}, options);
            ASSERT_GT(launcher, 0);
            bool sent = false;
            if (while_the_run_ends) {
                // Sent where the launcher enters the deletion, its last step.
                SyscallTracer tracer(launcher);
                sent = tracer.to_deletion_of(p.filename().string()) && ::kill(launcher, sig) == 0;
            } else {
                // Pending in the launcher once kill returns; the command then ends.
                sent = wait_for_child(launcher, "sh -c " + script) && ::kill(launcher, sig) == 0;
                write_file(go, "");
            }
            const int status = wait_status(launcher);
            ASSERT_TRUE(sent) << "the signal was never sent; wait status " << status;
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << "wait status " << status;
            EXPECT_FALSE(fs::exists(p));
        }
    }
}

// A launch-log folder that cannot be used ends the run before the command
// starts, with the fault met where the folder should be: a link loop or a
// dangling link says so, not that something exists there. A link to a folder
// is followed for the check (the log itself is never written through it).
TEST_F(LauncherRun, LaunchLogFolderThatIsNoFolder) {
    const fs::path folder = home_ / ".velmora-sandbox";
    const fs::path elsewhere = root_ / "elsewhere";
    fs::create_directories(elsewhere);
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string error;  // empty: the command runs
    };
    const Case cases[] = {
        {"missing", [] {}, ""},
        {"a folder", [&] { fs::create_directories(folder); }, ""},
        {"a link to a folder", [&] { fs::create_directory_symlink(elsewhere, folder); }, ""},
        {"a regular file", [&] { write_file(folder, "x"); }, "Not a directory (os error 20)"},
        {"a link loop", [&] { fs::create_symlink(folder, folder); }, "Too many levels of symbolic links (os error 40)"},
        {"a dangling link", [&] { fs::create_symlink(root_ / "missing", folder); },
         "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        c.make();
        const fs::path p = policy(kInsecure);
        const RunResult r = launch({"--policy", p.string(), "sh", "-c", "echo ran"});
        if (c.error.empty()) {
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(r.out, "ran\n");
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.code, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "Error: Failed to apply sandbox: " + c.error + "\n");
        }
        EXPECT_FALSE(fs::exists(p));
    }
}

}  // namespace
