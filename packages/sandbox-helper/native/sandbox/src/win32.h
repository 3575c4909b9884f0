// The program's one platform module: small stand-ins for the Windows services
// the sandbox program calls (process id, precise system time, file creation
// for appending, error texts), giving callers what the Windows call would
// give. Every file opened here is close-on-exec, so a started command never
// inherits it, and SIGPIPE and SIGXFSZ are ignored so that a write to a
// closed pipe, or beyond the file-size limit, is an error value, as it is on
// Windows.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <optional>
#include <vector>

namespace sandbox::win32 {

// ---------------------------------------------------------------------------
// Process

// GetCurrentProcessId.
std::uint32_t get_current_process_id();

// Writes to a closed pipe, or beyond the file-size limit (ulimit -f), fail
// with an error (EPIPE, EFBIG) instead of ending the process. Called once,
// first thing in main.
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
// are not created, and the handle is not inherited. Only a regular file is
// kept: the open never blocks (a FIFO without a reader, a device) and never
// makes a terminal the controlling one, and anything that is not a regular
// file is closed again and refused with ENXIO, as the system itself refuses
// a FIFO without a reader or a socket. The error is the system error code.
std::expected<UniqueFd, int> open_append_only(const std::string& path);

// The same, for `name` inside the directory `dir_fd`, creating a missing file
// with `mode`; with `follow_links` false a symbolic link in place of the file
// is refused (ELOOP) instead of followed.
std::expected<UniqueFd, int> open_append_only_at(int dir_fd, const std::string& name, unsigned mode, bool follow_links);

// WriteFile until every byte is stored (a short write continues with the
// rest, an interrupted one is repeated). The error is the system error code.
std::expected<void, int> write_all(int fd, std::string_view data);
// The same, counting in `written` the bytes stored, also when a write fails
// after part of the data reached the file.
std::expected<void, int> write_all(int fd, std::string_view data, std::size_t& written);

// ---------------------------------------------------------------------------
// Errors

// The text of a system error: the system's message followed by
// " (os error {code})".
std::string os_error_text(int code);

// ---------------------------------------------------------------------------
// Launcher: standard handles, environment, profile folder, child processes
// Stand-ins for the Windows services of the command run. What the caller
// sees stays the Windows program's; underneath they are POSIX calls.

// Opens standard input, output and error on the null device when they are
// closed, so that no file the program opens later takes their place. The
// handles found closed stay missing for get_std_handle, as a Windows program
// started without them has none.
void ensure_standard_handles();

// The program's own file (GetModuleFileNameW); the system's error code on failure.
std::expected<std::string, int> module_file_name();

// The user's profile folder (SHGetKnownFolderPath, FOLDERID_Profile): HOME,
// when set to a non-empty, valid UTF-8 text.
std::optional<std::string> profile_folder();

// The launcher's environment entries, NAME=VALUE, in order (GetEnvironmentStringsW).
std::vector<std::string> environment_strings();

// One variable of the launcher's environment, looked up the Windows way: an
// exact name first, else the first name equal to it ignoring ASCII case.
std::optional<std::string> get_environment_variable(std::string_view name);

// True when the variable exists, with any value (an empty one included).
bool environment_variable_exists(std::string_view name);

// Splits a command line back into arguments by the standard Windows rules
// for arguments: blanks separate words, double quotes group, a backslash
// escapes only before a double quote. The program name (the first word) is
// read by the same rules: here a file name may hold a double quote, which the
// Windows rule for the program name (quotes group, backslashes are plain)
// could not carry. A line whose words were each quoted by the Windows rules
// thus splits back into exactly those words, the program path included.
std::vector<std::string> split_command_line(std::string_view command_line);

// The UTF-8 NAME=VALUE entries of a UTF-16 environment block.
std::vector<std::string> environment_block_entries(std::u16string_view block);

// Opens a directory for the *at calls, refusing a symbolic link in its place
// like anything else that is not a directory (ENOTDIR), so that nothing is
// ever written or deleted through a planted link. The system's error code on
// failure.
std::expected<UniqueFd, int> open_directory_no_follow(const std::string& path);

// Creates a directory and its missing parents with `mode`; an existing
// directory is fine. The system's error code on failure.
std::expected<void, int> create_directories(const std::string& path, unsigned mode);

// What a child's standard handle is: the launcher's own descriptor (0-2, or a
// pipe end), or the null device.
inline constexpr int kNullDevice = -2;

struct ProcessStartup {
    // The program file; when absent, the program named by the command line's
    // first word, found on the launcher's PATH.
    std::optional<std::string> application;
    // The whole command line, quoted by the Windows rules.
    std::string command_line;
    // NAME=VALUE entries; absent: the launcher's own environment.
    std::optional<std::vector<std::string>> environment;
    // Working directory; absent: the launcher's.
    std::optional<std::string> current_directory;
    int std_input = 0;
    int std_output = 1;
    int std_error = 2;
};

// A started child process.
struct Process {
    int pid = -1;
};

// CreateProcessW: starts the child with only descriptors 0-2 inherited.
// The system's error code on failure.
//
// A started child never outlives the launcher: it is killed (SIGKILL) when
// the thread that started it ends, and one whose launcher died while it was
// being started ends at once. Call it from a thread that lives as long as
// the process (the launcher's main thread). Until it is waited for or
// terminated, the child is also listed for terminate_started_processes.
std::expected<Process, int> create_process(const ProcessStartup& startup);

// WaitForSingleObject(INFINITE) and GetExitCodeProcess together: the child's
// exit code, 128 plus the signal number when a signal ended it.
std::expected<std::uint32_t, int> wait_for_process(Process& process);

// TerminateProcess: kills the child (SIGKILL); a child that has already
// ended counts as terminated. Never waits.
std::expected<void, int> terminate_process(const Process& process);

// Kills (SIGKILL) every child started by create_process that has been
// neither waited for nor terminated. Async-signal-safe: made for a signal
// handler. A listed child is never reaped behind the list's back, so its id
// cannot belong to another process yet; this holds as long as SIGCHLD is not
// ignored (see keep_children_until_waited).
void terminate_started_processes() noexcept;

// Puts SIGCHLD back at its default when the launcher was started with it
// ignored: with it ignored the system reaps children by itself, so that
// waiting for one fails and its id may be reused while it is still listed.
void keep_children_until_waited();

// ERROR_INVALID_HANDLE: the error of a standard handle that is missing.
inline constexpr int kErrorInvalidHandle = 6;

// GetStdHandle: the standard descriptor (0, 1 or 2) when the program has it;
// kErrorInvalidHandle when it was missing at start (see
// ensure_standard_handles) or is not open.
std::expected<int, int> get_std_handle(int fd);

// SetHandleInformation(HANDLE_FLAG_INHERIT): the descriptor is inherited by
// children (close-on-exec cleared).
std::expected<void, int> set_handle_inheritable(int fd);

}  // namespace sandbox::win32
