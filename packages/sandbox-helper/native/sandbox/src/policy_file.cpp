/*
 * Turns the text of a policy document into a PolicyFile, and reads or writes untyped JSON values
 * beside it. A sandbox value is read in two steps: its members are buffered first, since `type`
 * may stand after the members it gives meaning to, and are then converted by the field table of
 * that kind. Faults met while reading come from the reader with their position; faults of the
 * conversion are bare messages that get one afterwards. The network policy is kept as plain JSON,
 * which serialize_network_policy can write out again.
 */
#include "policy_file.h"

#include <array>
#include <functional>

#include <fmt/format.h>

#include "text.h"

namespace sandbox {

namespace {

using json::JsonError;
using json::JsonReader;
using json::JsonResult;

constexpr std::string_view kSandboxExpected = "internally tagged enum SandboxPolicy";
// The order matters: read_kind returns an index into this list, and read_sandbox compares that
// index with 1 and 2.
constexpr std::array<std::string_view, 3> kKindNames = {"insecure_none", "workspace_readwrite", "workspace_readonly"};
// The order is that of the cases in read_policy_file: 0 is the sandbox, 1 the network policy, and
// what is left the strict flag.
constexpr std::array<std::string_view, 3> kRootFields = {"sandbox", "networkPolicy", "networkPolicyStrict"};
// A field's place here is both its position in the array form and the index of its conversion in
// read_sandbox, so the two lists change together. The first name is the one read_fields requires
// in the object form.
constexpr std::array<std::string_view, 7> kReadwriteFields = {
    "cwd",           "additionalReadwritePaths", "additionalReadonlyPaths",
    "networkAccess", "disableTmpWrite",          "blockGitWrites",
    "ignoreMapping"};
// `additionalReadonlyPaths` comes second here but third in the list above, so the same array
// elements do not fit both kinds.
constexpr std::array<std::string_view, 4> kReadonlyFields = {"cwd", "additionalReadonlyPaths", "networkAccess",
                                                             "ignoreMapping"};

// What a buffered value is called in an "invalid type" message.
std::string describe(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        // Kept apart from the signed case so that a number past the signed range, such as
        // 18446744073709551615, is not printed as a negative one.
        case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case nlohmann::json::value_t::number_float:
            return fmt::format("floating point `{}`", shortest_float_text(value.get<double>()));
        case nlohmann::json::value_t::string: return json::describe_string(value.get_ref<const std::string&>());
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        default: return "value";
    }
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

// Conversions of buffered values to the members' types; the error is the
// message alone (the caller adds the position where reading stopped).
using Conv = std::expected<void, std::string>;

Conv to_string(const nlohmann::json& v, std::string& out) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, json::kExpectString));
    out = v.get<std::string>();
    return {};
}

Conv to_bool(const nlohmann::json& v, bool& out) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, json::kExpectBool));
    out = v.get<bool>();
    return {};
}

// One element of another type fails the whole list. `out` then holds the elements before it, so it
// is of use only on success.
Conv to_string_list(const nlohmann::json& v, std::vector<std::string>& out) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, json::kExpectSequence));
    out.clear();
    for (const auto& item : v) {
        std::string s;
        if (auto r = to_string(item, s); !r) return r;
        out.push_back(std::move(s));
    }
    return {};
}

// Null empties `out`; an object must map each key to a list of strings. The map is built aside and
// moved in at the end, so a failure leaves `out` as it was.
Conv to_optional_map(const nlohmann::json& v, std::optional<PathMap>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    if (!v.is_object()) return std::unexpected(invalid_type(v, json::kExpectMap));
    PathMap map;
    for (const auto& [key, item] : v.items()) {
        std::vector<std::string> list;
        if (auto r = to_string_list(item, list); !r) return r;
        map[key] = std::move(list);
    }
    out = std::move(map);
    return {};
}

using Members = std::vector<std::pair<std::string, nlohmann::json>>;
using FieldConv = std::function<Conv(const nlohmann::json&)>;

