/*
 * Turns the outcome of a build into one line of JSON and writes it to standard output. Encoding
 * works on finished strings, so the printing step checks the index directory first, while error
 * messages are repaired during encoding.
 */
#include "result_line.h"

#include <unistd.h>

#include <fmt/format.h>

#include "file_io.h"
#include "ignore/src/utf8.h"

namespace pindlectl {

std::string json_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char ch : text) {
        // Unsigned, so that bytes from 0x80 up do not compare as below 0x20; they are copied
        // unchanged, which keeps multi-byte UTF-8 intact.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += fmt::format("\\u{:04x}", c);
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

std::string encode_result_line(const BuildOutcome& outcome) {
    if (outcome) {
        return fmt::format("{{\"success\":[{},{}],\"error\":null}}\n", outcome->accepted_files,
                           json_string(outcome->index_dir));
    }
    // Messages may carry raw path bytes; the line itself is always UTF-8.
    return fmt::format("{{\"success\":null,\"error\":{}}}\n",
                       json_string(ignore::utf8::to_valid_lossy(outcome.error().message())));
}

void print_result_line(const BuildOutcome& outcome) {
    // Must come before encoding, since json_string copies bytes from 0x80 up unchecked and would
    // put malformed UTF-8 in the line.
    if (outcome && !ignore::utf8::is_valid(outcome->index_dir)) {
        pindle::broken_invariant("cannot serialize disk index path to JSON");
    }
    const std::string line = encode_result_line(outcome);
    if (auto written = pindle::write_all(STDOUT_FILENO, line); !written) {
        pindle::broken_invariant(fmt::format("failed printing to stdout: {}", written.error().message()));
    }
}

}  // namespace pindlectl
