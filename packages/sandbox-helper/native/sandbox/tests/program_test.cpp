// The real velmorasandbox binary: help, usage errors, the proxy-mode and
// socket-forwarder branches with their texts and exit codes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

// Runs the built velmorasandbox binary as a child process and checks what a caller can observe:
// exit code, standard output and standard error. Most tests go through run, which sends both
// streams to files in a temporary directory and reads them back once the child has ended. Two
// tests spawn the child by hand, because they need a pipe without a reader or a closed descriptor
// as standard output. environ is declared here because POSIX leaves that to the program; it passes
// the test's own environment to the children.
extern char** environ;

namespace {

struct Outcome {
    // Stays -1 when the child could not be started. No exit status has that value, so the checks
    // on the code then fail.
    int code = -1;
    std::string out;
    std::string err;
};

using sandbox_test::read_file;
using sandbox_test::TempDir;

// A new file for the child's output, open for writing.
int output_file(const std::filesystem::path& path) {
    // O_CLOEXEC keeps this descriptor itself out of the child. The copies that dup2 makes as 1 and
    // 2 do not carry the flag and stay open.
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

// Blocks until the child ends, without a time limit, so it suits just those command lines that
// finish by themselves.
Outcome run(std::vector<std::string> args) {
    args.insert(args.begin(), VELMORASANDBOX_PATH);
    const TempDir dir("sbx-run");
    const int out_fd = output_file(dir / "out");
    const int err_fd = output_file(dir / "err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With the null device as standard input, a child that reads gets end of file at once and
    // cannot wait on a terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
    std::vector<char*> argv;
    // The pointers refer to the strings in args, so args must not change between here and the
    // spawn.
    for (auto& a : args) argv.push_back(a.data());
    // The argument array has to end with a null pointer.
    argv.push_back(nullptr);
    pid_t pid = 0;
    Outcome outcome;
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child ended by a signal gets 128 plus the signal number, as in a shell: SIGKILL, 9,
        // gives 137. It so cannot pass for the exit codes 0, 1 and 2 expected below.
        outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_fd);
    ::close(err_fd);
    // Read after the wait, when the child has finished writing.
    outcome.out = read_file(dir / "out");
    outcome.err = read_file(dir / "err");
    return outcome;
}

TEST(Program, HelpOnStandardOutput) {
    for (const char* flag : {"-h", "--help"}) {
        const auto r = run({flag});
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.out.starts_with("Sandboxing helper for Calderwick shell-exec\n")) << r.out;
        // Fragments are searched instead of the whole text, so the descriptions of the options can
        // change without breaking the test.
        EXPECT_NE(r.out.find("Usage: velmorasandbox [OPTIONS] [COMMAND]..."), std::string::npos);
        EXPECT_NE(r.out.find("--policy <POLICY>"), std::string::npos);
        EXPECT_NE(r.out.find("--preflight-only"), std::string::npos);
        EXPECT_NE(r.out.find("-h, --help"), std::string::npos);
        // The search for "--policy-json" does not trip over the listed "--policy <POLICY>",
        // because the character after "--policy" differs.
        for (const char* hidden : {"--policy-json", "--run-proxy", "--forwarder", "--run-linux-inner",
                                   "--linux-network-mode", "--run-socket-forwarder", "--version"}) {
            EXPECT_EQ(r.out.find(hidden), std::string::npos) << hidden;
        }
    }
}

TEST(Program, UsageErrorsExitWithTwo) {
    // The rows cover a missing value, a repeated option, a port one above the 16-bit limit of
    // 65535, a value given to a flag, an empty value and an option where a value belongs. The last
    // two hold bytes that are not UTF-8: 0xff does not occur in it, and 0xc3 needs a continuation
    // byte, which "(" is not. The command behind "--" is checked too.
    const std::vector<std::vector<std::string>> cases = {
        {"--policy"},
        {"--policy", "a", "--policy", "b"},
        {"--forwarder-http-port", "65536"},
        {"--run-proxy=1"},
        {"--policy", ""},
        {"--policy", "--preflight-only"},
        {"--linux-network-mode", "\xff"},
        {"--", "echo", "\xc3("},
    };
    for (const auto& args : cases) {
        const auto r = run(args);
        EXPECT_EQ(r.code, 2) << args[0];
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
        // The usage line must follow after a blank line; the wording of the error before it is
        // left open.
        EXPECT_NE(r.err.find("\n\nUsage: velmorasandbox [OPTIONS] [COMMAND]...\n"), std::string::npos);
    }
}

TEST(Program, UndeclaredOptionsAndHiddenOptionsAreNoUsageErrors) {
    // "--version" begins the command; a hidden option is accepted. The run
    // modes then report what is missing, with exit code 1.
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The last row has neither a command nor a policy and hears about the command, so that check
    // comes first. "--version" counts as a command, gets past it and fails on the missing policy.
    // The empty network mode is accepted, unlike an empty --policy.
    const std::vector<Case> cases = {
        {{"--version"}, "Error: --policy is required\n"},
        {{"--run-linux-inner", "--linux-network-mode", ""}, "Error: No command specified to execute\n"},
        {{}, "Error: No command specified to execute\n"},
    };
    for (const auto& c : cases) {
        const auto r = run(c.args);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(Program, ProxyModeWithoutPolicy) {
    // Proxy mode wins over every other mode; the policy file is not touched.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--run-proxy"},
             {"--run-proxy", "--run-socket-forwarder", "--policy", "/nonexistent/p.json", "--", "true"}}) {
        const auto r = run(args);
        EXPECT_EQ(r.code, 1);
        // Standard output carries a short token after ERR, while standard error has the full
        // sentence.
        EXPECT_EQ(r.out, "ERR missing_policy\n");
        EXPECT_EQ(r.err, "Error: --policy-json is required in proxy mode\n");
    }
}

TEST(Program, ProxyAndForwarderModesLeaveThePolicyFileAlone) {
    // Proxy mode wins over the socket forwarder and a command run; neither of
    // the first two reads or deletes the --policy file.
    const TempDir dir("sbx-policy");
    const std::string policy_name = (dir / "policy.json").string();
    // The content is deliberately not JSON, so a mode that parsed the file could not go on as if
    // nothing had happened.
    sandbox_test::write_file(policy_name, "{not json");
    // Makes sure that the file can be read back before any run, so the same comparison after each
    // run means something.
    ASSERT_EQ(read_file(policy_name), "{not json");
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;
    };
    // The first row has no --policy-json and fails on that. The second has one with a bad version
    // and gets as far as the policy check. The forwarder row writes nothing to standard output.
    const std::vector<Case> cases = {
        {{"--run-proxy", "--run-socket-forwarder", "--policy", policy_name, "--", "true"}, 1, "ERR missing_policy\n"},
        {{"--policy", policy_name, "--run-proxy", "--policy-json", R"({"version":2})", "true"},
         1,
         "ERR proxy_policy_error__policy_validation_error__unsupported_policy_version_2_\n"},
        {{"--run-socket-forwarder", "--policy", policy_name, "--forwarder-socket", "/tmp/s", "--forwarder-http-port",
          "1", "true"},
         1,
         ""},
    };
    for (const auto& c : cases) {
        const auto r = run(c.args);
        EXPECT_EQ(r.code, c.code) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err.find("policy file"), std::string::npos) << r.err;
        // The rows share one file, so a run that changed or removed it would make the following
        // rows fail as well.
        EXPECT_EQ(read_file(policy_name), "{not json") << c.args[0];
    }
}

