// The network decision log: JSON lines appended to the file the network
// policy names. Both processes of a run open their own `DecisionLogger` and
// append whole lines, one write per line under the writer's lock; a logger
// without a file accepts every call and writes nothing. Also the small text
// helpers of what the proxy prints and logs: `sanitize_log_token`,
// `sha256_hex`, `normalize_log_host`, `generate_session_id` and RFC 3339
// timestamps.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "network/matcher.h"
#include "network/policy.h"
#include "win32.h"

namespace sandbox {

// The open log file and the lock that serialises writes to it.
struct DecisionLogFile {
    std::mutex lock;
    // Set when a writer failed fatally while holding the lock; every later
    // line of the logger is dropped.
    bool poisoned = false;
    // Set when a failed write left part of a line at the end of the file: the
    // next line starts on a line of its own.
    bool line_cut = false;
    win32::UniqueFd file;
};

// How a logger's notices (a log that cannot be opened or written) reach
// standard error. The launcher, a foreground program, writes each one whole
// and waits for a slow reader, as it does for its other lines. The proxy
// process hands them to its standard-error line writer, which never waits:
// a notice that standard error cannot take at once is dropped, so that no
// reader can stall the threads that serve clients.
enum class NoticeWriting { WholeLines, NeverWait };

struct DecisionLogger {
    std::string session_id;
    std::optional<std::uint32_t> pid;           // always present: the opening process
    std::shared_ptr<DecisionLogFile> log_file;  // absent: nothing is written
    NoticeWriting notices = NoticeWriting::WholeLines;
};

// Opens the log that `settings` names (only its decisionLogPath counts) for
// appending. Never fails: when the file cannot be opened a notice goes to
// standard error, written as `notices` says, and the logger has no file.
std::shared_ptr<DecisionLogger> open_decision_log(std::optional<LoggingConfig> settings, std::string session_id,
                                                  NoticeWriting notices);

// One decision line; the host as the caller has it (normalised here), the
// addresses in the order given. Never fails.
void log_decision(const DecisionLogger& logger, std::string_view protocol, std::string_view host, std::uint16_t port,
                  std::span<const boost::asio::ip::address> resolved_ips, Decision decision, DecisionReason reason,
                  std::optional<std::string> matched_rule);

// One debug event line. Callers call it only in debug mode. Never fails.
void log_event(const DecisionLogger& logger, std::string message);

// The lines themselves, without the trailing line feed, for a given time
// (100-nanosecond units since 1601-01-01 UTC).
std::string format_decision_line(const DecisionLogger& logger, std::uint64_t file_time, std::string_view protocol,
                                 std::string_view host, std::uint16_t port,
                                 std::span<const boost::asio::ip::address> resolved_ips, Decision decision,
                                 DecisionReason reason, const std::optional<std::string>& matched_rule);
std::string format_event_line(const DecisionLogger& logger, std::uint64_t file_time, std::string_view message);

// Keeps ASCII letters, digits, '*', '-', '.', '_'; every other character
// (Unicode scalar value) becomes one '_'; the empty text gives "_".
std::string sanitize_log_token(std::string_view text);

// SHA-256 of the text's bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view text);

// The host as the log shows it: trimmed, user part, brackets and a numeric
// port removed, trailing dots removed, lower-cased.
std::string normalize_log_host(std::string_view host);

// "sbx-{pid}-{milliseconds since 1970}".
std::string generate_session_id();

// RFC 3339 UTC time with "+00:00" and a 3-, 6- or 9-digit fraction (none
// when the sub-second part is zero).
std::string format_rfc3339(std::uint64_t file_time);

// The standard text of an address: dotted decimal, or the RFC 5952 form of
// IPv6 with an IPv4-mapped address written "::ffff:a.b.c.d".
std::string format_ip_address(const boost::asio::ip::address& address);

// A JSON string literal: quotes, backslashes and control characters escaped,
// every other byte unchanged.
void append_json_string(std::string& out, std::string_view text);

}  // namespace sandbox
