// The program's text helpers: UTF-8 validity and decoding, Unicode white
// space, letter case, port numbers, the shortest float text and the file name
// of a path.
#include "text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace sandbox {
namespace {

TEST(Utf8, WellFormedOnly) {
    struct Case {
        std::string text;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"", true},
        {std::string("a\0b", 3), true},
        {"\xc2\x80\xdf\xbf", true},                  // U+0080, U+07FF
        {"\xe0\xa0\x80\xef\xbf\xbf", true},          // U+0800, U+FFFF
        {"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", true},  // U+10000, U+10FFFF
        {"\xc0\x80", false},                         // overlong NUL
        {"\xc1\xbf", false},                         // overlong
        {"\xe0\x9f\xbf", false},                     // overlong three bytes
        {"\xf0\x8f\xbf\xbf", false},                 // overlong four bytes
        {"\xed\xa0\x80", false},                     // a surrogate
        {"\xed\xbf\xbf", false},                     // a surrogate
        {"\xf4\x90\x80\x80", false},                 // above U+10FFFF
        {"\xf5\x80\x80\x80", false},
        {"\x80", false},  // a lone continuation byte
        {"\xc3", false},  // cut short at the end
        {"\xe2\x82", false},
        {"\xc3(", false},
        {"\xff", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);

    const std::string mixed = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xed\xa0\x80";
    EXPECT_EQ(utf8_sequence_length(mixed, 0), 1u);
    EXPECT_EQ(utf8_sequence_length(mixed, 1), 2u);
    EXPECT_EQ(utf8_sequence_length(mixed, 3), 3u);
    EXPECT_EQ(utf8_sequence_length(mixed, 6), 4u);
    EXPECT_EQ(utf8_sequence_length(mixed, 7), 0u);   // inside a character
    EXPECT_EQ(utf8_sequence_length(mixed, 10), 0u);  // the surrogate
    EXPECT_EQ(utf8_sequence_length(mixed, mixed.size()), 0u);
}

TEST(Utf8, DecodingStepsOverEachIllFormedStartOnce) {
    // A cut three-byte character is one fault; a lead byte that its next byte
    // cannot follow is one fault of its own, and so is every stray byte.
    const std::string text =
        "\xe2\x82"
        "a\xf0\x80\x80"
        "b\xce\xa3";
    std::vector<std::int32_t> decoded;
    std::vector<std::size_t> ends;
    std::size_t i = 0;
    while (i < text.size()) {
        decoded.push_back(next_code_point(text, i));
        ends.push_back(i);
    }
    EXPECT_EQ(decoded, (std::vector<std::int32_t>{-1, 'a', -1, -1, -1, 'b', 0x3A3}));
    EXPECT_EQ(ends, (std::vector<std::size_t>{2, 3, 4, 5, 6, 7, 9}));
}

TEST(TrimWhiteSpace, UnicodeWhiteSpaceAtBothEnds) {
    EXPECT_EQ(trim_white_space(" \t\xe3\x80\x80x y\xc2\x85\r\n"), "x y");
    EXPECT_EQ(trim_white_space("   "), "");
    EXPECT_EQ(trim_white_space(""), "");
    EXPECT_EQ(trim_white_space("\x1f"
                               "a"),
              "\x1f"
              "a");
    // Bytes that are no character are text, never white space.
    EXPECT_EQ(trim_white_space("\xc2 \xff\xe2\x80\x8a"), "\xc2 \xff");
    for (char32_t c : {0x09u, 0x0Du, 0x20u, 0x85u, 0xA0u, 0x1680u, 0x2000u, 0x200Au, 0x2028u, 0x202Fu, 0x3000u}) {
        EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
    }
    for (char32_t c : {0x08u, 0x1Fu, 0x200Bu, 0xFEFFu, 0x180Eu}) {
        EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
    }
}

TEST(LetterCase, AsciiOnlyAndFullUnicode) {
    EXPECT_TRUE(ascii_iequals(".Bat", ".BAT"));
    EXPECT_FALSE(ascii_iequals(".BAT", ".BA"));
    EXPECT_FALSE(ascii_iequals("\xc3\xa9", "\xc3\x89"));  // é and É: not ASCII letters
    EXPECT_FALSE(ascii_iequals("[", "{"));                // 0x5B and 0x7B differ by 32 but are no letters
    EXPECT_EQ(ascii_lower("Content-TYPE \xc3\x89"), "content-type \xc3\x89");
    EXPECT_TRUE(all_ascii_digits(""));
    EXPECT_TRUE(all_ascii_digits("0123456789"));
    EXPECT_FALSE(all_ascii_digits("12a"));
    EXPECT_FALSE(all_ascii_digits("+1"));

    EXPECT_EQ(unicode_lowercase("Example.COM"), "example.com");
    EXPECT_EQ(unicode_lowercase("\xc3\x89"
                                "COLE.FR"),
              "\xc3\xa9"
              "cole.fr");
    // Final sigma: the last Σ of a word becomes ς.
    EXPECT_EQ(unicode_lowercase("\xce\xa3\xce\x91\xce\xa3"), "\xcf\x83\xce\xb1\xcf\x82");
    // Full mapping: İ becomes i and a combining dot above.
    EXPECT_EQ(unicode_lowercase("\xc4\xb0"), "i\xcc\x87");
}

TEST(ParsePort, NumberReaderTexts) {
    struct Case {
        std::string text;
        int port;  // -1: an error
        std::string error;
    };
    const std::vector<Case> cases = {
        {"0", 0, ""},
        {"65535", 65535, ""},
        {"00080", 80, ""},
        {"+80", 80, ""},
        {"+0", 0, ""},
        {"", -1, "cannot parse integer from empty string"},
        {"+", -1, "invalid digit found in string"},
        {"-", -1, "invalid digit found in string"},
        {"-1", -1, "invalid digit found in string"},
        {"++1", -1, "invalid digit found in string"},
        {" 80", -1, "invalid digit found in string"},
        {"8a", -1, "invalid digit found in string"},
        {"6553x", -1, "invalid digit found in string"},
        {"65536", -1, "number too large to fit in target type"},
        {"99999999999999999999", -1, "number too large to fit in target type"},
        // Read from left to right: the value is too large before the letter comes.
        {"70000x", -1, "number too large to fit in target type"},
    };
    for (const auto& c : cases) {
        const auto port = parse_port(c.text);
        if (c.port >= 0) {
            ASSERT_TRUE(port) << c.text;
            EXPECT_EQ(*port, c.port) << c.text;
        } else {
            ASSERT_FALSE(port) << c.text;
            EXPECT_EQ(port_parse_error_text(port.error()), c.error) << c.text;
        }
    }
}

TEST(ShortestFloatText, PlainOrWithExponent) {
    struct Case {
        double value;
        std::string text;
    };
    const std::vector<Case> cases = {
        {1.5, "1.5"},
        {1e2, "100.0"},
        {0.1, "0.1"},
        {123.456, "123.456"},
        {-2.5, "-2.5"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.2345678901234568e17, "1.2345678901234568e17"},
        {0.00001, "0.00001"},
        {1e-6, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {std::nan(""), "NaN"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(shortest_float_text(c.value), c.text) << c.text;
}

TEST(PathFileName, LastComponentOfEitherSeparator) {
    struct Case {
        std::string path;
        std::optional<std::string> name;
    };
    const std::vector<Case> cases = {
        {"sbx", "sbx"},
        {"./bin/sbx", "sbx"},
        {"/opt/bin/sbx/", "sbx"},
        {"bin\\sbx.exe\\.", "sbx.exe"},
        {"C:log.jsonl", "log.jsonl"},
        {"D:\\logs\\net log.jsonl", "net log.jsonl"},
        {"C:", std::nullopt},
        {"C:\\", std::nullopt},
        {"/", std::nullopt},
        {".", std::nullopt},
        {"/var/log/..", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto name = path_file_name(c.path);
        EXPECT_EQ(name ? std::optional<std::string>(std::string(*name)) : std::nullopt, c.name) << c.path;
    }
}

}  // namespace
}  // namespace sandbox
