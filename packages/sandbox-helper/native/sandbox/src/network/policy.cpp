/*
 * Turns JSON policy text into a `NetworkPolicy`, and turns decisions, pids and errors into fixed
 * texts. Each struct reader gives `read_struct` a table of key names and a callback; the callback
 * receives the key's position in that table, reads the value from the same reader and stores it.
 * Records start from their defaults, so a key for which the callback never runs keeps its default.
 * A reader's error is passed up unchanged.
 */
#include "network/policy.h"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace sandbox {

namespace {

// `read_decision` looks these names up through `read_decision_name` and dereferences the result
// directly. A name added here must be added there too, or that dereference would meet an empty
// optional.
constexpr std::array<std::string_view, 2> kDecisionNames = {"allow", "deny"};
constexpr std::array<std::string_view, 1> kLogFormatNames = {"jsonl"};
constexpr std::array<std::string_view, 2> kLoggingFields = {"decisionLogPath", "logFormat"};
// The positions are the case labels in `read_network_policy_value`: "allow" is 2 and "deny" is 3.
// Reordering the names without the cases would swap the two lists.
constexpr std::array<std::string_view, 5> kPolicyFields = {"version", "default", "allow", "deny", "logging"};

}  // namespace

std::string_view decision_text(Decision decision) { return decision == Decision::Allow ? "allow" : "deny"; }

std::optional<Decision> read_decision_name(std::string_view name) {
    if (name == "allow") return Decision::Allow;
    if (name == "deny") return Decision::Deny;
    return std::nullopt;
}

json::JsonResult<Decision> read_decision(json::JsonReader& reader) {
    auto index = reader.read_unit_variant(kDecisionNames);
    if (!index) return std::unexpected(index.error());
    return *read_decision_name(kDecisionNames[*index]);
}

json::JsonResult<LogFormat> read_log_format(json::JsonReader& reader) {
    auto index = reader.read_unit_variant(kLogFormatNames);
    if (!index) return std::unexpected(index.error());
    // The index is not needed while the table holds one name; a second format would have to be
    // mapped here.
    return LogFormat::Jsonl;
}

json::JsonResult<LoggingConfig> read_logging_config(json::JsonReader& reader) {
    LoggingConfig config;
    const json::StructShape shape{"struct LoggingConfig", kLoggingFields};
    auto seen = reader.read_struct(shape, [&](std::size_t field) -> json::JsonResult<void> {
        // Position 0 is "decisionLogPath"; the other branch can only be "logFormat", as the table
        // has two entries.
        if (field == 0) {
            auto path = reader.read_optional_string();
            if (!path) return std::unexpected(path.error());
            config.decision_log_path = std::move(*path);
        } else {
            auto format = read_log_format(reader);
            if (!format) return std::unexpected(format.error());
            config.log_format = *format;
        }
        return {};
    });
    if (!seen) return std::unexpected(seen.error());
    return config;
}

json::JsonResult<NetworkPolicy> read_network_policy_value(json::JsonReader& reader) {
    NetworkPolicy policy;
    const json::StructShape shape{"struct NetworkPolicy", kPolicyFields};
    auto seen = reader.read_struct(shape, [&](std::size_t field) -> json::JsonResult<void> {
        switch (field) {
            case 0: {
                auto version = reader.read_u32();
                if (!version) return std::unexpected(version.error());
                policy.version = *version;
                return {};
            }
            case 1: {
                auto decision = read_decision(reader);
                if (!decision) return std::unexpected(decision.error());
                policy.default_decision = *decision;
                return {};
            }
            // Both lists share one path, and `field` picks the target: 2 fills `allow`, 3 fills
            // `deny`.
            case 2:
            case 3: {
                auto list = reader.read_string_list();
                if (!list) return std::unexpected(list.error());
                (field == 2 ? policy.allow : policy.deny) = std::move(*list);
                return {};
            }
            default: {
                // null is refused: leaving the key out is the way to have no logging.
                auto logging = read_logging_config(reader);
                if (!logging) return std::unexpected(logging.error());
                policy.logging = std::move(*logging);
                return {};
            }
        }
    });
    if (!seen) return std::unexpected(seen.error());
    return policy;
}

json::JsonResult<NetworkPolicy> parse_network_policy(std::string_view text) {
    return json::read_document<NetworkPolicy>(text, read_network_policy_value);
}

void write_pid_field(JsonObjectWriter& writer, std::optional<std::uint32_t> pid) {
    // The comma goes before a member, not after it, so nothing has to be trimmed at the end: with
    // pid 7 the first member adds "pid":7 and a later one adds ,"pid":7.
    if (writer.has_members) writer.out.push_back(',');
    writer.out += "\"pid\":";
    if (pid) {
        writer.out += fmt::format("{}", *pid);
    } else {
        writer.out += "null";
    }
    writer.has_members = true;
}

std::string format_proxy_error(const ProxyError& error) {
    std::string_view prefix;
    switch (error.kind) {
        case ProxyErrorKind::Io: prefix = "proxy io error: "; break;
        case ProxyErrorKind::StartupFailed: prefix = "proxy startup failed: "; break;
        case ProxyErrorKind::Policy: prefix = "proxy policy error: "; break;
        case ProxyErrorKind::Request: prefix = "proxy request error: "; break;
    }
    return fmt::format("{}{}", prefix, error.message);
}

std::string PolicyError::text() const {
    return fmt::format("{} ({})", kind == Kind::Parse ? "policy parse error" : "policy validation error", message);
}

}  // namespace sandbox
