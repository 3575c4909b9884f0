// Strict JSON reading for the sandbox program's typed records (the network
// policy, its logging section, the policy file). One pass over the text,
// nothing converted that is skipped, and every fault described with the
// place where reading stopped ("... at line L column C"). Untyped values are
// read into nlohmann::json (objects sorted by key, the last of a repeated key
// kept).
//
// Positions: lines count from 1; the column is the number of bytes of the
// line that were read when the fault was found (so a fault at an unexpected
// character names that character's 1-based column, and a fault found after a
// token names the column of the token's last byte).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace sandbox::json {

// A fault of the reader: the description and where reading stopped.
struct JsonError {
    std::string message;
    // 0 when no position is known (a fault made away from the text).
    std::size_t line = 0;
    std::size_t column = 0;

    // "{message} at line {line} column {column}", or the message alone when no
    // position is known.
    std::string text() const;
};

template <class T>
using JsonResult = std::expected<T, JsonError>;

// Descriptions of what was expected, used in "invalid type" faults.
inline constexpr std::string_view kExpectString = "a string";
inline constexpr std::string_view kExpectBool = "a boolean";
inline constexpr std::string_view kExpectSequence = "a sequence";
inline constexpr std::string_view kExpectMap = "a map";
inline constexpr std::string_view kExpectU32 = "u32";
inline constexpr std::string_view kExpectUnit = "unit";
inline constexpr std::string_view kExpectVariant = "variant identifier";

// Field layout of a record that is read by name (object) or by position (array).
struct StructShape {
    std::string_view expected;                 // e.g. "struct LoggingConfig"
    std::span<const std::string_view> fields;  // in declaration order
};

// What read_struct saw, for the caller's checks of missing members.
struct StructSeen {
    bool array_form = false;
    std::size_t elements = 0;   // array form: number of elements read
    std::vector<bool> present;  // per field: given (by name or by position)
};

class JsonReader {
public:
    explicit JsonReader(std::string_view text);

    // --- position and faults -------------------------------------------------
    std::size_t offset() const { return pos_; }
    std::string_view text() const { return text_; }
    // A fault positioned after the bytes read so far.
    JsonError error_here(std::string message) const;
    // A fault positioned at the next byte (the one that was peeked).
    JsonError error_next(std::string message) const;
    // Gives `error` the current position when it has none.
    JsonError locate(JsonError error) const;

    // --- low level -----------------------------------------------------------
    // Skips space, tab, line feed and carriage return; returns the next byte.
    std::optional<char> peek_non_ws();
    // Consumes one byte (after a peek).
    void advance() { ++pos_; }

    // After the root value: only white space may follow ("trailing characters").
    JsonResult<void> finish();

    // --- values --------------------------------------------------------------
    // A JSON string; any other value is an "invalid type" fault naming `expected`.
    JsonResult<std::string> read_string(std::string_view expected = kExpectString);
    // null (nothing) or a string.
    JsonResult<std::optional<std::string>> read_optional_string(std::string_view expected = kExpectString);
    JsonResult<bool> read_bool(std::string_view expected = kExpectBool);
    // An integer 0..4294967295; a negative or larger integer is an "invalid
    // value" fault, any other value an "invalid type" fault.
    JsonResult<std::uint32_t> read_u32();
    // An array of strings.
    JsonResult<std::vector<std::string>> read_string_list();
    // Consumes a null and answers true; answers false without consuming
    // anything when the next value is not null.
    JsonResult<bool> read_null();
    // Skips one value of any kind, checking its syntax only (numbers are not
    // converted, strings not decoded, so a lone surrogate escape passes;
    // nesting is not limited).
    JsonResult<void> skip_value();
    // One untyped value (nesting limited to 127 levels).
    JsonResult<nlohmann::json> read_value();
    // The "invalid type" fault for the next value: scalars are read to describe
    // them ("integer `5`", "string \"x\"", "null", ...), arrays and objects are
    // named without being read.
    JsonError invalid_type(std::string_view expected);

    // A unit-only enumeration: the name as a string, or an object whose one key
    // is the name and whose value is null. Returns the index into `names`.
    JsonResult<std::size_t> read_unit_variant(std::span<const std::string_view> names);

    // --- records -------------------------------------------------------------
    // Reads a record by name from an object or by position from an array.
    // `read_field(i)` reads the value of field i (the colon is already read).
    // Unknown keys are skipped; a repeated field is a "duplicate field" fault.
    // An array longer than the field list ends in "trailing characters". The
    // closing bracket is consumed before returning, so that a caller's
    // "missing field" or "invalid length" fault is positioned after it.
    JsonResult<StructSeen> read_struct(const StructShape& shape,
                                       const std::function<JsonResult<void>(std::size_t)>& read_field);

    // An object of free keys; `read_entry(key)` reads the value (colon read).
    JsonResult<void> read_map(std::string_view expected,
                              const std::function<JsonResult<void>(std::string)>& read_entry);
    // An array; `read_element(i)` reads element i. Returns the element count.
    JsonResult<std::size_t> read_sequence(std::string_view expected,
                                          const std::function<JsonResult<void>(std::size_t)>& read_element);

    // Faults of records, positioned here (white space skipped first where the
    // reader would have skipped it).
    JsonError missing_field(std::string_view name) const;
    JsonError duplicate_field(std::string_view name);
    JsonError invalid_length(std::size_t length, std::string_view expected) const;
    JsonError unknown_variant(std::string_view name, std::span<const std::string_view> names) const;

private:
    JsonResult<void> enter();  // nesting limit
    void leave() { ++remaining_depth_; }
    JsonResult<void> expect_colon();
    // Object iteration: next key or nothing at "}" (not consumed).
    JsonResult<std::optional<std::string>> next_key(bool& first);
    // Array iteration: true when an element follows.
    JsonResult<bool> next_element(bool& first);
    JsonResult<void> end_object();
    JsonResult<void> end_array();
    JsonResult<std::string> parse_string_body();  // after the opening quote
    // The same for a string that is skipped: checked, not decoded, so a \u
    // escape needs four hexadecimal digits whatever code unit they name.
    JsonResult<void> skip_string_body();
    // Both of the above: decodes into `out`, or only checks when it is null.
    JsonResult<void> scan_string_body(std::string* out);
    JsonResult<std::uint32_t> read_hex4();  // four hexadecimal digits of a \u escape
    JsonResult<void> parse_ident(std::string_view rest);
    struct Number;
    JsonResult<Number> parse_number(bool convert);

    std::string_view text_;
    std::size_t pos_ = 0;
    int remaining_depth_ = 128;
};

// Reads one whole document with `read_root`, then checks that only white
// space follows.
template <class T>
JsonResult<T> read_document(std::string_view text, const std::function<JsonResult<T>(JsonReader&)>& read_root) {
    JsonReader reader(text);
    auto value = read_root(reader);
    if (!value) return value;
    if (auto end = reader.finish(); !end) return std::unexpected(end.error());
    return value;
}

// The description of a string in a fault: string "..." with quotes,
// backslashes and control characters escaped.
std::string describe_string(std::string_view text);

}  // namespace sandbox::json
