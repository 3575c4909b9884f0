// One destination of a client, whatever protocol it came by (CONNECT, a plain
// HTTP request, SOCKS5): resolved, decided by the policy and written to the
// decision log, in that order, before anything is answered or connected. Also
// the per-connection context every protocol's connection carries.
#pragma once

#include <utility>  // before the asio headers, which use std::exchange
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "network/logging.h"
#include "network/matcher.h"
#include "network/resolve.h"

namespace sandbox {

// What every connection and request of the proxy share: the session id (a
// copy per connection) and the shared matcher and decision logger.
struct ProxyContext {
    std::string session_id;
    std::shared_ptr<const PolicyMatcher> policy_matcher;
    std::shared_ptr<DecisionLogger> decision_logger;
};

struct DestinationCheck {
    // The addresses that decided; an allowed destination is connected to them.
    Resolution resolution;
    PolicyDecision decision;
};

// Resolves host and port, decides on the host as given and its addresses, and
// writes one decision line with `protocol` ("connect", "http", "socks5").
// Never fails: a failed lookup leaves the name alone to decide.
asio::awaitable<DestinationCheck> check_destination(const ProxyContext& context, std::string_view protocol,
                                                    std::string host, std::uint16_t port);

}  // namespace sandbox
