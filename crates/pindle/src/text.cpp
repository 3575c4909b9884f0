/*
 * Trims and compares text by ASCII rules, and turns a path into a double-quoted, escaped form. The
 * quoting walks the path one decoded unit at a time, so bytes that are not valid UTF-8 still show
 * up, as escapes.
 */
#include "text.h"

#include <cstdint>

#include <fmt/format.h>

#include "ignore/src/utf8.h"

namespace pindle::text {

std::string_view trim_ascii_whitespace_end(std::string_view text) {
    while (!text.empty() && is_ascii_whitespace(text.back())) text.remove_suffix(1);
    return text;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    // Equal lengths keep b[i] in range below.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

std::string quote_path(std::string_view path) {
    std::string out = "\"";
    std::size_t pos = 0;
    while (pos < path.size()) {
        std::size_t len = 0;
        bool valid = false;
        char32_t code = ignore::utf8::decode(path, pos, len, valid);
        const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(path[pos + i]); };
        if (!valid) {
            // The decoder skips an encoded surrogate (ED A0..BF xx) as one
            // unit of three bytes; it is a character of the platform's name,
            // shown by its code like any other unprintable one.
            if (len == 3 && byte(0) == 0xED) {
                code = 0xD000 | (char32_t(byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
                out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(code));
            } else {
                for (std::size_t i = 0; i < len; ++i) out += fmt::format("\\x{:02x}", byte(i));
            }
            // The loop advances only by len, so the decoder must report at least 1 even for
            // invalid input.
            pos += len;
            continue;
        }
        switch (code) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\'': out += "\\'"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            default:
                if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(code));
                } else {
                    out.append(path.substr(pos, len));
                }
        }
        pos += len;
    }
    out += '"';
    return out;
}

}  // namespace pindle::text