// Each refusal appears twice, as a cleaned ERR line on standard output and in its original wording
// on standard error.
TEST(Program, ProxyModeWithRefusedPolicy) {
    struct Case {
        std::string policy;
        std::string error;
    };
    const std::vector<Case> cases = {
        {R"({"version":2})", "proxy policy error: policy validation error (unsupported policy version 2)"},
        {R"({"deny":[1]})",
         "proxy policy error: policy parse error (invalid type: integer `1`, expected a string at "
         "line 1 column 10)"},
        {R"({"deny":["a.com"],"allow":["x.*"]})",
         "proxy policy error: policy validation error (allow invalid: unsupported wildcard pattern)"},
        {"", "proxy policy error: policy parse error (EOF while parsing a value at line 1 column 0)"},
    };
    for (const auto& c : cases) {
        const auto r = run({"--run-proxy", "--policy-json", c.policy});
        EXPECT_EQ(r.code, 1) << c.policy;
        std::string sanitized;
        // Rebuilds the cleaned text character by character. Each character outside the kept set
        // turns into one underscore and runs are not merged, so ": " becomes "__" and the length
        // stays the same.
        for (char ch : c.error) {
            // isalnum is undefined for negative values other than EOF, and plain char may be
            // signed, hence the cast.
            const bool keep =
                std::isalnum(static_cast<unsigned char>(ch)) || ch == '*' || ch == '-' || ch == '.' || ch == '_';
            sanitized.push_back(keep ? ch : '_');
        }
        EXPECT_EQ(r.out, "ERR " + sanitized + "\n");
        EXPECT_EQ(r.err, "Error: Failed to start proxy: " + c.error + "\n");
    }
    // The sanitized line for one case, written out.
    EXPECT_EQ(run({"--run-proxy", "--policy-json", R"({"version":2})"}).out,
              "ERR proxy_policy_error__policy_validation_error__unsupported_policy_version_2_\n");
}

