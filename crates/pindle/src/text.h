// Small text helpers of the index tool, shared by the library and the
// pindlectl command: ASCII white space and case, and the quoted form of a path
// inside error messages. UTF-8 decoding, validation and the lossy form of a
// byte string live in the file-type library's `utf8` module, which these use.
#pragma once

#include <string>
#include <string_view>

namespace pindle::text {

// Space, tab, line feed, vertical tab, form feed or carriage return.
constexpr bool is_ascii_whitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The letter in lower case; every other byte unchanged.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `text` without the ASCII white space at its end.
std::string_view trim_ascii_whitespace_end(std::string_view text);

// True when both texts are equal once ASCII letters are folded to lower case
// (other bytes compare as they are).
bool ascii_iequals(std::string_view a, std::string_view b);

// The quoted form of a path in messages: in double quotes; backslash, double
// quote and single quote escaped with a backslash; tab, carriage return and
// line feed as \t, \r and \n; other control characters, and an unpaired
// surrogate, as \u{hex}; other bytes that are not UTF-8 as \x followed by two
// hexadecimal digits.
std::string quote_path(std::string_view path);

}  // namespace pindle::text
