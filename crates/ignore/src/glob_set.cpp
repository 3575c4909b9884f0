/*
 * Compiles globs into token patterns and finds which globs of a set match a name. Glob::compile
 * parses the text, spells out its brace groups and rewrites runs of stars, which leaves one or
 * more patterns per glob. GlobSet::build then files every pattern by shape: those that reduce to
 * plain text go into hash tables or text lists, the rest keep a literal as a quick test before the
 * state machine in run_pattern. GlobSet::matches_into asks each of these indexes in turn and
 * returns sorted, distinct positions in the vector given to build. The set must own its globs for
 * as long as it lives, because the general entries point into them.
 */
#include "glob_set.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <map>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "utf8.h"

namespace ignore {

using glob_detail::CharClass;
using glob_detail::Pattern;
using glob_detail::Token;
using glob_detail::TokenKind;

namespace {

// Bounds what one glob may expand to, as brace groups multiply: twelve groups of two, such as
// "{a,b}", give exactly 4096 and pass, and a thirteenth is refused.
constexpr std::size_t MAX_ALTERNATIVES = 4096;

std::string cp_text(char32_t c) {
    std::string out;
    utf8::append(out, c);
    return out;
}

// A detail given by the caller wins; the switch supplies the wording only when it is empty.
GlobError make_error(std::string_view glob, GlobErrorKind kind, std::string detail = {}) {
    if (detail.empty()) {
        switch (kind) {
            case GlobErrorKind::UnclosedClass: detail = "unclosed character class; missing ']'"; break;
            case GlobErrorKind::InvalidRange: detail = "invalid character range"; break;
            case GlobErrorKind::UnclosedAlternates: detail = "unclosed alternative group; missing '}'"; break;
            case GlobErrorKind::UnopenedAlternates: detail = "unopened alternative group; missing '{'"; break;
            case GlobErrorKind::TooManyAlternatives:
                detail = fmt::format("glob expands to more than {} alternatives", MAX_ALTERNATIVES);
                break;
        }
    }
    return GlobError{std::string(glob), kind, std::move(detail)};
}

using Alternatives = std::vector<std::vector<Token>>;

// A recursive descent parser that expands braces while it reads, so its result is a list of flat
// token lists. Classes go into the caller's table and tokens hold only their index, so copying
// tokens for an expansion does not copy the classes.
class Parser {
public:
    Parser(std::string_view text, std::vector<CharClass>& classes) : text_(text), classes_(classes) {}

    std::expected<Alternatives, GlobError> parse() {
        auto result = parse_sequence(0);
        if (!result) return result;
        if (pos_ < text_.size()) {
            // Only a stray "}" or "," at the top level can stop the sequence
            // early, and "," is literal there, so this is a "}".
            return std::unexpected(make_error(text_, GlobErrorKind::UnopenedAlternates));
        }
        return result;
    }

private:
    // Takes a whole code point, so that a character of several bytes becomes one token and "?" can
    // stand for it.
    char32_t next_char() {
        std::size_t len = 0;
        bool valid = false;
        const char32_t c = utf8::decode(text_, pos_, len, valid);
        pos_ += len;
        return c;
    }

    // Appends to every alternative read so far: after "{a,b}", a "c" turns the two lists into "ac"
    // and "bc".
    std::expected<void, GlobError> push_all(Alternatives& alts, Token token) {
        for (auto& a : alts) a.push_back(token);
        return {};
    }

