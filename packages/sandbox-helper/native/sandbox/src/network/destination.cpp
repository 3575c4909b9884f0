/*
 * Checks a destination and connects to it in two steps that share one DestinationCheck: the first
 * fills in the lookup, the decision and the permitted addresses, the second reads them and looks
 * nothing up again.
 */
#include "network/destination.h"

namespace sandbox {

asio::awaitable<DestinationCheck> check_destination(const ProxyContext& context, std::string_view protocol,
                                                    std::string host, std::uint16_t port, RequestCancel* cancel) {
    DestinationCheck check;
    check.resolution = co_await resolve_host(host, port, cancel);
    if (check.resolution.abandoned) co_return check;
    const PolicyMatcher& matcher = *context.policy_matcher;
    // The decision takes the addresses together; the list may be empty after a failed lookup.
    check.decision = decide_host(matcher, host, check.resolution.addresses);
    const PolicyDecision& d = check.decision;
    log_decision(*context.decision_logger, protocol, host, port, check.resolution.addresses, d.decision, d.reason,
                 d.matched_rule);
    const auto& addresses = check.resolution.addresses;
    if (d.decision == Decision::Allow && addresses.size() == 1) {
        // One address alone was just decided on.
        check.allowed_addresses = addresses;
    } else if (d.decision == Decision::Allow) {
        // The joint decision does not say which address is acceptable, so each is asked about
        // alone. Of two addresses where the policy allows just the second by itself, only the
        // second is kept.
        for (const auto& address : addresses) {
            if (decide_host(matcher, host, std::span(&address, 1)).decision == Decision::Allow) {
                check.allowed_addresses.push_back(address);
            }
        }
    }
    co_return check;
}

asio::awaitable<std::expected<asio::ip::tcp::socket, ConnectFailure>> connect_destination(const DestinationCheck& check,
                                                                                          std::uint16_t port,
                                                                                          RequestCancel* cancel) {
    // This failure is for an empty list of allowed addresses. Addresses that were found but not
    // allowed come first, then the lookup's own error, then this default text.
    ConnectFailure none{{}, "could not resolve to any address"};
    if (!check.resolution.addresses.empty()) {
        none = host_unreachable_failure();
    } else if (check.resolution.lookup_error) {
        none.text = *check.resolution.lookup_error;
    }
    co_return co_await connect_addresses(check.allowed_addresses, port, std::move(none), cancel);
}

}  // namespace sandbox
