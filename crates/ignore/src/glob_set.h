// Shell-style globs over file names and a set of them that reports, for one
// name, the indices of every glob that matches it (ascending, no repeats).
//
// The glob language: "*" matches any run of characters except "/", "?" one
// character except "/", "[...]" one character of a class ("[!...]" or
// "[^...]" negated; ranges "a-z"; "]" first and "-" first or last are
// literal; a class never matches "/"); "{a,b}" alternatives (nested groups
// allowed, empty alternatives dropped, so "foo{,.txt}" matches only
// "foo.txt"); "**" as a whole path component matches any number of
// components. A backslash stands for the separator "/" and never escapes.
// Matching is case-sensitive and covers the whole name; names are UTF-8, and
// an ill-formed sequence in a name is read as U+FFFD.
//
// The set sorts its globs into fast paths: exact names and "*.ext" globs are
// found with one hash lookup per dot of the name, literal prefixes and
// suffixes with a comparison or two; only the remaining shapes run the
// general matcher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ignore {

// Why a glob did not compile.
enum class GlobErrorKind {
    UnclosedClass,
    InvalidRange,
    UnclosedAlternates,
    UnopenedAlternates,
    TooManyAlternatives,
};

struct GlobError {
    std::string glob;  // the glob's text
    GlobErrorKind kind;
    std::string detail;  // the text of the fault, e.g. "unclosed character class; missing ']'"
};

namespace glob_detail {

enum class TokenKind : std::uint8_t { Char, Any, Star, CrossStar, Class };

struct Token {
    TokenKind kind;
    char32_t ch = 0;        // Char
    std::uint32_t cls = 0;  // Class: index into the glob's classes
};

struct CharClass {
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
    bool contains(char32_t c) const;
};

// One brace-free alternative of a glob.
struct Pattern {
    std::vector<Token> tokens;
};

}  // namespace glob_detail

// One compiled glob.
class Glob {
public:
    static std::expected<Glob, GlobError> compile(std::string_view text);

    const std::string& text() const { return text_; }
    // True when the glob matches the whole name.
    bool is_match(std::string_view name) const;

private:
    friend class GlobSet;
    std::string text_;
    std::vector<glob_detail::CharClass> classes_;
    std::vector<glob_detail::Pattern> patterns_;
};

// A set of compiled globs, matched together.
class GlobSet {
public:
    // Builds the set; a glob's index is its place in `globs`. Fails only when
    // the set is too large to index.
    static std::expected<GlobSet, std::string> build(std::vector<Glob> globs);

    GlobSet();
    ~GlobSet();
    GlobSet(GlobSet&&) noexcept;
    GlobSet& operator=(GlobSet&&) noexcept;

    std::size_t size() const;
    bool empty() const { return size() == 0; }

    // Clears `out` and fills it with the indices of all globs that match the
    // name, ascending and without repeats. Allocates nothing once `out` has
    // grown to the number of matches (unless the name must be converted).
    void matches_into(std::string_view name, std::vector<std::size_t>& out) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ignore
