// Host rules and the allow/deny decision of the network policy: one pattern
// text compiled into a `HostRule` (exact host, wildcard suffix or address
// range), a pattern list into a `RuleSet`, the deny and allow sets into the
// read-only `PolicyMatcher`, and `decide_host` for one destination (its host
// text and resolved addresses). Pure computation, shared without locks.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "network/policy.h"

namespace sandbox {

// An IP network: the address as written (not masked) and the prefix length
// (0..32 for IPv4, 0..128 for IPv6).
struct IpNetwork {
    boost::asio::ip::address address;
    std::uint8_t prefix = 0;
    bool contains(const boost::asio::ip::address& candidate) const;
    friend bool operator==(const IpNetwork&, const IpNetwork&) = default;
};

struct ExactRule {
    std::string host;  // lower case
    friend bool operator==(const ExactRule&, const ExactRule&) = default;
};
struct WildcardRule {
    std::string suffix;  // lower case, without the leading "*."
    friend bool operator==(const WildcardRule&, const WildcardRule&) = default;
};
struct CidrRule {
    IpNetwork network;
    friend bool operator==(const CidrRule&, const CidrRule&) = default;
};

// The kinds in tag order: Exact (0), Wildcard (1), Cidr (2).
using RuleKind = std::variant<ExactRule, WildcardRule, CidrRule>;

struct HostRule {
    // The normalised pattern text reported as the matched rule: the lower-case
    // host form (a wildcard keeps its "*."), or an address range as written.
    std::string pattern;
    RuleKind kind;
    friend bool operator==(const HostRule&, const HostRule&) = default;
};

struct RuleSet {
    struct Exact {
        std::string host;
        std::string pattern;
    };
    struct Wildcard {
        std::string suffix;
        std::string pattern;
    };
    struct Cidr {
        std::string pattern;
        IpNetwork network;
    };
    std::vector<Exact> exact;
    std::vector<Wildcard> wildcard;
    std::vector<Cidr> cidr;
};

// Error texts: "empty pattern", "empty domain pattern",
// "invalid wildcard pattern", "unsupported wildcard pattern".
std::expected<HostRule, std::string> parse_host_rule(std::string_view pattern);

// Compiles the list in order; the first bad pattern's error text, unchanged.
std::expected<RuleSet, std::string> build_rule_set(std::span<const std::string> patterns);

// The pattern of the first matching rule: exact names, then wildcard
// suffixes, then address ranges (addresses outer, ranges inner).
std::optional<std::string> find_matching_rule(const RuleSet& rules, std::string_view host,
                                              std::span<const boost::asio::ip::address> addresses);

// Compiles each pattern; at the first bad one "{label} invalid: {error}".
std::expected<std::vector<HostRule>, std::string> compile_rule_list(std::string_view label,
                                                                    std::span<const std::string> patterns);

// Why a decision was taken, in value order.
enum class DecisionReason : std::uint8_t {
    DenyList = 0,
    AllowList = 1,
    DefaultDeny = 2,
    DefaultAllow = 3,
    PolicyInvalid = 4,
    UnsupportedProtocol = 5,
};

// "deny_list", "allow_list", "default_deny", "default_allow",
// "policy_invalid", "unsupported_protocol".
std::string_view decision_reason_name(DecisionReason reason);

struct PolicyDecision {
    std::optional<std::string> matched_rule;
    Decision decision = Decision::Deny;
    DecisionReason reason = DecisionReason::DefaultDeny;
    friend bool operator==(const PolicyDecision&, const PolicyDecision&) = default;
};

struct PolicyMatcher {
    RuleSet deny;
    RuleSet allow;
    bool deny_by_default = true;
    bool has_allow_patterns = false;
};

// Builds the deny set, then the allow set; the bare error text of the first
// bad pattern.
std::expected<PolicyMatcher, std::string> build_policy_matcher(const NetworkPolicy& policy);

// A deny pattern wins, then an allow pattern; with no match a non-empty
// allow list denies, otherwise the default decides. Never fails.
PolicyDecision decide_host(const PolicyMatcher& matcher, std::string_view host,
                           std::span<const boost::asio::ip::address> addresses);

}  // namespace sandbox