TEST(Program, ClosedStandardOutputIsAnErrorNotADeath) {
    // The reader of the ERR line has gone: the write fails with an error value
    // and the process still reports on standard error and exits with 1.
    int pipe_fds[2];
    // The read end is closed before the child starts, so its first write to the pipe finds no
    // reader and cannot succeed by chance of timing.
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ::close(pipe_fds[0]);
    const TempDir dir("sbx-run");
    const int err_fd = output_file(dir / "err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
    // Start with SIGPIPE at its default action, whatever the test runner has.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // The set of signals takes effect just with this flag. An ignored SIGPIPE is inherited by a
    // new program, and then the test would pass even if the child did nothing about the signal
    // itself.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    // The argument array wants pointers to non-const char, so the literals are copied into strings
    // that outlive the spawn.
    std::string path = VELMORASANDBOX_PATH;
    std::string flag = "--run-proxy";
    char* argv[] = {path.data(), flag.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, &attr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(pipe_fds[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(err_fd);
    // A death by SIGPIPE ends up here. The check must come before WEXITSTATUS, which has a meaning
    // just for a normal exit.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(read_file(dir / "err"), "Error: --policy-json is required in proxy mode\n");
}

TEST(Program, ProxyModeWithClosedStandardOutputKeepsItOffTheLog) {
    // Started with standard output closed, the proxy process puts the null
    // device there before it opens anything: the decision log must not become
    // descriptor 1 and receive the ready line.
    const TempDir dir("sbx-closed");
    const std::string log_path = (dir / "decisions.jsonl").string();
    // The path goes into the JSON without escaping, so it must contain no quote or backslash.
    const std::string policy = R"({"default":"deny","logging":{"decisionLogPath":")" + log_path + R"("}})";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // An open returns the lowest free descriptor, so with 1 closed the next file the process opens
    // could land there. The action for standard error below moves its file to 2 and leaves 1 free
    // again.
    posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string path = VELMORASANDBOX_PATH;
    std::string flag = "--run-proxy";
    std::string json_flag = "--policy-json";
    std::string json = policy;
    char* argv[] = {path.data(), flag.data(), json_flag.data(), json.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    // Wait until the process has opened its decision log (the file exists).
    bool exited = false;
    // Polls up to 1000 times with pauses of 10 ms, about ten seconds, and stops early when the
    // child ends.
    for (int i = 0; i < 1000 && !std::filesystem::exists(log_path); ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            // The child has been reaped at this point and its pid may be reused, so the flag keeps
            // the code below from sending a signal to it.
            exited = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string fd1;
    if (!exited) {
        char target[4096] = {};
        // On Linux this link names the file behind descriptor 1 of the running child, so it has to
        // be read before the kill.
        const std::string link = "/proc/" + std::to_string(pid) + "/fd/1";
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        // readlink adds no terminating null, so the length it returned sets the end of the text.
        if (n > 0) fd1.assign(target, static_cast<std::size_t>(n));
        ::kill(pid, SIGKILL);
        // Waiting after the kill reaps the child and leaves no zombie behind.
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    EXPECT_FALSE(exited);
    EXPECT_TRUE(std::filesystem::exists(log_path));
    // The text stays empty when the child had already exited or the link could not be read, so
    // those cases fail here too.
    EXPECT_EQ(fd1, "/dev/null");
    EXPECT_EQ(read_file(log_path).find("OK "), std::string::npos);
}

TEST(Program, SocketForwarderIsRefused) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The socket is checked before the port: with just a port given, the message is still about
    // the socket. In the last row both are present and port 0 counts as given, so the refusal
    // comes from the forwarder itself.
    const std::vector<Case> cases = {
        {{"--run-socket-forwarder"}, "Error: --forwarder-socket is required in socket forwarder mode\n"},
        {{"--run-socket-forwarder", "--forwarder-http-port", "8080"},
         "Error: --forwarder-socket is required in socket forwarder mode\n"},
        {{"--run-socket-forwarder", "--forwarder-socket", "/tmp/s"},
         "Error: --forwarder-http-port is required in socket forwarder mode\n"},
        {{"--run-socket-forwarder", "--forwarder-socket", "/tmp/s", "--forwarder-http-port", "0", "--", "cmd"},
         "Error: Socket forwarder failed: Socket forwarder is only supported on Unix platforms\n"},
    };
    for (const auto& c : cases) {
        const auto r = run(c.args);
        EXPECT_EQ(r.code, 1);
        // This mode writes no ERR line, unlike proxy mode; the error goes to standard error alone.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

}  // namespace