// Reads a buffered record by name (object form) or by position (array form).
Conv read_fields(bool array_form, const Members& members, const std::vector<nlohmann::json>& elements,
                 std::span<const std::string_view> names, std::string_view struct_name,
                 const std::vector<FieldConv>& convs) {
    // By position every field is needed, and the length is checked as the loop gets there: with
    // four fields and three elements, the three are converted first, and a wrong type among them
    // is reported before "invalid length 3".
    if (array_form) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i >= elements.size()) {
                return std::unexpected(
                    fmt::format("invalid length {}, expected {} with {} elements", i, struct_name, names.size()));
            }
            // `convs` must hold an entry for each name, as the index is not checked.
            if (auto r = convs[i](elements[i]); !r) return r;
        }
        // Surplus elements are reported only once the expected ones have converted: five elements
        // for four fields give "invalid length 5, expected 4 elements in sequence".
        if (elements.size() > names.size()) {
            return std::unexpected(
                fmt::format("invalid length {}, expected {} elements in sequence", elements.size(), names.size()));
        }
        return {};
    }
    // Members are taken in document order, so the first fault in the text is the one reported. A
    // key that matches no name is passed over without an error.
    std::vector<bool> seen(names.size(), false);
    for (const auto& [key, value] : members) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (key != names[i]) continue;
            if (seen[i]) return std::unexpected(fmt::format("duplicate field `{}`", names[i]));
            seen[i] = true;
            if (auto r = convs[i](value); !r) return r;
        }
    }
    // Only the first field is required; another that is absent leaves its member as the caller's
    // struct had it. This is checked last, so a wrong type elsewhere is reported before a missing
    // first field.
    if (!seen[0]) return std::unexpected(fmt::format("missing field `{}`", names[0]));
    return {};
}

// A fault found at a repeated key: positioned where the colon after the
// key stands (the reader has already passed it).
JsonError error_after_key(const JsonReader& reader, std::string message) {
    std::string_view text = reader.text();
    std::size_t p = reader.offset();
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (p > 0 && ws(text[p - 1])) --p;
    // Stepping back over the colon leaves `p` at its index. In a line `"type" : "x"` the reader
    // may stand at index 9; the blank and the colon take `p` to 7, and the column reported is 7,
    // the number of bytes before the colon.
    if (p > 0 && text[p - 1] == ':') --p;
    JsonError error;
    error.message = std::move(message);
    error.line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < p; ++i) {
        if (text[i] == '\n') {
            ++error.line;
            line_start = i + 1;
        }
    }
    error.column = p - line_start;
    return error;
}

// Takes the next string from the reader and returns its index in kKindNames; a name not listed
// there is an error.
JsonResult<std::size_t> read_kind(JsonReader& reader) {
    auto name = reader.read_string(json::kExpectVariant);
    if (!name) return std::unexpected(name.error());
    for (std::size_t i = 0; i < kKindNames.size(); ++i) {
        if (*name == kKindNames[i]) return i;
    }
    return std::unexpected(reader.unknown_variant(*name, kKindNames));
}

