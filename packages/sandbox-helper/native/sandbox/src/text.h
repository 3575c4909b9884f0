// The program's small text helpers, each with one definition: UTF-8
// decoding and validity, Unicode white space and its trimming, ASCII letter
// case, the full Unicode lower case, port numbers read with the number
// reader's standard texts, the shortest text of a float that reads back to the
// same value, and the file name of a path. Pure functions on UTF-8 text; this
// module uses no other module of the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace sandbox {

// ---------------------------------------------------------------------------
// UTF-8

// The length of the well-formed UTF-8 sequence that starts at `pos` (1 for an
// ASCII byte), or 0 when none starts there: overlong forms, surrogates, code
// points above U+10FFFF and cut sequences are not well-formed.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);

// True when the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// Decodes the character at `i` and moves `i` past it. An ill-formed sequence
// gives -1 and moves `i` past its longest ill-formed start (at least one
// byte), as a UTF-8 decoder that replaces errors does.
std::int32_t next_code_point(std::string_view text, std::size_t& i);

// ---------------------------------------------------------------------------
// White space

// Unicode White_Space.
bool is_white_space(char32_t c);

// The text without Unicode white space at both ends; bytes that are not
// well-formed UTF-8 count as text and are kept.
std::string_view trim_white_space(std::string_view text);

// ---------------------------------------------------------------------------
// Letter case

char ascii_lower(char c);
// Every ASCII capital as its small letter; all other bytes unchanged.
std::string ascii_lower(std::string_view text);
// Equal once ASCII capitals are taken as small letters.
bool ascii_iequals(std::string_view a, std::string_view b);
// True when every byte is an ASCII digit (also for the empty text).
bool all_ascii_digits(std::string_view text);

// The full Unicode lower-case mapping (final sigma included).
std::string unicode_lowercase(std::string_view text);

// ---------------------------------------------------------------------------
// Numbers

// Why a port text did not read; its text is the number reader's standard one.
enum class PortParseError { Empty, InvalidDigit, TooLarge };

// "cannot parse integer from empty string", "invalid digit found in string"
// or "number too large to fit in target type".
std::string_view port_parse_error_text(PortParseError error);

// A decimal port number 0 to 65535 with one optional leading "+". The text is
// read from left to right and the first problem met decides: nothing at all
// is Empty; a character that is not a digit, or a lone "+", is InvalidDigit;
// a value growing past 65535 is TooLarge.
std::expected<std::uint16_t, PortParseError> parse_port(std::string_view text);

// The shortest decimal text that reads back to `value`: plain when the
// magnitude is at least 1e-5 and below 1e16 ("1.5", "100.0", "0.00001"),
// otherwise one digit before the point and an exponent ("1e16", "1.5e-7");
// "0.0" and "-0.0" for zeros, "NaN", "inf" and "-inf".
std::string shortest_float_text(double value);

// ---------------------------------------------------------------------------
// Paths

// The last component of a path, both "/" and "\" counting as separators as on
// the target platform: a drive prefix ("C:") is no component, and empty and
// "." components are passed over. Nothing for a root, a bare drive, or a path
// whose last component is "..".
std::optional<std::string_view> path_file_name(std::string_view path);

}  // namespace sandbox
