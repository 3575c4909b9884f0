// One client of the proxy's SOCKS5 port (RFC 1928 without authentication,
// CONNECT only): greeting, request, the destination's decision with its
// decision-log line, reply, connection to the target and the byte relay; and
// the task that reports a session's error on standard error.
#pragma once

#include <utility>  // before the asio headers, which use std::exchange
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "network/destination.h"

namespace sandbox {

struct SocksError {
    enum class Kind : std::uint8_t { Io = 0, Protocol = 1, PolicyDenied = 2 };
    Kind kind = Kind::Io;
    std::string message;
    // "SOCKS IO error: ", "SOCKS protocol error: " or "SOCKS policy denied: ",
    // followed by the message.
    std::string text() const;
};

// The address part of a SOCKS5 reply: 01, four address bytes and the port, or
// 04, sixteen address bytes and the port (network order).
std::vector<std::uint8_t> encode_bound_address(const boost::asio::ip::tcp::endpoint& endpoint);

// 01 00 00 00 00 00 00: IPv4 0.0.0.0, port 0.
std::vector<std::uint8_t> fallback_bound_address();

// The compressed text of an IPv6 address (RFC 5952, no brackets), as a SOCKS5
// request's host: dotted decimal only for an IPv4-mapped address.
std::string ipv6_host_text(const std::array<std::uint8_t, 16>& bytes);

// One session, to its end; the connection is closed when it returns.
boost::asio::awaitable<std::expected<void, SocksError>> serve_socks_connection(boost::asio::ip::tcp::socket client,
                                                                               ProxyContext context);

// Runs a session and reports its error on standard error; `claim` is held
// until the session ends.
boost::asio::awaitable<void> socks_client_task(boost::asio::ip::tcp::socket client, ProxyContext context,
                                               std::shared_ptr<const void> claim);

}  // namespace sandbox
