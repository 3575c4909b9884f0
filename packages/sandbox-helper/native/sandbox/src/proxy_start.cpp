#include "proxy_start.h"

#include <cerrno>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include "debug_mode.h"
#include "launch.h"
#include "network/logging.h"
#include "text.h"

namespace sandbox {

namespace {

std::string_view after_prefix(std::string_view text, std::string_view prefix) { return text.substr(prefix.size()); }

// Splits at runs of Unicode white space.
std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> tokens;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t at = i;
        const std::int32_t c = next_code_point(text, i);
        if (c >= 0 && is_white_space(static_cast<char32_t>(c))) {
            if (at > start) tokens.push_back(text.substr(start, at - start));
            start = i;
        }
    }
    if (text.size() > start) tokens.push_back(text.substr(start));
    return tokens;
}

// One port of the ready line, or the number reader's text of its fault.
std::expected<std::uint16_t, std::string> read_port_token(std::string_view token) {
    auto port = parse_port(token);
    if (!port) return std::unexpected(std::string(port_parse_error_text(port.error())));
    return *port;
}

}  // namespace

std::expected<ProxyPorts, std::string> parse_startup_line(std::string_view line) {
    const std::string_view t = trim_white_space(line);
    if (t.size() >= 3 && t.starts_with("OK ")) {
        const auto tokens = split_white_space(trim_white_space(after_prefix(t, "OK ")));
        if (!tokens.empty()) {
            ProxyPorts ports;
            auto http = read_port_token(tokens[0]);
            if (!http) return std::unexpected(http.error());
            ports.http_port = *http;
            if (tokens.size() >= 2) {
                auto socks = read_port_token(tokens[1]);
                if (!socks) return std::unexpected(socks.error());
                ports.socks_port = *socks;
            }
            return ports;
        }
    }
    if (t.size() >= 4 && t.starts_with("ERR ")) return std::unexpected(sanitize_log_token(after_prefix(t, "ERR ")));
    return std::unexpected(std::string("proxy startup handshake failed"));
}

std::optional<std::expected<std::string, std::string>> read_startup_line(
    int fd, std::chrono::steady_clock::time_point deadline) {
    std::string line;
    char buffer[8192];
    while (true) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
        // Rounded up, so that the wait never ends just short of the deadline.
        const auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, left_ms > 60000 ? 60000 : static_cast<int>(left_ms));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(win32::os_error_text(errno));
        }
        if (ready == 0) continue;  // the deadline is checked above
        // Readable, at its end or failed: the read does not block and tells which.
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::unexpected(win32::os_error_text(errno));
        }
        if (n == 0) break;
        const std::string_view chunk(buffer, static_cast<std::size_t>(n));
        const auto newline = chunk.find('\n');
        if (newline != std::string_view::npos) {
            line.append(chunk.substr(0, newline + 1));
            break;  // whatever follows the line is not read
        }
        line.append(chunk);
    }
    if (!is_valid_utf8(line)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return line;
}

void terminate_proxy(ProxyChild& child) {
    (void)win32::terminate_process(child.process);
    child.process.pid = -1;
}

std::expected<ProxyChild, ProxyError> start_proxy_child_from(const std::string& program, std::string_view policy_json,
                                                             std::string_view session_id,
                                                             std::chrono::milliseconds timeout) {
    const auto startup_failed = [](std::string message) {
        return std::unexpected(ProxyError{ProxyErrorKind::StartupFailed, std::move(message)});
    };

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return startup_failed(win32::os_error_text(errno));

    // The launcher's own environment with the run's session id.
    std::vector<std::string> environment;
    for (auto& entry : win32::environment_strings()) {
        const auto eq = entry.find('=', 1);
        if (eq != std::string::npos && std::string_view(entry).substr(0, eq) == kSessionIdVariable) continue;
        environment.push_back(std::move(entry));
    }
    environment.push_back(std::string(kSessionIdVariable) + "=" + std::string(session_id));

    const std::vector<std::string> args = {program, "--run-proxy", "--policy-json", std::string(policy_json)};
    win32::ProcessStartup startup;
    startup.application = program;
    startup.command_line = build_command_line(args);
    startup.environment = std::move(environment);
    startup.std_input = win32::kNullDevice;
    startup.std_output = pipe_fds[1];
    startup.std_error = debug_mode() ? 2 : win32::kNullDevice;
    auto process = win32::create_process(startup);
    ::close(pipe_fds[1]);
    if (!process) {
        ::close(pipe_fds[0]);
        return startup_failed(win32::os_error_text(process.error()));
    }
    ProxyChild child;
    child.process = *process;

    // Waited for on this thread, with the limit: it wakes once, when the line
    // (or the end of the output) comes.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::optional<std::expected<std::string, std::string>> message = read_startup_line(pipe_fds[0], deadline);
    ::close(pipe_fds[0]);  // anything the proxy writes later is not read

    std::expected<ProxyPorts, std::string> judged;
    if (!message) {
        judged = std::unexpected(std::string("proxy startup timeout"));
    } else if (!*message) {
        judged = std::unexpected(message->error());
    } else {
        judged = parse_startup_line(**message);
    }
    if (!judged) {
        terminate_proxy(child);
        return startup_failed(judged.error());
    }
    child.http_port = judged->http_port;
    child.socks_port = judged->socks_port;
    return child;
}

std::expected<ProxyChild, ProxyError> start_proxy_child(std::string_view policy_json, std::string_view session_id) {
    auto program = win32::module_file_name();
    if (!program) return std::unexpected(ProxyError{ProxyErrorKind::Io, win32::os_error_text(program.error())});
    return start_proxy_child_from(*program, policy_json, session_id,
                                  std::chrono::duration_cast<std::chrono::milliseconds>(STARTUP_TIMEOUT));
}

}  // namespace sandbox
