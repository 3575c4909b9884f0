// Host rules, rule sets and the allow/deny decision.
#include "network/matcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sandbox {
namespace {

namespace ip = boost::asio::ip;

// Checks how host patterns become rules, how rules are gathered into sets, and how a host with its
// resolved addresses is matched and then allowed or denied. The tests follow that path:
// parse_host_rule first, then build_rule_set and compile_rule_list, then find_matching_rule and
// decide_host, which report the normalised text of the rule that hit. Because expected values are
// literal texts, a change in normalisation shows up in the later tests as well. The helpers turn
// short literals into library values, and the tests share no state.
std::vector<ip::address> addrs(std::initializer_list<const char*> texts) {
    std::vector<ip::address> out;
    // make_address throws on text that is not an address, so a mistyped literal fails the test
    // instead of being skipped.
    for (const char* t : texts) out.push_back(ip::make_address(t));
    return out;
}

// "exact:<host>", "wildcard:<suffix>", "cidr:<address>/<prefix>" or "error:<text>",
// followed by " pattern=<pattern>" for rules.
std::string describe(std::string_view pattern) {
    // Kind, value and kept pattern are joined into one text so that a table row checks them in a
    // single comparison.
    auto rule = parse_host_rule(pattern);
    if (!rule) return "error:" + rule.error();
    std::string kind;
    // get_if gives null when the variant holds another kind, so the branches simply try the kinds
    // in turn.
    if (auto* e = std::get_if<ExactRule>(&rule->kind)) {
        kind = "exact:" + e->host;
    } else if (auto* w = std::get_if<WildcardRule>(&rule->kind)) {
        kind = "wildcard:" + w->suffix;
    } else {
        // What is neither exact nor wildcard must be a range here. A further kind added to the
        // variant without a branch above would make std::get throw.
        const auto& n = std::get<CidrRule>(rule->kind).network;
        kind = "cidr:" + n.address.to_string() + "/" + std::to_string(n.prefix);
    }
    return kind + " pattern=" + rule->pattern;
}

TEST(HostRule, PatternsCompile) {
    struct Case {
        std::string_view pattern;
        std::string_view expected;
    };
    // Ranges keep their text as written apart from outer white space, so " 2001:DB8::/32 " stays
    // in upper case, while host forms keep the cleaned text. A link is replaced by its label even
    // in the middle of a text: "see [example.com](x)" becomes the host "see example.com".
    const Case cases[] = {
        {"example.com", "exact:example.com pattern=example.com"},
        {"  Example.COM.  ", "exact:example.com pattern=example.com"},
        {"example.com...", "exact:example.com pattern=example.com"},
        {"[example.com](https://anything.example/x)", "exact:example.com pattern=example.com"},
        {"see [example.com](x)", "exact:see example.com pattern=see example.com"},
        {"[example.com]", "exact:example.com pattern=example.com"},
        {"[example.com] (x)", "exact:example.com pattern=example.com"},
        {"https://Example.com:8443/path?q=1", "exact:example.com pattern=example.com"},
        {"example.com:", "exact:example.com pattern=example.com"},
        {"example.com:http", "exact:example.com:http pattern=example.com:http"},
        {"10.0.0.0/8", "cidr:10.0.0.0/8 pattern=10.0.0.0/8"},
        {"10.1.2.3", "cidr:10.1.2.3/32 pattern=10.1.2.3"},
        {"10.1.2.3/8", "cidr:10.1.2.3/8 pattern=10.1.2.3/8"},
        {"10.0.0.0/255.0.0.0", "cidr:10.0.0.0/8 pattern=10.0.0.0/255.0.0.0"},
        {"10.0.0.0/+8", "cidr:10.0.0.0/8 pattern=10.0.0.0/+8"},
        {"0.0.0.0/0", "cidr:0.0.0.0/0 pattern=0.0.0.0/0"},
        {" 2001:DB8::/32 ", "cidr:2001:db8::/32 pattern=2001:DB8::/32"},
        {"::1", "cidr:::1/128 pattern=::1"},
        {"::ffff:10.0.0.1/120", "cidr:::ffff:10.0.0.1/120 pattern=::ffff:10.0.0.1/120"},
        // Malformed address ranges fall through to the host form.
        {"10.0.0.0/33", "exact:10.0.0.0 pattern=10.0.0.0"},
        {"10.0.0.0/255.0.255.0", "exact:10.0.0.0 pattern=10.0.0.0"},
        {"10.0.0.0/8/8", "exact:10.0.0.0 pattern=10.0.0.0"},
        {"010.0.0.1", "exact:010.0.0.1 pattern=010.0.0.1"},
        {"2001:db8::/129", "exact:2001:db8:: pattern=2001:db8::"},
        {"[::1]", "exact:::1 pattern=::1"},
        {"[::1]:443", "exact:::1 pattern=::1"},
        {"fe80::1%eth0", "exact:fe80::1%eth0 pattern=fe80::1%eth0"},
        {"[fe80::1", "exact:[fe80::1 pattern=[fe80::1"},
        // Wildcards.
        {"*.example.com", "wildcard:example.com pattern=*.example.com"},
        {"*.Example.COM.", "wildcard:example.com pattern=*.example.com"},
        {"*.*.example.com", "wildcard:example.com pattern=*.*.example.com"},
        {"*.fo?o.com", "wildcard:fo?o.com pattern=*.fo?o.com"},
        // Unicode white space and lower-casing.
        {"\u00a0B\u00dcCHER.de\u3000", "exact:b\u00fccher.de pattern=b\u00fccher.de"},
        {"\u039f\u0394\u039f\u03a3", "exact:\u03bf\u03b4\u03bf\u03c2 pattern=\u03bf\u03b4\u03bf\u03c2"},
        // Refusals.
        {"", "error:empty pattern"},
        {" \t\n ", "error:empty pattern"},
        {"[](x)", "error:empty pattern"},
        {"/", "error:empty domain pattern"},
        {".", "error:empty domain pattern"},
        {"https:///path", "error:empty domain pattern"},
        {"*.*", "error:invalid wildcard pattern"},
        {"*.exa*mple.com", "error:invalid wildcard pattern"},
        // Trailing dots go before the wildcard test, so "*." is a lone "*".
        {"*.", "error:unsupported wildcard pattern"},
        {"*", "error:unsupported wildcard pattern"},
        {"foo*.com", "error:unsupported wildcard pattern"},
        {"a.*.com", "error:unsupported wildcard pattern"},
        {"foo?.com", "error:unsupported wildcard pattern"},
    };
    for (const auto& c : cases) {
        // The pattern is quoted in the message because some rows are empty or hold just white
        // space.
        EXPECT_EQ(describe(c.pattern), c.expected) << "pattern: '" << c.pattern << "'";
    }
}

// build_rule_set splits the rules by kind and keeps the input order within a kind.
// compile_rule_list returns one unsplit list and puts the list's name in front of an error.
TEST(RuleSet, BuildStopsAtTheFirstBadPattern) {
    const std::vector<std::string> good = {"a.com", "*.b.com", "10.0.0.0/8", "c.com", "::1"};
    auto set = build_rule_set(good);
    ASSERT_TRUE(set);
    // Sizes are asserted rather than expected, because the indexing after them would read past the
    // end of a shorter vector.
    ASSERT_EQ(set->exact.size(), 2u);
    EXPECT_EQ(set->exact[0].pattern, "a.com");
    EXPECT_EQ(set->exact[1].pattern, "c.com");
    ASSERT_EQ(set->wildcard.size(), 1u);
    EXPECT_EQ(set->wildcard[0].suffix, "b.com");
    ASSERT_EQ(set->cidr.size(), 2u);
    EXPECT_EQ(set->cidr[1].pattern, "::1");

    // Two entries are bad, "*" at index 2 and the empty text at index 3. Reporting the wildcard
    // error shows that the list is read from the front and left at the first failure.
    const std::vector<std::string> bad = {"a.com", "b.com", "*", ""};
    EXPECT_EQ(build_rule_set(bad).error(), "unsupported wildcard pattern");
    // An empty list is accepted and gives a set without rules.
    EXPECT_TRUE(build_rule_set(std::vector<std::string>{})->exact.empty());

    EXPECT_EQ(compile_rule_list("deny", bad).error(), "deny invalid: unsupported wildcard pattern");
    auto compiled = compile_rule_list("allow", good);
    ASSERT_TRUE(compiled);
    ASSERT_EQ(compiled->size(), 5u);
    // Index 1 is the wildcard, as in the input, since this list is not divided by kind.
    EXPECT_EQ((*compiled)[1].pattern, "*.b.com");
}

TEST(RuleSet, SecondPassOfNormalisedPatterns) {
    // The start-up compiles the normalised texts again: "10.0.0.0/33" became
    // "10.0.0.0", which now reads as an address range of prefix 32.
    auto first = compile_rule_list("deny", std::vector<std::string>{"10.0.0.0/33", "[::1]"});
    ASSERT_TRUE(first);
    std::vector<std::string> texts;
    // Just the kept texts go into the second round. The kinds found in the first are dropped,
    // which is how both entries can turn from exact hosts into ranges.
    for (const auto& r : *first) texts.push_back(r.pattern);
    auto second = build_rule_set(texts);
    ASSERT_TRUE(second);
    ASSERT_EQ(second->cidr.size(), 2u);
    EXPECT_EQ(second->cidr[0].network.prefix, 32);
    // The brackets made "[::1]" an exact host in the first round. The kept text has lost them and
    // reads as a single IPv6 address.
    EXPECT_EQ(second->cidr[1].network.prefix, 128);
}

// A wildcard covers its bare suffix and the names below it, but needs a dot in front of the
// suffix: example.com and a.example.com match, badexample.com does not.
TEST(FindMatchingRule, HostsAndAddresses) {
    const std::vector<std::string> patterns = {"*.example.com", "exact.org", "10.0.0.0/8", "2001:db8::/32", "::1"};
    auto set = build_rule_set(patterns).value();
    struct Case {
        std::string_view host;
        std::vector<ip::address> addresses;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"example.com", {}, "*.example.com"},
        {"a.example.com", {}, "*.example.com"},
        {"A.Example.Com.", {}, "*.example.com"},
        {"  a.b.EXAMPLE.com  ", {}, "*.example.com"},
        {"badexample.com", {}, std::nullopt},
        {"example.com.evil", {}, std::nullopt},
        {"exact.org:443", {}, "exact.org"},
        {"exact.org:", {}, "exact.org"},
        {"exact.org.:443", {}, std::nullopt},  // the dot before a port stays
        {"[exact.org]:443", {}, "exact.org"},
        {"exact.org:44a", {}, std::nullopt},
        {"sub.exact.org", {}, std::nullopt},
        {"host", addrs({"10.200.3.4"}), "10.0.0.0/8"},
        {"host", addrs({"11.0.0.1"}), std::nullopt},
        {"host", addrs({"::ffff:10.1.1.1"}), std::nullopt},  // mapped addresses stay IPv6
        {"host", addrs({"2001:db8:ffff::1"}), "2001:db8::/32"},
        {"host", addrs({"11.0.0.1", "::1"}), "::1"},
        // Addresses outer, ranges inner.
        {"host", addrs({"2001:db8::5", "10.1.2.3"}), "2001:db8::/32"},
        {"10.1.2.3", {}, std::nullopt},  // a literal host alone never meets a range
    };
    for (const auto& c : cases) {
        // No name rule covers "host", so in the rows that use it the addresses alone decide.
        EXPECT_EQ(find_matching_rule(set, c.host, c.addresses), c.expected) << c.host;
    }
}

