/*
 * Reads JSON from a text by moving one cursor forward, with the caller asking for the type it
 * expects next. Scalars are read directly; objects and arrays go through a shared sequence: enter
 * the depth count, step past the bracket, ask next_key or next_element until it reports the end,
 * leave, then consume the closing bracket. Values inside containers are read by callbacks, by
 * recursion in read_value, or passed over by skip_value. Each failure comes back as an error that
 * carries a line and column worked out from the cursor. Nothing is rewound on failure: the cursor
 * and the depth count stay as they were at that point.
 */
#include "network/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "text.h"

namespace sandbox::json {

namespace {

// Just the four blanks that JSON allows, whatever the locale; a form feed or vertical tab is not
// skipped.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a character that is no hex digit; read_hex4 tests for the negative value before it
// uses the digit.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The character a one-letter escape stands for; 0 for any other letter.
char unescaped(char e) {
    switch (e) {
        case '"': return '"';
        case '\\': return '\\';
        case '/': return '/';
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        default: return 0;
    }
}

// Encodes one code point in one to four bytes. U+20AC takes the third branch: 0xE0 | 2, 0x80 |
// 0x02, 0x80 | 0x2C, that is E2 82 AC. Surrogates are not checked here, so the caller has to join
// or refuse them first.
void append_utf8(std::string& out, std::uint32_t cp) {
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

// The second half of an unknown-variant message; the wording depends on the number of names. Three
// names give "expected one of `a`, `b`, `c`", with no "or".
std::string one_of(std::span<const std::string_view> names) {
    switch (names.size()) {
        case 0: return "there are no variants";
        case 1: return fmt::format("expected `{}`", names[0]);
        case 2: return fmt::format("expected `{}` or `{}`", names[0], names[1]);
        default: {
            std::string out = "expected one of ";
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (i > 0) out += ", ";
                out += fmt::format("`{}`", names[i]);
            }
            return out;
        }
    }
}

}  // namespace

std::string JsonError::text() const {
    if (line == 0) return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

// Quotes and escapes a string for an error message, so that control characters in the input cannot
// break up the message line.
std::string describe_string(std::string_view text) {
    std::string out = "string \"";
    for (char c : text) {
        // Compared as unsigned: where char is signed, a byte from 0x80 up would be negative and
        // pass for a control character.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (u < 0x20 || u == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", u);
                } else {
                    // Bytes from 0x80 up are copied one by one, which leaves UTF-8 sequences
                    // whole.
                    out.push_back(c);
                }
        }
    }
    out += '"';
    return out;
}

// A parsed number, of which `kind` tells the one member that holds the value. Signed is used for
// negative integers only; zero and positive integers that fit are Unsigned.
struct JsonReader::Number {
    enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;

    std::string describe() const {
        switch (kind) {
            case Kind::Unsigned: return fmt::format("integer `{}`", u);
            case Kind::Signed: return fmt::format("integer `{}`", i);
            case Kind::Float: break;
        }
        return fmt::format("floating point `{}`", shortest_float_text(f));
    }
};

JsonReader::JsonReader(std::string_view text) : text_(text) {}

