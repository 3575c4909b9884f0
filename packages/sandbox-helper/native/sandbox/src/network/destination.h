// One destination of a client, whatever protocol it came by (CONNECT, a plain
// HTTP request, SOCKS5): resolved, decided by the policy and written to the
// decision log, in that order, before anything is answered or connected; and
// the connection to an allowed one, which goes only to the addresses the
// policy allows on their own. Also the per-connection context every
// protocol's connection carries.
#pragma once

#include <utility>  // before the asio headers, which use std::exchange
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "network/logging.h"
#include "network/matcher.h"
#include "network/outbound_connect.h"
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
    // All the addresses the host resolved to: the decision and its log line
    // take them together.
    Resolution resolution;
    PolicyDecision decision;
    // Of an allowed destination, the addresses of `resolution` that the
    // policy allows each on its own (the same host with that one address), in
    // the resolver's order: the only ones it is connected to, so that a name
    // cannot lead to a denied address by resolving to an allowed one beside
    // it.
    std::vector<asio::ip::address> allowed_addresses;
};

// Resolves host and port, decides on the host as given and its addresses, and
// writes one decision line with `protocol` ("connect", "http", "socks5").
// Never fails: a failed lookup leaves the name alone to decide. With
// `cancel`, the client is watched from the lookup on: when it leaves during
// the lookup, nothing is decided or written and `resolution.abandoned` is set.
asio::awaitable<DestinationCheck> check_destination(const ProxyContext& context, std::string_view protocol,
                                                    std::string host, std::uint16_t port, RequestCancel* cancel);

// Connects an allowed destination to its allowed addresses, one after another
// in order, without a second lookup. The failure is the last attempt's error;
// with no address to try, the lookup's error or "could not resolve to any
// address" when the host resolved to nothing, and the failure of an
// unreachable host when the policy allows none of its addresses on its own.
// `cancel`, when given, gives the attempt up when its client leaves.
asio::awaitable<std::expected<asio::ip::tcp::socket, ConnectFailure>> connect_destination(const DestinationCheck& check,
                                                                                          std::uint16_t port,
                                                                                          RequestCancel* cancel);

}  // namespace sandbox
