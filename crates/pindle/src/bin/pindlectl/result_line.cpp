#include "result_line.h"

#include <cerrno>
#include <unistd.h>

#include <fmt/format.h>

#include "text.h"

namespace pindlectl {

std::string json_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char ch : text) {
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
    return fmt::format("{{\"success\":null,\"error\":{}}}\n", json_string(utf8_lossy(outcome.error().message())));
}

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

void print_result_line(const BuildOutcome& outcome) {
    if (outcome && !is_valid_utf8(outcome->index_dir)) {
        pindle::broken_invariant("cannot serialize disk index path to JSON");
    }
    const std::string line = encode_result_line(outcome);
    if (const int err = write_all(STDOUT_FILENO, line); err != 0) {
        pindle::broken_invariant(
            fmt::format("failed printing to stdout: {}", pindle::Error::from_os(err).message()));
    }
}

}  // namespace pindlectl
