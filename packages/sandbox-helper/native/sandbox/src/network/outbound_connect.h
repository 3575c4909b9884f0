// The proxy's outbound connections: a TCP connection to the addresses a
// destination was resolved to (and decided on), never to a second lookup.
#pragma once

#include <utility>  // before the asio headers, which use std::exchange
#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "network/resolve.h"

namespace sandbox {

struct ConnectFailure {
    boost::system::error_code code;  // empty for failures without a system code
    std::string text;
};

// Connects to the resolved addresses themselves, one after another in order,
// never looking the name up again. IPv6 sockets are IPv6-only, and the
// unspecified addresses (0.0.0.0, ::) are never connected to. The failure is
// the last attempt's error, the lookup's error, or "could not resolve to any
// address".
asio::awaitable<std::expected<asio::ip::tcp::socket, ConnectFailure>> connect_resolved(const Resolution& resolution,
                                                                                       std::uint16_t port);

}  // namespace sandbox
