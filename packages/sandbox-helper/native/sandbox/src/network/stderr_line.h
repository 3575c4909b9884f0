// The proxy's lines on standard error: each written whole with one write, so
// that lines of concurrent tasks never interleave; never waited for, so that
// a standard error nobody reads cannot stall the threads that serve clients
// (a line it cannot take at once is dropped); and with the control
// characters and backslashes of its text escaped, so that text a client chose
// (a SOCKS5 host name) can neither forge a line nor send terminal escapes.
#pragma once

#include <string>
#include <string_view>

namespace sandbox {

// Writes `line`, which ends with its line feed, or drops it when standard
// error cannot take it at once.
void write_stderr_line(const std::string& line);

// The text with every control character escaped: "\n", "\r", "\t", "\0", and
// "\u{1b}" (lower-case hexadecimal) for the others, C1 controls included; a
// backslash is written as "\\", so that an escape in the output always stands
// for the character it names. Everything else is kept.
std::string escape_control_characters(std::string_view text);

}  // namespace sandbox
