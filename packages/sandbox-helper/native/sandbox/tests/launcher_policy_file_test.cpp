// The policy file: its records, defaults, the reader's messages with line and
// column, the decision log path lookup and the compact key-sorted hand-over.
#include <string>

#include <gtest/gtest.h>

#include "policy_file.h"

namespace sandbox {
namespace {

// Feeds policy texts to the reader and compares the records, or the exact message, with what is
// expected. parse_policy_file gives typed records or an error that carries its position;
// parse_untyped gives a plain JSON value, null when the text cannot be read, on which
// lookup_decision_log_path and serialize_network_policy work. The tests share no state.
// parse_error reduces a failed parse to its message and returns "(parsed)" for an accepted text,
// so that an unexpected success shows up as a mismatch.
std::string parse_error(std::string_view text) {
    auto parsed = parse_policy_file(text);
    if (parsed) return "(parsed)";
    return parsed.error().text();
}

TEST(PolicyFileParse, MinimalInsecureNone) {
    auto parsed = parse_policy_file(R"({"sandbox":{"type":"insecure_none"}})");
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_TRUE(is_insecure_none(parsed->sandbox));
    EXPECT_FALSE(parsed->network_policy);
    // A missing networkPolicyStrict counts as true: leaving it out selects the strict behaviour.
    EXPECT_TRUE(parsed->network_policy_strict);
    EXPECT_EQ(working_directory(parsed->sandbox), ".");
    EXPECT_FALSE(network_access(parsed->sandbox));
}

TEST(PolicyFileParse, WorkspaceKindsWithDefaultsAndMembers) {
    // The kind comes after cwd and networkAccess, so the reader has to hold the sandbox members
    // until it knows which record to fill. The 1e400 under "other" does no harm because a skipped
    // root member is not turned into a number; the same literal inside sandbox or networkPolicy is
    // an error.
    auto rw = parse_policy_file(R"( {"other": [1, {"deep": null}, 1e400], "networkPolicyStrict": false,
        "sandbox": {"cwd": "/w", "networkAccess": true, "type": "workspace_readwrite",
                    "additionalReadonlyPaths": {"a": ["x", "y"]}, "ignoreMapping": null, "extra": [true]},
        "networkPolicy": {"version": 1}} )");
    ASSERT_TRUE(rw) << rw.error().text();
    const auto& w = std::get<WorkspaceReadwrite>(rw->sandbox);
    EXPECT_EQ(w.cwd, "/w");
    EXPECT_TRUE(w.network_access);
    // A missing list of writable paths reads as an empty list, while the read-only paths and the
    // ignore mapping can hold nothing at all. That is why null is accepted for ignoreMapping but
    // refused for additionalReadwritePaths.
    EXPECT_TRUE(w.additional_readwrite_paths.empty());
    ASSERT_TRUE(w.additional_readonly_paths);
    EXPECT_EQ(w.additional_readonly_paths->at("a"), (std::vector<std::string>{"x", "y"}));
    EXPECT_FALSE(w.ignore_mapping);
    EXPECT_FALSE(w.disable_tmp_write);
    EXPECT_FALSE(rw->network_policy_strict);
    ASSERT_TRUE(rw->network_policy);
    EXPECT_EQ(working_directory(rw->sandbox), "/w");

