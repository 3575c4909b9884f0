#include "network/stderr_line.h"

#include <unistd.h>

#include <fmt/format.h>

#include "win32.h"

namespace sandbox {

std::string escape_control_characters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // A C1 control (U+0080 to U+009F) in UTF-8.
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
            ++i;
            continue;
        }
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    return out;
}

void write_stderr_line(const std::string& line) {
    std::string_view text = line;
    const bool ends_line = text.ends_with('\n');
    if (ends_line) text.remove_suffix(1);
    std::string escaped = escape_control_characters(text);
    if (ends_line) escaped.push_back('\n');
    // A failed write (no reader, full disk) is dropped: nothing else could
    // report it.
    (void)win32::write_all(STDERR_FILENO, escaped);
}

}  // namespace sandbox
