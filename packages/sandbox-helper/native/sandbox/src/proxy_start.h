// The start of the proxy process of a command run: the launcher's own program
// file started with "--run-proxy --policy-json <policy>", the run's session id
// in its environment, its first output line waited for at most 5 seconds, and
// the line judged: "OK <http> [<socks>]" gives the ports, anything else a
// startup failure (the process terminated).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "network/env.h"
#include "network/policy.h"
#include "win32.h"

namespace sandbox {

inline constexpr std::chrono::seconds STARTUP_TIMEOUT{5};
inline constexpr std::string_view kSessionIdVariable = "VELMORA_SANDBOX_SESSION_ID";

// A started, ready proxy process; socks_port 0 means it has no SOCKS listener.
struct ProxyChild {
    win32::Process process;
    std::uint16_t http_port = 0;
    std::uint16_t socks_port = 0;
};

// Starts the proxy process from the program's own file.
std::expected<ProxyChild, ProxyError> start_proxy_child(std::string_view policy_json, std::string_view session_id);

// The same with the program file and the wait given (start_proxy_child uses
// the program's own file and STARTUP_TIMEOUT).
std::expected<ProxyChild, ProxyError> start_proxy_child_from(const std::string& program, std::string_view policy_json,
                                                             std::string_view session_id,
                                                             std::chrono::milliseconds timeout);

// Judges the first line of the proxy process; the error is the failure's
// message. Each port is ASCII digits with an optional leading "+", read as
// `parse_port` reads it.
std::expected<ProxyPorts, std::string> parse_startup_line(std::string_view line);

// Terminates the proxy process (exit code 1); failures are ignored, nothing waits.
void terminate_proxy(ProxyChild& child);

// Reads the first line from `fd` (up to and including its line feed, or to
// the end of the stream) until `deadline`: the line or the read's error text,
// nothing when the deadline passes first. Leaves `fd` open.
std::optional<std::expected<std::string, std::string>> read_startup_line(
    int fd, std::chrono::steady_clock::time_point deadline);

}  // namespace sandbox