    auto ro = parse_policy_file(R"({"sandbox":{"type":"workspace_readonly","cwd":"C:\\w"},"networkPolicy":null})");
    ASSERT_TRUE(ro) << ro.error().text();
    EXPECT_EQ(std::get<WorkspaceReadonly>(ro->sandbox).cwd, "C:\\w");
    EXPECT_FALSE(network_access(ro->sandbox));
    // An explicit null reads the same as a missing network policy.
    EXPECT_FALSE(ro->network_policy);
}

// Members of other names at the root are skipped whatever they hold: a lone
// surrogate escape in a string is no fault there, while the untyped reading of
// the same text refuses it and so finds no decision log path.
TEST(PolicyFileParse, SkippedMembersHoldAnyString) {
    const std::string texts[] = {
        R"({"sandbox":{"type":"insecure_none"},"comment":"\ud800"})",
        R"({"comment":{"\udc00":["\udbff\udbff"]},"sandbox":{"type":"insecure_none"},)"
        R"("networkPolicy":{"logging":{"decisionLogPath":"/l/d.jsonl"}}})",
    };
    for (const auto& text : texts) {
        auto parsed = parse_policy_file(text);
        ASSERT_TRUE(parsed) << text << ": " << parsed.error().text();
        EXPECT_TRUE(is_insecure_none(parsed->sandbox));
        EXPECT_TRUE(parse_untyped(text).is_null()) << text;
        EXPECT_EQ(lookup_decision_log_path(parse_untyped(text)), std::nullopt) << text;
    }
    // Inside the network policy (read as a value) the same string is a fault.
    EXPECT_EQ(parse_error(R"({"sandbox":{"type":"insecure_none"},"networkPolicy":{"x":"\ud800"}})"),
              "unexpected end of hex escape at line 1 column 65");
}

TEST(PolicyFileParse, InsecureNoneIgnoresItsOtherMembers) {
    // The wrong types of cwd and networkAccess pass because this kind has no such members to
    // convert. They must still be readable as JSON values.
    auto parsed = parse_policy_file(R"({"sandbox":{"cwd":5,"networkAccess":"no","type":"insecure_none"}})");
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_TRUE(is_insecure_none(parsed->sandbox));
}

TEST(PolicyFileParse, ArrayForms) {
    // The array form goes by position: sandbox, network policy, strict flag. Within the sandbox
    // array the kind comes first, then four elements, of which the first is cwd and the third is
    // network access.
    auto root = parse_policy_file(R"([["workspace_readonly","/r",null,true,{"k":[]}],{"default":"allow"},false])");
    ASSERT_TRUE(root) << root.error().text();
    EXPECT_EQ(std::get<WorkspaceReadonly>(root->sandbox).cwd, "/r");
    EXPECT_TRUE(network_access(root->sandbox));
    EXPECT_FALSE(root->network_policy_strict);
    ASSERT_TRUE(root->network_policy);

    // The root array may stop early, and the missing elements take their defaults. Elements after
    // the kind insecure_none are ignored.
    auto only_sandbox = parse_policy_file(R"([["insecure_none", 1, 2, 3]])");
    ASSERT_TRUE(only_sandbox) << only_sandbox.error().text();
    EXPECT_TRUE(only_sandbox->network_policy_strict);

    EXPECT_EQ(parse_error(R"([])"), "invalid length 0, expected struct PolicyFile with 3 elements at line 1 column 2");
    // Lengths are counted without the kind: here only "/r" follows it, so the length is 1. Unlike
    // the root, this array gets no defaults for what is missing. Column 38 is its closing bracket.
    EXPECT_EQ(parse_error(R"({"sandbox":["workspace_readonly","/r"]})"),
              "invalid length 1, expected struct variant SandboxPolicy::WorkspaceReadonly with 4 elements "
              "at line 1 column 38");
    EXPECT_EQ(parse_error(R"({"sandbox":["workspace_readonly","/r",null,true,null,1]})"),
              "invalid length 5, expected 4 elements in sequence at line 1 column 55");
    EXPECT_EQ(parse_error(R"({"sandbox":[]})"), "missing field `type` at line 1 column 13");
}

TEST(PolicyFileParse, MessagesWithLineAndColumn) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {R"({"sandbox":{"type":"workspace_readonly"}})", "missing field `cwd` at line 1 column 40"},
        {R"({"sandbox":{"cwd":"/x"}})", "missing field `type` at line 1 column 23"},
        {R"({})", "missing field `sandbox` at line 1 column 2"},
        {R"({"sandbox":{"type":"Insecure_none"}})",
         "unknown variant `Insecure_none`, expected one of `insecure_none`, `workspace_readwrite`, "
         "`workspace_readonly` at line 1 column 34"},
        {R"({"sandbox":{"type":"workspace-readonly"}})",
         "unknown variant `workspace-readonly`, expected one of `insecure_none`, `workspace_readwrite`, "
         "`workspace_readonly` at line 1 column 39"},
        {R"({"sandbox":{"type":"insecure_none","type":"x"}})", "duplicate field `type` at line 1 column 41"},
        {R"({"sandbox":{"type":5}})", "invalid type: integer `5`, expected variant identifier at line 1 column 20"},
        {"{\"sandbox\":{\"type\":\"workspace_readonly\",\n\"cwd\":\"/a\",\"cwd\":\"/b\"}}",
         "duplicate field `cwd` at line 2 column 22"},
        {R"({"sandbox":{"type":"workspace_readwrite","cwd":"/","networkAccess":null}})",
         "invalid type: null, expected a boolean at line 1 column 72"},
        {R"({"sandbox":{"type":"workspace_readwrite","cwd":"/","additionalReadwritePaths":null}})",
         "invalid type: null, expected a sequence at line 1 column 83"},
        {R"({"sandbox":{"type":"workspace_readonly","cwd":"/","additionalReadonlyPaths":["a"]}})",
         "invalid type: sequence, expected a map at line 1 column 82"},
        {R"({"sandbox":{"type":"workspace_readonly","cwd":"/","ignoreMapping":{"k":[1]}}})",
         "invalid type: integer `1`, expected a string at line 1 column 76"},
        {R"({"sandbox":{"type":"workspace_readonly","cwd":7}})",
         "invalid type: integer `7`, expected a string at line 1 column 48"},
        {R"({"sandbox":{"type":"insecure_none"},"networkPolicyStrict":null})",
         "invalid type: null, expected a boolean at line 1 column 62"},
        {R"({"sandbox":{"type":"insecure_none"},"sandbox":{"type":"insecure_none"}})",
         "duplicate field `sandbox` at line 1 column 45"},
        {R"({"sandbox":{"type":"insecure_none"},"networkPolicy":null,"networkPolicy":{}})",
         "duplicate field `networkPolicy` at line 1 column 72"},
        {R"({"sandbox":5})",
         "invalid type: integer `5`, expected internally tagged enum SandboxPolicy at line 1 column 12"},
        {R"("text")", "invalid type: string \"text\", expected struct PolicyFile at line 1 column 6"},
        {"\xef\xbb\xbf{\"sandbox\":{\"type\":\"insecure_none\"}}", "expected value at line 1 column 1"},
        {R"({"sandbox":{"type":"insecure_none"}} x)", "trailing characters at line 1 column 38"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"sandbox":{"type":"insecure_none"},"networkPolicy":{"x":1e400}})", "(number out of range)"},
        // Members of the sandbox object are read whole before the kind is known.
        {R"({"sandbox":{"type":"insecure_none","x":1e400}})", "(number out of range)"},
    };
    for (const auto& c : cases) {
        const std::string got = parse_error(c.text);
        // This entry is a marker, not a message: the test looks for the phrase alone and leaves
        // the position open.
        if (c.error == "(number out of range)") {
            EXPECT_NE(got.find("number out of range"), std::string::npos) << got;
        } else {
            EXPECT_EQ(got, c.error) << c.text;
        }
    }
}

