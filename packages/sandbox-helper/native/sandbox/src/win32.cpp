#include "win32.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>

#include <fmt/format.h>
#include <unicode/unistr.h>

#include "text.h"

extern char** environ;

namespace sandbox::win32 {

// ---------------------------------------------------------------------------
// Process

std::uint32_t get_current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

void ignore_sigpipe() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
    ::sigaction(SIGXFSZ, &action, nullptr);
}

// ---------------------------------------------------------------------------
// Time

std::uint64_t get_system_time_precise_as_file_time() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Times before 1601 do not occur on a running system; clamp to be safe.
    const std::int64_t units_since_unix = static_cast<std::int64_t>(now.tv_sec) * 10'000'000 + now.tv_nsec / 100;
    const std::int64_t units = units_since_unix + static_cast<std::int64_t>(kFileTimeUnixEpoch);
    return units < 0 ? 0 : static_cast<std::uint64_t>(units);
}

// ---------------------------------------------------------------------------
// Files

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<UniqueFd, int> open_append_only_at(int dir_fd, const std::string& name, unsigned mode,
                                                 bool follow_links) {
    if (name.empty() || name.find('\0') != std::string::npos) return std::unexpected(ENOENT);
    // Without blocking: a FIFO would otherwise hold the open until a reader
    // comes, and a device may wait for its hardware.
    int flags = O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (!follow_links) flags |= O_NOFOLLOW;
    int fd = -1;
    do {
        fd = ::openat(dir_fd, name.c_str(), flags, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(errno);
    UniqueFd file(fd);
    // What was opened decides: only a regular file is written to.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno);
    if (!S_ISREG(st.st_mode)) return std::unexpected(ENXIO);
    // Writes to the file then behave as in an ordinary open.
    const int status = ::fcntl(fd, F_GETFL);
    if (status == -1 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1) return std::unexpected(errno);
    return file;
}

std::expected<UniqueFd, int> open_append_only(const std::string& path) {
    return open_append_only_at(AT_FDCWD, path, 0666, true);
}

std::expected<void, int> write_all(int fd, std::string_view data, std::size_t& written) {
    written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) return std::unexpected(EIO);
        written += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<void, int> write_all(int fd, std::string_view data) {
    std::size_t written = 0;
    return write_all(fd, data, written);
}

// ---------------------------------------------------------------------------
// Errors

std::string os_error_text(int code) {
    char buffer[256] = {};
    // The GNU strerror_r returns the message, possibly not in `buffer`.
    const char* message = ::strerror_r(code, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", message, code);
}

// ---------------------------------------------------------------------------
// Launcher: standard handles, environment, profile folder, child processes

namespace {

// The program file for a command line's first word: a word with a "/" is a
// path (taken relative to the launcher's current directory); any other word
// is looked up on the launcher's PATH, the way the system finds a program.
std::expected<std::string, int> launcher_find_program(const std::string& word) {
    if (word.empty()) return std::unexpected(ENOENT);
    if (word.find('/') != std::string::npos) {
        if (word.front() == '/') return word;
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) == nullptr) return std::unexpected(errno);
        return std::string(cwd) + "/" + word;
    }
    const std::string path = get_environment_variable("PATH").value_or("/usr/bin:/bin");
    std::string_view list = path;
    int failure = ENOENT;
    while (true) {
        const auto colon = list.find(':');
        const std::string_view dir = list.substr(0, colon);
        if (!dir.empty()) {
            // A relative entry counts from the launcher's current directory, not
            // from the child's working directory.
            std::string candidate;
            if (dir.front() != '/') {
                char cwd[PATH_MAX];
                if (::getcwd(cwd, sizeof cwd) == nullptr) return std::unexpected(errno);
                candidate = std::string(cwd) + "/";
            }
            candidate += dir;
            candidate += '/';
            candidate += word;
            struct stat st {};
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                if (::access(candidate.c_str(), X_OK) == 0) return candidate;
                failure = EACCES;
            }
        }
        if (colon == std::string_view::npos) break;
        list.remove_prefix(colon + 1);
    }
    return std::unexpected(failure);
}

}  // namespace