// Prefix lengths that end inside a byte, each range compiled the way the
// proxy's start-up does (the kept pattern texts compiled a second time), and
// addresses just inside and just outside its ends, worked out by hand.
TEST(FindMatchingRule, PrefixesEndingInsideAByte) {
    struct Case {
        std::string pattern;
        const char* address;
        // States just whether the range holds the address. The expected text is worked out in the
        // loop, because it depends on the normalised pattern.
        bool matches;
    };
    // With /12 the upper four bits of the second byte still count. 16 is 0001 0000 and 31 is 0001
    // 1111, equal in those bits, whereas 32 is 0010 0000 and 15 is 0000 1111. Comparing whole
    // bytes alone would get these rows wrong.
    const Case cases[] = {
        // /12: 172.16.0.0 to 172.31.255.255, also when written unmasked.
        {"172.16.0.0/12", "172.16.0.0", true},
        {"172.16.0.0/12", "172.31.255.255", true},
        {"172.16.0.0/12", "172.32.0.0", false},
        {"172.16.0.0/12", "172.15.255.255", false},
        {"172.20.1.2/12", "172.16.0.1", true},
        {"172.20.1.2/12", "172.32.0.1", false},
        // /20: 10.1.16.0 to 10.1.31.255.
        {"10.1.16.0/20", "10.1.16.0", true},
        {"10.1.16.0/20", "10.1.31.255", true},
        {"10.1.16.0/20", "10.1.32.0", false},
        {"10.1.16.0/20", "10.1.15.255", false},
        // /25: the upper and the lower half of 192.168.1.0/24.
        {"192.168.1.128/25", "192.168.1.128", true},
        {"192.168.1.128/25", "192.168.1.255", true},
        {"192.168.1.128/25", "192.168.1.127", false},
        {"192.168.1.0/25", "192.168.1.127", true},
        {"192.168.1.0/25", "192.168.1.128", false},
        // /31: a pair of addresses, .4 and .5.
        {"192.168.1.4/31", "192.168.1.5", true},
        {"192.168.1.5/31", "192.168.1.4", true},
        {"192.168.1.4/31", "192.168.1.3", false},
        {"192.168.1.4/31", "192.168.1.6", false},
        // /33 is no IPv4 range: the host form keeps 10.0.0.0, which the second
        // compilation reads as that one address.
        {"10.0.0.0/33", "10.0.0.0", true},
        {"10.0.0.0/33", "10.0.0.1", false},
        {"10.0.0.0/33", "10.255.255.255", false},
        // For IPv6 /33 is a range: 2001:db8:: to 2001:db8:7fff:ffff:ffff:ffff:ffff:ffff.
        {"2001:db8::/33", "2001:db8:7fff:ffff:ffff:ffff:ffff:ffff", true},
        {"2001:db8::/33", "2001:db8:8000::", false},
        // /127: a pair of addresses, ::0 and ::1, or ::2 and ::3.
        {"2001:db8::/127", "2001:db8::1", true},
        {"2001:db8::/127", "2001:db8::2", false},
        {"2001:db8::3/127", "2001:db8::2", true},
        {"2001:db8::3/127", "2001:db8::1", false},
        {"2001:db8::3/127", "2001:db8::4", false},
    };
    for (const auto& c : cases) {
        // One pattern per list, so that no other range can answer for the one under test.
        auto compiled = compile_rule_list("deny", std::vector<std::string>{c.pattern});
        ASSERT_TRUE(compiled) << c.pattern;
        const std::string kept = (*compiled)[0].pattern;
        auto set = build_rule_set(std::vector<std::string>{kept});
        ASSERT_TRUE(set) << c.pattern;
        const auto expected = c.matches ? std::optional<std::string>(kept) : std::nullopt;
        EXPECT_EQ(find_matching_rule(*set, "host", addrs({c.address})), expected) << c.pattern << " " << c.address;
    }
}