// Takes an object with a `type` member, or an array whose first element is the kind: {"type":
// "workspace_readonly", "cwd": "/w"} and ["workspace_readonly", "/w", null, false, null] both
// pass. The object may leave out what the array must spell out.
JsonResult<SandboxPolicy> read_sandbox(JsonReader& reader) {
    const auto next = reader.peek_non_ws();
    // The bracket is only looked at here, since read_map and read_sequence below take it
    // themselves.
    if (!next || (*next != '{' && *next != '[')) return std::unexpected(reader.invalid_type(kSandboxExpected));

    std::optional<std::size_t> kind;
    Members members;
    std::vector<nlohmann::json> elements;
    const bool array_form = *next == '[';
    if (!array_form) {
        auto read = reader.read_map(kSandboxExpected, [&](std::string key) -> JsonResult<void> {
            if (key == "type") {
                // Checked before the second value is read, because error_after_key works back from
                // a reader that stands just past the key's colon.
                if (kind) return std::unexpected(error_after_key(reader, "duplicate field `type`"));
                auto k = read_kind(reader);
                if (!k) return std::unexpected(k.error());
                kind = *k;
                return {};
            }
            auto value = reader.read_value();
            if (!value) return std::unexpected(value.error());
            // Kept as a list of pairs and not as a JSON object, so that a repeated key survives
            // for read_fields to report.
            members.emplace_back(std::move(key), std::move(*value));
            return {};
        });
        if (!read) return std::unexpected(read.error());
    } else {
        auto read = reader.read_sequence(kSandboxExpected, [&](std::size_t i) -> JsonResult<void> {
            if (i == 0) {
                auto k = read_kind(reader);
                if (!k) return std::unexpected(k.error());
                kind = *k;
                return {};
            }
            auto value = reader.read_value();
            if (!value) return std::unexpected(value.error());
            // The kind is not stored here, so sequence element 1 becomes elements[0] and lines up
            // with the first name of the field table.
            elements.push_back(std::move(*value));
            return {};
        });
        if (!read) return std::unexpected(read.error());
    }
    // Reached by an object without `type` and by an empty array.
    if (!kind) return std::unexpected(reader.missing_field("type"));

    Conv converted;
    SandboxPolicy policy;
    if (*kind == 1) {
        WorkspaceReadwrite rw;
        // One conversion for each name in kReadwriteFields, in the same order. They write into
        // `rw` by reference, so it may be moved into `policy` only after read_fields has returned.
        const std::vector<FieldConv> convs = {
            [&](const nlohmann::json& v) { return to_string(v, rw.cwd); },
            [&](const nlohmann::json& v) { return to_string_list(v, rw.additional_readwrite_paths); },
            [&](const nlohmann::json& v) { return to_optional_map(v, rw.additional_readonly_paths); },
            [&](const nlohmann::json& v) { return to_bool(v, rw.network_access); },
            [&](const nlohmann::json& v) { return to_bool(v, rw.disable_tmp_write); },
            [&](const nlohmann::json& v) { return to_bool(v, rw.block_git_writes); },
            [&](const nlohmann::json& v) { return to_optional_map(v, rw.ignore_mapping); },
        };
        converted = read_fields(array_form, members, elements, kReadwriteFields,
                                "struct variant SandboxPolicy::WorkspaceReadwrite", convs);
        policy = std::move(rw);
    } else if (*kind == 2) {
        WorkspaceReadonly ro;
        // In the order of kReadonlyFields, and bound to `ro` in the same way.
        const std::vector<FieldConv> convs = {
            [&](const nlohmann::json& v) { return to_string(v, ro.cwd); },
            [&](const nlohmann::json& v) { return to_optional_map(v, ro.additional_readonly_paths); },
            [&](const nlohmann::json& v) { return to_bool(v, ro.network_access); },
            [&](const nlohmann::json& v) { return to_optional_map(v, ro.ignore_mapping); },
        };
        converted = read_fields(array_form, members, elements, kReadonlyFields,
                                "struct variant SandboxPolicy::WorkspaceReadonly", convs);
        policy = std::move(ro);
    } else {
        // This kind has no fields: whatever else was buffered is dropped unread, and `converted`
        // keeps its initial state, which is success.
        policy = InsecureNone{};
    }
    // The whole sandbox value has been read by now, so a wrong `cwd` is reported at the place
    // after that value and not at the member itself.
    if (!converted) return std::unexpected(reader.error_here(converted.error()));
    return policy;
}

// Requires the sandbox alone; a member that is absent keeps the value PolicyFile starts with. The
// callback must read exactly the value of the field it is called for.
JsonResult<PolicyFile> read_policy_file(JsonReader& reader) {
    PolicyFile file;
    static const json::StructShape shape{"struct PolicyFile", kRootFields};
    auto seen = reader.read_struct(shape, [&](std::size_t field) -> JsonResult<void> {
        switch (field) {
            case 0: {
                auto sandbox = read_sandbox(reader);
                if (!sandbox) return std::unexpected(sandbox.error());
                file.sandbox = std::move(*sandbox);
                return {};
            }
            case 1: {
                // A null counts as no policy. Any other value is stored as it stands, with no
                // check of its shape here.
                auto null = reader.read_null();
                if (!null) return std::unexpected(null.error());
                if (*null) {
                    file.network_policy.reset();
                    return {};
                }
                auto value = reader.read_value();
                if (!value) return std::unexpected(value.error());
                file.network_policy = std::move(*value);
                return {};
            }
            default: {
                auto strict = reader.read_bool();
                if (!strict) return std::unexpected(strict.error());
                file.network_policy_strict = *strict;
                return {};
            }
        }
    });
    if (!seen) return std::unexpected(seen.error());
    // The array form is judged by its element count, the object form by the fields seen; in both,
    // only the sandbox has to be there.
    if (seen->array_form) {
        if (seen->elements < 1) {
            return std::unexpected(reader.invalid_length(seen->elements, "struct PolicyFile with 3 elements"));
        }
    } else if (seen->present.empty() || !seen->present[0]) {
        // The emptiness test above comes first so that present[0] is not read from an empty list.
        return std::unexpected(reader.missing_field("sandbox"));
    }
    return file;
}

}  // namespace

