/*
 * Builds the world that tests run in: scratch folders, child processes and git repositories. Every
 * child goes through start_program and wait_program; run_program joins the two and drains the
 * pipes in between, and the git helpers are layers over run_program. Before git runs, git()
 * changes this process's own environment once, and since start_program copies environ, later
 * children of any kind inherit that change. File and git helpers report trouble as a non-fatal
 * test failure or an empty result, so the calling test carries on, whereas failing to make a
 * scratch folder or a pipe aborts the process.
 */
#include "test_support.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace pindle::testing {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp overwrites the six X characters in place, so
    // pattern holds the real name afterwards.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/pindle-test-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        std::fprintf(stderr, "mkdtemp %s failed: %s\n", pattern.c_str(), std::strerror(errno));
        std::abort();
    }
    // Canonical, so that it compares equal to the paths the program prints.
    path_ = fs::canonical(pattern).string();
}

ScratchDir::~ScratchDir() {
    // The error_code overloads keep a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    // Entries a test made read-only (git objects, a locked-down cache) are
    // made removable first; the iterator descends after each fix.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // Changing permissions follows symbolic links, so links are skipped; otherwise a link's
        // target outside the scratch folder would be altered.
        if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

void write_file(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) ADD_FAILURE() << "cannot write " << path;
}

// A missing file and an empty one give the same result, so a test that cares must check existence
// separately.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::vector<std::uint8_t> read_bytes(const std::string& path) {
    const std::string bytes = read_file(path);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(path, ec)) names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order; sorting lets tests compare against a fixed list. A
    // folder that cannot be opened gives an empty list.
    std::sort(names.begin(), names.end());
    return names;
}