// Both rules fit a.example.com and the wildcard is listed first, yet the exact rule is reported,
// because exact rules are searched before wildcards.
TEST(FindMatchingRule, ExactBeforeWildcardWhateverTheOrder) {
    auto set = build_rule_set(std::vector<std::string>{"*.example.com", "a.example.com"}).value();
    EXPECT_EQ(find_matching_rule(set, "a.example.com", {}), "a.example.com");
    // Compiled once, the bracketed form stays an exact host and so can match by name without
    // addresses. A set built from the bare "::1" would hold a range, which a literal host alone
    // does not meet.
    auto bracketed = build_rule_set(std::vector<std::string>{"[::1]"}).value();
    // The host side loses its brackets and port as well, so this form and the bare one below reach
    // the same rule.
    EXPECT_EQ(find_matching_rule(bracketed, "[::1]:443", {}), "::1");
    EXPECT_EQ(find_matching_rule(bracketed, "::1", {}), "::1");
}

// The patterns must be valid, since the result is unwrapped without a check. Both lists have the
// same type, so swapping them still compiles; deny comes first, as in the table below.
PolicyMatcher matcher_for(std::vector<std::string> deny, std::vector<std::string> allow, Decision default_decision) {
    NetworkPolicy policy;
    policy.deny = std::move(deny);
    policy.allow = std::move(allow);
    policy.default_decision = default_decision;
    return build_policy_matcher(policy).value();
}