namespace {
JsonError positioned(std::string_view text, std::size_t index, std::string message) {
    // error_next may ask for one past the end; clamped, it reports the last byte of the text.
    index = std::min(index, text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < index; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return JsonError{std::move(message), line, index - line_start};
}
}  // namespace

// Points at the last byte consumed, so it suits a character that was already stepped over.
JsonError JsonReader::error_here(std::string message) const { return positioned(text_, pos_, std::move(message)); }

// Points at the byte under the cursor, one that was peeked at but not consumed.
JsonError JsonReader::error_next(std::string message) const { return positioned(text_, pos_ + 1, std::move(message)); }

// Gives the current position to an error made without one; an error that has its position keeps
// it, since the cursor may have moved on.
JsonError JsonReader::locate(JsonError error) const {
    if (error.line != 0) return error;
    return error_here(std::move(error.message));
}

// Consumes the blanks but not the character it returns, so asking again gives the same answer.
// Empty means the text has ended.
std::optional<char> JsonReader::peek_non_ws() {
    while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
    if (pos_ >= text_.size()) return std::nullopt;
    return text_[pos_];
}

// Called after the outermost value: blanks may follow it, but anything else is an error.
JsonResult<void> JsonReader::finish() {
    if (peek_non_ws()) return std::unexpected(error_next("trailing characters"));
    return {};
}

// Counts one more open container and fails when the count reaches zero, so a count of 3 admits two
// nested containers. The count is put back on failure. Callers enter before they step past the
// bracket, which lets error_next point at it.
JsonResult<void> JsonReader::enter() {
    if (--remaining_depth_ == 0) {
        ++remaining_depth_;
        return std::unexpected(error_next("recursion limit exceeded"));
    }
    return {};
}

// Matches the rest of a literal whose first letter the caller has consumed. The mismatching
// character is consumed too, so that error_here names it. What follows the literal is not looked
// at: in "nullx" the "x" is left to the next read.
JsonResult<void> JsonReader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a value"));
        const char c = text_[pos_++];
        if (c != expected) return std::unexpected(error_here("expected ident"));
    }
    return {};
}

JsonResult<std::uint32_t> JsonReader::read_hex4() {
    if (pos_ + 4 > text_.size()) {
        pos_ = text_.size();
        return std::unexpected(error_here("EOF while parsing a string"));
    }
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) {
        const int v = hex_value(text_[pos_++]);
        if (v < 0) return std::unexpected(error_here("invalid escape"));
        n = (n << 4) | static_cast<std::uint32_t>(v);
    }
    return n;
}

// Reads from just after the opening quote through the closing one, appending the decoded bytes to
// `out`. With a null `out` it moves over the string in the same way but stores nothing, which lets
// parsing and skipping share one scanner.
JsonResult<void> JsonReader::scan_string_body(std::string* out) {
    while (true) {
        if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a string"));
        const char c = text_[pos_];
        const auto u = static_cast<unsigned char>(c);
        if (c == '"') {
            ++pos_;
            return {};
        }
        if (c == '\\') {
            ++pos_;
            if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a string"));
            const char e = text_[pos_++];
            // Zero can serve as "not a simple escape" because none of the one-letter escapes
            // stands for a zero byte. The "u" escape also falls through to the switch.
            if (const char plain = unescaped(e)) {
                if (out) out->push_back(plain);
                continue;
            }
            switch (e) {
                case 'u': {
                    auto n = read_hex4();
                    if (!n) return std::unexpected(n.error());
                    // A skipped string is checked, not decoded: its escape
                    // may name any code unit, a lone surrogate included.
                    if (!out) break;
                    std::uint32_t cp = *n;
                    // A low surrogate may only come second in a pair; one that comes first has
                    // nothing to join.
                    if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        return std::unexpected(error_here("lone leading surrogate in hex escape"));
                    }
                    // A high surrogate is half a character: a backslash, "u" and a low surrogate
                    // have to follow at once.
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a string"));
                        if (text_[pos_] != '\\') {
                            // Steps over the wrong character so that error_here points at it and
                            // not at the one before.
                            ++pos_;
                            return std::unexpected(error_here("unexpected end of hex escape"));
                        }
                        ++pos_;
                        if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a string"));
                        if (text_[pos_] != 'u') {
                            ++pos_;
                            return std::unexpected(error_here("unexpected end of hex escape"));
                        }
                        ++pos_;
                        auto low = read_hex4();
                        if (!low) return std::unexpected(low.error());
                        if (*low < 0xDC00 || *low > 0xDFFF) {
                            return std::unexpected(error_here("lone leading surrogate in hex escape"));
                        }
                        // Each half carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) +
                        // 0x200 = 0x1F600.
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
                    }
                    append_utf8(*out, cp);
                    break;
                }
                default: return std::unexpected(error_here("invalid escape"));
            }
            continue;
        }
        // A raw line break or tab inside a string is refused; JSON wants it written as an escape.
        if (u < 0x20) {
            ++pos_;
            return std::unexpected(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
        }
        if (u < 0x80) {
            if (out) out->push_back(c);
            ++pos_;
            continue;
        }
        // A sequence of several bytes is checked and copied as a whole; length 0 means that the
        // bytes here are not valid UTF-8.
        const std::size_t len = utf8_sequence_length(text_, pos_);
        if (len == 0) {
            ++pos_;
            return std::unexpected(error_here("invalid unicode code point"));
        }
        if (out) out->append(text_.substr(pos_, len));
        pos_ += len;
    }
}

