// UTF-8 helpers of the file-type library, and the one UTF-8 decoder of the
// index tool as well: strict decoding, validation, and the lossy conversion
// that turns a platform string (a file name or a program argument, which may
// hold unpaired UTF-16 surrogates, encoded as three-byte sequences) into text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ignore::utf8 {

inline constexpr char32_t REPLACEMENT = 0xFFFD;

// Decodes one scalar value at `pos` strictly (no overlong forms, no
// surrogates, nothing above U+10FFFF). On success returns the value and sets
// `len` to its byte length; on failure returns REPLACEMENT and sets `len` to
// the number of bytes to skip (an encoded surrogate counts as one unit of
// three bytes, any other fault as its maximal ill-formed prefix).
char32_t decode(std::string_view text, std::size_t pos, std::size_t& len, bool& valid);

// True when the whole text is well-formed UTF-8.
bool is_valid(std::string_view text);

// A well-formed copy: each ill-formed unit replaced by U+FFFD.
std::string to_valid_lossy(std::string_view text);

// Appends the UTF-8 form of a scalar value.
void append(std::string& out, char32_t cp);

}  // namespace ignore::utf8