namespace {

// The standard handles found closed by ensure_standard_handles, one bit each.
std::atomic<unsigned> g_missing_standard_handles{0};

}  // namespace

void ensure_standard_handles() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        g_missing_standard_handles.fetch_or(1u << fd);
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

std::expected<std::string, int> module_file_name() {
    std::string buffer(PATH_MAX, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(n) >= buffer.size()) return std::unexpected(ENAMETOOLONG);
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

std::optional<std::string> profile_folder() {
    const char* home = ::getenv("HOME");
    if (home == nullptr || *home == '\0' || !is_valid_utf8(home)) return std::nullopt;
    return std::string(home);
}

std::vector<std::string> environment_strings() {
    std::vector<std::string> entries;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
    return entries;
}

std::optional<std::string> get_environment_variable(std::string_view name) {
    if (name.empty()) return std::nullopt;
    std::optional<std::string> folded;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const auto eq = entry.find('=', 1);
        if (eq == std::string_view::npos) continue;
        const std::string_view entry_name = entry.substr(0, eq);
        if (entry_name == name) return std::string(entry.substr(eq + 1));
        if (!folded && ascii_iequals(entry_name, name)) folded = std::string(entry.substr(eq + 1));
    }
    return folded;
}

bool environment_variable_exists(std::string_view name) { return get_environment_variable(name).has_value(); }

std::vector<std::string> split_command_line(std::string_view line) {
    std::vector<std::string> args;
    std::size_t i = 0;
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (true) {
        while (i < line.size() && blank(line[i])) ++i;
        if (i >= line.size()) break;
        std::string arg;
        bool quoted = false;
        while (i < line.size() && (quoted || !blank(line[i]))) {
            if (line[i] == '\\') {
                std::size_t n = 0;
                while (i < line.size() && line[i] == '\\') {
                    ++n;
                    ++i;
                }
                if (i < line.size() && line[i] == '"') {
                    arg.append(n / 2, '\\');
                    if (n % 2 == 1) {
                        arg += '"';
                        ++i;
                    }
                } else {
                    arg.append(n, '\\');
                }
            } else if (line[i] == '"') {
                if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg += line[i];
                ++i;
            }
        }
        args.push_back(std::move(arg));
    }
    return args;
}

std::vector<std::string> environment_block_entries(std::u16string_view block) {
    std::vector<std::string> entries;
    std::size_t i = 0;
    while (i < block.size()) {
        const auto end = block.find(u'\0', i);
        const auto stop = end == std::u16string_view::npos ? block.size() : end;
        if (stop == i) break;
        std::string entry;
        icu::UnicodeString(false, block.data() + i, static_cast<int32_t>(stop - i)).toUTF8String(entry);
        entries.push_back(std::move(entry));
        i = stop + 1;
    }
    return entries;
}

std::expected<UniqueFd, int> open_directory_no_follow(const std::string& path) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(errno);
    return UniqueFd(fd);
}

std::expected<void, int> create_directories(const std::string& path, unsigned mode) {
    if (path.empty()) return std::unexpected(ENOENT);
    std::size_t pos = 0;
    while (true) {
        pos = path.find('/', pos + 1);
        const std::string part = path.substr(0, pos);
        if (!part.empty() && ::mkdir(part.c_str(), static_cast<mode_t>(mode)) != 0) {
            if (errno != EEXIST) return std::unexpected(errno);
            // Something is there: its own fault tells why it is no folder (a
            // link loop, a dangling link), not the EEXIST of the attempt.
            struct stat st {};
            if (::stat(part.c_str(), &st) != 0) return std::unexpected(errno);
            if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
        }
        if (pos == std::string::npos) break;
    }
    return {};
}

namespace {

// Children started and neither waited for nor terminated, for
// terminate_started_processes. Slots hold a process id or 0; lock-free
// atomics, so that a signal handler may read them.
constexpr std::size_t kStartedSlots = 16;
std::atomic<pid_t> g_started[kStartedSlots];
static_assert(std::atomic<pid_t>::is_always_lock_free);

// A launcher has two children at most; should the list ever be full, the
// child still ends with the launcher, only not from a signal handler.
void list_started(pid_t pid) {
    for (auto& slot : g_started) {
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, pid)) return;
    }
}