JsonResult<std::string> JsonReader::parse_string_body() {
    std::string out;
    if (auto scanned = scan_string_body(&out); !scanned) return std::unexpected(scanned.error());
    return out;
}

// Checks the string without building it; surrogates in its escapes need not be paired.
JsonResult<void> JsonReader::skip_string_body() { return scan_string_body(nullptr); }

// Checks the number's form from the cursor on, then converts it. Without `convert` a default
// Number comes back and the size is not looked at: a skipped 1e999 passes, while a converted one
// is out of range.
JsonResult<JsonReader::Number> JsonReader::parse_number(bool convert) {
    const std::size_t start = pos_;
    bool negative = false;
    if (pos_ < text_.size() && text_[pos_] == '-') {
        negative = true;
        ++pos_;
    }
    if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a value"));
    const char first = text_[pos_++];
    if (first == '0') {
        // A leading zero must stand alone before any fraction or exponent: "0.5" is read, "01" is
        // refused at the "1".
        if (pos_ < text_.size() && is_digit(text_[pos_])) {
            return std::unexpected(error_next("invalid number"));
        }
    } else if (!is_digit(first)) {
        return std::unexpected(error_here("invalid number"));
    }
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    // Marks the end of the integer digits, the part that from_chars converts when neither a
    // fraction nor an exponent follows.
    const std::size_t int_end = pos_;
    bool is_float = false;
    if (pos_ < text_.size() && text_[pos_] == '.') {
        is_float = true;
        ++pos_;
        if (pos_ >= text_.size()) return std::unexpected(error_next("EOF while parsing a value"));
        // At least one digit has to follow the point, so "1." and "1.e5" are errors.
        if (!is_digit(text_[pos_])) return std::unexpected(error_next("invalid number"));
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        is_float = true;
        ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a value"));
        // The same holds for the exponent, after its optional sign: "1e" and "1e+" are refused.
        if (!is_digit(text_[pos_++])) return std::unexpected(error_here("invalid number"));
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    Number number;
    if (!convert) return number;
    if (!is_float) {
        // The sign is left out because the digits are read as an unsigned magnitude; it is applied
        // below.
        const std::size_t digits_start = start + (negative ? 1 : 0);
        std::uint64_t magnitude = 0;
        auto [ptr, ec] = std::from_chars(text_.data() + digits_start, text_.data() + int_end, magnitude);
        (void)ptr;
        // Digits beyond 18446744073709551615 fail here and go on to the conversion to double.
        if (ec == std::errc{}) {
            if (!negative) {
                number.kind = Number::Kind::Unsigned;
                number.u = magnitude;
                return number;
            }
            // Zero is left out so that "-0" reaches strtod and keeps its sign. The bound is 2^63,
            // the magnitude of the smallest signed value.
            if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
                number.kind = Number::Kind::Signed;
                // 2^63 does not fit a signed 64-bit integer, so it cannot be cast and negated like
                // the others; the smallest value is named directly.
                number.i = magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                                 : -static_cast<std::int64_t>(magnitude);
                return number;
            }
        }
    }
    // Fractions, exponents, integers beyond 64 bits and "-0" become doubles.
    std::string token(text_.substr(start, pos_ - start));
    const double value = std::strtod(token.c_str(), nullptr);
    // Too large a number is an error; one too small for a double is not, and comes out as zero or
    // close to it.
    if (std::isinf(value)) return std::unexpected(error_here("number out of range"));
    number.kind = Number::Kind::Float;
    number.f = value;
    return number;
}

