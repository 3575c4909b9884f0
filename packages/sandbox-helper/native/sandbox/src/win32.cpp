#include "win32.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

// Launcher section.
#include <climits>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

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
}

// ---------------------------------------------------------------------------
// Time

std::uint64_t get_system_time_precise_as_file_time() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Times before 1601 do not occur on a running system; clamp to be safe.
  const std::int64_t units_since_unix =
      static_cast<std::int64_t>(now.tv_sec) * 10'000'000 + now.tv_nsec / 100;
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

std::expected<UniqueFd, int> open_append_only(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return std::unexpected(ENOENT);
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(fd);
}

std::expected<void, int> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (written == 0) return std::unexpected(EIO);
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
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

bool launcher_valid_utf8(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
  return status == U_BUFFER_OVERFLOW_ERROR || status == U_STRING_NOT_TERMINATED_WARNING ||
     U_SUCCESS(status);
}

bool launcher_ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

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

void ensure_standard_handles() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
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
  if (home == nullptr || *home == '\0' || !launcher_valid_utf8(home)) return std::nullopt;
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
    if (!folded && launcher_ascii_iequal(entry_name, name)) folded = std::string(entry.substr(eq + 1));
  }
  return folded;
}

bool environment_variable_exists(std::string_view name) {
  return get_environment_variable(name).has_value();
}

std::vector<std::string> split_command_line(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  // The program name: quotes group, backslashes are plain characters.
  if (i < line.size()) {
    std::string program;
    bool quoted = false;
    while (i < line.size() && (quoted || !blank(line[i]))) {
      if (line[i] == '"') {
        quoted = !quoted;
      } else {
        program += line[i];
      }
      ++i;
    }
    args.push_back(std::move(program));
  }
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

std::expected<void, int> create_directories(const std::string& path, unsigned mode) {
  if (path.empty()) return std::unexpected(ENOENT);
  std::size_t pos = 0;
  while (true) {
    pos = path.find('/', pos + 1);
    const std::string part = path.substr(0, pos);
    if (!part.empty() && ::mkdir(part.c_str(), static_cast<mode_t>(mode)) != 0) {
      const int err = errno;
      struct stat st {};
      if (err != EEXIST || ::stat(part.c_str(), &st) != 0) return std::unexpected(err);
      if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
    }
    if (pos == std::string::npos) break;
  }
  return {};
}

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

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  int rc = 0;
  const int slots[3] = {startup.std_input, startup.std_output, startup.std_error};
  for (int fd = 0; fd <= 2 && rc == 0; ++fd) {
    if (slots[fd] == kNullDevice) {
      rc = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (slots[fd] != fd) {
      rc = posix_spawn_file_actions_adddup2(&actions, slots[fd], fd);
    }
  }
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0 && startup.current_directory) {
    rc = posix_spawn_file_actions_addchdir_np(&actions, startup.current_directory->c_str());
  }
  // The child starts with no blocked signals and with SIGPIPE at its default
  // (the launcher itself ignores it).
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &pipe_signal);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  if (rc == 0) rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(rc);
  return Process{pid};
}

std::expected<std::uint32_t, int> wait_for_process(Process& process) {
  if (process.pid <= 0) return std::unexpected(ECHILD);
  int status = 0;
  while (::waitpid(process.pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  process.pid = -1;
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return static_cast<std::uint32_t>(128 + WTERMSIG(status));
  return 1u;
}

std::expected<void, int> terminate_process(const Process& process) {
  if (process.pid <= 0) return {};
  if (::kill(process.pid, SIGKILL) != 0 && errno != ESRCH) return std::unexpected(errno);
  return {};
}

std::expected<void, int> delete_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(errno);
  return {};
}

std::expected<int, int> get_std_handle(int fd) {
  if (::fcntl(fd, F_GETFD) == -1) return std::unexpected(errno);
  return fd;
}

std::expected<void, int> set_handle_inheritable(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags == -1 || ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) == -1) return std::unexpected(errno);
  return {};
}

}  // namespace sandbox::win32
