/*
 * Turns proxy decisions and debug messages into single JSON lines and appends them to the file
 * held by a logger. A log call takes the time, has one of the two formatters build the line in a
 * `JsonObjectWriter`, adds the line feed and passes the result to `write_log_line`, which does the
 * locking and the failure notices. Hosts and matched rules go out twice, as cleaned text and as a
 * hash of the original value, while resolved addresses go out as hashes alone. The
 * `DecisionLogFile` behind the logger is the shared state, and its flags and descriptor are used
 * under its lock.
 */
#include "network/logging.h"

#include <unistd.h>

#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "network/stderr_line.h"
#include "text.h"

namespace sandbox {

namespace {

// A notice on standard error, as the logger's process writes its lines.
void write_notice(NoticeWriting notices, const std::string& text) {
    if (notices == NoticeWriting::NeverWait) {
        write_stderr_line(text);
    } else {
        // Nothing else could report a failed write.
        (void)win32::write_all(STDERR_FILENO, text);
    }
}

// Appends one line, after a line feed when an earlier write left a line cut
// short; false when the write fails. Counts what reaches the file, since a
// failure can come after part of the line was stored.
bool append_line(DecisionLogFile& file, const std::string& line) {
    std::string_view data = line;
    std::string after_cut;
    if (file.line_cut) {
        // The line feed and the new line go out in one call, so the repair adds no second write.
        // `data` is only a view, which is why `after_cut` is declared outside this block.
        after_cut = "\n" + line;
        data = after_cut;
    }
    std::size_t written = 0;
    if (!win32::write_all(file.file.get(), data, written)) {
        // Judged by the last byte that was stored. If only the leading line feed of a repair got
        // through, the file ends cleanly and the flag is cleared. If nothing was stored, the flag
        // keeps its earlier value, because the end of the file has not changed.
        if (written > 0) file.line_cut = data[written - 1] != '\n';
        return false;
    }
    file.line_cut = false;
    return true;
}

// Callers must have checked that `log_file` is set, since it is dereferenced at once. The result
// is carried out of the locked part in `failed`, so that notices are written after the unlock and
// a slow standard error does not hold up other threads waiting to log.
void write_log_line(const DecisionLogger& logger, const std::string& line) {
    auto& file = *logger.log_file;
    std::unique_lock guard(file.lock);
    if (file.poisoned) {
        guard.unlock();
        write_notice(logger.notices, "sandbox: failed to acquire network decision log lock\n");
        return;
    }
    bool failed = false;
    try {
        failed = !append_line(file, line);
    } catch (...) {
        // An exception, such as a failed allocation while the repair text is built, may leave
        // `line_cut` out of step with the file, so the logger stops writing for good. An ordinary
        // write error does not come here, and the next line is tried as usual.
        file.poisoned = true;
        failed = true;
    }
    guard.unlock();
    if (failed) write_notice(logger.notices, "sandbox: failed to write network decision log entry\n");
}

// The comma goes before each key except the first, so values need no knowledge of what follows
// them. The caller must append exactly one value before the next key.
void append_key(std::string& out, bool& first, std::string_view key) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, key);
    out.push_back(':');
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    out.push_back('"');
    for (char c : text) {
        // Where `char` is signed, bytes from 0x80 up are negative and would pass the `< 0x20` test
        // below. The unsigned copy keeps UTF-8 sequences out of the escape branch.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (u < 0x20) {
                    out += fmt::format("\\u00{:02x}", u);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

std::string sanitize_log_token(std::string_view text) {
    if (text.empty()) return "_";
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // `next_code_point` moves `i` forward itself, so the loop has no increment of its own.
        // Working by character rather than by byte gives a multi-byte letter one underscore
        // instead of several.
        const std::int32_t c = next_code_point(text, i);
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                          c == '-' || c == '.' || c == '_';
        out.push_back(keep ? static_cast<char>(c) : '_');
    }
    return out;
}

std::string sha256_hex(std::string_view text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // The buffer has room for the largest digest OpenSSL produces. `length` receives the real
    // size, 32 bytes for SHA-256, and the loop below prints just that many.
    EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
    std::string out;
    out.reserve(64);
    for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

std::string normalize_log_host(std::string_view host) {
    std::string_view text = trim_white_space(host);
    if (const auto at = text.rfind('@'); at != std::string_view::npos) text = text.substr(at + 1);
    if (!text.empty() && text.front() == '[') {
        if (const auto close = text.find(']'); close != std::string_view::npos) {
            // Whatever follows the closing bracket is dropped along with the brackets, so
            // "[::1]:443" gives "::1".
            text = text.substr(1, close - 1);
        }
    } else if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
        if (all_ascii_digits(text.substr(colon + 1))) text = text.substr(0, colon);
    }
    text = trim_white_space(text);
    while (!text.empty() && text.back() == '.') text.remove_suffix(1);
    return unicode_lowercase(text);
}

std::string format_rfc3339(std::uint64_t file_time) {
    // Times before 1970 are clamped to the epoch, as the unsigned subtraction would otherwise wrap
    // round to a huge value.
    const std::uint64_t units = file_time > win32::kFileTimeUnixEpoch ? file_time - win32::kFileTimeUnixEpoch : 0;
    const std::uint64_t seconds = units / 10'000'000;
    const std::uint64_t nanos = (units % 10'000'000) * 100;
    // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
    const std::int64_t days = static_cast<std::int64_t>(seconds / 86'400);
    const std::uint64_t day_seconds = seconds % 86'400;
    // Shifts day zero to 0000-03-01. With years that start in March the leap day comes last, so
    // month lengths follow one formula. For day 0 of 1970: z = 719468, era = 4, doe = 135080, yoe
    // = 369, doy = 306, mp = 10, which gives day 1, month 1 and year 369 + 1600 + 1 = 1970.
    const std::int64_t z = days + 719'468;
    const std::int64_t era = z / 146'097;
    const std::int64_t doe = z - era * 146'097;
    const std::int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year that began the year before, hence the
    // added one.
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day, day_seconds / 3600,
                                  (day_seconds / 60) % 60, day_seconds % 60);
    // Picks the shortest of the three widths that loses nothing: 123,000,000 ns prints ".123",
    // 500,000 ns prints ".000500", and 100 ns needs all nine digits.
    if (nanos != 0) {
        if (nanos % 1'000'000 == 0) {
            out += fmt::format(".{:03}", nanos / 1'000'000);
        } else if (nanos % 1'000 == 0) {
            out += fmt::format(".{:06}", nanos / 1'000);
        } else {
            out += fmt::format(".{:09}", nanos);
        }
    }
    out += "+00:00";
    return out;
}

std::string format_ip_address(const boost::asio::ip::address& address) {
    if (address.is_v4()) {
        const auto b = address.to_v4().to_bytes();
        return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
    }
    const auto b = address.to_v6().to_bytes();
    std::array<unsigned, 8> groups{};
    // Joins each pair of bytes, high byte first, into one 16-bit group.
    for (std::size_t i = 0; i < 8; ++i) groups[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
    const bool mapped =
        groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 && groups[5] == 0xFFFF;
    if (mapped) return fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
    // The longest run of two or more zero groups (the first of equal runs).
    std::size_t best_start = 8;
    std::size_t best_len = 0;
    for (std::size_t i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && groups[j] == 0) ++j;
        // The strict comparison keeps the earlier of two runs of equal length.
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    // A single zero group is written as "0", not shortened. Index 8 is out of the loop's reach, so
    // no "::" is printed.
    if (best_len < 2) best_start = 8;
    std::string out;
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == best_start) {
            out += "::";
            // Skips all but one group of the run, and the loop's own increment skips the last. For
            // 2001:db8::1 the run starts at 2 with length 5, so `i` becomes 6 and then 7.
            i += best_len - 1;
            continue;
        }
        // After "::" the separator is already there, and adding another would give three colons.
        if (!out.empty() && out.back() != ':') out.push_back(':');
        out += fmt::format("{:x}", groups[i]);
    }
    return out;
}

std::string generate_session_id() {
    const std::uint64_t now = win32::get_system_time_precise_as_file_time();
    // There are 10,000 units of 100 ns in a millisecond. A clock before 1970 gives 0 instead of
    // wrapping.
    const std::uint64_t millis = now > win32::kFileTimeUnixEpoch ? (now - win32::kFileTimeUnixEpoch) / 10'000 : 0;
    return fmt::format("sbx-{}-{}", win32::get_current_process_id(), millis);
}

std::shared_ptr<DecisionLogger> open_decision_log(std::optional<LoggingConfig> settings, std::string session_id,
                                                  NoticeWriting notices) {
    auto logger = std::make_shared<DecisionLogger>();
    logger->session_id = std::move(session_id);
    logger->notices = notices;
    logger->pid = win32::get_current_process_id();
    // Logging was not asked for, so this is silent, unlike the failed open below.
    if (!settings || !settings->decision_log_path) return logger;
    const std::string& path = *settings->decision_log_path;
    auto file = win32::open_append_only(path);
    if (!file) {
        const auto name = path_file_name(path);
        // The label is just the cleaned file name, with a fixed one where the path yields none.
        // The hash of the whole path lets someone who knows the path confirm which log is meant.
        write_notice(notices, fmt::format("sandbox: network decision log unavailable (label={}, hash={}, err={})\n",
                                          sanitize_log_token(name ? *name : std::string_view("decision.log")),
                                          sha256_hex(path), win32::os_error_text(file.error())));
        return logger;
    }
    // Set only once the file is open, since the log calls take a non-null `log_file` to mean that
    // there is a file to write to.
    logger->log_file = std::make_shared<DecisionLogFile>();
    logger->log_file->file = std::move(*file);
    return logger;
}

namespace {

// The members that every line of the log begins with (after a debug line's
// "event"): when, which run, which process.
void append_session_members(JsonObjectWriter& w, bool& first, const DecisionLogger& logger, std::uint64_t file_time) {
    append_key(w.out, first, "timestamp");
    append_json_string(w.out, format_rfc3339(file_time));
    append_key(w.out, first, "session_id");
    append_json_string(w.out, logger.session_id);
    // `append_key` tracks commas in `first` and not in the writer, so the writer's own flag is set
    // by hand before the writer is passed on.
    w.has_members = true;
    write_pid_field(w, logger.pid);
}

}  // namespace

std::string format_decision_line(const DecisionLogger& logger, std::uint64_t file_time, std::string_view protocol,
                                 std::string_view host, std::uint16_t port,
                                 std::span<const boost::asio::ip::address> resolved_ips, Decision decision,
                                 DecisionReason reason, const std::optional<std::string>& matched_rule) {
    // Normalising comes first, because cleaning would turn characters such as '@', ':' and '['
    // into underscores and the parts could no longer be told apart.
    const std::string logged_host = sanitize_log_token(normalize_log_host(host));
    JsonObjectWriter w;
    w.out.push_back('{');
    bool first = true;
    append_session_members(w, first, logger, file_time);
    append_key(w.out, first, "url");
    append_json_string(w.out, fmt::format("{}://{}:{}", protocol, logged_host, port));
    append_key(w.out, first, "url_hash");
    // The hashes cover the host exactly as passed in. "Example.COM." and "example.com" therefore
    // share the same `host` text but have different `host_hash` and `url_hash` values.
    append_json_string(w.out, sha256_hex(fmt::format("{}://{}:{}", protocol, host, port)));
    append_key(w.out, first, "host");
    append_json_string(w.out, logged_host);
    append_key(w.out, first, "host_hash");
    append_json_string(w.out, sha256_hex(host));
    append_key(w.out, first, "port");
    w.out += fmt::format("{}", port);
    append_key(w.out, first, "protocol");
    append_json_string(w.out, protocol);
    append_key(w.out, first, "resolved_ips");
    w.out.push_back('[');
    // One hash per address, taken over its text form, in the caller's order. No addresses gives an
    // empty array, not null.
    for (std::size_t i = 0; i < resolved_ips.size(); ++i) {
        if (i > 0) w.out.push_back(',');
        append_json_string(w.out, sha256_hex(format_ip_address(resolved_ips[i])));
    }
    w.out.push_back(']');
    append_key(w.out, first, "decision");
    append_json_string(w.out, decision_text(decision));
    append_key(w.out, first, "reason");
    append_json_string(w.out, decision_reason_name(reason));
    append_key(w.out, first, "matched_rule");
    if (matched_rule) {
        append_json_string(w.out, sanitize_log_token(*matched_rule));
    } else {
        w.out += "null";
    }
    append_key(w.out, first, "matched_rule_hash");
    if (matched_rule) {
        append_json_string(w.out, sha256_hex(*matched_rule));
    } else {
        w.out += "null";
    }
    w.out.push_back('}');
    // A member of a local object is not moved implicitly on return, so without the move the whole
    // line would be copied.
    return std::move(w.out);
}

std::string format_event_line(const DecisionLogger& logger, std::uint64_t file_time, std::string_view message) {
    JsonObjectWriter w;
    w.out.push_back('{');
    bool first = true;
    append_key(w.out, first, "event");
    append_json_string(w.out, "debug");
    append_session_members(w, first, logger, file_time);
    append_key(w.out, first, "message");
    append_json_string(w.out, message);
    w.out.push_back('}');
    return std::move(w.out);
}

// Returns before the clock is read or anything is hashed when there is no file. The line feed is
// added before the write so that line and terminator go out together.
void log_decision(const DecisionLogger& logger, std::string_view protocol, std::string_view host, std::uint16_t port,
                  std::span<const boost::asio::ip::address> resolved_ips, Decision decision, DecisionReason reason,
                  std::optional<std::string> matched_rule) {
    if (!logger.log_file) return;
    const std::uint64_t now = win32::get_system_time_precise_as_file_time();
    std::string line =
        format_decision_line(logger, now, protocol, host, port, resolved_ips, decision, reason, matched_rule);
    line.push_back('\n');
    write_log_line(logger, line);
}

void log_event(const DecisionLogger& logger, std::string message) {
    if (!logger.log_file) return;
    const std::uint64_t now = win32::get_system_time_precise_as_file_time();
    // The message is escaped but not cleaned or hashed, so its text appears in the log as given.
    // Line feeds inside it become `\n`, which keeps the event on one line.
    std::string line = format_event_line(logger, now, message);
    line.push_back('\n');
    write_log_line(logger, line);
}

}  // namespace sandbox
