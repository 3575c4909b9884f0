#include "text.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace sandbox {

// ---------------------------------------------------------------------------
// UTF-8

std::int32_t next_code_point(std::string_view text, std::size_t& i) {
    auto pos = static_cast<std::int32_t>(i);
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), pos, static_cast<std::int32_t>(text.size()), c);
    i = static_cast<std::size_t>(pos);
    return c < 0 ? -1 : c;
}

std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return 0;
    if (static_cast<unsigned char>(text[pos]) < 0x80) return 1;
    std::size_t end = pos;
    return next_code_point(text, end) < 0 ? 0 : end - pos;
}

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        if (next_code_point(text, i) < 0) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// White space

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        default: return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t first = text.size();
    std::size_t last = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t at = i;
        const std::int32_t c = next_code_point(text, i);
        if (c >= 0 && is_white_space(static_cast<char32_t>(c))) continue;
        if (first == text.size()) first = at;
        last = i;
    }
    if (first == text.size()) return text.substr(0, 0);
    return text.substr(first, last - first);
}

// ---------------------------------------------------------------------------
// Letter case

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool all_ascii_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string unicode_lowercase(std::string_view text) {
    // ASCII text, the common case of host names, needs no Unicode tables.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return ascii_lower(text);
    }
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// ---------------------------------------------------------------------------
// Numbers

std::string_view port_parse_error_text(PortParseError error) {
    switch (error) {
        case PortParseError::Empty: return "cannot parse integer from empty string";
        case PortParseError::InvalidDigit: return "invalid digit found in string";
        case PortParseError::TooLarge: return "number too large to fit in target type";
    }
    return "invalid digit found in string";
}

std::expected<std::uint16_t, PortParseError> parse_port(std::string_view text) {
    if (text.empty()) return std::unexpected(PortParseError::Empty);
    if (text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty()) return std::unexpected(PortParseError::InvalidDigit);
    }
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::unexpected(PortParseError::InvalidDigit);
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::unexpected(PortParseError::TooLarge);
    }
    return static_cast<std::uint16_t>(value);
}

std::string shortest_float_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    std::string out = std::signbit(value) ? "-" : "";
    const double magnitude = std::fabs(value);
    if (magnitude == 0.0) return out + "0.0";
    // The shortest round-trip digits, from which the text is laid out anew.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') digits.push_back(c);
    }
    int exp10 = 0;
    std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
    // value = 0.d1d2d3... * 10^point
    const int length = static_cast<int>(digits.size());
    const int point = exp10 + 1;
    if (point >= length && point <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(point - length), '0');
        out += ".0";
    } else if (point > 0 && point <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    } else if (point > -5 && point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        out += digits.substr(0, 1);
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += fmt::format("e{}", point - 1);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Paths

std::optional<std::string_view> path_file_name(std::string_view path) {
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
        path.remove_prefix(2);
    }
    std::optional<std::string_view> last;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        const auto part = path.substr(start, end - start);
        if (!part.empty() && part != ".") last = part;
        start = end + 1;
    }
    if (!last || *last == "..") return std::nullopt;
    return last;
}

}  // namespace sandbox
