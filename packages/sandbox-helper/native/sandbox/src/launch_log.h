// The launcher's own record of command runs: the short preview of a command,
// the launch log in the profile folder (".velmora-sandbox/sandbox_commands.log")
// with its start and result lines, and the debug trace.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace sandbox {

inline constexpr std::string_view kLaunchLogFolderName = ".velmora-sandbox";
inline constexpr std::string_view kLaunchLogFileName = "sandbox_commands.log";
inline constexpr std::size_t kPreviewLimit = 200;

// The words joined with one blank, cut to at most 200 bytes (never inside a
// UTF-8 character).
std::string command_preview(std::span<const std::string> words);

// The log's lines.
std::string start_line(std::span<const std::string> words);
std::string success_line(std::span<const std::string> words);
std::string failure_line(std::span<const std::string> words, std::uint32_t code);

// Appends the line and a line feed to the launch log in `folder`; nothing
// happens when the folder is not an existing directory, and failures are
// dropped. The log file is created readable by its owner only. A symbolic
// link in place of the folder or of the log file counts as unusable: the
// line is dropped, never written through it.
void append_launch_log(std::string_view line, const std::string& folder);

// In debug mode (SBX_DEBUG exists): "DEBUG: " and the message to the launch
// log, and the message to standard error.
void debug_trace(std::string_view message, const std::string& folder);

}  // namespace sandbox