    // Inside a group it stops at "," or "}" without consuming it, and the caller reads that
    // separator. At depth 0 a "," falls through to the literal case and a "}" is an error. The
    // result starts as one empty list, not as no list, so that tokens have something to be
    // appended to.
    std::expected<Alternatives, GlobError> parse_sequence(int depth) {
        Alternatives result(1);
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (depth > 0 && (c == ',' || c == '}')) return result;
            if (c == '}') {
                return std::unexpected(make_error(text_, GlobErrorKind::UnopenedAlternates));
            }
            if (c == '{') {
                ++pos_;
                Alternatives group;
                while (true) {
                    const std::size_t start = pos_;
                    auto sub = parse_sequence(depth + 1);
                    if (!sub) return sub;
                    if (pos_ != start) {
                        // An empty alternative is dropped.
                        for (auto& s : *sub) group.push_back(std::move(s));
                    }
                    // Checked after each alternative, so that a long group stops growing early
                    // instead of being collected to its end.
                    if (group.size() > MAX_ALTERNATIVES) {
                        return std::unexpected(make_error(text_, GlobErrorKind::TooManyAlternatives));
                    }
                    if (pos_ >= text_.size()) {
                        return std::unexpected(make_error(text_, GlobErrorKind::UnclosedAlternates));
                    }
                    // The recursive call returns successfully only at the end of the text, ruled
                    // out just above, or at a separator, so this is "," or "}".
                    const char sep = text_[pos_++];
                    if (sep == '}') break;
                }
                // Tested before the product is built, so an oversized glob costs no memory. Both
                // factors are at most 4096 here, so the multiplication cannot overflow.
                if (result.size() * group.size() > MAX_ALTERNATIVES) {
                    return std::unexpected(make_error(text_, GlobErrorKind::TooManyAlternatives));
                }
                // Joins each list so far with each alternative, in order: "a{b,c}{d,e}" gives abd,
                // abe, acd, ace. A group without alternatives, such as "{}", leaves an empty
                // product, and the glob then matches nothing.
                Alternatives product;
                product.reserve(result.size() * group.size());
                for (const auto& head : result) {
                    for (const auto& tail : group) {
                        auto joined = head;
                        joined.insert(joined.end(), tail.begin(), tail.end());
                        product.push_back(std::move(joined));
                    }
                }
                result = std::move(product);
                continue;
            }
            if (c == '[') {
                ++pos_;
                auto cls = parse_class();
                if (!cls) return std::unexpected(cls.error());
                push_all(result, Token{TokenKind::Class, 0, *cls});
                continue;
            }
            if (c == '*') {
                ++pos_;
                push_all(result, Token{TokenKind::Star, 0, 0});
                continue;
            }
            if (c == '?') {
                ++pos_;
                push_all(result, Token{TokenKind::Any, 0, 0});
                continue;
            }
            if (c == '\\') {
                ++pos_;
                push_all(result, Token{TokenKind::Char, U'/', 0});
                continue;
            }
            push_all(result, Token{TokenKind::Char, next_char(), 0});
        }
        return result;
    }

    // Expects pos_ just past the "[" and leaves it just past the closing "]". Returns the index of
    // the new class in the shared table.
    std::expected<std::uint32_t, GlobError> parse_class() {
        CharClass cls;
        if (pos_ < text_.size() && (text_[pos_] == '!' || text_[pos_] == '^')) {
            cls.negated = true;
            ++pos_;
        }
        // A "]" in first place is a member, not the end, so "[]a]" matches "]" or "a". The same
        // holds after a leading "!" or "^".
        bool first = true;
        while (true) {
            if (pos_ >= text_.size()) return std::unexpected(make_error(text_, GlobErrorKind::UnclosedClass));
            char32_t lo = next_char();
            if (lo == U']' && !first) break;
            first = false;
            if (lo == U'\\') lo = U'/';
            // A "-" makes a range only if something other than "]" follows it. In "[a-]" it is
            // therefore read on the next round as a member of its own, and in "[-a]" it has
            // already been taken as lo.
            if (pos_ + 1 < text_.size() && text_[pos_] == '-' && text_[pos_ + 1] != ']') {
                ++pos_;
                char32_t hi = next_char();
                if (hi == U'\\') hi = U'/';
                if (lo > hi) {
                    return std::unexpected(
                        make_error(text_, GlobErrorKind::InvalidRange,
                                   fmt::format("invalid character range; '{}' > '{}'", cp_text(lo), cp_text(hi))));
                }
                cls.ranges.emplace_back(lo, hi);
            } else {
                cls.ranges.emplace_back(lo, lo);
            }
        }
        classes_.push_back(std::move(cls));
        return static_cast<std::uint32_t>(classes_.size() - 1);
    }