bool is_insecure_none(const SandboxPolicy& policy) { return std::holds_alternative<InsecureNone>(policy); }

// False for insecure_none too, which has no such setting; a caller that must tell the two apart
// asks is_insecure_none.
bool network_access(const SandboxPolicy& policy) {
    if (const auto* rw = std::get_if<WorkspaceReadwrite>(&policy)) return rw->network_access;
    if (const auto* ro = std::get_if<WorkspaceReadonly>(&policy)) return ro->network_access;
    return false;
}

// Gives `cwd` as the policy spells it, unresolved, and the current folder for insecure_none, which
// names none.
std::string working_directory(const SandboxPolicy& policy) {
    if (const auto* rw = std::get_if<WorkspaceReadwrite>(&policy)) return rw->cwd;
    if (const auto* ro = std::get_if<WorkspaceReadonly>(&policy)) return ro->cwd;
    return ".";
}

json::JsonResult<PolicyFile> parse_policy_file(std::string_view text) {
    return json::read_document<PolicyFile>(text, read_policy_file);
}

// Text that does not parse gives null, the same as the text `null`, so a caller cannot tell them
// apart; lookup_decision_log_path finds nothing in either.
nlohmann::json parse_untyped(std::string_view text) {
    auto value = json::read_document<nlohmann::json>(text, [](JsonReader& r) { return r.read_value(); });
    if (!value) return nullptr;
    return std::move(*value);
}

// Expects the whole document, not the network policy alone, and follows networkPolicy, logging,
// decisionLogPath. A step that is absent or of another type gives nothing instead of an error, so
// it also works on a document that parse_policy_file refuses.
std::optional<std::string> lookup_decision_log_path(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    auto policy = value.find("networkPolicy");
    if (policy == value.end() || !policy->is_object()) return std::nullopt;
    auto logging = policy->find("logging");
    if (logging == policy->end() || !logging->is_object()) return std::nullopt;
    auto path = logging->find("decisionLogPath");
    if (path == logging->end() || !path->is_string()) return std::nullopt;
    return path->get<std::string>();
}

namespace {

// Appends to `out` and calls itself for members and elements. Containers are written by hand so
// that a float at any depth goes through shortest_float_text instead of the library's own number
// format.
void write_compact(const nlohmann::json& value, std::string& out) {
    const auto text = [](const nlohmann::json& scalar) {
        // An indent of -1 adds no white space, and text outside ASCII stays as UTF-8. With
        // `replace`, bytes that are not valid UTF-8 become U+FFFD, where the default handler would
        // throw.
        return scalar.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    switch (value.type()) {
        case nlohmann::json::value_t::object: {
            // Held sorted by name in ascending byte order.
            out += '{';
            bool first = true;
            for (const auto& [name, member] : value.items()) {
                if (!first) out += ',';
                first = false;
                // Wrapped as a JSON value so that the name is quoted and escaped just as a string
                // value is.
                out += text(nlohmann::json(name));
                out += ':';
                write_compact(member, out);
            }
            out += '}';
            return;
        }
        case nlohmann::json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ',';
                first = false;
                write_compact(element, out);
            }
            out += ']';
            return;
        }
        case nlohmann::json::value_t::number_float: out += shortest_float_text(value.get<double>()); return;
        default: out += text(value); return;
    }
}

}  // namespace

// Neither the spacing nor the member order of the source text is kept: {"b": [1, true], "a": null}
// comes out as {"a":null,"b":[1,true]}, so texts that differ only in these give the same result.
std::string serialize_network_policy(const nlohmann::json& value) {
    std::string out;
    write_compact(value, out);
    return out;
}

}  // namespace sandbox