// Builds the error for a well-formed value of the wrong type. A scalar is read in full so that the
// message can quote it, and the position is then its last byte. This consumes input, so the value
// cannot be read again as another type. A scalar that is itself malformed returns its own syntax
// error.
JsonError JsonReader::invalid_type(std::string_view expected) {
    const auto c = peek_non_ws();
    if (!c) return error_next("EOF while parsing a value");
    std::string found;
    switch (*c) {
        case 'n':
            advance();
            if (auto r = parse_ident("ull"); !r) return r.error();
            found = "null";
            break;
        case 't':
            advance();
            if (auto r = parse_ident("rue"); !r) return r.error();
            found = "boolean `true`";
            break;
        case 'f':
            advance();
            if (auto r = parse_ident("alse"); !r) return r.error();
            found = "boolean `false`";
            break;
        case '"': {
            advance();
            auto s = parse_string_body();
            if (!s) return s.error();
            found = describe_string(*s);
            break;
        }
        // Containers are named but not read, so the cursor stays on the bracket.
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default:
            if (*c == '-' || is_digit(*c)) {
                auto n = parse_number(true);
                if (!n) return n.error();
                found = n->describe();
                break;
            }
            // No JSON value starts with this character, so it is a syntax error and not a wrong
            // type.
            return error_next("expected value");
    }
    return error_here(fmt::format("invalid type: {}, expected {}", found, expected));
}

JsonResult<std::string> JsonReader::read_string(std::string_view expected) {
    const auto c = peek_non_ws();
    if (!c) return std::unexpected(error_next("EOF while parsing a value"));
    if (*c != '"') return std::unexpected(invalid_type(expected));
    advance();
    return parse_string_body();
}

// Gives an empty optional for null and otherwise a string. Trying null first does no harm:
// read_null consumes nothing but blanks when the value starts with another letter, and read_string
// reports the end of the text.
JsonResult<std::optional<std::string>> JsonReader::read_optional_string(std::string_view expected) {
    auto is_null = read_null();
    if (!is_null) return std::unexpected(is_null.error());
    if (*is_null) return std::optional<std::string>{};
    auto s = read_string(expected);
    if (!s) return std::unexpected(s.error());
    return std::optional<std::string>(std::move(*s));
}

// The first letter decides: after a "t" or "f" a misspelt word is a syntax error, while any other
// start goes to invalid_type.
JsonResult<bool> JsonReader::read_bool(std::string_view expected) {
    const auto c = peek_non_ws();
    if (!c) return std::unexpected(error_next("EOF while parsing a value"));
    if (*c == 't') {
        advance();
        if (auto r = parse_ident("rue"); !r) return std::unexpected(r.error());
        return true;
    }
    if (*c == 'f') {
        advance();
        if (auto r = parse_ident("alse"); !r) return std::unexpected(r.error());
        return false;
    }
    return std::unexpected(invalid_type(expected));
}

// Accepts integers from 0 to 4294967295. Both 4294967296 and -1 are an "invalid value", being
// integers out of range; 1.0 is an "invalid type", even though it is whole.
JsonResult<std::uint32_t> JsonReader::read_u32() {
    const auto c = peek_non_ws();
    if (!c) return std::unexpected(error_next("EOF while parsing a value"));
    if (*c != '-' && !is_digit(*c)) return std::unexpected(invalid_type(kExpectU32));
    auto n = parse_number(true);
    if (!n) return std::unexpected(n.error());
    switch (n->kind) {
        case Number::Kind::Unsigned:
            if (n->u <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n->u);
            break;
        case Number::Kind::Signed: break;
        // "-0" ends here too, because parse_number turns it into a double.
        case Number::Kind::Float:
            return std::unexpected(error_here(fmt::format("invalid type: {}, expected {}", n->describe(), kExpectU32)));
    }
    return std::unexpected(error_here(fmt::format("invalid value: {}, expected {}", n->describe(), kExpectU32)));
}

// Collects the strings in their order; one element that is no string fails the whole list.
JsonResult<std::vector<std::string>> JsonReader::read_string_list() {
    std::vector<std::string> out;
    auto count = read_sequence(kExpectSequence, [&](std::size_t) -> JsonResult<void> {
        auto s = read_string();
        if (!s) return std::unexpected(s.error());
        out.push_back(std::move(*s));
        return {};
    });
    if (!count) return std::unexpected(count.error());
    return out;
}