    // Only a view, so the glob text must outlive the parser.
    std::string_view text_;
    std::vector<CharClass>& classes_;
    std::size_t pos_ = 0;
};

bool is_slash(const Token& t) { return t.kind == TokenKind::Char && t.ch == U'/'; }

// Turns runs of "*": a run of two or more that forms a whole path component
// becomes the recursive form, any other run one "*". May yield several
// patterns ("**/a" matches "a" as well as "x/a").
std::expected<void, GlobError> normalise_stars(std::vector<Token> tokens, std::vector<Pattern>& out,
                                               std::string_view glob) {
    // A list is scanned again from its start after each rewrite, as it may hold further runs. This
    // ends because a rewrite replaces or removes the stars of the run, and CrossStar is not a
    // Star.
    std::vector<std::vector<Token>> work;
    work.push_back(std::move(tokens));
    while (!work.empty()) {
        auto t = std::move(work.back());
        work.pop_back();
        bool split = false;
        for (std::size_t i = 0; i < t.size(); ++i) {
            if (t[i].kind != TokenKind::Star) continue;
            std::size_t j = i;
            while (j < t.size() && t[j].kind == TokenKind::Star) ++j;
            const std::size_t run = j - i;
            const bool at_start = i == 0;
            const bool at_end = j == t.size();
            const bool after_sep = !at_start && is_slash(t[i - 1]);
            const bool before_sep = !at_end && is_slash(t[j]);
            if (run >= 2 && (at_start || after_sep) && (at_end || before_sep)) {
                const Token cross{TokenKind::CrossStar, 0, 0};
                if (at_start && at_end) {
                    // A pattern that is nothing but stars becomes one CrossStar, which also
                    // matches the empty name.
                    work.push_back(std::vector<Token>{cross});
                } else if (at_start) {
                    // "**/rest": rest alone, or anything then "/" then rest.
                    std::vector<Token> without(t.begin() + static_cast<std::ptrdiff_t>(j) + 1, t.end());
                    std::vector<Token> with{cross};
                    with.insert(with.end(), t.begin() + static_cast<std::ptrdiff_t>(j), t.end());
                    work.push_back(std::move(without));
                    work.push_back(std::move(with));
                } else if (at_end) {
                    // "pre/**": "pre/" then anything.
                    t.erase(t.begin() + static_cast<std::ptrdiff_t>(i), t.end());
                    t.push_back(cross);
                    work.push_back(std::move(t));
                } else {
                    // "pre/**/post": "pre/post", or "pre/" anything "/post".
                    std::vector<Token> without(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(i));
                    without.insert(without.end(), t.begin() + static_cast<std::ptrdiff_t>(j) + 1, t.end());
                    std::vector<Token> with(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(i));
                    with.push_back(cross);
                    with.insert(with.end(), t.begin() + static_cast<std::ptrdiff_t>(j), t.end());
                    work.push_back(std::move(without));
                    work.push_back(std::move(with));
                }
                split = true;
                break;
            }
            if (run >= 2) {
                // Stars that share a component with other text act as one: "a**b" becomes "a*b"
                // and does not cross a separator.
                t.erase(t.begin() + static_cast<std::ptrdiff_t>(i) + 1, t.begin() + static_cast<std::ptrdiff_t>(j));
            }
        }
        if (!split) out.push_back(Pattern{std::move(t)});
        if (out.size() + work.size() > MAX_ALTERNATIVES) {
            return std::unexpected(make_error(glob, GlobErrorKind::TooManyAlternatives));
        }
    }
    return {};
}

// A set of NFA states, kept inline for the usual small patterns.
class StateSet {
public:
    // Rounds up to whole 64-bit words. Up to 256 states, that is patterns of up to 255 tokens, fit
    // the four inline words and need no allocation.
    explicit StateSet(std::size_t states) : words_((states + 63) / 64) {
        if (words_ > inline_.size()) heap_.assign(words_, 0);
    }
    // Chooses the storage on each call and keeps no pointer to the inline array, which would point
    // into the wrong object after the std::swap in run_pattern.
    std::uint64_t* data() { return heap_.empty() ? inline_.data() : heap_.data(); }
    void clear() { std::memset(data(), 0, words_ * sizeof(std::uint64_t)); }
    void set(std::size_t i) { data()[i / 64] |= std::uint64_t{1} << (i % 64); }
    bool test(std::size_t i) { return (data()[i / 64] >> (i % 64)) & 1; }
    bool any() {
        for (std::size_t w = 0; w < words_; ++w)
            if (data()[w]) return true;
        return false;
    }

private:
    std::size_t words_;
    std::array<std::uint64_t, 4> inline_{};
    std::vector<std::uint64_t> heap_;
};

// A star may match nothing, so being at a star also means being past it. One pass from left to
// right is enough, as a state set at i + 1 is looked at next.
void close_over_stars(const std::vector<Token>& tokens, StateSet& states) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (states.test(i) && (tokens[i].kind == TokenKind::Star || tokens[i].kind == TokenKind::CrossStar)) {
            states.set(i + 1);
        }
    }
}

