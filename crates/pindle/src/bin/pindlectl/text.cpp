/*
 * Validates, repairs and quotes byte strings that may not be UTF-8. The three public functions
 * share one loop: decode a sequence at the front, act on it, and drop its bytes until nothing is
 * left. They differ in what a failed decode does: validation stops, the lossy form skips a whole
 * broken sequence, and quoting escapes a single byte.
 */
#include "text.h"

#include <cstdint>

#include <fmt/format.h>

namespace pindlectl {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it
// is not one. `code` receives the code point.
std::size_t decode_one(std::string_view s, std::uint32_t& code) {
    auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    // Reads the first byte unchecked, so callers must pass a non-empty view.
    const std::uint8_t lead = b(0);
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        code = lead & 0x0F;
        // The narrower range applies to the second byte only. After E0, anything below A0 would
        // encode a value under 0x800, which fits in two bytes; F0 below 90 is overlong likewise,
        // and F4 above 8F would pass U+10FFFF.
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        code = lead & 0x07;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < len; ++i) {
        if (i >= s.size()) return 0;
        const std::uint8_t c = b(i);
        const std::uint8_t min = i == 1 ? lo : 0x80;
        const std::uint8_t max = i == 1 ? hi : 0xBF;
        if (c < min || c > max) return 0;
        // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        code = (code << 6) | (c & 0x3F);
    }
    return len;
}

// Length of the maximal invalid subpart at the start of `s` (at least 1): a
// valid lead byte followed by as many fitting continuation bytes as it has
// before the sequence breaks counts as one replacement.
std::size_t invalid_length(std::string_view s) {
    const auto lead = static_cast<std::uint8_t>(s[0]);
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    std::size_t i = 1;
    for (; i < len && i < s.size(); ++i) {
        const auto c = static_cast<std::uint8_t>(s[i]);
        const std::uint8_t min = i == 1 ? lo : 0x80;
        const std::uint8_t max = i == 1 ? hi : 0xBF;
        if (c < min || c > max) break;
    }
    // The byte that broke the sequence is not counted, so it is decoded afresh: E2 82 41 returns 2
    // and the 41 survives as "A". ED A0 80 returns 1, because A0 is already out of range.
    return i;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::uint32_t code = 0;
    while (!bytes.empty()) {
        const std::size_t n = decode_one(bytes, code);
        if (n == 0) return false;
        bytes.remove_prefix(n);
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::uint32_t code = 0;
    while (!bytes.empty()) {
        std::size_t n = decode_one(bytes, code);
        if (n > 0) {
            out.append(bytes.substr(0, n));
        } else {
            out.append("\xEF\xBF\xBD");
            n = invalid_length(bytes);
        }
        bytes.remove_prefix(n);
    }
    return out;
}

std::string quote_path(std::string_view path) {
    std::string out = "\"";
    std::uint32_t code = 0;
    while (!path.empty()) {
        const std::size_t n = decode_one(path, code);
        if (n == 0) {
            out += fmt::format("\\x{:02x}", static_cast<std::uint8_t>(path[0]));
            // One byte at a time, unlike utf8_lossy, so every bad byte stays visible: a cut-off E2
            // 82 gives \xe2\x82.
            path.remove_prefix(1);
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
                    out += fmt::format("\\u{{{:x}}}", code);
                } else {
                    out.append(path.substr(0, n));
                }
        }
        path.remove_prefix(n);
    }
    out += '"';
    return out;
}

}  // namespace pindlectl
