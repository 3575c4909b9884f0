// Text helpers of the pindlectl command: UTF-8 validation, the lossy form of
// a byte string (invalid sequences become U+FFFD), and the quoted form of a
// path used inside error messages.
#pragma once

#include <string>
#include <string_view>

namespace pindlectl {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The quoted form of a path in messages: in double quotes; backslash, double
// quote and single quote escaped with a backslash; tab, carriage return and
// line feed as \t, \r and \n; other control characters as \u{hex}; bytes that
// are not UTF-8 as \x followed by two hexadecimal digits.
std::string quote_path(std::string_view path);

}  // namespace pindlectl