// Runs the pattern over a well-formed UTF-8 name.
bool run_pattern(const Pattern& pattern, const std::vector<CharClass>& classes, std::string_view name) {
    const auto& tokens = pattern.tokens;
    const std::size_t n = tokens.size();
    // State i means that the first i tokens have matched, hence one state more than there are
    // tokens, with state n as the accepting one.
    StateSet cur(n + 1), next(n + 1);
    cur.set(0);
    close_over_stars(tokens, cur);
    std::size_t pos = 0;
    while (pos < name.size()) {
        std::size_t len = 0;
        bool valid = false;
        const char32_t c = utf8::decode(name, pos, len, valid);
        pos += len;
        next.clear();
        for (std::size_t i = 0; i < n; ++i) {
            if (!cur.test(i)) continue;
            const Token& t = tokens[i];
            switch (t.kind) {
                case TokenKind::Char:
                    if (c == t.ch) next.set(i + 1);
                    break;
                case TokenKind::Any:
                    if (c != U'/') next.set(i + 1);
                    break;
                case TokenKind::Class:
                    if (c != U'/' && classes[t.cls].contains(c)) next.set(i + 1);
                    break;
                case TokenKind::Star:
                    // The state stays on the star, and moving past it is left to close_over_stars.
                    // For "*.c" and "a.c" the sets run {0,1}, {0,1}, {0,1,2}, {0,1,3}, and state 3
                    // accepts.
                    if (c != U'/') next.set(i);
                    break;
                case TokenKind::CrossStar: next.set(i); break;
            }
        }
        close_over_stars(tokens, next);
        std::swap(cur, next);
        // With no state left nothing later can match, so most of a long name need not be read
        // after an early mismatch.
        if (!cur.any()) return false;
    }
    return cur.test(n);
}

