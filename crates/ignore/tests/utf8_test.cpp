/*
 * Table-driven checks of three UTF-8 functions: validation, conversion to a valid string with
 * replacements, and decoding of one sequence at an offset. Each test walks a list of byte strings
 * with their expected results and prints the bytes of a failing case. Together the tables fix how
 * much malformed input one replacement covers: a whole truncated sequence or encoded surrogate,
 * but a single byte of an overlong or out-of-range sequence.
 */
#include "utf8.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ignore::utf8 {
namespace {

TEST(Utf8, Validity) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    // The entry with an embedded zero byte passes its length, 10, because building from the bare
    // literal would stop at the zero. Literals are split after "\xC3\xA9" so that the digits that
    // follow are not read as part of the hex escape.
    const std::vector<Case> cases = {
        {"", true},
        {"plain ascii text that is longer than eight bytes", true},
        {"caf\xC3\xA9", true},
        {"\xE2\x82\xAC and \xF0\x9F\x98\x80", true},
        {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
        {"\xC0\xAF", false},          // overlong "/"
        {"\xE0\x80\xAF", false},      // overlong
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"abc\xC3", false},  // cut short
        {"abcdefgh\xFF", false},
        {"\x80", false},
        {std::string("nul\0inside", 10), true},
        // Faults right after, and inside, a run of eight ASCII bytes.
        {"12345678\xC3\xA9"
         "12345678",
         true},
        {"1234567\xC3\xA9"
         "12345678\xFF",
         false},
        {"123456781234567\xE2\x82", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
}

TEST(Utf8, LossyForm) {
    struct Case {
        std::string in;
        bool valid;
        std::string lossy;
    };
    // U+FFFD, the replacement character, in its three-byte encoding.
    const std::string r = "\xef\xbf\xbd";
    const std::vector<Case> cases = {
        {"", true, ""},
        {"abc", true, "abc"},
        {"\xc3\xa9", true, "\xc3\xa9"},
        {"\xf4\x8f\xbf\xbf", true, "\xf4\x8f\xbf\xbf"},
        {"\xff", false, r},
        {"\xc3", false, r},
        {"a\xc0\xafz", false, "a" + r + r + "z"},    // overlong
        {"\xe2\x82", false, r},                      // truncated sequence: one replacement
        {"\xf4\x90\x80\x80", false, r + r + r + r},  // above U+10FFFF
        {"\xf0\x9f\x98", false, r},
        // An unpaired surrogate, as a platform string holds it, is one unit:
        // one replacement, not one per byte.
        {"\xed\xa0\x80", false, r},
        {"a\xed\xbf\xbfz", false, "a" + r + "z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid(c.in), c.valid) << ::testing::PrintToString(c.in);
        EXPECT_EQ(to_valid_lossy(c.in), c.lossy) << ::testing::PrintToString(c.in);
    }
}

TEST(Utf8, DecodeReportsLengthAndValidity) {
    struct Case {
        std::string bytes;
        char32_t cp;
        std::size_t len;
        bool valid;
    };
    // The "x" after malformed bytes shows where decoding stops: "\xE2\x82x" must report length 2,
    // leaving the "x" for the next call.
    const std::vector<Case> cases = {
        {"a", U'a', 1, true},
        {"\xC3\xA9", 0xE9, 2, true},
        {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
        {"\xED\xA0\x80x", REPLACEMENT, 3, false},  // surrogate: skipped as one unit
        {"\xE2\x82x", REPLACEMENT, 2, false},      // maximal ill-formed prefix
        {"\xFFx", REPLACEMENT, 1, false},
    };
    for (const auto& c : cases) {
        std::size_t len = 0;
        // Starts as the opposite of the expected value, so the check fails if decode leaves the
        // flag unwritten.
        bool valid = !c.valid;
        EXPECT_EQ(decode(c.bytes, 0, len, valid), c.cp) << ::testing::PrintToString(c.bytes);
        EXPECT_EQ(len, c.len) << ::testing::PrintToString(c.bytes);
        EXPECT_EQ(valid, c.valid) << ::testing::PrintToString(c.bytes);
    }
}

}  // namespace
}  // namespace ignore::utf8
