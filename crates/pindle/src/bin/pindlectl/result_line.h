// The result line of pindlectl: one compact JSON object on standard output,
// {"success":[count,"index dir"],"error":null} or
// {"success":null,"error":"message"}, followed by a line feed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"

namespace pindlectl {

// What a build run gives: the accepted-file count and the index directory's
// path, or the error chain.
struct BuildSuccess {
    std::uint64_t accepted_files = 0;
    std::string index_dir;
};
using BuildOutcome = pindle::Result<BuildSuccess>;

// `text` (UTF-8) as a JSON string literal, quotes included.
std::string json_string(std::string_view text);

// The encoded line, line feed included. A failure shows the outermost
// message only. The index directory must be valid UTF-8 (the caller checks).
std::string encode_result_line(const BuildOutcome& outcome);

// Encodes and writes the line to standard output. An index directory that is
// not valid UTF-8, or a failed write, ends the process with code 101.
void print_result_line(const BuildOutcome& outcome);

}  // namespace pindlectl