// Deny rules are tried first, then the allow list; the default decision counts just when the allow
// list is empty. With allow {"b.com"} and a default of Allow, a.com hits nothing and is still
// denied, with the allow list as the reason.
TEST(DecideHost, Precedence) {
    struct Case {
        std::vector<std::string> deny;
        std::vector<std::string> allow;
        Decision default_decision;
        std::string host;
        std::vector<ip::address> addresses;
        // Holds the text of the rule that hit, the decision and its reason. The text is absent
        // when no rule hit, also where the allow list caused the denial.
        PolicyDecision expected;
    };
    const std::vector<Case> cases = {
        {{}, {}, Decision::Deny, "a.com", {}, {std::nullopt, Decision::Deny, DecisionReason::DefaultDeny}},
        {{}, {}, Decision::Allow, "a.com", {}, {std::nullopt, Decision::Allow, DecisionReason::DefaultAllow}},
        {{}, {"b.com"}, Decision::Allow, "a.com", {}, {std::nullopt, Decision::Deny, DecisionReason::AllowList}},
        {{}, {"b.com"}, Decision::Deny, "a.com", {}, {std::nullopt, Decision::Deny, DecisionReason::AllowList}},
        {{"*.a.com"},
         {"x.a.com"},
         Decision::Allow,
         "x.a.com",
         {},
         {"*.a.com", Decision::Deny, DecisionReason::DenyList}},
        {{}, {"*.A.com."}, Decision::Deny, "x.a.com", {}, {"*.a.com", Decision::Allow, DecisionReason::AllowList}},
        {{"10.0.0.0/8"},
         {"a.com"},
         Decision::Allow,
         "a.com",
         addrs({"10.0.0.1"}),
         {"10.0.0.0/8", Decision::Deny, DecisionReason::DenyList}},
        // Without resolved addresses only the name decides.
        {{"10.0.0.0/8"},
         {"a.com"},
         Decision::Allow,
         "a.com",
         {},
         {"a.com", Decision::Allow, DecisionReason::AllowList}},
    };
    for (const auto& c : cases) {
        const auto matcher = matcher_for(c.deny, c.allow, c.default_decision);
        EXPECT_EQ(decide_host(matcher, c.host, c.addresses), c.expected) << c.host;
    }
}

