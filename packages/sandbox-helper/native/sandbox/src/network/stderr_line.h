// The proxy's lines on standard error: each written whole with one write, so
// that lines of concurrent tasks never interleave.
#pragma once

#include <string>

namespace sandbox {

void write_stderr_line(const std::string& line);

}  // namespace sandbox