// Copies through memcpy because keys have no particular alignment. Byte order changes the hash
// value, but tables are filled and searched within one process.
std::uint64_t load64(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// Widened to 64 bits, so that hash_bytes can shift the result left by 32.
std::uint64_t load32(const char* p) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

// A fast hash for short keys (file names and extensions): the first and last
// words of the key, overlapping when short, folded with one multiplication.
std::uint64_t hash_bytes(std::string_view s) {
    constexpr std::uint64_t K0 = 0xA0761D6478BD642Full;
    constexpr std::uint64_t K1 = 0xE7037ED1A0B428DBull;
    const char* p = s.data();
    const std::size_t n = s.size();
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    if (n >= 8) {
        std::uint64_t seed = n * K0;
        std::size_t i = 0;
        // Stops with 1 to 16 bytes unread, which the two loads below cover by reading the last 16
        // bytes. For n = 20 one round takes bytes 0 to 15, and the loads start at 4 and 12. For n
        // = 10 no round runs, and they start at 0 and 2.
        for (; i + 16 < n; i += 16) seed = mix(load64(p + i) ^ K1, load64(p + i + 8) ^ seed);
        a = load64(p + (n >= 16 ? n - 16 : 0)) ^ seed;
        b = load64(p + n - 8);
    } else if (n >= 4) {
        a = (load32(p) << 32) | load32(p + n - 4);
        b = n;
    } else if (n > 0) {
        // First, middle and last byte cover each key of 1 to 3 bytes completely; for shorter ones
        // some byte is read twice.
        a = (std::uint64_t(static_cast<unsigned char>(p[0])) << 16) |
            (std::uint64_t(static_cast<unsigned char>(p[n / 2])) << 8) | static_cast<unsigned char>(p[n - 1]);
        b = n;
    }
    return mix(a ^ K1, b ^ K0 ^ n);
}

// An open-addressing table from text to a list of glob indices.
class IdMap {
public:
    // Only collects. The key can be found once finish has run, so finish must come after the last
    // add.
    void add(std::string key, std::uint32_t id) { pending_[std::move(key)].push_back(id); }

    void finish() {
        // At least twice as many slots as keys, in a power of two so that a mask can replace the
        // division: 5 keys get 16 slots. Free slots always remain, which is what ends the probing
        // in find.
        std::size_t capacity = 8;
        while (capacity < pending_.size() * 2) capacity *= 2;
        mask_ = capacity - 1;
        slots_.assign(capacity, 0);
        for (auto& [key, ids] : pending_) {
            // The ids of one key lie side by side in ids_, so an entry needs just a start and a
            // count.
            const Entry entry{key, static_cast<std::uint32_t>(ids_.size()), static_cast<std::uint32_t>(ids.size())};
            ids_.insert(ids_.end(), ids.begin(), ids.end());
            min_len_ = std::min(min_len_, key.size());
            max_len_ = std::max(max_len_, key.size());
            entries_.push_back(entry);
            std::size_t slot = hash_bytes(key) & mask_;
            while (slots_[slot] != 0) slot = (slot + 1) & mask_;
            // Stores the entry's index plus one, taken after the push, because 0 marks a free
            // slot.
            slots_[slot] = static_cast<std::uint32_t>(entries_.size());
        }
        pending_.clear();
    }

    bool empty() const { return entries_.empty(); }
    std::size_t min_len() const { return min_len_; }
    std::size_t max_len() const { return max_len_; }

    std::span<const std::uint32_t> find(std::string_view key) const {
        // The length limits reject many names before hashing, and the test for no entries keeps an
        // empty map from being probed.
        if (entries_.empty() || key.size() < min_len_ || key.size() > max_len_) return {};
        std::size_t slot = hash_bytes(key) & mask_;
        while (slots_[slot] != 0) {
            const Entry& e = entries_[slots_[slot] - 1];
            // The hash only picks where to start; the full comparison decides, so colliding keys
            // cost time but give no wrong match.
            if (e.key.size() == key.size() && std::memcmp(e.key.data(), key.data(), key.size()) == 0) {
                return std::span<const std::uint32_t>(ids_.data() + e.begin, e.count);
            }
            slot = (slot + 1) & mask_;
        }
        return {};
    }

private:
    struct Entry {
        std::string key;
        std::uint32_t begin;
        std::uint32_t count;
    };
    std::map<std::string, std::vector<std::uint32_t>> pending_;
    std::vector<Entry> entries_;
    std::vector<std::uint32_t> ids_;
    std::vector<std::uint32_t> slots_;
    std::size_t mask_ = 0;
    std::size_t min_len_ = std::numeric_limits<std::size_t>::max();
    std::size_t max_len_ = 0;
};

struct LiteralEntry {
    std::string text;
    std::uint32_t id;
};

// Holds pointers into a Glob owned by the set, so the globs must not be changed or moved in memory
// once entries exist.
struct GeneralEntry {
    const Pattern* pattern;
    const std::vector<CharClass>* classes;
    std::string literal;  // a leading literal (bucketed) or a required one
    std::uint32_t id;
};

constexpr std::size_t MAX_CLASS_EXPANSION = 16;
// Limits the product over the classes of a pattern: "[0-9][0-9]" becomes 100 texts, while a third
// such class would make 1000 and goes to the general path.
constexpr std::size_t MAX_EXPANSION = 256;

// The literal shapes a pattern may take once its small classes are spelt out.
struct LiteralShape {
    bool lead_star = false;
    bool trail_star = false;
    std::vector<std::string> texts;
};

// Returns true and fills `shape` when the pattern is made of characters and
// small positive classes, with at most a leading and a trailing "*".
bool literal_shape(const Pattern& pattern, const std::vector<CharClass>& classes, LiteralShape& shape) {
    const auto& t = pattern.tokens;
    std::size_t begin = 0;
    std::size_t end = t.size();
    if (begin < end && t[begin].kind == TokenKind::Star) {
        shape.lead_star = true;
        ++begin;
    }
    // A lone "*" has already been taken as the leading star, so begin equals end and it is not
    // counted twice. It ends up as a suffix with empty text.
    if (begin < end && t[end - 1].kind == TokenKind::Star) {
        shape.trail_star = true;
        --end;
    }
    std::vector<std::vector<char32_t>> choices;
    std::size_t product = 1;
    for (std::size_t i = begin; i < end; ++i) {
        if (t[i].kind == TokenKind::Char) {
            choices.push_back({t[i].ch});
            continue;
        }
        // A class between two stars would turn one substring search into
        // several: such a glob is cheaper on the general path.
        if (t[i].kind != TokenKind::Class || (shape.lead_star && shape.trail_star)) return false;
        const CharClass& cls = classes[t[i].cls];
        if (cls.negated) return false;
        std::vector<char32_t> members;
        for (const auto& [lo, hi] : cls.ranges) {
            // Refuses wide ranges before the loop walks them: "[a-z]" spans 25 and fails, "[0-9]"
            // spans 9 and passes.
            if (hi - lo >= MAX_CLASS_EXPANSION) return false;
            for (char32_t c = lo; c <= hi; ++c) {
                if (c == U'/') continue;  // a class never matches the separator
                if (std::find(members.begin(), members.end(), c) == members.end()) members.push_back(c);
            }
            if (members.size() > MAX_CLASS_EXPANSION) return false;
        }
        // A class holding just "/" has no members, which makes the product 0 and leaves no texts.
        // The pattern is then filed nowhere, in line with run_pattern, where such a class cannot
        // match.
        product *= members.size();
        if (product > MAX_EXPANSION) return false;
        choices.push_back(std::move(members));
    }
    // Starts from one empty text and extends each by every option in turn, so "*.[ch]" ends with
    // ".c" and ".h".
    std::vector<std::string> texts{std::string()};
    for (const auto& options : choices) {
        std::vector<std::string> grown;
        grown.reserve(texts.size() * options.size());
        for (const auto& head : texts) {
            for (char32_t c : options) {
                std::string s = head;
                utf8::append(s, c);
                grown.push_back(std::move(s));
            }
        }
        texts = std::move(grown);
    }
    shape.texts = std::move(texts);
    return true;
}

// The text a matching name must begin with, up to the first token that is not a plain character;
// empty if the pattern opens with a wildcard or class.
std::string leading_literal(const Pattern& p) {
    std::string out;
    for (const Token& t : p.tokens) {
        if (t.kind != TokenKind::Char) break;
        utf8::append(out, t.ch);
    }
    return out;
}

// A substring each matching name must contain, used to skip run_pattern. Wildcards and classes
// break a run, and on equal length the earlier one is kept. Empty means that nothing can be ruled
// out this way.
std::string longest_literal(const Pattern& p) {
    std::string best, cur;
    for (const Token& t : p.tokens) {
        if (t.kind == TokenKind::Char) {
            utf8::append(cur, t.ch);
            if (cur.size() > best.size()) best = cur;
        } else {
            cur.clear();
        }
    }
    return best;
}

}  // namespace

