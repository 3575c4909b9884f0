#include "launch_log.h"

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
    auto log = win32::open_append_only_at(dir->get(), std::string(kLaunchLogFileName), 0600, false);
    if (!log) return;
    std::string bytes(line);
    bytes += '\n';
    (void)win32::write_all(log->get(), bytes);
}

void debug_trace(std::string_view message, const std::string& folder) {
    if (!debug_mode()) return;
    append_launch_log("DEBUG: " + std::string(message), folder);
    std::string bytes(message);
    bytes += '\n';
    (void)win32::write_all(2, bytes);
}

}  // namespace sandbox
