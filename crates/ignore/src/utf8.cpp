/*
 * Decodes, checks and writes UTF-8 by hand. decode handles one unit and tells the caller how far
 * to move, also after a fault; to_valid_lossy loops over it and uses append to write the
 * replacements. is_valid repeats the acceptance rules in a separate fast loop, so a change to the
 * accepted byte ranges must be made in both places.
 */
#include "utf8.h"

#include <cstdint>
#include <cstring>

namespace ignore::utf8 {

namespace {

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

// The caller must pass pos below text.size(), since the first byte is read without a check. valid
// starts false, so each fault path only has to set len.
char32_t decode(std::string_view text, std::size_t pos, std::size_t& len, bool& valid) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const std::size_t rest = text.size() - pos;
    const unsigned char b0 = byte(pos);
    valid = false;
    if (b0 < 0x80) {
        len = 1;
        valid = true;
        return b0;
    }
    // C0 and C1 are left out because they could only start overlong forms. C3 A9 gives (3 << 6) |
    // 0x29 = U+00E9.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (rest >= 2 && is_cont(byte(pos + 1))) {
            len = 2;
            valid = true;
            return (char32_t(b0 & 0x1F) << 6) | (byte(pos + 1) & 0x3F);
        }
        len = 1;
        return REPLACEMENT;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        // Allowed second bytes: E0 needs A0..BF (no overlong form); ED with
        // A0..BF encodes a surrogate, which is replaced as one unit.
        const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = 0xBF;
        if (rest >= 2 && byte(pos + 1) >= lo && byte(pos + 1) <= hi) {
            if (rest >= 3 && is_cont(byte(pos + 2))) {
                len = 3;
                const char32_t cp =
                    (char32_t(b0 & 0x0F) << 12) | (char32_t(byte(pos + 1) & 0x3F) << 6) | (byte(pos + 2) & 0x3F);
                // len is already 3 here, so ED A0 80 (U+D800) yields one replacement instead of
                // three.
                if (cp >= 0xD800 && cp <= 0xDFFF) return REPLACEMENT;
                valid = true;
                return cp;
            }
            // Skips only the two bytes that fitted: after E2 82 41 the next call starts at 41 and
            // keeps the letter.
            len = 2;
            return REPLACEMENT;
        }
        len = 1;
        return REPLACEMENT;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        // F0 90 starts at U+10000, below which four bytes would be overlong, and F4 8F ends at
        // U+10FFFF.
        const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
        if (rest >= 2 && byte(pos + 1) >= lo && byte(pos + 1) <= hi) {
            if (rest >= 3 && is_cont(byte(pos + 2))) {
                if (rest >= 4 && is_cont(byte(pos + 3))) {
                    len = 4;
                    valid = true;
                    return (char32_t(b0 & 0x07) << 18) | (char32_t(byte(pos + 1) & 0x3F) << 12) |
                           (char32_t(byte(pos + 2) & 0x3F) << 6) | (byte(pos + 3) & 0x3F);
                }
                len = 3;
                return REPLACEMENT;
            }
            len = 2;
            return REPLACEMENT;
        }
        len = 1;
        return REPLACEMENT;
    }
    // Reached by a stray continuation byte and by C0, C1 and F5 to FF, none of which can start a
    // sequence.
    len = 1;
    return REPLACEMENT;
}

bool is_valid(std::string_view text) {
    // The same rules as decode, written for speed: file contents are checked
    // whole, and they are mostly ASCII, skipped eight bytes at a time.
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        while (i + 8 <= n) {
            std::uint64_t chunk;
            // memcpy permits a load from any alignment. The mask tests the top bit of each byte,
            // so the byte order of the machine does not matter.
            std::memcpy(&chunk, s + i, 8);
            if (chunk & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        const unsigned char c = s[i];
        // Steps over the ASCII bytes that precede the non-ASCII one in a mixed chunk.
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // This must come before the reads below, which rely on all len bytes being inside the
        // text.
        if (i + len > n) return false;
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k) {
            if (!is_cont(s[i + k])) return false;
        }
        i += len;
    }
    return true;
}

// Does no range check: a surrogate would be encoded as it stands. U+FFFD becomes EF BF BD.
void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string to_valid_lossy(std::string_view text) {
    std::string out;
    // A single bad byte grows to three, so the output can exceed this reserve and the string then
    // reallocates.
    out.reserve(text.size() + 8);
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t len = 0;
        bool valid = false;
        const char32_t cp = decode(text, i, len, valid);
        if (valid) {
            out.append(text.substr(i, len));
        } else {
            append(out, cp);
        }
        i += len;
    }
    return out;
}

}  // namespace ignore::utf8