bool glob_detail::CharClass::contains(char32_t c) const {
    bool in = false;
    for (const auto& [lo, hi] : ranges) {
        if (c >= lo && c <= hi) {
            in = true;
            break;
        }
    }
    // The comparison flips the answer for a negated class. It would let "[!a]" accept "/", so
    // run_pattern excludes the separator before asking.
    return in != negated;
}

std::expected<Glob, GlobError> Glob::compile(std::string_view text) {
    Glob glob;
    glob.text_ = std::string(text);
    Parser parser(text, glob.classes_);
    auto alternatives = parser.parse();
    if (!alternatives) return std::unexpected(std::move(alternatives.error()));
    for (auto& tokens : *alternatives) {
        // The patterns of all brace alternatives gather in one list, and the glob matches when one
        // of them does.
        auto normalised = normalise_stars(std::move(tokens), glob.patterns_, text);
        if (!normalised) return std::unexpected(std::move(normalised.error()));
        if (glob.patterns_.size() > MAX_ALTERNATIVES) {
            return std::unexpected(make_error(text, GlobErrorKind::TooManyAlternatives));
        }
    }
    return glob;
}

bool Glob::is_match(std::string_view name) const {
    // Declared outside the if because name may be pointed at it and is read until the function
    // returns.
    std::string converted;
    if (!utf8::is_valid(name)) {
        converted = utf8::to_valid_lossy(name);
        name = converted;
    }
    for (const auto& p : patterns_) {
        if (run_pattern(p, classes_, name)) return true;
    }
    return false;
}

