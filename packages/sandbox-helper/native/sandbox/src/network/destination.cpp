#include "network/destination.h"

namespace sandbox {

asio::awaitable<DestinationCheck> check_destination(const ProxyContext& context, std::string_view protocol,
                                                    std::string host, std::uint16_t port) {
    DestinationCheck check;
    check.resolution = co_await resolve_host(host, port);
    check.decision = decide_host(*context.policy_matcher, host, check.resolution.addresses);
    const PolicyDecision& d = check.decision;
    log_decision(*context.decision_logger, protocol, host, port, check.resolution.addresses, d.decision, d.reason,
                 d.matched_rule);
    co_return check;
}

}  // namespace sandbox
