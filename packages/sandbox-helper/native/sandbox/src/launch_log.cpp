#include "launch_log.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "debug_mode.h"
#include "win32.h"

namespace sandbox {

std::string command_preview(std::span<const std::string> words) {
    std::string joined;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) joined += ' ';
        joined += words[i];
        if (joined.size() > kPreviewLimit + 4) break;  // enough to cut
    }
    if (joined.size() <= kPreviewLimit) return joined;
    std::size_t cut = kPreviewLimit;
    // Never end inside a UTF-8 character: step back over continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(joined[cut]) & 0xC0) == 0x80) --cut;
    joined.resize(cut);
    return joined;
}

std::string start_line(std::span<const std::string> words) { return "START: " + command_preview(words); }

std::string success_line(std::span<const std::string> words) { return "SUCCESS: " + command_preview(words); }

std::string failure_line(std::span<const std::string> words, std::uint32_t code) {
    return "FAILURE: " + command_preview(words) + " (exit code " + std::to_string(static_cast<std::int32_t>(code)) +
           ")";
}

void append_launch_log(std::string_view line, const std::string& folder) {
    // A link in place of the folder or of the log is never followed (the
    // line is dropped), and neither a pipe nor a device is written to.
    auto dir = win32::open_directory_no_follow(folder);
    if (!dir) return;
    const int fd = ::openat(dir->get(), std::string(kLaunchLogFileName).c_str(),
                            O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) return;
    win32::UniqueFd log(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    std::string bytes(line);
    bytes += '\n';
    (void)win32::write_all(fd, bytes);
}

void debug_trace(std::string_view message, const std::string& folder) {
    if (!debug_mode()) return;
    append_launch_log("DEBUG: " + std::string(message), folder);
    std::string bytes(message);
    bytes += '\n';
    (void)win32::write_all(2, bytes);
}

}  // namespace sandbox