struct GlobSet::Impl {
    std::vector<Glob> globs;
    IdMap literals;
    IdMap extensions;
    std::array<std::vector<LiteralEntry>, 256> prefixes;
    bool has_prefixes = false;
    std::vector<LiteralEntry> suffixes;
    std::vector<LiteralEntry> infixes;
    std::array<std::vector<GeneralEntry>, 256> general_by_first;
    bool has_general_by_first = false;
    std::vector<GeneralEntry> general;

    // Files a pattern under the cheapest test that decides it: "Makefile" as a literal, "*.rs" as
    // an extension, "*_test.go" as a suffix, "lib*" as a prefix, "*foo*" as an infix. One pattern
    // may add several texts under the same id. The glob must already be in its final place, since
    // general entries keep its address.
    void add_pattern(const Glob& glob, const Pattern& pattern, std::uint32_t id) {
        LiteralShape shape;
        if (literal_shape(pattern, glob.classes_, shape)) {
            const bool lead = shape.lead_star;
            const bool trail = shape.trail_star;
            for (auto& text : shape.texts) {
                const bool has_slash = text.find('/') != std::string::npos;
                if (!lead && !trail) {
                    literals.add(std::move(text), id);
                } else if (lead && !trail) {
                    // Only texts that start with "." and hold no "/" qualify, because the lookup
                    // tries just the tails that begin at a dot, and only for names without a
                    // separator.
                    if (!text.empty() && text[0] == '.' && !has_slash) {
                        extensions.add(std::move(text), id);
                    } else {
                        suffixes.push_back({std::move(text), id});
                    }
                } else if (!lead && trail) {
                    // The text has at least one character here: a pattern with no leading star but
                    // a trailing one has some other token before it. The byte is read before the
                    // text is moved away.
                    const auto first = static_cast<unsigned char>(text[0]);
                    prefixes[first].push_back({std::move(text), id});
                    has_prefixes = true;
                } else if (!text.empty() && !has_slash) {
                    infixes.push_back({std::move(text), id});
                } else {
                    // An infix holding a separator needs the state machine, because the infix list
                    // is consulted only for names without one.
                    general.push_back({&pattern, &glob.classes_, longest_literal(pattern), id});
                }
            }
            return;
        }
        std::string lead = leading_literal(pattern);
        if (!lead.empty()) {
            const auto first = static_cast<unsigned char>(lead[0]);
            general_by_first[first].push_back({&pattern, &glob.classes_, std::move(lead), id});
            has_general_by_first = true;
        } else {
            general.push_back({&pattern, &glob.classes_, longest_literal(pattern), id});
        }
    }
};

GlobSet::GlobSet() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
GlobSet::~GlobSet() = default;
GlobSet::GlobSet(GlobSet&&) noexcept = default;
GlobSet& GlobSet::operator=(GlobSet&&) noexcept = default;

// A set that has been moved from has no Impl and counts as empty; matches_into makes the same
// check.
std::size_t GlobSet::size() const { return impl_ ? impl_->globs.size() : 0; }