TEST(PolicyFileParse, RecursionLimit) {
    // The 200 arrays sit inside two objects, and inside a sandbox member that gets read whole. The
    // test fixes neither the limit nor the position of the error.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    const std::string got = parse_error(R"({"sandbox":{"type":"insecure_none","x":)" + deep + "}}");
    EXPECT_NE(got.find("recursion limit exceeded"), std::string::npos) << got;
}

TEST(DecisionLogPath, FoundOnlyThroughObjects) {
    struct Case {
        std::string text;
        std::optional<std::string> path;
    };
    // An empty path is still a path and differs from no path. Of two `logging` members the later
    // one counts, hence "b". The lookup goes through objects by name, so the array form of a
    // policy gives nothing. One number out of range anywhere makes the whole untyped reading null,
    // even outside the network policy.
    const Case cases[] = {
        {R"({"networkPolicy":{"logging":{"decisionLogPath":"/l/d.jsonl"}}})", "/l/d.jsonl"},
        {R"({"networkPolicy":{"logging":{"decisionLogPath":""}}})", ""},
        {R"({"networkPolicy":{"logging":{"decisionLogPath":5}}})", std::nullopt},
        {R"({"networkPolicy":{"logging":{"decisionLogPath":null}}})", std::nullopt},
        {R"({"networkPolicy":{"logging":null}})", std::nullopt},
        {R"({"networkPolicy":[1,"allow"]})", std::nullopt},
        {R"([{"type":"insecure_none"},{"logging":{"decisionLogPath":"p"}}])", std::nullopt},
        {R"({"networkPolicy":{"logging":{"decisionLogPath":"a"},"logging":{"decisionLogPath":"b"}}})", "b"},
        {R"({"big":1e400,"networkPolicy":{"logging":{"decisionLogPath":"p"}}})", std::nullopt},
        {R"(not json)", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(lookup_decision_log_path(parse_untyped(c.text)), c.path) << c.text;
}

TEST(NetworkPolicyText, CompactAndSorted) {
    const auto value = parse_untyped(
        R"({"networkPolicy": {"version": 1, "default": "allow", "allow": ["a b", "q\"x\\"],
            "logging": {"logFormat": "jsonl", "decisionLogPath": "C:\\l"}, "logging": {"decisionLogPath": "z"},
            "n": [1.50, 1e2, -3, 18446744073709551615, "\u0001\t\u00e9"]}})");
    // Needed before at(), which throws on a value that is not an object.
    ASSERT_TRUE(value.is_object());
    // The second `logging` replaces the first as a whole; nothing is merged, so logFormat is gone.
    // 1e2 was read as a floating point number and stays one, as 100.0. The two bytes of the
    // accented letter stand in an ordinary literal because a raw one would keep the backslashes.
    EXPECT_EQ(serialize_network_policy(value.at("networkPolicy")),
              R"({"allow":["a b","q\"x\\"],"default":"allow","logging":{"decisionLogPath":"z"},)"
              R"("n":[1.5,100.0,-3,18446744073709551615,"\u0001\t)"
              "\xc3\xa9"
              R"("],"version":1})");
    EXPECT_EQ(serialize_network_policy(nlohmann::json("text")), "\"text\"");
}