// Reports whether a null was read. False leaves the value in place for another reader; once an "n"
// is seen, though, the word has to be "null".
JsonResult<bool> JsonReader::read_null() {
    const auto c = peek_non_ws();
    if (!c || *c != 'n') return false;
    advance();
    if (auto r = parse_ident("ull"); !r) return std::unexpected(r.error());
    return true;
}

// Passes over one value of any kind while checking its syntax. It keeps its own stack instead of
// recursing, so nesting uses one byte per level and no call stack, and the depth count is left
// alone. For [1,{"a":2}] the stack holds "[" while 1 is read and "[{" while 2 is read; the "}" and
// "]" then empty it.
JsonResult<void> JsonReader::skip_value() {
    // Open containers, innermost last.
    std::vector<char> frames;
    while (true) {
        const auto c = peek_non_ws();
        if (!c) return std::unexpected(error_next("EOF while parsing a value"));
        // Set when the value only began a container, whose content is still to come; otherwise a
        // whole value has just ended.
        std::optional<char> opened;
        switch (*c) {
            case 'n':
                advance();
                if (auto r = parse_ident("ull"); !r) return r;
                break;
            case 't':
                advance();
                if (auto r = parse_ident("rue"); !r) return r;
                break;
            case 'f':
                advance();
                if (auto r = parse_ident("alse"); !r) return r;
                break;
            case '"':
                advance();
                if (auto s = skip_string_body(); !s) return s;
                break;
            case '[':
            case '{':
                advance();
                opened = *c;
                break;
            default:
                if (*c == '-' || is_digit(*c)) {
                    if (auto n = parse_number(false); !n) return std::unexpected(n.error());
                    break;
                }
                return std::unexpected(error_next("expected value"));
        }

        char frame = 0;
        bool accept_comma = false;
        if (opened) {
            frame = *opened;
        } else if (!frames.empty()) {
            // Taken off while its next character is examined, and pushed back below if another
            // value follows in it.
            frame = frames.back();
            frames.pop_back();
            accept_comma = true;
        } else {
            // A scalar outside any container was the whole value.
            return {};
        }

        // Close every container that ends here.
        while (true) {
            const auto next = peek_non_ws();
            if (!next) {
                return std::unexpected(
                    error_next(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object"));
            }
            // A comma is taken only after an element. In "[,1]" it is left where it is, and the
            // outer loop then reports it.
            if (*next == ',' && accept_comma) {
                advance();
                break;
            }
            if ((*next == ']' && frame == '[') || (*next == '}' && frame == '{')) {
                advance();
                // The outermost container has closed, so the value is complete.
                if (frames.empty()) return {};
                frame = frames.back();
                frames.pop_back();
                // A container that closed counts as an element of the one around it, so a comma
                // may follow.
                accept_comma = true;
                continue;
            }
            if (accept_comma) {
                return std::unexpected(error_next(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
            }
            // Reached only in a container just opened: its first element or key starts here.
            break;
        }

        // In an object the key and colon are consumed here, so the outer loop always starts at a
        // value. This is also where "{\"a\":1,}" fails, as the brace is no key.
        if (frame == '{') {
            const auto k = peek_non_ws();
            if (!k) return std::unexpected(error_next("EOF while parsing an object"));
            if (*k != '"') return std::unexpected(error_next("key must be a string"));
            advance();
            if (auto s = skip_string_body(); !s) return s;
            if (auto colon = expect_colon(); !colon) return colon;
        }
        frames.push_back(frame);
    }
}

// Builds a tree from the value at the cursor. It calls itself for nested values, and enter()
// bounds how deep that goes, unlike in skip_value.
JsonResult<nlohmann::json> JsonReader::read_value() {
    const auto c = peek_non_ws();
    if (!c) return std::unexpected(error_next("EOF while parsing a value"));
    switch (*c) {
        case 'n':
            advance();
            if (auto r = parse_ident("ull"); !r) return std::unexpected(r.error());
            return nlohmann::json(nullptr);
        case 't':
            advance();
            if (auto r = parse_ident("rue"); !r) return std::unexpected(r.error());
            return nlohmann::json(true);
        case 'f':
            advance();
            if (auto r = parse_ident("alse"); !r) return std::unexpected(r.error());
            return nlohmann::json(false);
        case '"': {
            advance();
            auto s = parse_string_body();
            if (!s) return std::unexpected(s.error());
            return nlohmann::json(std::move(*s));
        }
        case '[': {
            if (auto e = enter(); !e) return std::unexpected(e.error());
            advance();
            nlohmann::json array = nlohmann::json::array();
            bool first = true;
            while (true) {
                auto more = next_element(first);
                if (!more) return std::unexpected(more.error());
                // The end was seen but not consumed; end_array below steps over the bracket.
                if (!*more) break;
                auto v = read_value();
                if (!v) return v;
                array.push_back(std::move(*v));
            }
            leave();
            if (auto e = end_array(); !e) return std::unexpected(e.error());
            return array;
        }
        case '{': {
            if (auto e = enter(); !e) return std::unexpected(e.error());
            advance();
            nlohmann::json object = nlohmann::json::object();
            bool first = true;
            while (true) {
                auto key = next_key(first);
                if (!key) return std::unexpected(key.error());
                if (!*key) break;
                if (auto colon = expect_colon(); !colon) return std::unexpected(colon.error());
                auto v = read_value();
                if (!v) return v;
                // Assigning by key lets the last of several equal keys win: {"a":1,"a":2} gives 2.
                object[std::move(**key)] = std::move(*v);
            }
            leave();
            if (auto e = end_object(); !e) return std::unexpected(e.error());
            return object;
        }
        default: break;
    }
    if (*c == '-' || is_digit(*c)) {
        auto n = parse_number(true);
        if (!n) return std::unexpected(n.error());
        // The kinds are kept apart so that integers of 64 bits are stored exactly and not rounded
        // to a double.
        switch (n->kind) {
            case Number::Kind::Unsigned: return nlohmann::json(n->u);
            case Number::Kind::Signed: return nlohmann::json(n->i);
            case Number::Kind::Float: return nlohmann::json(n->f);
        }
    }
    return std::unexpected(error_next("expected value"));
}

// Reads a name in either of two forms, "name" or {"name": null}, and returns its index in `names`.
// Letter case counts. An unknown name is reported before the colon or the value is looked at.
JsonResult<std::size_t> JsonReader::read_unit_variant(std::span<const std::string_view> names) {
    auto lookup = [&](const std::string& name) -> JsonResult<std::size_t> {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) return i;
        }
        return std::unexpected(unknown_variant(name, names));
    };
    const auto c = peek_non_ws();
    if (!c) return std::unexpected(error_here("EOF while parsing a value"));
    if (*c == '"') {
        advance();
        auto s = parse_string_body();
        if (!s) return std::unexpected(s.error());
        return lookup(*s);
    }
    if (*c != '{') return std::unexpected(error_here("expected value"));
    if (auto e = enter(); !e) return std::unexpected(e.error());
    advance();
    auto key = read_string(kExpectVariant);
    if (!key) return std::unexpected(key.error());
    auto index = lookup(*key);
    if (!index) return index;
    if (auto colon = expect_colon(); !colon) return std::unexpected(colon.error());
    const auto v = peek_non_ws();
    if (!v) return std::unexpected(error_next("EOF while parsing a value"));
    // The object form may carry nothing but null.
    if (*v != 'n') return std::unexpected(invalid_type(kExpectUnit));
    advance();
    if (auto r = parse_ident("ull"); !r) return std::unexpected(r.error());
    leave();
    const auto close = peek_non_ws();
    if (!close) return std::unexpected(error_here("EOF while parsing an object"));
    // Just one entry is allowed, so a comma here is an error as well.
    if (*close != '}') return std::unexpected(error_here("expected value"));
    advance();
    return index;
}

// Comes between next_key, which stops after the key's closing quote, and the reading of the value.
JsonResult<void> JsonReader::expect_colon() {
    const auto c = peek_non_ws();
    if (!c) return std::unexpected(error_next("EOF while parsing an object"));
    if (*c != ':') return std::unexpected(error_next("expected `:`"));
    advance();
    return {};
}

// Moves to the next key and returns it, or an empty optional at the closing brace, which stays
// unread for end_object. `first` has to start as true for each object; it is cleared by the first
// key, after which a comma is required.
JsonResult<std::optional<std::string>> JsonReader::next_key(bool& first) {
    auto c = peek_non_ws();
    if (!c) return std::unexpected(error_next("EOF while parsing an object"));
    if (*c == '}') return std::optional<std::string>{};
    if (*c == ',' && !first) {
        advance();
        c = peek_non_ws();
    } else if (first) {
        first = false;
    } else {
        return std::unexpected(error_next("expected `,` or `}`"));
    }
    // Here a comma may have been consumed, and the text can have ended after it.
    if (!c) return std::unexpected(error_next("EOF while parsing a value"));
    if (*c == '"') {
        advance();
        auto s = parse_string_body();
        if (!s) return std::unexpected(s.error());
        return std::optional<std::string>(std::move(*s));
    }
    // A brace straight after the opening one has returned above, so this one follows a comma.
    if (*c == '}') return std::unexpected(error_next("trailing comma"));
    return std::unexpected(error_next("key must be a string"));
}

// The counterpart of next_key for arrays. True leaves the cursor on the element's first character,
// for the caller to read; false leaves the closing bracket for end_array. In "[,1]" it answers
// true, and the element's reader then refuses the comma.
JsonResult<bool> JsonReader::next_element(bool& first) {
    auto c = peek_non_ws();
    if (!c) return std::unexpected(error_next("EOF while parsing a list"));
    if (*c == ']') return false;
    if (*c == ',' && !first) {
        advance();
        c = peek_non_ws();
    } else if (first) {
        first = false;
    } else {
        return std::unexpected(error_next("expected `,` or `]`"));
    }
    if (!c) return std::unexpected(error_next("EOF while parsing a value"));
    if (*c == ']') return std::unexpected(error_next("trailing comma"));
    return true;
}

// After a loop over next_key the brace is known to be next, and this consumes it.
JsonResult<void> JsonReader::end_object() {
    const auto c = peek_non_ws();
    if (!c) return std::unexpected(error_next("EOF while parsing an object"));
    if (*c == '}') {
        advance();
        return {};
    }
    if (*c == ',') return std::unexpected(error_next("trailing comma"));
    return std::unexpected(error_next("trailing characters"));
}

// Also closes an array that a caller stopped reading early, as read_struct does after its last
// field, so leftover elements are found here.
JsonResult<void> JsonReader::end_array() {
    const auto c = peek_non_ws();
    if (!c) return std::unexpected(error_next("EOF while parsing a list"));
    if (*c == ']') {
        advance();
        return {};
    }
    if (*c == ',') {
        advance();
        const auto next = peek_non_ws();
        // With two fields, "[1,2,]" ends in "trailing comma" and "[1,2,3]" in "trailing
        // characters" at the 3.
        if (next && *next == ']') return std::unexpected(error_next("trailing comma"));
        return std::unexpected(error_next("trailing characters"));
    }
    return std::unexpected(error_next("trailing characters"));
}

// Reads a struct written as an object, or as an array of its fields in the order of `shape`.
// `read_field` gets the field's index and must consume exactly one value. An absent field is no
// error here: the result records which ones came, and the caller decides.
JsonResult<StructSeen> JsonReader::read_struct(const StructShape& shape,
                                               const std::function<JsonResult<void>(std::size_t)>& read_field) {
    StructSeen seen;
    seen.present.assign(shape.fields.size(), false);
    const auto c = peek_non_ws();
    if (!c) return std::unexpected(error_next("EOF while parsing a value"));
    if (*c == '{') {
        if (auto e = enter(); !e) return std::unexpected(e.error());
        advance();
        bool first = true;
        while (true) {
            auto key = next_key(first);
            if (!key) return std::unexpected(key.error());
            if (!*key) break;
            const auto it = std::find(shape.fields.begin(), shape.fields.end(), **key);
            // An unknown key is ignored, but its value must still be valid JSON. Repeats of
            // unknown keys are not noticed.
            if (it == shape.fields.end()) {
                if (auto colon = expect_colon(); !colon) return std::unexpected(colon.error());
                if (auto skipped = skip_value(); !skipped) return std::unexpected(skipped.error());
                continue;
            }
            const auto index = static_cast<std::size_t>(it - shape.fields.begin());
            // Tested before the value is read, so a second value never replaces the first.
            if (seen.present[index]) return std::unexpected(duplicate_field(*it));
            if (auto colon = expect_colon(); !colon) return std::unexpected(colon.error());
            if (auto field = read_field(index); !field) return std::unexpected(field.error());
            seen.present[index] = true;
        }
        leave();
        if (auto e = end_object(); !e) return std::unexpected(e.error());
        return seen;
    }
    if (*c == '[') {
        if (auto e = enter(); !e) return std::unexpected(e.error());
        advance();
        seen.array_form = true;
        bool first = true;
        for (std::size_t i = 0; i < shape.fields.size(); ++i) {
            auto more = next_element(first);
            if (!more) return std::unexpected(more.error());
            // A shorter array is accepted: [1] for two fields leaves `elements` at 1 and the
            // second field not present.
            if (!*more) break;
            if (auto field = read_field(i); !field) return std::unexpected(field.error());
            seen.present[i] = true;
            ++seen.elements;
        }
        leave();
        if (auto e = end_array(); !e) return std::unexpected(e.error());
        return seen;
    }
    return std::unexpected(invalid_type(shape.expected));
}

// Hands each key to `read_entry`, which must read the value after the colon. Entries come in the
// order of the text, and repeated keys are passed on, not refused.
JsonResult<void> JsonReader::read_map(std::string_view expected,
                                      const std::function<JsonResult<void>(std::string)>& read_entry) {
    const auto c = peek_non_ws();
    if (!c) return std::unexpected(error_next("EOF while parsing a value"));
    if (*c != '{') return std::unexpected(invalid_type(expected));
    if (auto e = enter(); !e) return std::unexpected(e.error());
    advance();
    bool first = true;
    while (true) {
        auto key = next_key(first);
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        if (auto colon = expect_colon(); !colon) return std::unexpected(colon.error());
        if (auto entry = read_entry(std::move(**key)); !entry) return entry;
    }
    leave();
    return end_object();
}

// Calls `read_element` with 0, 1, 2 and so on; each call has to consume one element. The count
// returned is 0 for an empty array.
JsonResult<std::size_t> JsonReader::read_sequence(std::string_view expected,
                                                  const std::function<JsonResult<void>(std::size_t)>& read_element) {
    const auto c = peek_non_ws();
    if (!c) return std::unexpected(error_next("EOF while parsing a value"));
    if (*c != '[') return std::unexpected(invalid_type(expected));
    if (auto e = enter(); !e) return std::unexpected(e.error());
    advance();
    bool first = true;
    std::size_t count = 0;
    while (true) {
        auto more = next_element(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        if (auto element = read_element(count); !element) return std::unexpected(element.error());
        ++count;
    }
    leave();
    if (auto e = end_array(); !e) return std::unexpected(e.error());
    return count;
}

// Called right after read_struct has succeeded, it points at the closing bracket of the struct.
JsonError JsonReader::missing_field(std::string_view name) const {
    return error_here(fmt::format("missing field `{}`", name));
}

JsonError JsonReader::duplicate_field(std::string_view name) {
    // Moves over blanks after the key, so for "a" followed by spaces and a colon the column is
    // that of the last space.
    peek_non_ws();
    return error_here(fmt::format("duplicate field `{}`", name));
}

JsonError JsonReader::invalid_length(std::size_t length, std::string_view expected) const {
    return error_here(fmt::format("invalid length {}, expected {}", length, expected));
}

// Joins the name and the choices: unknown variant `x`, expected `a` or `b`. The position is the
// last byte consumed, which is the closing quote when the name was just read.
JsonError JsonReader::unknown_variant(std::string_view name, std::span<const std::string_view> names) const {
    return error_here(fmt::format("unknown variant `{}`, {}", name, one_of(names)));
}

}  // namespace sandbox::json
