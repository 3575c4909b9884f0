/*
 * Decides whether a host may be reached, by comparing its name and resolved addresses with the
 * deny and allow patterns of a policy. `build_policy_matcher` parses each pattern once into an
 * exact name, a wildcard suffix or an IP network, and sorts them into one `RuleSet` per list.
 * `decide_host` then searches the deny set before the allow set and falls back to the defaults if
 * neither matches. Patterns and hosts are both trimmed, lower-cased and freed of trailing dots, so
 * names can be compared as plain strings.
 */
#include "network/matcher.h"

#include <arpa/inet.h>

#include <array>
#include <bit>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "text.h"

namespace sandbox {

namespace ip = boost::asio::ip;

namespace {

// Makes the absolute form "example.com." equal to "example.com". Text made only of dots becomes
// empty, which `parse_host_rule` rejects.
std::string strip_trailing_dots(std::string text) {
    while (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

// An unsigned 8-bit decimal number; one leading '+' is accepted.
std::optional<unsigned> parse_prefix(std::string_view text) {
    // `std::from_chars` does not take a plus sign, so it is removed first. Only one is removed,
    // and "++8" then fails the digit test.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || !all_ascii_digits(text)) return std::nullopt;
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits too long for `unsigned` come back as an error code, and smaller values above 255 are
    // caught by the range test. The tighter limits of 32 and 128 are left to the caller.
    if (ec != std::errc{} || ptr != text.data() + text.size() || value > 255) return std::nullopt;
    return value;
}

std::optional<ip::address_v4> parse_v4(std::string_view text) {
    std::string s(text);
    std::array<unsigned char, 4> bytes{};
    if (s.find('\0') != std::string::npos || inet_pton(AF_INET, s.c_str(), bytes.data()) != 1) {
        return std::nullopt;
    }
    return ip::address_v4(bytes);
}

std::optional<ip::address_v6> parse_v6(std::string_view text) {
    std::string s(text);
    std::array<unsigned char, 16> bytes{};
    if (s.find('\0') != std::string::npos || inet_pton(AF_INET6, s.c_str(), bytes.data()) != 1) {
        return std::nullopt;
    }
    return ip::address_v6(bytes);
}

// "addr", "addr/len", and for IPv4 also "addr/netmask".
std::optional<IpNetwork> parse_network(std::string_view text) {
    std::string_view addr_text = text;
    std::optional<std::string_view> suffix;
    if (const auto slash = text.find('/'); slash != std::string_view::npos) {
        if (text.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
        addr_text = text.substr(0, slash);
        suffix = text.substr(slash + 1);
    }
    if (auto v4 = parse_v4(addr_text)) {
        unsigned prefix = 32;
        if (suffix) {
            // The netmask form is tried first. A plain length such as "24" is not a dotted
            // address, so it falls through to the next branch.
            if (auto mask = parse_v4(*suffix)) {
                const std::uint32_t bits = mask->to_uint();
                const int ones = std::popcount(bits);
                const std::uint32_t contiguous = ones == 0 ? 0 : ~std::uint32_t{0} << (32 - ones);
                if (bits != contiguous) return std::nullopt;
                prefix = static_cast<unsigned>(ones);
            } else if (auto len = parse_prefix(*suffix); len && *len <= 32) {
                prefix = *len;
            } else {
                return std::nullopt;
            }
        }
        return IpNetwork{ip::address(*v4), static_cast<std::uint8_t>(prefix)};
    }
    if (auto v6 = parse_v6(addr_text)) {
        unsigned prefix = 128;
        if (suffix) {
            auto len = parse_prefix(*suffix);
            if (!len || *len > 128) return std::nullopt;
            prefix = *len;
        }
        return IpNetwork{ip::address(*v6), static_cast<std::uint8_t>(prefix)};
    }
    return std::nullopt;
}

// Compares the leading `prefix` bits byte by byte. A prefix of 20 checks 8, 8 and 4 bits, the last
// with mask 0xF0. A prefix of 0 skips the loop and matches every address of the family.
template <std::size_t N>
bool prefix_equal(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b, unsigned prefix) {
    for (std::size_t i = 0; i < N && prefix > 0; ++i) {
        const unsigned bits = prefix >= 8 ? 8 : prefix;
        const auto mask = static_cast<unsigned char>(0xFF << (8 - bits));
        if ((a[i] & mask) != (b[i] & mask)) return false;
        prefix -= bits;
    }
    return true;
}

// The host as the matcher compares it: trimmed, trailing dots removed,
// lower-cased, then brackets or a numeric port removed.
std::string normalize_match_host(std::string_view host) {
    std::string text = unicode_lowercase(strip_trailing_dots(std::string(trim_white_space(host))));
    if (!text.empty() && text.front() == '[') {
        if (const auto close = text.find(']'); close != std::string::npos) {
            return text.substr(1, close - 1);
        }
        return text;
    }
    const auto colon = text.find(':');
    // Only a lone colon can introduce a port. "example.com:443" loses it, whereas an unbracketed
    // IPv6 address such as "2001:db8::1" has several colons and stays whole.
    if (colon != std::string::npos && text.find(':', colon + 1) == std::string::npos &&
        all_ascii_digits(std::string_view(text).substr(colon + 1))) {
        return text.substr(0, colon);
    }
    return text;
}

}  // namespace

// Both addresses must be of the same family, and no conversion between families is tried.
bool IpNetwork::contains(const ip::address& candidate) const {
    if (address.is_v4() && candidate.is_v4()) {
        return prefix_equal(address.to_v4().to_bytes(), candidate.to_v4().to_bytes(), prefix);
    }
    if (address.is_v6() && candidate.is_v6()) {
        return prefix_equal(address.to_v6().to_bytes(), candidate.to_v6().to_bytes(), prefix);
    }
    return false;
}

// ---------------------------------------------------------------------------
// Patterns

std::expected<HostRule, std::string> parse_host_rule(std::string_view pattern) {
    std::string text(trim_white_space(pattern));

    // A link written as "[label](target)" stands for its label.
    const auto open = text.find('[');
    const auto close = text.find(']');
    // The "(" after the bracket is required so that a bracketed IPv6 address such as "[::1]:443"
    // is not taken for a link. The size test keeps the index within the text.
    if (open != std::string::npos && close != std::string::npos && open < close && close + 1 < text.size() &&
        text[close + 1] == '(') {
        text = text.substr(0, open) + text.substr(open + 1, close - open - 1);
    }

    text = std::string(trim_white_space(text));
    if (text.empty()) return std::unexpected("empty pattern");

    if (auto network = parse_network(text)) {
        return HostRule{text, CidrRule{*network}};
    }

    std::string_view host = text;
    if (const auto scheme = host.find("://"); scheme != std::string_view::npos) {
        host = host.substr(scheme + 3);
    }
    if (const auto slash = host.find('/'); slash != std::string_view::npos) {
        host = host.substr(0, slash);
    }
    if (!host.empty() && host.front() == '[') {
        if (const auto end = host.find(']'); end != std::string_view::npos) {
            host = host.substr(1, end - 1);
        }
    } else if (const auto colon = host.find(':'); colon != std::string_view::npos &&
                                                  host.find(':', colon + 1) == std::string_view::npos &&
                                                  all_ascii_digits(host.substr(colon + 1))) {
        host = host.substr(0, colon);
    }
    // The same trimming, dot removal and lower-casing as in `normalize_match_host`. The two must
    // stay in step, since matching compares the results byte for byte.
    std::string normalized = unicode_lowercase(strip_trailing_dots(std::string(trim_white_space(host))));
    if (normalized.empty()) return std::unexpected("empty domain pattern");

    if (normalized.size() >= 2 && normalized.starts_with("*.")) {
        // Repeated prefixes collapse, so "*.*.example.com" matches just like "*.example.com",
        // though the reported pattern keeps its longer form. A star left over, as in "*.*", is
        // refused.
        std::string_view rest = normalized;
        while (rest.starts_with("*.")) rest.remove_prefix(2);
        if (rest.empty() || rest.find('*') != std::string_view::npos) {
            return std::unexpected("invalid wildcard pattern");
        }
        return HostRule{normalized, WildcardRule{std::string(rest)}};
    }
    // Wildcards are supported only as a leading "*.", so a lone "*" or "ex*mple.com" is an error
    // rather than a literal name that could not match.
    if (normalized.find_first_of("*?") != std::string::npos) {
        return std::unexpected("unsupported wildcard pattern");
    }
    return HostRule{normalized, ExactRule{normalized}};
}

namespace {
void add_rule(RuleSet& set, HostRule rule) {
    if (auto* exact = std::get_if<ExactRule>(&rule.kind)) {
        set.exact.push_back({std::move(exact->host), std::move(rule.pattern)});
    } else if (auto* wildcard = std::get_if<WildcardRule>(&rule.kind)) {
        set.wildcard.push_back({std::move(wildcard->suffix), std::move(rule.pattern)});
    } else {
        set.cidr.push_back({std::move(rule.pattern), std::get<CidrRule>(rule.kind).network});
    }
}
}  // namespace

std::expected<RuleSet, std::string> build_rule_set(std::span<const std::string> patterns) {
    RuleSet set;
    for (const auto& pattern : patterns) {
        auto rule = parse_host_rule(pattern);
        // One bad pattern fails the whole set, so a policy is never applied with some of its rules
        // left out.
        if (!rule) return std::unexpected(std::move(rule.error()));
        add_rule(set, std::move(*rule));
    }
    return set;
}

// Returns the pattern of the first hit, trying exact names, then wildcards, then networks. Network
// rules look only at `addresses`, so they cannot match when the caller passes none.
std::optional<std::string> find_matching_rule(const RuleSet& rules, std::string_view host,
                                              std::span<const ip::address> addresses) {
    const std::string normalized = normalize_match_host(host);
    for (const auto& entry : rules.exact) {
        if (entry.host == normalized) return entry.pattern;
    }
    for (const auto& entry : rules.wildcard) {
        // A wildcard also covers its bare suffix. The check for a dot in front of the suffix is
        // what separates "a.example.com", which matches "*.example.com", from "badexample.com",
        // which does not.
        if (normalized == entry.suffix ||
            (normalized.size() > entry.suffix.size() && normalized.ends_with(entry.suffix) &&
             normalized[normalized.size() - entry.suffix.size() - 1] == '.')) {
            return entry.pattern;
        }
    }
    for (const auto& address : addresses) {
        for (const auto& entry : rules.cidr) {
            if (entry.network.contains(address)) return entry.pattern;
        }
    }
    return std::nullopt;
}

// Unlike `build_rule_set`, this keeps the rules in one list in the order given and puts `label` in
// front of the error, as in "{label} invalid: empty pattern".
std::expected<std::vector<HostRule>, std::string> compile_rule_list(std::string_view label,
                                                                    std::span<const std::string> patterns) {
    std::vector<HostRule> rules;
    rules.reserve(patterns.size());
    for (const auto& pattern : patterns) {
        auto rule = parse_host_rule(pattern);
        if (!rule) return std::unexpected(fmt::format("{} invalid: {}", label, rule.error()));
        rules.push_back(std::move(*rule));
    }
    return rules;
}

// ---------------------------------------------------------------------------
// Decisions

std::string_view decision_reason_name(DecisionReason reason) {
    switch (reason) {
        case DecisionReason::DenyList: return "deny_list";
        case DecisionReason::AllowList: return "allow_list";
        case DecisionReason::DefaultDeny: return "default_deny";
        case DecisionReason::DefaultAllow: return "default_allow";
        case DecisionReason::PolicyInvalid: return "policy_invalid";
        case DecisionReason::UnsupportedProtocol: return "unsupported_protocol";
    }
    // Reached only for a value outside the enumeration. Without a `default` label, compilers can
    // warn when a new reason is not handled above.
    return "policy_invalid";
}

std::expected<PolicyMatcher, std::string> build_policy_matcher(const NetworkPolicy& policy) {
    auto deny = build_rule_set(policy.deny);
    if (!deny) return std::unexpected(std::move(deny.error()));
    auto allow = build_rule_set(policy.allow);
    if (!allow) return std::unexpected(std::move(allow.error()));
    PolicyMatcher matcher;
    matcher.deny = std::move(*deny);
    matcher.allow = std::move(*allow);
    matcher.deny_by_default = policy.default_decision == Decision::Deny;
    // Remembered separately because a non-empty allow list changes what happens to hosts that
    // match nothing, whatever the default decision is.
    matcher.has_allow_patterns = !policy.allow.empty();
    return matcher;
}

PolicyDecision decide_host(const PolicyMatcher& matcher, std::string_view host,
                           std::span<const ip::address> addresses) {
    // Deny is searched first and wins over any allow rule. A host allowed by name is still refused
    // if one of its addresses lies in a denied network.
    if (auto rule = find_matching_rule(matcher.deny, host, addresses)) {
        return {std::move(rule), Decision::Deny, DecisionReason::DenyList};
    }
    if (auto rule = find_matching_rule(matcher.allow, host, addresses)) {
        return {std::move(rule), Decision::Allow, DecisionReason::AllowList};
    }
    // A non-empty allow list is exhaustive: a host not on it is denied even when the default is to
    // allow. The reason is still `AllowList`, and the missing rule tells this case from a real
    // match. The default decision therefore counts only when there are no allow patterns.
    if (matcher.has_allow_patterns) return {std::nullopt, Decision::Deny, DecisionReason::AllowList};
    if (matcher.deny_by_default) return {std::nullopt, Decision::Deny, DecisionReason::DefaultDeny};
    return {std::nullopt, Decision::Allow, DecisionReason::DefaultAllow};
}

}  // namespace sandbox