std::string strip_final_newline(std::string text) {
    // Removes one line feed at most: "a\n\n" becomes "a\n".
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

pid_t start_program(const std::string& program, const std::vector<std::string>& args, const RunOptions& options,
                    int out_fd, int err_fd) {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
    for (const auto& extra : options.env) {
        // The name keeps its "=", so setting LC_ALL=C drops an inherited "LC_ALL=..." but not a
        // longer name that merely starts the same. Removing the old entry first leaves one value
        // per name, and a later extra wins over an earlier one.
        const std::string name = extra.substr(0, extra.find('=') + 1);
        std::erase_if(env_strings, [&](const std::string& s) { return s.starts_with(name); });
        env_strings.push_back(extra);
    }
    // The pointers are taken only once env_strings is complete, since growing the vector could
    // move the strings they point into. argv below follows the same order.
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
        // Runs after the dup2 calls, which would otherwise reopen what was closed here.
        // Descriptors from 3 up are already gone, so only 0 to 2 matter.
        for (int fd : options.close_fds) ::close(fd);
        // A failed chdir shows up as exit code 126 and a failed exec as 127. Because the folder
        // changes first, a relative program path containing "/" is resolved from options.cwd.
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
        ::execvpe(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

RunResult wait_program(pid_t pid) {
    RunResult result;
    int status = 0;
    rusage usage{};
    // wait4 is used because it reports this one child's resource usage along with its status. A
    // signal arriving in the test process only restarts the wait.
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {}
    result.peak_rss_bytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;  // given in KiB
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
    int out_pipe[2], err_pipe[2];
    if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) std::abort();

    // With the reading end closed before the fork, the program's first write to that pipe already
    // meets a broken pipe.
    if (options.close_stdout_reader) ::close(out_pipe[0]);
    if (options.close_stderr_reader) ::close(err_pipe[0]);

    // The parent's writing ends are closed straight after the start; while one stayed open here,
    // the read loop would never see end of file.
    const pid_t pid = start_program(program, args, options, out_pipe[1], err_pipe[1]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);

    RunResult result;
    std::vector<pollfd> fds;
    if (!options.close_stdout_reader) fds.push_back({out_pipe[0], POLLIN, 0});
    if (!options.close_stderr_reader) fds.push_back({err_pipe[0], POLLIN, 0});
    // Both pipes are drained together. Reading one to its end first could deadlock once the
    // program filled the other and blocked on it.
    while (!fds.empty()) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // The index advances only when an entry stays; after an erase the next entry has moved
        // into slot i.
        for (std::size_t i = 0; i < fds.size();) {
            if (fds[i].revents == 0) {
                ++i;
                continue;
            }
            char buffer[65536];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (fds[i].fd == err_pipe[0] ? result.err : result.out).append(buffer, static_cast<std::size_t>(n));
                ++i;
            } else if (n < 0 && errno == EINTR) {
                ++i;
            } else {
                ::close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
    // Waiting comes after draining, since a program blocked on a full pipe would never exit.
    // Fields are copied singly to keep the captured output.
    const RunResult waited = wait_program(pid);
    result.exit_code = waited.exit_code;
    result.signal = waited.signal;
    result.peak_rss_bytes = waited.peak_rss_bytes;
    return result;
}

std::string pindlectl_path() {
    const char* dir = std::getenv("VELMORA_BUILD_DIR");
    std::string base = dir ? dir : ".";
    return base + "/crates/pindle/pindlectl";
}

void isolate_git_environment() {
    static ScratchDir* home = nullptr;
    if (home) return;
    static ScratchDir home_dir;  // removed when the process ends
    home = &home_dir;
    ::setenv("HOME", home->path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home->path() + "/.config").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_TERMINAL_PROMPT", "0", 1);
    ::setenv("GIT_AUTHOR_DATE", "2024-01-01T00:00:00Z", 1);
    ::setenv("GIT_COMMITTER_DATE", "2024-01-01T00:00:00Z", 1);
    // Each of these would override the repository found from the working folder or the .gitconfig
    // written below. With the author and committer dates pinned above, equal content, message and
    // parents give equal commit ids.
    for (const char* v :
         {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES",
          "GIT_NAMESPACE", "GIT_CEILING_DIRECTORIES", "GIT_CONFIG_GLOBAL", "GIT_CONFIG"})
        ::unsetenv(v);
    write_file(home->path() + "/.gitconfig",
               "[user]\n\tname = Test\n\temail = test@example.invalid\n"
               "[init]\n\tdefaultBranch = main\n"
               "[protocol \"file\"]\n\tallow = always\n"
               "[core]\n\tautocrlf = false\n\tsafecrlf = false\n"
               "[commit]\n\tgpgsign = false\n");
}

std::string git(const std::string& dir, const std::vector<std::string>& args) {
    isolate_git_environment();
    RunOptions options;
    options.cwd = dir;
    options.env = {"LC_ALL=C"};
    const RunResult r = run_program("git", args, options);
    // Also catches a git ended by a signal, whose exit_code stays -1.
    if (r.exit_code != 0) {
        std::string joined;
        for (const auto& a : args) joined += " " + a;
        ADD_FAILURE() << "git" << joined << " failed in " << dir << " (" << r.exit_code << "): " << r.err;
        return "";
    }
    return r.out;
}

std::string git_line(const std::string& dir, const std::vector<std::string>& args) {
    return strip_final_newline(git(dir, args));
}

void init_repo(const std::string& dir) {
    // The folder must exist before git starts, because the child changes into it.
    fs::create_directories(dir);
    git(dir, {"init", "-q"});
}

std::string commit_all(const std::string& dir, const std::string& message) {
    git(dir, {"add", "-A"});
    // --allow-empty lets a call without changes still add a commit.
    git(dir, {"commit", "-q", "--allow-empty", "-m", message});
    return git_line(dir, {"rev-parse", "HEAD"});
}

std::uint64_t claimed_graph_size(std::uint32_t commits) {
    // For 2 commits: 8 + 48 + 1024 + 112 + 20 = 1212 bytes. Widening before the multiplication
    // keeps large counts from wrapping at 32 bits.
    return 8 + 4 * 12 + 1024 + std::uint64_t{commits} * (20 + 36) + 20;
}

std::string graph_head_claiming(std::uint32_t commits) {
    // Offsets count from the start of the file. For 2 commits they are 56, 1080, 1120 and 1192;
    // the 20 bytes after end complete claimed_graph_size.
    const std::uint64_t fanout = 8 + 4 * 12, lookup = fanout + 1024, data = lookup + std::uint64_t{commits} * 20,
                        end = data + std::uint64_t{commits} * 36;
    // The explicit length keeps the final zero byte, which would otherwise end the string early.
    std::string head("CGPH\x01\x01\x03\x00", 8);
    auto put_be = [&](std::uint64_t value, int bytes) {
        // Highest byte first: 1080 in 4 bytes is 00 00 04 38.
        for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) head += static_cast<char>(value >> shift);
    };
    const std::pair<const char*, std::uint64_t> table[] = {
        {"OIDF", fanout}, {"OIDL", lookup}, {"CDAT", data}, {"\0\0\0\0", end}};
    for (const auto& [id, offset] : table) {
        // Exactly four bytes are taken, as the closing entry's id is all zero bytes.
        head.append(id, 4);
        put_be(offset, 8);
    }
    // Fan-out entry i counts the ids whose first byte is at most i. With every id starting with
    // byte 0, all 256 entries equal commits.
    for (int i = 0; i < 256; ++i) put_be(commits, 4);
    return head;
}

}  // namespace pindle::testing
