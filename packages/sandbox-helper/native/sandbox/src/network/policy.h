// The network policy of one run as the proxy process reads it: the typed
// records (`NetworkPolicy`, `Decision`, `LoggingConfig`, `LogFormat`) with
// their strict JSON readers, the error types `ProxyError` (the proxy side's
// and the launcher's proxy start) and `PolicyError` (a refused policy text),
// and the `pid` member of decision-log lines.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network/json_reader.h"

namespace sandbox {

// ---------------------------------------------------------------------------
// Typed records of the network policy

enum class Decision : std::uint8_t { Allow = 0, Deny = 1 };

// "allow" or "deny".
std::string_view decision_text(Decision decision);

enum class LogFormat : std::uint8_t { Jsonl = 0 };

struct LoggingConfig {
    std::optional<std::string> decision_log_path;  // JSON key "decisionLogPath"
    LogFormat log_format = LogFormat::Jsonl;       // JSON key "logFormat"
    friend bool operator==(const LoggingConfig&, const LoggingConfig&) = default;
};

struct NetworkPolicy {
    std::uint32_t version = 1;
    Decision default_decision = Decision::Deny;  // JSON key "default"
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    std::optional<LoggingConfig> logging;
    friend bool operator==(const NetworkPolicy&, const NetworkPolicy&) = default;
};

// Readers of one JSON value each; the error is the reader's, unchanged.
// A `Decision` is "allow" / "deny", or an object whose one key is the name
// with the value null.
json::JsonResult<Decision> read_decision(json::JsonReader& reader);
// Maps a name to a `Decision` (exact, case-sensitive).
std::optional<Decision> read_decision_name(std::string_view name);
json::JsonResult<LogFormat> read_log_format(json::JsonReader& reader);
json::JsonResult<LoggingConfig> read_logging_config(json::JsonReader& reader);
json::JsonResult<NetworkPolicy> read_network_policy_value(json::JsonReader& reader);

// The whole text as one `NetworkPolicy` (white space around it allowed).
json::JsonResult<NetworkPolicy> parse_network_policy(std::string_view text);

// ---------------------------------------------------------------------------
// Log line helper

// The state of a JSON object being written: the text so far and whether a
// member was already written.
struct JsonObjectWriter {
    std::string out;
    bool has_members = false;
};

// Appends the member "pid" with the id in decimal, or null when absent.
void write_pid_field(JsonObjectWriter& writer, std::optional<std::uint32_t> pid);

// ---------------------------------------------------------------------------
// Errors

enum class ProxyErrorKind : std::uint8_t { Io = 0, StartupFailed = 1, Policy = 2, Request = 3 };

struct ProxyError {
    ProxyErrorKind kind = ProxyErrorKind::Io;
    std::string message;
    friend bool operator==(const ProxyError&, const ProxyError&) = default;
};

// "proxy io error: ", "proxy startup failed: ", "proxy policy error: " or
// "proxy request error: ", followed by the message.
std::string format_proxy_error(const ProxyError& error);

// Why a policy text was refused. Its text becomes the message of a
// `ProxyError` of kind Policy.
struct PolicyError {
    enum class Kind : std::uint8_t { Parse, Validation } kind = Kind::Parse;
    std::string message;
    // "policy parse error ({message})" or "policy validation error ({message})".
    std::string text() const;
};

}  // namespace sandbox