std::expected<GlobSet, std::string> GlobSet::build(std::vector<Glob> globs) {
    // Ids are stored in 32 bits, so a larger set could not be numbered.
    if (globs.size() >= std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(fmt::format("glob set too large: {} globs (at most {})", globs.size(),
                                           std::numeric_limits<std::uint32_t>::max() - 1));
    }
    GlobSet set;
    Impl& impl = *set.impl_;
    // The globs must move in before patterns are added, because entries take pointers into them.
    // Returning the set later moves only the pointer to Impl, so those addresses hold.
    impl.globs = std::move(globs);
    for (std::size_t i = 0; i < impl.globs.size(); ++i) {
        const Glob& glob = impl.globs[i];
        for (const Pattern& p : glob.patterns_) impl.add_pattern(glob, p, static_cast<std::uint32_t>(i));
    }
    impl.literals.finish();
    impl.extensions.finish();
    return set;
}

// Replaces whatever out held, so that a caller can reuse one vector over many names.
void GlobSet::matches_into(std::string_view name, std::vector<std::size_t>& out) const {
    out.clear();
    if (!impl_ || impl_->globs.empty()) return;
    const Impl& m = *impl_;
    std::string converted;
    if (!utf8::is_valid(name)) {
        converted = utf8::to_valid_lossy(name);
        name = converted;
    }
    const std::size_t first_slash = name.find('/');
    const bool has_slash = first_slash != std::string_view::npos;

    for (std::uint32_t id : m.literals.find(name)) out.push_back(id);

    if (!m.extensions.empty() && !has_slash) {
        // Every "." may start the extension ("*" never matches a separator,
        // so a name with one matches no "*.ext" glob).
        const std::size_t min_len = m.extensions.min_len();
        const std::size_t max_len = m.extensions.max_len();
        const std::size_t lowest = name.size() > max_len ? name.size() - max_len : 0;
        if (name.size() >= min_len) {
            // Visits only the tails whose length a key can have. With keys of 3 to 5 bytes,
            // "archive.tar.gz" (14 bytes) is tried at 11, 10 and 9, and only the dot at 11 leads
            // to a lookup. The size check above keeps the subtraction from wrapping.
            for (std::size_t p = name.size() - min_len + 1; p-- > lowest;) {
                if (name[p] != '.') continue;
                for (std::uint32_t id : m.extensions.find(name.substr(p))) out.push_back(id);
            }
        }
    }

    if (m.has_prefixes && !name.empty()) {
        for (const LiteralEntry& e : m.prefixes[static_cast<unsigned char>(name[0])]) {
            if (name.starts_with(e.text) && name.find('/', e.text.size()) == std::string_view::npos) {
                out.push_back(e.id);
            }
        }
    }
    for (const LiteralEntry& e : m.suffixes) {
        if (name.ends_with(e.text) && (!has_slash || first_slash >= name.size() - e.text.size())) {
            out.push_back(e.id);
        }
    }
    // Neither star crosses a separator and the text contains none, so a name with one cannot
    // match.
    if (!has_slash) {
        for (const LiteralEntry& e : m.infixes) {
            if (name.find(e.text) != std::string_view::npos) out.push_back(e.id);
        }
    }
    if (m.has_general_by_first && !name.empty()) {
        for (const GeneralEntry& e : m.general_by_first[static_cast<unsigned char>(name[0])]) {
            // The prefix test is cheap and necessary but not sufficient, so the state machine
            // still runs over the whole name.
            if (name.starts_with(e.literal) && run_pattern(*e.pattern, *e.classes, name)) out.push_back(e.id);
        }
    }
    for (const GeneralEntry& e : m.general) {
        if ((e.literal.empty() || name.find(e.literal) != std::string_view::npos) &&
            run_pattern(*e.pattern, *e.classes, name)) {
            out.push_back(e.id);
        }
    }

    // One glob can be hit through several patterns: for "a.c", "{*.c,*.?}" reports its id from
    // both the extensions and the general list. The indexes are also not visited in glob order,
    // hence the sort.
    if (out.size() > 1) {
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
    }
}

}  // namespace ignore
