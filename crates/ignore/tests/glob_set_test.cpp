/*
 * Checks glob matching in two ways that must agree: one compiled Glob asked directly, and a
 * GlobSet that reports the indices of its matching globs. Hand-written tables fix the syntax and
 * the compile errors, then a random test compares the set with the single matchers over many
 * generated globs and names. Indices refer to the order in which globs were handed to build(), so
 * each comparison relies on that order being kept. Globs are moved into the set, and a test that
 * still needs them afterwards compiles a second copy.
 */
#include "glob_set.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ignore {
namespace {

// Compiles the globs, builds a set and returns the indices that match the name. The checks here
// don't end the function on failure, yet the results are dereferenced right after, so callers must
// pass globs that compile.
std::vector<std::size_t> set_matches(const std::vector<std::string>& globs, std::string_view name) {
    std::vector<Glob> compiled;
    for (const auto& g : globs) {
        auto c = Glob::compile(g);
        EXPECT_TRUE(c.has_value()) << g;
        compiled.push_back(std::move(*c));
    }
    auto set = GlobSet::build(std::move(compiled));
    EXPECT_TRUE(set.has_value());
    std::vector<std::size_t> out{99, 98};  // the set must clear what was there
    set->matches_into(name, out);
    return out;
}

// The matches flag is the answer expected both from the single glob and from a set that holds just
// that glob.
struct MatchCase {
    const char* glob;
    std::string name;
    bool matches;
};

TEST(GlobMatch, SingleGlobsAgreeWithTheSet) {
    const std::vector<MatchCase> cases = {
        // "*" and extensions; case counts; whole name.
        {"*.rs", "main.rs", true},
        {"*.rs", "main.RS", false},
        {"*.rs", ".rs", true},
        {"*.rs", "main.rs.bak", false},
        {"*.rs", "a/b.rs", false},
        {"*.tf.json", "x.tf.json", true},
        {"*.tf.json", "x.json", false},
        {"*", "", true},
        {"*", "anything", true},
        {"*", "a/b", false},
        {"", "", true},
        {"", "a", false},
        // "?" is one character, never "/".
        {"?", "a", true},
        {"?", "/", false},
        {"?", "\xC3\xA9", true},
        {"??", "\xC3\xA9", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        // Classes.
        {"[abc]", "b", true},
        {"[abc]", "d", false},
        {"[!abc]", "d", true},
        {"[^abc]", "a", false},
        {"[!a]", "/", false},
        {"[]a]", "]", true},
        {"[a-]", "-", true},
        {"[-a]", "-", true},
        {"[.-]", "-", true},
        {"[0-9]", "7", true},
        {"[0-9]", "a", false},
        {"[\xC3\xA0-\xC3\xBF]", "\xC3\xA9", true},
        {"*.[chH]", "x.h", true},
        {"*.[chH]", "x.C", false},
        {"*.[ChH]", "x.C", true},
        {"[Mm]akefile", "makefile", true},
        {"[Mm]akefile", "MAKEFILE", false},
        {"[Gg][Nn][Uu]makefile", "GnUmakefile", true},
        {"*.[0-9][cEFMmpSx]", "a.3p", true},
        {"*.[0-9lnpx]", "ls.1", true},
        {"*.[0-9lnpx]", "ls.12", false},
        // A backslash stands for "/".
        {"a\\b", "a/b", true},
        {"a\\b", "a\\b", false},
        // Braces: alternatives, nested, empty ones dropped.
        {"foo{,.txt}", "foo.txt", true},
        {"foo{,.txt}", "foo", false},
        {"{a,b}c", "bc", true},
        {"{a,{b,c}}d", "cd", true},
        {"{a,{b,c}}d", "ad", true},
        {"{a,{b,c}}d", "d", false},
        {"*.{rs,toml}", "Cargo.toml", true},
        {"x{,}", "x", false},
        {"a,b", "a,b", true},
        // "**" as a whole component crosses separators; elsewhere it is "*".
        {"*/a", "b/a", true},
        {"*/a", "a/b/a", false},
        {"a/*", "a/b", true},
        {"a/*", "a/b/c", false},
        {"*b*", "abc", true},
        {"*b*", "ab/c", false},
        {"**", "a/b/c", true},
        {"**/a.rs", "a.rs", true},
        {"**/a.rs", "x/y/a.rs", true},
        {"a/**", "a/b/c", true},
        {"a/**", "b/c", false},
        {"a/**/b", "a/b", true},
        {"a/**/b", "a/x/y/b", true},
        {"a**b", "axxb", true},
        {"a**b", "a/b", false},
        // The shapes of the built-in table.
        {"*Dockerfile*", "app.Dockerfile", true},
        {"*Dockerfile*", "Dockerfile.dev", true},
        {"*Dockerfile*", "dockerfile", false},
        {"README*", "README", true},
        {"*README", "docs-README", true},
        {"docker-compose.*.yml", "docker-compose.prod.yml", true},
        {"docker-compose.*.yml", "docker-compose.yml", false},
        {"MIT-*[0-9]*", "MIT-0", true},
        {"MIT-*[0-9]*", "MIT-x", false},
        {"*[.-]LICEN[CS]E*", "foo-LICENSE.txt", true},
        {"*[.-]LICEN[CS]E*", "LICENSE", false},
        {"COPYING[.-]*", "COPYING.LESSER", true},
        {"licen[cs]e.*", "licence.md", true},
        {"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
    };
    // Each row is tried on both paths. The set holds one glob, so a match means exactly one index
    // and a miss an empty list; comparing the size with 1 also catches an index reported twice.
    for (const auto& c : cases) {
        auto glob = Glob::compile(c.glob);
        // Ends the test at a glob that doesn't compile, because the next statement dereferences
        // it.
        ASSERT_TRUE(glob.has_value()) << c.glob;
        EXPECT_EQ(glob->is_match(c.name), c.matches) << c.glob << " vs " << c.name;
        const auto found = set_matches({c.glob}, c.name);
        EXPECT_EQ(found.size() == 1, c.matches) << c.glob << " vs " << c.name << " (set)";
    }
}

// The list repeats "*.h" at 0 and 2 on purpose: equal globs keep separate indices. For "x.h" all
// but index 4, "*.c", match, whatever mix of extension, prefix, class or brace they use. For "y.c"
// only "*.[ch]" and "*.c" remain, at 3 and 4.
TEST(GlobSet, ReportsEveryMatchAscendingWithoutRepeats) {
    const std::vector<std::string> globs = {"*.h", "x.*", "*.h", "*.[ch]", "*.c", "x.{h,hh}", "?.h", "[x]*"};
    EXPECT_EQ(set_matches(globs, "x.h"), (std::vector<std::size_t>{0, 1, 2, 3, 5, 6, 7}));
    EXPECT_EQ(set_matches(globs, "y.c"), (std::vector<std::size_t>{3, 4}));
    EXPECT_EQ(set_matches(globs, "y.cpp"), (std::vector<std::size_t>{}));
}

TEST(GlobSet, EmptySetMatchesNothing) {
    auto set = GlobSet::build({});
    ASSERT_TRUE(set.has_value());
    EXPECT_TRUE(set->empty());
    // Starts with a stale entry, so an early return for the empty set that forgot to clear the
    // list would fail.
    std::vector<std::size_t> out{1};
    set->matches_into("a", out);
    EXPECT_TRUE(out.empty());
}

TEST(GlobSet, IllFormedNamesAreReadWithReplacementCharacters) {
    // An unpaired surrogate (as a platform file name may hold) becomes one U+FFFD.
    const std::string surrogate = "\xED\xA0\x80";
    EXPECT_EQ(set_matches({"*.rs"}, "a" + surrogate + ".rs"), (std::vector<std::size_t>{0}));
    // A single "?" must cover the whole three-byte surrogate. Were each byte replaced separately,
    // the name would hold three characters before ".rs" and this would miss.
    EXPECT_EQ(set_matches({"?.rs"}, surrogate + ".rs"), (std::vector<std::size_t>{0}));
    // The glob spells out U+FFFD itself, which shows that the replacement is an ordinary character
    // a literal can match.
    EXPECT_EQ(set_matches({"\xEF\xBF\xBD.rs"}, surrogate + ".rs"), (std::vector<std::size_t>{0}));
    EXPECT_EQ(set_matches({"*.rs"}, "\xFF.rs"), (std::vector<std::size_t>{0}));
}

// The detail is compared in full, so rewording an error text means changing this table too.
struct ErrorCase {
    const char* glob;
    GlobErrorKind kind;
    const char* detail;
};

// A "]" right after "[" or "[!" is a literal member, which is why "[]" and "[!]" count as
// unclosed. The last row has thirteen two-way groups, 2^13 = 8192 alternatives, over the limit of
// 4096; twelve groups would give 4096 exactly, which is not more than the limit.
TEST(GlobCompile, RejectsMalformedGlobs) {
    const std::vector<ErrorCase> cases = {
        {"[a", GlobErrorKind::UnclosedClass, "unclosed character class; missing ']'"},
        {"[", GlobErrorKind::UnclosedClass, "unclosed character class; missing ']'"},
        {"[]", GlobErrorKind::UnclosedClass, "unclosed character class; missing ']'"},
        {"[!]", GlobErrorKind::UnclosedClass, "unclosed character class; missing ']'"},
        {"*.[ch", GlobErrorKind::UnclosedClass, "unclosed character class; missing ']'"},
        {"[z-a]", GlobErrorKind::InvalidRange, "invalid character range; 'z' > 'a'"},
        {"{a,b", GlobErrorKind::UnclosedAlternates, "unclosed alternative group; missing '}'"},
        {"a}", GlobErrorKind::UnopenedAlternates, "unopened alternative group; missing '{'"},
        {"{a}}", GlobErrorKind::UnopenedAlternates, "unopened alternative group; missing '{'"},
        {"{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}", GlobErrorKind::TooManyAlternatives,
         "glob expands to more than 4096 alternatives"},
    };
    for (const auto& c : cases) {
        auto glob = Glob::compile(c.glob);
        // Must be fatal, since error() is read below and has a value only after a failed compile.
        ASSERT_FALSE(glob.has_value()) << c.glob;
        EXPECT_EQ(glob.error().glob, c.glob);
        EXPECT_EQ(glob.error().kind, c.kind) << c.glob;
        EXPECT_EQ(glob.error().detail, c.detail) << c.glob;
    }
}

// The set's fast paths must agree with each glob's general matcher.
TEST(GlobSet, AgreesWithSingleGlobsOnRandomInput) {
    // A fixed seed with plain remainders gives the same globs and names on each run and standard
    // library; the standard's distributions may differ between libraries, which would make a
    // failure hard to repeat.
    std::mt19937 rng(12345);
    const std::vector<std::string> pieces = {"a",    "b",  ".", "-",  "*",     "?",     "[ab]", "[!a]",
                                             "[.-]", "x.", "/", "\\", "{a,b}", "{,.b}", "**"};
    const std::string alphabet = "ab.-x/";
    std::vector<std::string> texts;
    std::vector<Glob> globs;
    // Counts globs that compiled, not attempts. Each glob is one to five pieces glued together, so
    // neighbours may merge into new syntax, such as "*" next to "*" becoming "**".
    while (globs.size() < 300) {
        std::string g;
        const int n = 1 + static_cast<int>(rng() % 5);
        for (int i = 0; i < n; ++i) g += pieces[rng() % pieces.size()];
        auto compiled = Glob::compile(g);
        // Skipping before either push keeps texts and globs the same length, with equal indices
        // for the same glob.
        if (!compiled) continue;
        texts.push_back(g);
        globs.push_back(std::move(*compiled));
    }
    std::vector<Glob> copies;
    // Compiles each text again in the same order, because build() takes its vector over while
    // globs is still needed for the reference answers. Index i therefore means the same glob on
    // both sides.
    for (const auto& t : texts) copies.push_back(*Glob::compile(t));
    auto set = GlobSet::build(std::move(copies));
    ASSERT_TRUE(set.has_value());
    std::vector<std::size_t> out;
    for (int round = 0; round < 3000; ++round) {
        std::string name;
        // Names have zero to seven characters, so the empty name comes up as well. The alphabet
        // holds "/" to exercise separators.
        const int n = static_cast<int>(rng() % 8);
        for (int i = 0; i < n; ++i) name += alphabet[rng() % alphabet.size()];
        std::vector<std::size_t> expected;
        // Walking the indices upwards yields the ascending, repeat-free list that the set
        // promises, so the two vectors can be compared directly without sorting.
        for (std::size_t i = 0; i < globs.size(); ++i) {
            if (globs[i].is_match(name)) expected.push_back(i);
        }
        // The same list serves every round, so a result left over from the name before would show
        // up as a mismatch.
        set->matches_into(name, out);
        ASSERT_EQ(out, expected) << "name " << name;
    }
}

}  // namespace
}  // namespace ignore
