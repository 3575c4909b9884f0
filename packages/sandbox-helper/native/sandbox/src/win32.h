// The program's one platform module: small stand-ins for the Windows services
// the sandbox program calls (process id, precise system time, file creation
// for appending, error texts), giving callers what the Windows call would
// give. Every file opened here is close-on-exec, so a started command never
// inherits it, and SIGPIPE is ignored so that a write to a closed pipe is an
// error value, as it is on Windows.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace sandbox::win32 {

// ---------------------------------------------------------------------------
// Process

// GetCurrentProcessId.
std::uint32_t get_current_process_id();

// Writes to a closed pipe fail with an error instead of ending the process.
// Called once, first thing in main.
void ignore_sigpipe();

// ---------------------------------------------------------------------------
// Time

// GetSystemTimePreciseAsFileTime: 100-nanosecond units since 1601-01-01 UTC.
std::uint64_t get_system_time_precise_as_file_time();

// 100-nanosecond units between 1601-01-01 and 1970-01-01.
inline constexpr std::uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;

// ---------------------------------------------------------------------------
// Files

// An owned file descriptor, closed when released.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// CreateFileW with append-only access and OPEN_ALWAYS: the file is created
// when missing, never truncated, every write goes to its end, parent folders
// are not created, and the handle is not inherited. The error is the system
// error code.
std::expected<UniqueFd, int> open_append_only(const std::string& path);

// WriteFile until every byte is stored (a short write continues with the
// rest). The error is the system error code.
std::expected<void, int> write_all(int fd, std::string_view data);

// ---------------------------------------------------------------------------
// Errors

// The text of a system error: the system's message followed by
// " (os error {code})".
std::string os_error_text(int code);

}  // namespace sandbox::win32