void unlist_started(pid_t pid) {
    for (auto& slot : g_started) {
        pid_t listed = pid;
        if (slot.compare_exchange_strong(listed, 0)) return;
    }
}

// Every signal held back on this thread while a child's id is listed or
// unlisted, so that a handler never sees a child that is started but not yet
// listed, or reaped but still listed.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, &saved_);
    }
    ~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t saved_{};
};

// Everything the child needs between vfork and exec, prepared beforehand:
// the child shares the launcher's memory until it execs, so it only makes
// system calls on this data and never returns.
struct ChildPlan {
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* current_directory = nullptr;
    int slots[3] = {0, 1, 2};
    pid_t launcher = 0;
    int error_fd = -1;  // close-on-exec; the start's error code goes here
    int max_fd = 1024;  // for closing descriptors when close_range is missing
};

[[noreturn]] void fail_in_child(const ChildPlan& plan) {
    const int code = errno;
    (void)!::write(plan.error_fd, &code, sizeof code);
    ::_exit(127);
}

void close_descriptors_in_child(unsigned first, unsigned last, int max_fd) {
    if (first > last) return;
    if (::close_range(first, last, 0) == 0) return;
    for (unsigned fd = first; fd <= last && fd < static_cast<unsigned>(max_fd); ++fd) ::close(static_cast<int>(fd));
}

[[noreturn]] void start_in_child(const ChildPlan& plan) {
    // Killed when the launcher's starting thread ends; a launcher that already
    // died before this line leaves the child to another parent, so it ends here.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_in_child(plan);
    if (::getppid() != plan.launcher) ::_exit(127);

    // Every signal the launcher handles, and SIGPIPE and SIGXFSZ that it
    // ignores, back at its default before the signals held since the vfork are
    // let through: a launcher handler must never run in the child.
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) != 0) continue;
        const bool handled =
            (current.sa_flags & SA_SIGINFO) != 0 || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
        if (handled || sig == SIGPIPE || sig == SIGXFSZ) {
            struct sigaction fallback {};
            fallback.sa_handler = SIG_DFL;
            sigemptyset(&fallback.sa_mask);
            ::sigaction(sig, &fallback, nullptr);
        }
    }

    for (int fd = 0; fd <= 2; ++fd) {
        const int slot = plan.slots[fd];
        if (slot == kNullDevice) {
            const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (opened < 0) fail_in_child(plan);
            if (opened != fd) {
                if (::dup2(opened, fd) < 0) fail_in_child(plan);
                ::close(opened);
            }
        } else if (slot != fd) {
            if (::dup2(slot, fd) < 0) fail_in_child(plan);
        }
    }
    // Only descriptors 0-2 are inherited; the error pipe closes itself at exec.
    const auto error_fd = static_cast<unsigned>(plan.error_fd);
    close_descriptors_in_child(3, error_fd - 1, plan.max_fd);
    close_descriptors_in_child(error_fd + 1, ~0U, plan.max_fd);

    if (plan.current_directory != nullptr && ::chdir(plan.current_directory) != 0) fail_in_child(plan);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.program, plan.argv, plan.envp);
    fail_in_child(plan);
}

// Starts the child. The vfork stands alone here, so that nothing of the
// caller's lives across it; in the child the call never returns.
[[gnu::noinline]] pid_t start_child(const ChildPlan& plan) {
    const pid_t pid = ::vfork();
    if (pid == 0) start_in_child(plan);
    return pid;
}

// A descriptor at 3 or above, so that the child's standard handles cannot
// overwrite it.
int above_standard(int fd) {
    if (fd > 2) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

}  // namespace

