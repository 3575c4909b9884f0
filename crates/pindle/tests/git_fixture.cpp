/*
 * Builds real repositories in throwaway folders by spawning the git program and collecting its
 * output. run_command starts the child and drains its pipes; git adds the isolated environment and
 * turns a bad exit into a test failure, and the repository helpers are built on it. The shared
 * state is the process environment, which is changed once, before the first git command, and
 * inherited by the children.
 */
#include "git_fixture.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

// Passed to the spawned child, so it sees the variables set by isolate_git_environment.
extern char** environ;

namespace pindle::testing {

namespace fs = std::filesystem;

// If the folder cannot be made, the test is marked failed and path_ stays empty, which the
// destructor checks. An empty TMPDIR counts as unset.
TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/pindle-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, zero-terminated buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) {
        ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
        return;
    }
    // Symbolic links are resolved so that path() can be compared with paths that were resolved
    // elsewhere.
    path_ = fs::canonical(buf.data()).string();
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    // Make read-only files (git objects) removable first.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // Changing permissions follows links, so links are skipped to leave their targets outside
        // the folder alone. A directory is opened up before the iterator descends into it.
        if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

void isolate_git_environment() {
    // Stays null until the first call, and so serves as the "already done" mark.
    static TempDir* home = nullptr;
    if (home) return;
    static TempDir home_dir;  // removed when the process ends
    home = &home_dir;
    ::setenv("HOME", home->path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home->path() + "/.config").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_AUTHOR_DATE", "2024-01-01T00:00:00Z", 1);
    ::setenv("GIT_COMMITTER_DATE", "2024-01-01T00:00:00Z", 1);
    // Any of these, inherited from the caller, could steer git to another repository, index or
    // object store.
    for (const char* v : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
                          "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_NAMESPACE", "GIT_CEILING_DIRECTORIES"})
        ::unsetenv(v);
    write_file(home->path() + "/.gitconfig",
               "[user]\n\tname = Test\n\temail = test@example.invalid\n"
               "[init]\n\tdefaultBranch = main\n"
               "[protocol \"file\"]\n\tallow = always\n"
               "[core]\n\tautocrlf = false\n\tsafecrlf = false\n"
               "[commit]\n\tgpgsign = false\n");
}

CommandResult run_command(const std::string& dir, const std::vector<std::string>& args) {
    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 on 1
    // and 2 stay open.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return {-1, "", "pipe failed"};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp returns the error number instead of setting errno.
    int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    // The parent must also close its write ends, or the reads below would never see end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    CommandResult result{-1, "", ""};
    if (rc != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        result.err = std::strerror(rc);
        return result;
    }
    // Both pipes are watched together; reading one to its end first could block a child that has
    // filled the other.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_count = 2;
    char buf[65536];
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // End of file can arrive as POLLHUP without POLLIN, so it must lead to a read as well.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // poll ignores negative descriptors, so this pipe is retired while the other goes
                // on.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal reports 128 plus its number, as shells do: signal 9 gives 137.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::string git(const std::string& dir, const std::vector<std::string>& args) {
    isolate_git_environment();
    std::vector<std::string> full{"git"};
    full.insert(full.end(), args.begin(), args.end());
    CommandResult r = run_command(dir, full);
    if (r.exit_code != 0) {
        std::string joined;
        for (const auto& a : args) joined += " " + a;
        // The failure is not fatal, so the calling test runs on with an empty string.
        ADD_FAILURE() << "git" << joined << " failed in " << dir << " (" << r.exit_code << "): " << r.err;
        return "";
    }
    return r.out;
}

std::string git_line(const std::string& dir, const std::vector<std::string>& args) {
    std::string out = git(dir, args);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

void write_file(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) ADD_FAILURE() << "cannot write " << path;
}

// A file that cannot be opened reads as an empty string, with no test failure.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void init_repo(const std::string& dir) {
    fs::create_directories(dir);
    git(dir, {"init", "-q"});
}

// Works without changes too, because of --allow-empty. Dates are fixed by the isolated
// environment, so equal content, parents and message give an equal id.
std::string commit_all(const std::string& dir, const std::string& message) {
    git(dir, {"add", "-A"});
    git(dir, {"commit", "-q", "--allow-empty", "-m", message});
    return git_line(dir, {"rev-parse", "HEAD"});
}

}  // namespace pindle::testing
