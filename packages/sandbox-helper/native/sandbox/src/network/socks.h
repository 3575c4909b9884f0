// The proxy's SOCKS5 port: the accept loop, and one session per client (RFC
// 1928 without authentication, CONNECT only): greeting, request, policy
// decision with its decision-log line, reply, connection to the target and
// the byte relay.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "network/logging.h"
#include "network/matcher.h"
#include "network/util.h"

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
boost::asio::awaitable<std::expected<void, SocksError>> serve_socks_connection(
    boost::asio::ip::tcp::socket client, std::shared_ptr<const PolicyMatcher> matcher,
    std::shared_ptr<DecisionLogger> logger, std::string session_id);

// Runs a session and reports its error on standard error.
boost::asio::awaitable<void> socks_client_task(boost::asio::ip::tcp::socket client,
                                               std::shared_ptr<const PolicyMatcher> matcher,
                                               std::shared_ptr<DecisionLogger> logger,
                                               std::string session_id);

// The accept loop; runs until the runtime stops.
boost::asio::awaitable<void> run_socks_listener(boost::asio::ip::tcp::acceptor listener, Runtime& runtime,
                                                std::shared_ptr<const PolicyMatcher> matcher,
                                                std::shared_ptr<DecisionLogger> logger,
                                                std::string session_id);

// Binds 127.0.0.1 with a system-chosen port, starts the accept loop and gives
// back the port.
std::expected<std::uint16_t, SocksError> start_socks_listener(Runtime& runtime,
                                                              std::shared_ptr<const PolicyMatcher> matcher,
                                                              std::shared_ptr<DecisionLogger> logger,
                                                              std::string session_id);

// Whether an accept failure concerns only the connection being accepted (the
// loop goes on at once) rather than the process (it pauses first).
bool is_per_connection_accept_error(const boost::system::error_code& ec);

}  // namespace sandbox
