// The proxy's lines on standard error: each written whole with one write, so
// that lines of concurrent tasks never interleave, and with the control
// characters of its text escaped, so that text a client chose (a SOCKS5 host
// name) can neither forge a line nor send terminal escapes.
#pragma once

#include <string>
#include <string_view>

namespace sandbox {

// Writes `line`, which ends with its line feed.
void write_stderr_line(const std::string& line);

// The text with every control character escaped: "\n", "\r", "\t", "\0", and
// "\u{1b}" (lower-case hexadecimal) for the others, C1 controls included.
// Everything else is kept.
std::string escape_control_characters(std::string_view text);

}  // namespace sandbox