TEST(NetworkPolicyText, NumbersInTheirShortestForm) {
    struct Case {
        std::string number;
        std::string written;
    };
    // Integers keep their digits while they fit 64 bits, signed or unsigned. One step beyond
    // either end (-9223372036854775809, 18446744073709551616) they become floating point and lose
    // digits. So does -0, which keeps its sign as -0.0. Floating point numbers are written out
    // from 0.00001 up to 1e15, with ".0" when whole; 0.000001 and 1e16 take an exponent, written
    // without a plus sign.
    const Case cases[] = {
        {"0", "0"},
        {"-0", "-0.0"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"-9223372036854775809", "-9.223372036854776e18"},
        {"18446744073709551616", "1.8446744073709552e19"},
        {"123456789012345678901", "1.2345678901234568e20"},
        {"1e15", "1000000000000000.0"},
        {"1e16", "1e16"},
        {"1E+20", "1e20"},
        {"1e-7", "1e-7"},
        {"0.0001", "0.0001"},
        {"0.00001", "0.00001"},
        {"0.000001", "1e-6"},
        {"2.5e-10", "2.5e-10"},
        {"1.5e300", "1.5e300"},
        {"123.456", "123.456"},
        {"-0.5", "-0.5"},
    };
    for (const auto& c : cases) {
        const auto value = parse_untyped(R"({"n":)" + c.number + "}");
        ASSERT_TRUE(value.is_object()) << c.number;
        EXPECT_EQ(serialize_network_policy(value), R"({"n":)" + c.written + "}") << c.number;
    }
}

TEST(PolicyFileParse, FloatsInMessagesAsTheReaderWritesThem) {
    struct Case {
        std::string text;
        std::string error;
    };
    // Messages write numbers by the same rule as the hand-over: 1e15 is spelled out, 1e20 is not.
    // The sandbox faults again point at the closing brace, the root one at the last digit.
    const Case cases[] = {
        {R"({"sandbox":{"type":"workspace_readonly","cwd":1e20}})",
         "invalid type: floating point `1e20`, expected a string at line 1 column 51"},
        {R"({"sandbox":{"type":"workspace_readonly","cwd":"/","networkAccess":2.5}})",
         "invalid type: floating point `2.5`, expected a boolean at line 1 column 70"},
        {R"({"sandbox":{"type":"workspace_readonly","cwd":"/","networkAccess":1e15}})",
         "invalid type: floating point `1000000000000000.0`, expected a boolean at line 1 column 71"},
        {R"({"sandbox":{"type":"insecure_none"},"networkPolicyStrict":1e20})",
         "invalid type: floating point `1e20`, expected a boolean at line 1 column 62"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

}  // namespace
}  // namespace sandbox
