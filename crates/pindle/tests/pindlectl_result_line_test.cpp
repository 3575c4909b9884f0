// The JSON result line: encoding, escaping and the write failures.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error.h"
#include "result_line.h"
#include "test_support.h"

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
    pindle::Error chained =
        pindle::Error("No such file or directory (os error 2)").context("failed to serialize index");
    EXPECT_EQ(encode_result_line(BuildOutcome(std::unexpected(chained))),
              "{\"success\":null,\"error\":\"failed to serialize index\"}\n");
    EXPECT_EQ(encode_result_line(BuildOutcome(std::unexpected(pindle::Error("")))),
              "{\"success\":null,\"error\":\"\"}\n");
    EXPECT_EQ(encode_result_line(BuildOutcome(std::unexpected(pindle::Error("a \"b\"\\c\td\ne\x01")))),
              "{\"success\":null,\"error\":\"a \\\"b\\\"\\\\c\\td\\ne\\u0001\"}\n");
    // Raw bytes that are not UTF-8 in a message come out as U+FFFD.
    EXPECT_EQ(encode_result_line(BuildOutcome(std::unexpected(pindle::Error("x\xff"
                                                                            "y")))),
              "{\"success\":null,\"error\":\"x\xef\xbf\xbdy\"}\n");
    // A path's unpaired surrogate (three bytes in a platform string) is one
    // character, so it becomes one U+FFFD, not one per byte.
    EXPECT_EQ(encode_result_line(BuildOutcome(std::unexpected(pindle::Error("x\xed\xa0\x80"
                                                                            "y")))),
              "{\"success\":null,\"error\":\"x\xef\xbf\xbdy\"}\n");
}

// Through the binary: a failed run still prints its one line and exits 0.
TEST(PindlectlResultLine, ErrorLineFromTheBinary) {
    pindle::testing::ScratchDir dir;
    const auto r = pindle::testing::run_pindlectl({"build", "-w", dir.path() + "/missing \"dir\""});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "{\"success\":null,\"error\":\"No such file or directory (os error 2)\"}\n");
}

TEST(PindlectlResultLine, ClosedPipeEndsWithMessageAndExit101) {
    pindle::testing::ScratchDir dir;
    pindle::testing::RunOptions options;
    options.close_stdout_reader = true;
    const auto r = pindle::testing::run_pindlectl({"build", "-w", dir.path() + "/missing"}, options);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_code, 101);
    EXPECT_EQ(r.err, "failed printing to stdout: Broken pipe (os error 32)\n");
}

TEST(PindlectlResultLine, ClosedStandardStreamsAreOpenedOnNullDevice) {
    pindle::testing::ScratchDir dir;
    pindle::testing::RunOptions options;
    options.close_fds = {0, 1};
    const auto r = pindle::testing::run_pindlectl({"build", "-w", dir.path() + "/missing"}, options);
    // The line goes to the null device: no failure, no signal.
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
}

}  // namespace
