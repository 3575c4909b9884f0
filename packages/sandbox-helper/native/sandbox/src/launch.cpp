/*
 * Turns a command's words into one quoted command line and runs it to its end. run_sandboxed first
 * settles the environment, the home folder and the log folder, then writes the start line, and
 * only after that prepares the standard handles and starts the process. A step that fails ends the
 * run with its message as the unexpected value, while a command that ran and failed is an ordinary
 * result with its exit code.
 */
#include "launch.h"

#include <fmt/format.h>

#include "launch_log.h"
#include "text.h"
#include "win32.h"

namespace sandbox {

namespace {

// The size of the startup record and its "use the standard handles" flag,
// reported in the trace of a failed start.
constexpr std::uint32_t kStartfUseStdHandles = 256;

// The loop has no increment of its own: it ends because next_code_point moves i on. A negative
// result matches neither test, so it never causes quoting by itself.
bool needs_quotes(std::string_view arg) {
    if (arg.empty()) return true;
    std::size_t i = 0;
    while (i < arg.size()) {
        const std::int32_t c = next_code_point(arg, i);
        if (c == '"') return true;
        if (c >= 0 && is_white_space(static_cast<char32_t>(c))) return true;
    }
    return false;
}

}  // namespace

std::string quote_command_arg(std::string_view arg) {
    if (!needs_quotes(arg)) return std::string(arg);
    std::string out = "\"";
    // Backslashes seen but not yet written: how many to write depends on whether a quote, another
    // character or the end follows.
    std::size_t pending = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++pending;
        } else if (c == '"') {
            // Backslashes before a quote are doubled, and one more escapes the quote itself: with
            // one pending, three are written and then the quote.
            out.append(2 * pending + 1, '\\');
            out += '"';
            pending = 0;
        } else {
            out.append(pending, '\\');
            out += c;
            pending = 0;
        }
    }
    out.append(2 * pending, '\\');
    out += '"';
    return out;
}

std::string build_command_line(std::span<const std::string> args) {
    std::string line;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) line += ' ';
        line += quote_command_arg(args[i]);
    }
    return line;
}

std::string format_win32_error(std::int32_t code) {
    std::string text(trim_white_space(std::system_category().message(code)));
    if (text.empty()) return fmt::format("Win32 error {}", code);
    return text;
}

std::expected<std::uint32_t, std::string> run_sandboxed(const SandboxPolicy& policy,
                                                        std::span<const std::string> command, bool preflight,
                                                        NetworkMode mode, std::optional<ProxyPorts> ports) {
    auto env = build_command_environment(mode, ports);
    if (!env) return std::unexpected(env.error());
    const std::string cwd = working_directory(policy);

    const auto profile = win32::profile_folder();
    if (!profile) return std::unexpected(std::string("Could not determine home directory"));
    std::string log_folder = *profile;
    if (log_folder.back() != '/') log_folder += '/';
    log_folder += kLaunchLogFolderName;
    // The folder must exist before the first log line, because append_launch_log silently drops
    // lines when it cannot open it.
    if (auto made = win32::create_directories(log_folder, 0700); !made) {
        return std::unexpected(win32::os_error_text(made.error()));
    }

    append_launch_log(start_line(command), log_folder);
    if (mode == NetworkMode::Proxy) {
        debug_trace("sandbox: note - on Windows, network filtering is via proxy env vars only (no kernel egress block)",
                    log_folder);
    }
    // A preflight has built the environment and logged its start by now; it gets no result line.
    if (preflight) return 0u;

    const std::string command_line = build_command_line(command);
    const std::u16string block = build_env_block(*env);

    for (int fd = 0; fd <= 2; ++fd) {
        auto handle = win32::get_std_handle(fd);
        if (!handle)
            return std::unexpected(fmt::format("GetStdHandle failed: {}", static_cast<std::uint32_t>(handle.error())));
        if (auto inherit = win32::set_handle_inheritable(fd); !inherit) {
            return std::unexpected(
                fmt::format("SetHandleInformation failed: {}", static_cast<std::uint32_t>(inherit.error())));
        }
    }

    win32::ProcessStartup startup;
    startup.command_line = command_line;
    startup.environment = win32::environment_block_entries(block);
    startup.current_directory = cwd;
    auto process = win32::create_process(startup);
    if (!process) {
        // The details go to the debug trace; the returned message carries just the code.
        const std::int32_t code = process.error();
        debug_trace(fmt::format("CreateProcessW failed: {} ({}) | cwd={} | cmd={} | env_u16_len={} | si_flags={}", code,
                                format_win32_error(code), cwd, command_line, block.size(), kStartfUseStdHandles),
                    log_folder);
        return std::unexpected(fmt::format("CreateProcessW failed: {}", code));
    }

    auto exit_code = win32::wait_for_process(*process);
    if (!exit_code) {
        return std::unexpected(
            fmt::format("WaitForSingleObject failed: {}", static_cast<std::uint32_t>(exit_code.error())));
    }
    if (*exit_code == 0) {
        append_launch_log(success_line(command), log_folder);
    } else {
        // The log shows the code as signed, the caller gets it unsigned: 0xFFFFFFFF is logged as
        // -1.
        append_launch_log(failure_line(command, *exit_code), log_folder);
    }
    return *exit_code;
}

}  // namespace sandbox
