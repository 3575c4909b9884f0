// The proxy's outbound connections: a TCP connection to addresses a
// destination was already resolved to, never to a second lookup.
#pragma once

#include <utility>  // before the asio headers, which use std::exchange
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "network/http_message.h"

namespace sandbox {

struct ConnectFailure {
    boost::system::error_code code;  // empty for failures without a system code
    std::string text;
};

// The failure of a connection to a host that cannot be reached, in the
// system's words.
ConnectFailure host_unreachable_failure();

// Connects to `addresses`, one after another in order, until one connection
// is established. IPv6 sockets are IPv6-only, and the unspecified addresses
// (0.0.0.0, ::) are never connected to. The failure is the last attempt's
// error, or `none` when there is no address to try. When `cancel` is given
// and its request is cancelled (the client left), the attempt under way is
// closed at once and no further address is tried.
asio::awaitable<std::expected<asio::ip::tcp::socket, ConnectFailure>> connect_addresses(
    std::span<const asio::ip::address> addresses, std::uint16_t port, ConnectFailure none, RequestCancel* cancel);

}  // namespace sandbox