std::expected<Process, int> create_process(const ProcessStartup& startup) {
    const std::vector<std::string> args = split_command_line(startup.command_line);
    if (args.empty()) return std::unexpected(ENOENT);
    std::string program;
    if (startup.application) {
        program = *startup.application;
    } else {
        auto found = launcher_find_program(args.front());
        if (!found) return std::unexpected(found.error());
        program = std::move(*found);
    }

    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    char** env = environ;
    if (startup.environment) {
        for (const auto& e : *startup.environment) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        env = envp.data();
    }

    // The child reports a failed start (its errno) through this pipe; a pipe
    // that closes without a word means the exec succeeded.
    int error_pipe[2];
    if (::pipe2(error_pipe, O_CLOEXEC) != 0) return std::unexpected(errno);
    error_pipe[0] = above_standard(error_pipe[0]);
    error_pipe[1] = above_standard(error_pipe[1]);
    if (error_pipe[0] < 0 || error_pipe[1] < 0) {
        const int err = errno;
        if (error_pipe[0] >= 0) ::close(error_pipe[0]);
        if (error_pipe[1] >= 0) ::close(error_pipe[1]);
        return std::unexpected(err);
    }

    ChildPlan plan;
    plan.program = program.c_str();
    plan.argv = argv.data();
    plan.envp = env;
    plan.current_directory = startup.current_directory ? startup.current_directory->c_str() : nullptr;
    plan.slots[0] = startup.std_input;
    plan.slots[1] = startup.std_output;
    plan.slots[2] = startup.std_error;
    plan.launcher = ::getpid();
    plan.error_fd = error_pipe[1];
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY && files.rlim_cur < INT_MAX) {
        plan.max_fd = static_cast<int>(files.rlim_cur);
    }

    pid_t pid = -1;
    int start_error = 0;
    {
        // Held from before the vfork until the child is listed (and, in the
        // child, until its signal handlers are back at their defaults). vfork,
        // as the system's own spawn does, copies no page tables: the launcher
        // waits, suspended, until the child has exec'd or failed.
        SignalsHeld held;
        pid = start_child(plan);
        if (pid < 0) {
            start_error = errno;
        } else {
            list_started(pid);
        }
    }
    ::close(error_pipe[1]);
    if (pid < 0) {
        ::close(error_pipe[0]);
        return std::unexpected(start_error);
    }

    int child_error = 0;
    ssize_t got = 0;
    do {
        got = ::read(error_pipe[0], &child_error, sizeof child_error);
    } while (got < 0 && errno == EINTR);
    ::close(error_pipe[0]);
    if (got != static_cast<ssize_t>(sizeof child_error)) return Process{pid};

    // The start failed: the child has ended; reap it before it leaves the list.
    SignalsHeld held;
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
    unlist_started(pid);
    return std::unexpected(child_error);
}

std::expected<std::uint32_t, int> wait_for_process(Process& process) {
    if (process.pid <= 0) return std::unexpected(ECHILD);
    // Waited for without reaping first: while the launcher may still signal
    // the child from a handler, its id must stay its own.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(process.pid), &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) return std::unexpected(errno);
    }
    int status = 0;
    {
        SignalsHeld held;
        while (::waitpid(process.pid, &status, 0) < 0) {
            if (errno != EINTR) return std::unexpected(errno);
        }
        unlist_started(process.pid);
    }
    process.pid = -1;
    if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return static_cast<std::uint32_t>(128 + WTERMSIG(status));
    return 1u;
}

std::expected<void, int> terminate_process(const Process& process) {
    if (process.pid <= 0) return {};
    SignalsHeld held;
    if (::kill(process.pid, SIGKILL) != 0 && errno != ESRCH) return std::unexpected(errno);
    unlist_started(process.pid);
    return {};
}

void terminate_started_processes() noexcept {
    for (auto& slot : g_started) {
        const pid_t pid = slot.load();
        if (pid > 0) ::kill(pid, SIGKILL);
    }
}

void keep_children_until_waited() {
    struct sigaction current {};
    if (::sigaction(SIGCHLD, nullptr, &current) != 0) return;
    if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN) {
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        ::sigaction(SIGCHLD, &fallback, nullptr);
    }
}

std::expected<int, int> get_std_handle(int fd) {
    if (fd < 0 || fd > 2) return std::unexpected(kErrorInvalidHandle);
    if ((g_missing_standard_handles.load() & (1u << fd)) != 0) return std::unexpected(kErrorInvalidHandle);
    if (::fcntl(fd, F_GETFD) == -1) return std::unexpected(kErrorInvalidHandle);
    return fd;
}

std::expected<void, int> set_handle_inheritable(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags == -1 || ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) == -1) return std::unexpected(errno);
    return {};
}

}  // namespace sandbox::win32