// Unlike compile_rule_list, build_policy_matcher passes on the pattern error without naming the
// list it came from.
TEST(DecideHost, MatcherBuildErrorsAreBare) {
    NetworkPolicy policy;
    policy.deny = {"a.com", "b.com", ""};
    EXPECT_EQ(build_policy_matcher(policy).error(), "empty pattern");
    // The deny list is made valid first, so the next error can come just from the allow list.
    policy.deny = {"a.com"};
    policy.allow = {"*.*"};
    EXPECT_EQ(build_policy_matcher(policy).error(), "invalid wildcard pattern");
    policy.allow = {"b.com"};
    auto matcher = build_policy_matcher(policy);
    ASSERT_TRUE(matcher);
    // default_decision was not set on this policy, so the flag reflects the Deny that
    // NetworkPolicy starts with.
    EXPECT_TRUE(matcher->deny_by_default);
    EXPECT_TRUE(matcher->has_allow_patterns);
}

// Names are looked up by numeric value, so reordering the enumerators or inserting one before the
// end breaks this test.
TEST(DecisionReasonNames, InValueOrder) {
    const char* names[] = {"deny_list",     "allow_list",     "default_deny",
                           "default_allow", "policy_invalid", "unsupported_protocol"};
    // The bound has to be kept in step with the array above; a reason appended to the enumeration
    // stays unchecked until both grow.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(decision_reason_name(static_cast<DecisionReason>(i)), names[i]);
    }
}

}  // namespace
}  // namespace sandbox
