#include "win32.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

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

}  // namespace sandbox::win32
