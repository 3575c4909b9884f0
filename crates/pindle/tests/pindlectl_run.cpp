/*
 * Runs a program as a child process with chosen arguments, environment, descriptors and working
 * directory, and hands back its output and how it ended. run_program makes the pipes,
 * start_program forks and executes, a poll loop drains the output, and wait_program then reaps the
 * child. The git helper takes the same path with fixed settings. The file and directory helpers
 * stand apart from this and share no state with it.
 */
#include "pindlectl_run.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

extern char** environ;

namespace pindlectl_test {

std::string pindlectl_path() {
    const char* dir = std::getenv("VELMORA_BUILD_DIR");
    std::string base = dir ? dir : ".";
    return base + "/crates/pindle/pindlectl";
}

pid_t start_program(const std::string& program, const std::vector<std::string>& args, const RunOptions& options,
                    int out_fd, int err_fd) {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
    for (const auto& extra : options.env) {
        // The name keeps its '=', so "LC_ALL=C" removes only entries that start with "LC_ALL=" and
        // not those of longer names. Dropping the inherited entry first leaves the child one value
        // for the name.
        const std::string name = extra.substr(0, extra.find('=') + 1);
        std::erase_if(env_strings, [&](const std::string& s) { return s.starts_with(name); });
        env_strings.push_back(extra);
    }
    // The pointers lead into env_strings, so that vector must not change from here on; the same
    // holds for argv_strings below. Both arrays are ready before the fork, which leaves the child
    // with system calls alone.
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out_fd, 1);
        ::dup2(err_fd, 2);
        int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, 0);
        // Nothing of the test's own (pipe ends included) reaches the program.
        ::close_range(3, ~0u, 0);
        // Done after the redirections, which would otherwise open these descriptors again.
        for (int fd : options.close_fds) ::close(fd);
        // Exit code 126 means the folder change failed, 127 that execve did. A relative program
        // path is looked up after the change, thus from options.cwd.
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

RunResult wait_program(pid_t pid) {
    RunResult result;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options) {
    int out_pipe[2], err_pipe[2];
    if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) std::abort();

    // Closed before the fork, so the child's first write already meets a pipe without a reader.
    if (options.close_stdout_reader) ::close(out_pipe[0]);
    if (options.close_stderr_reader) ::close(err_pipe[0]);

    // The parent's write ends must be closed once the child has its own, or the loop below would
    // never see end of file.
    const pid_t pid = start_program(program, args, options, out_pipe[1], err_pipe[1]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);

    RunResult result;
    std::vector<pollfd> fds;
    if (!options.close_stdout_reader) fds.push_back({out_pipe[0], POLLIN, 0});
    if (!options.close_stderr_reader) fds.push_back({err_pipe[0], POLLIN, 0});
    // Both pipes are watched together: reading one to its end first could leave the child blocked
    // on the other when that one is full.
    while (!fds.empty()) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (std::size_t i = 0; i < fds.size();) {
            if (fds[i].revents == 0) {
                ++i;
                continue;
            }
            char buffer[65536];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            // Erasing moves the next entry to index i, so i advances only when the entry stays.
            if (n > 0) {
                (fds[i].fd == err_pipe[0] ? result.err : result.out).append(buffer, static_cast<std::size_t>(n));
                ++i;
            } else {
                ::close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
    const RunResult waited = wait_program(pid);
    result.exit_code = waited.exit_code;
    result.signal = waited.signal;
    return result;
}

std::string git(const std::string& cwd, const std::vector<std::string>& args) {
    std::vector<std::string> full{"-c", "user.name=Test", "-c", "user.email=test@example.invalid",
                                  "-c", "init.defaultBranch=main", "-c", "protocol.file.allow=always"};
    full.insert(full.end(), args.begin(), args.end());
    RunOptions options;
    options.cwd = cwd;
    options.env = {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null", "GIT_TERMINAL_PROMPT=0",
                   "LC_ALL=C"};
    RunResult r = run_program("/usr/bin/git", full, options);
    std::string joined;
    for (const auto& a : args) joined += " " + a;
    EXPECT_EQ(r.exit_code, 0) << "git" << joined << "\n" << r.err;
    return r.out;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pindlectl-test-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (!made) std::abort();
    path_ = made;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Gives the owner back the rights that removal needs, in case a test took them away. The error
    // codes keep the destructor from throwing.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, const std::string& contents) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream f(path, std::ios::binary);
    f << contents;
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> names;
    std::error_code ec;
    // A directory that can't be opened gives an empty list, as the error code form doesn't throw.
    for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace pindlectl_test
