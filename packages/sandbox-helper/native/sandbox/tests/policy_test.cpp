// The network policy records and their readers, the proxy error texts, the
// pid member of log lines, and the policy checks of the proxy start-up.
#include "network/policy.h"
#include "network/server.h"

#include <gtest/gtest.h>

#include <string>

namespace sandbox {
namespace {

using json::JsonReader;

// Checks the JSON readers for the network policy, its default decision and its logging settings,
// then the proxy error texts and the pid member, and last the start-up checks built on those
// readers. parse_network_policy turns text into a record, prepare_proxy_policy adds the version
// check and the compilation of both pattern lists, and run_proxy_mode hands a refusal back as a
// proxy error. Messages are compared in full, so the line and column at which a reader notices a
// fault are part of what callers see. policy_error gives "ok" for an accepted text, so a row that
// expects a refusal then fails with a readable difference.
std::string policy_error(std::string_view text) {
    auto result = parse_network_policy(text);
    return result ? std::string("ok") : result.error().text();
}

// An empty object and an empty array both mean a policy of defaults. Unknown members are skipped
// however deeply they nest, and white space around the value is allowed.
TEST(NetworkPolicyReader, DefaultsForEmptyObjectAndArray) {
    for (std::string_view text : {"{}", "[]", " \r\n\t{}\n ", R"({"unknown":{"a":[1,{"b":null}]}})"}) {
        auto policy = parse_network_policy(text);
        ASSERT_TRUE(policy) << text << ": " << policy.error().text();
        // Both sides would move together if a default changed, so the lines below also fix the
        // single values.
        EXPECT_EQ(*policy, NetworkPolicy{}) << text;
        EXPECT_EQ(policy->version, 1u);
        EXPECT_EQ(policy->default_decision, Decision::Deny);
        EXPECT_FALSE(policy->logging);
    }
}

TEST(NetworkPolicyReader, FullObjectAndArrayForms) {
    auto policy = parse_network_policy(
        R"({"version":1,"default":{"allow":null},"allow":["a.com","*.b.com"],"deny":["10.0.0.0/8"],)"
        R"("logging":{"decisionLogPath":"/tmp/log.jsonl","logFormat":"jsonl"}})");
    ASSERT_TRUE(policy) << policy.error().text();
    // The object form {"allow":null} means the same as the plain name "allow".
    EXPECT_EQ(policy->default_decision, Decision::Allow);
    EXPECT_EQ(policy->allow, (std::vector<std::string>{"a.com", "*.b.com"}));
    EXPECT_EQ(policy->deny, (std::vector<std::string>{"10.0.0.0/8"}));
    ASSERT_TRUE(policy->logging);
    EXPECT_EQ(policy->logging->decision_log_path, "/tmp/log.jsonl");

    // Elements left off the end of the array keep their defaults, here both lists and the logging
    // settings.
    auto short_array = parse_network_policy(R"([1,"allow"])");
    ASSERT_TRUE(short_array);
    EXPECT_EQ(short_array->version, 1u);
    EXPECT_EQ(short_array->default_decision, Decision::Allow);
    EXPECT_TRUE(short_array->allow.empty());
    EXPECT_TRUE(short_array->deny.empty());

    // Position decides the member: version, default decision, allow, deny, logging. So x.com is
    // allowed and y.com denied, and the logging record is itself an array whose first element is
    // the path.
    auto full_array = parse_network_policy(R"([1,"deny",["x.com"],["y.com"],["/p"]])");
    ASSERT_TRUE(full_array) << full_array.error().text();
    EXPECT_EQ(full_array->deny, (std::vector<std::string>{"y.com"}));
    EXPECT_EQ(full_array->logging->decision_log_path, "/p");
}

// Columns count characters from 1, and a line feed starts the next line at column 0.
// {"version":-1} is refused after its last digit, 11 characters up to the colon plus 2, giving
// column 13. {"default":null} is refused before the value is consumed, giving column 11.
TEST(NetworkPolicyReader, RefusedTexts) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // 4294967296 is one more than a u32 can hold and is an invalid value, as is -1, while 1.5 is
    // an invalid type. A repeated member is refused right after its second name, at column 17,
    // before the value behind it is read.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n", "EOF while parsing a value at line 2 column 0"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"{}{}", "trailing characters at line 1 column 3"},
        {R"("x")", R"(invalid type: string "x", expected struct NetworkPolicy at line 1 column 3)"},
        {"null", "invalid type: null, expected struct NetworkPolicy at line 1 column 4"},
        {"true", "invalid type: boolean `true`, expected struct NetworkPolicy at line 1 column 4"},
        {"7", "invalid type: integer `7`, expected struct NetworkPolicy at line 1 column 1"},
        {R"({"version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
        {R"({"version":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 14"},
        {R"({"version":"1"})", R"(invalid type: string "1", expected u32 at line 1 column 14)"},
        {R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
        {R"({"version":null})", "invalid type: null, expected u32 at line 1 column 15"},
        {R"({"deny":[],"deny":[]})", "duplicate field `deny` at line 1 column 17"},
        {R"({"deny":null})", "invalid type: null, expected a sequence at line 1 column 12"},
        {R"({"allow":["a",1]})", "invalid type: integer `1`, expected a string at line 1 column 15"},
        {R"({"logging":null})", "invalid type: null, expected struct LoggingConfig at line 1 column 15"},
        {R"({"default":"Deny"})", "unknown variant `Deny`, expected `allow` or `deny` at line 1 column 17"},
        {R"({"default":null})", "expected value at line 1 column 11"},
        {R"({"default":{"deny":1}})", "invalid type: integer `1`, expected unit at line 1 column 20"},
        {R"([1,"deny",[],[],{},5])", "trailing characters at line 1 column 20"},
        {"{\n\"deny\": 5\n}", "invalid type: integer `5`, expected a sequence at line 2 column 9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(policy_error(c.text), c.error) << c.text;
    }
}

// Drives the decision reader on its own, so columns count from the start of the decision text and
// not from that of a whole policy.
TEST(DecisionReader, NamesAndObjectForm) {
    for (std::string_view text : {R"("deny")", R"({"deny":null})", R"( { "deny" : null } )"}) {
        JsonReader reader(text);
        auto d = read_decision(reader);
        ASSERT_TRUE(d) << text;
        EXPECT_EQ(*d, Decision::Deny);
    }
    JsonReader allow(R"("allow")");
    EXPECT_EQ(read_decision(allow).value(), Decision::Allow);
    // Names are case-sensitive. The fault is noticed after the string has been read, so column 7
    // is the closing quote.
    JsonReader capital(R"("Allow")");
    EXPECT_EQ(read_decision(capital).error().text(),
              "unknown variant `Allow`, expected `allow` or `deny` at line 1 column 7");
    // A number can begin neither the name nor the object form, so it is refused before any
    // character is consumed, at column 0.
    JsonReader number("1");
    EXPECT_EQ(read_decision(number).error().text(), "expected value at line 1 column 0");
    EXPECT_EQ(read_decision_name("deny"), Decision::Deny);
    // This function takes the bare name without JSON quotes and answers an unknown one with
    // nothing instead of an error text.
    EXPECT_EQ(read_decision_name("DENY"), std::nullopt);
    EXPECT_EQ(decision_text(Decision::Allow), "allow");
    EXPECT_EQ(decision_text(Decision::Deny), "deny");
}

// A missing path, a null path and an empty array all read as no path.
TEST(LoggingConfigReader, Forms) {
    struct Case {
        std::string_view text;
        std::optional<std::string> path;
        std::string_view error;  // empty when the text is accepted
    };
    // A second logFormat is refused even when it repeats the same value. In
    // {"logFormat":{"1":null,"x":2}} the reader stops at the unknown key, whose closing quote is
    // column 17, and does not reach the second member.
    const Case cases[] = {
        {"{}", std::nullopt, ""},
        {"[]", std::nullopt, ""},
        {R"({"decisionLogPath":null})", std::nullopt, ""},
        {R"({"decisionLogPath":"/a/b","extra":{"x":[1]}})", "/a/b", ""},
        {R"(["/a", "jsonl"])", "/a", ""},
        {R"([null])", std::nullopt, ""},
        {R"({"logFormat":{"jsonl":null}})", std::nullopt, ""},
        {R"({"logFormat":"jsonl","logFormat":"jsonl"})", std::nullopt,
         "duplicate field `logFormat` at line 1 column 32"},
        {R"({"logFormat":"text"})", std::nullopt, "unknown variant `text`, expected `jsonl` at line 1 column 19"},
        {R"({"logFormat":{"1":null,"x":2}})", std::nullopt,
         "unknown variant `1`, expected `jsonl` at line 1 column 17"},
        {R"({"logFormat":5})", std::nullopt, "expected value at line 1 column 13"},
        {"5", std::nullopt, "invalid type: integer `5`, expected struct LoggingConfig at line 1 column 1"},
        {R"(["/a","jsonl","x"])", std::nullopt, "trailing characters at line 1 column 15"},
        {R"({"decisionLogPath":7})", std::nullopt, "invalid type: integer `7`, expected a string at line 1 column 20"},
    };
    for (const auto& c : cases) {
        JsonReader reader(c.text);
        auto config = read_logging_config(reader);
        // An empty error text marks a row that must be accepted. The path is compared just in
        // those rows, so refused rows leave it empty.
        if (c.error.empty()) {
            ASSERT_TRUE(config) << c.text << ": " << config.error().text();
            EXPECT_EQ(config->decision_log_path, c.path) << c.text;
            // Rows without a logFormat pass here too, so Jsonl is the default as well as the value
            // read.
            EXPECT_EQ(config->log_format, LogFormat::Jsonl);
        } else {
            ASSERT_FALSE(config) << c.text;
            EXPECT_EQ(config.error().text(), c.error) << c.text;
        }
    }
}

// The comma in front of the member depends on has_members, not on the text written so far, and the
// object is left open for further members.
TEST(PidField, WrittenAfterOtherMembers) {
    JsonObjectWriter first;
    // A missing pid is written as null and not left out, so the member is present either way.
    write_pid_field(first, std::nullopt);
    EXPECT_EQ(first.out, R"("pid":null)");
    EXPECT_TRUE(first.has_members);

    // A half-written object, set up by hand: the flag says that a member precedes, so the pid must
    // follow a comma.
    JsonObjectWriter after{R"({"session_id":"s")", true};
    // The largest 32-bit unsigned value; passing through a signed 32-bit type would print it as
    // -1.
    write_pid_field(after, 4294967295u);
    EXPECT_EQ(after.out, R"({"session_id":"s","pid":4294967295)");

    JsonObjectWriter zero;
    // Zero is a pid that is present and must not be mistaken for a missing one.
    write_pid_field(zero, 0u);
    EXPECT_EQ(zero.out, R"("pid":0)");
}

// The kind chooses the prefix, and the message follows it unchanged.
TEST(ProxyErrorText, PrefixByKind) {
    EXPECT_EQ(format_proxy_error({ProxyErrorKind::Io, "m"}), "proxy io error: m");
    EXPECT_EQ(format_proxy_error({ProxyErrorKind::StartupFailed, "m"}), "proxy startup failed: m");
    EXPECT_EQ(format_proxy_error({ProxyErrorKind::Policy, "m"}), "proxy policy error: m");
    EXPECT_EQ(format_proxy_error({ProxyErrorKind::Request, "missing host header"}),
              "proxy request error: missing host header");
}

// The steps are reading, version, deny list, allow list, and the first failure ends them. Versions
// 0, 2 and 3 are readable numbers, so their refusal comes from the second step and not from the
// reader.
TEST(ProxyPolicy, ChecksInOrder) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // Where both lists are bad, the deny list is reported. Within it "   " stands before "*", so
    // the message is about the empty pattern.
    const Case cases[] = {
        {"", "policy parse error (EOF while parsing a value at line 1 column 0)"},
        {R"({"version":2})", "policy validation error (unsupported policy version 2)"},
        {R"({"version":0})", "policy validation error (unsupported policy version 0)"},
        // Only the version is reported when the patterns are bad too.
        {R"({"version":3,"deny":[""],"allow":["*"]})", "policy validation error (unsupported policy version 3)"},
        {R"({"deny":["ok.com","   ","*"],"allow":["*"]})", "policy validation error (deny invalid: empty pattern)"},
        {R"({"deny":["ok.com"],"allow":["a.com","*"]})",
         "policy validation error (allow invalid: unsupported wildcard pattern)"},
        {R"({"deny":["*.*"]})", "policy validation error (deny invalid: invalid wildcard pattern)"},
    };
    for (const auto& c : cases) {
        auto prepared = prepare_proxy_policy(c.text);
        ASSERT_FALSE(prepared) << c.text;
        EXPECT_EQ(prepared.error().text(), c.error) << c.text;
    }
}

TEST(ProxyPolicy, ListsAreReplacedByNormalisedPatterns) {
    auto prepared = prepare_proxy_policy(
        R"({"default":"allow","deny":[" Example.COM. ","10.0.0.0/33","[::1]","::1"],)"
        R"("allow":["*.Foo.com.","https://Bar.org:8443/x"],"logging":{"decisionLogPath":"/l"},"x":1})");
    ASSERT_TRUE(prepared) << prepared.error().text();
    EXPECT_EQ(prepared->version, 1u);
    EXPECT_EQ(prepared->default_decision, Decision::Allow);
    // Normalising keeps the length and order of a list. "[::1]" and "::1" end up as the same text,
    // and both stay.
    EXPECT_EQ(prepared->deny, (std::vector<std::string>{"example.com", "10.0.0.0", "::1", "::1"}));
    EXPECT_EQ(prepared->allow, (std::vector<std::string>{"*.foo.com", "bar.org"}));
    ASSERT_TRUE(prepared->logging);
    // The logging settings pass through unchanged, and the unknown member "x" in the input does no
    // harm.
    EXPECT_EQ(prepared->logging->decision_log_path, "/l");
}

TEST(ProxyPolicy, RefusedPolicyIsAPolicyError) {
    // A refused policy makes this call return, which is why it can run inside the test process.
    auto result = run_proxy_mode(R"({"deny":[1]})");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ProxyErrorKind::Policy);
    // Three layers make up the text: the prefix for the error kind, the step that failed, and in
    // brackets the reader's own message with its position.
    EXPECT_EQ(format_proxy_error(result.error()),
              "proxy policy error: policy parse error (invalid type: integer `1`, expected a string "
              "at line 1 column 10)");
}

}  // namespace
}  // namespace sandbox
