// The JSON result line: encoding, escaping and the write failures.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error.h"
#include "pindlectl_run.h"
#include "result_line.h"
#include "text.h"

namespace {

using pindlectl::BuildOutcome;
using pindlectl::BuildSuccess;
using pindlectl::encode_result_line;
using pindlectl::json_string;

TEST(PindlectlResultLine, JsonStringEscapes) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\dir\\file", "\"C:\\\\dir\\\\file\""},
        {"\\\\?\\C:\\x", "\"\\\\\\\\?\\\\C:\\\\x\""},
        {"a\tb\nc\rd\be\ff", "\"a\\tb\\nc\\rd\\be\\ff\""},
        {std::string("\x01", 1), "\"\\u0001\""},
        {std::string("\x00", 1), "\"\\u0000\""},
        {"\x1f", "\"\\u001f\""},
        {"\x0b", "\"\\u000b\""},
        {"/a/b/", "\"/a/b/\""},
        {"\x7f", "\"\x7f\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"\xc2\x80\xc2\x9f", "\"\xc2\x80\xc2\x9f\""},
    };
    for (const auto& c : cases) EXPECT_EQ(json_string(c.in), c.out) << c.in;
}

TEST(PindlectlResultLine, SuccessAndErrorLines) {
    EXPECT_EQ(encode_result_line(BuildSuccess{0, "/r/.git/velmora/pindle/abc"}),
              "{\"success\":[0,\"/r/.git/velmora/pindle/abc\"],\"error\":null}\n");
    EXPECT_EQ(encode_result_line(BuildSuccess{18446744073709551615ull, "rel/dir"}),
              "{\"success\":[18446744073709551615,\"rel/dir\"],\"error\":null}\n");
    EXPECT_EQ(encode_result_line(BuildSuccess{12, "p \"q\"\\\t\xc3\xa9"}),
              "{\"success\":[12,\"p \\\"q\\\"\\\\\\t\xc3\xa9\"],\"error\":null}\n");

    // Only the outermost message of the chain is shown.
    pindle::Error chained = pindle::Error("No such file or directory (os error 2)").context("failed to serialize index");
    EXPECT_EQ(encode_result_line(BuildOutcome(std::unexpected(chained))),
              "{\"success\":null,\"error\":\"failed to serialize index\"}\n");
    EXPECT_EQ(encode_result_line(BuildOutcome(std::unexpected(pindle::Error("")))),
              "{\"success\":null,\"error\":\"\"}\n");
    EXPECT_EQ(encode_result_line(BuildOutcome(std::unexpected(pindle::Error("a \"b\"\\c\td\ne\x01")))),
              "{\"success\":null,\"error\":\"a \\\"b\\\"\\\\c\\td\\ne\\u0001\"}\n");
    // Raw bytes that are not UTF-8 in a message come out as U+FFFD.
    EXPECT_EQ(encode_result_line(BuildOutcome(std::unexpected(pindle::Error("x\xff" "y")))),
              "{\"success\":null,\"error\":\"x\xef\xbf\xbdy\"}\n");
}

TEST(PindlectlText, Utf8ValidationAndLossyForm) {
    struct Case {
        std::string in;
        bool valid;
        std::string lossy;
    };
    const std::string r = "\xef\xbf\xbd";
    const std::vector<Case> cases = {
        {"", true, ""},
        {"abc", true, "abc"},
        {"\xc3\xa9", true, "\xc3\xa9"},
        {"\xf4\x8f\xbf\xbf", true, "\xf4\x8f\xbf\xbf"},
        {"\xff", false, r},
        {"\xc3", false, r},
        {"a\xc0\xafz", false, "a" + r + r + "z"},        // overlong
        {"\xed\xa0\x80", false, r + r + r},              // encoded surrogate
        {"\xe2\x82", false, r},                          // truncated sequence: one replacement
        {"\xf4\x90\x80\x80", false, r + r + r + r},      // above U+10FFFF
        {"\xf0\x9f\x98", false, r},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pindlectl::is_valid_utf8(c.in), c.valid) << c.in;
        EXPECT_EQ(pindlectl::utf8_lossy(c.in), c.lossy) << c.in;
    }
}

TEST(PindlectlText, QuotedPath) {
    EXPECT_EQ(pindlectl::quote_path("/tmp/cache/pindle-spill-AbC123"), "\"/tmp/cache/pindle-spill-AbC123\"");
    EXPECT_EQ(pindlectl::quote_path("a\\b\"c'd"), "\"a\\\\b\\\"c\\'d\"");
    EXPECT_EQ(pindlectl::quote_path("t\tr\rn\n"), "\"t\\tr\\rn\\n\"");
    EXPECT_EQ(pindlectl::quote_path("x\x01y\x7f"), "\"x\\u{1}y\\u{7f}\"");
    EXPECT_EQ(pindlectl::quote_path("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
    EXPECT_EQ(pindlectl::quote_path("bad\xff"), "\"bad\\xff\"");
}

// Through the binary: a failed run still prints its one line and exits 0.
TEST(PindlectlResultLine, ErrorLineFromTheBinary) {
    pindlectl_test::TempDir dir;
    const auto r = pindlectl_test::run_pindlectl({"build", "-w", dir.path() + "/missing \"dir\""});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "{\"success\":null,\"error\":\"No such file or directory (os error 2)\"}\n");
}

TEST(PindlectlResultLine, ClosedPipeEndsWithMessageAndExit101) {
    pindlectl_test::TempDir dir;
    pindlectl_test::RunOptions options;
    options.close_stdout_reader = true;
    const auto r = pindlectl_test::run_pindlectl({"build", "-w", dir.path() + "/missing"}, options);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_code, 101);
    EXPECT_EQ(r.err, "failed printing to stdout: Broken pipe (os error 32)\n");
}

TEST(PindlectlResultLine, ClosedStandardStreamsAreOpenedOnNullDevice) {
    pindlectl_test::TempDir dir;
    pindlectl_test::RunOptions options;
    options.close_fds = {0, 1};
    const auto r = pindlectl_test::run_pindlectl({"build", "-w", dir.path() + "/missing"}, options);
    // The line goes to the null device: no failure, no signal.
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
}

}  // namespace
