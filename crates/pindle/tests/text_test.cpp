#include "text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pindle::text {
namespace {

TEST(Text, QuotedPath) {
    EXPECT_EQ(quote_path("/tmp/cache/pindle-spill-AbC123"), "\"/tmp/cache/pindle-spill-AbC123\"");
    EXPECT_EQ(quote_path("a\\b\"c'd"), "\"a\\\\b\\\"c\\'d\"");
    EXPECT_EQ(quote_path("t\tr\rn\n"), "\"t\\tr\\rn\\n\"");
    EXPECT_EQ(quote_path("x\x01y\x7f"), "\"x\\u{1}y\\u{7f}\"");
    EXPECT_EQ(quote_path("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
    EXPECT_EQ(quote_path("bad\xff"), "\"bad\\xff\"");
    EXPECT_EQ(quote_path("cut\xe2\x82"), "\"cut\\xe2\\x82\"");
    // An unpaired surrogate of a platform name is one character, shown by its
    // code like other unprintable ones, not as three raw bytes.
    EXPECT_EQ(quote_path("a\xed\xa0\x80z"), "\"a\\u{d800}z\"");
    EXPECT_EQ(quote_path("\xed\xbf\xbf"), "\"\\u{dfff}\"");
}

TEST(Text, TrimAsciiWhitespaceEnd) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {" \t\n\v\f\r", ""},
        {"abc", "abc"},
        {"abc \t\r\n", "abc"},
        {"  abc", "  abc"},  // only the end
        {"a b\n", "a b"},
        {"abc\xc2\xa0", "abc\xc2\xa0"},  // U+00A0 is not ASCII white space
        {std::string("abc\0", 4), std::string("abc\0", 4)},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_ascii_whitespace_end(c.in), c.out) << ::testing::PrintToString(c.in);
}

TEST(Text, AsciiCaseInsensitiveEquality) {
    struct Case {
        std::string a;
        std::string b;
        bool equal;
    };
    const std::vector<Case> cases = {
        {"", "", true},
        {"true", "TRUE", true},
        {"On", "oN", true},
        {"yes", "yes ", false},
        {"on", "one", false},
        {"[", "{", false},                // 0x5B and 0x7B differ by the case bit, but are no letters
        {"\xc3\xa9", "\xc3\x89", false},  // é and É: only ASCII letters fold
        {"@", "`", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(ascii_iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
}

}  // namespace
}  // namespace pindle::text
