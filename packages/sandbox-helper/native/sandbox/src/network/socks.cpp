#include "network/socks.h"

#include <algorithm>
#include <array>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "network/env.h"
#include "network/logging.h"
#include "network/outbound_connect.h"
#include "network/relay.h"
#include "network/stderr_line.h"
#include "network/util.h"

namespace sandbox {

using asio::use_awaitable;
using tcp = asio::ip::tcp;

std::string SocksError::text() const {
  switch (kind) {
    case Kind::Io: return "SOCKS IO error: " + message;
    case Kind::Protocol: return "SOCKS protocol error: " + message;
    case Kind::PolicyDenied: return "SOCKS policy denied: " + message;
  }
  return message;
}

namespace {

template <typename Bytes>
void append_bytes(std::vector<std::uint8_t>& out, const Bytes& bytes) {
  for (auto b : bytes) out.push_back(static_cast<std::uint8_t>(b));
}

}  // namespace

std::vector<std::uint8_t> encode_bound_address(const tcp::endpoint& endpoint) {
  std::vector<std::uint8_t> out;
  const auto address = endpoint.address();
  if (address.is_v4()) {
    out.push_back(0x01);
    const auto bytes = address.to_v4().to_bytes();
    append_bytes(out, bytes);
  } else {
    out.push_back(0x04);
    const auto bytes = address.to_v6().to_bytes();
    append_bytes(out, bytes);
  }
  out.push_back(static_cast<std::uint8_t>(endpoint.port() >> 8));
  out.push_back(static_cast<std::uint8_t>(endpoint.port() & 0xFF));
  return out;
}

std::vector<std::uint8_t> fallback_bound_address() { return {0x01, 0, 0, 0, 0, 0, 0}; }

std::string ipv6_host_text(const std::array<std::uint8_t, 16>& bytes) {
  // The log's address form: compressed hexadecimal groups, dotted decimal
  // only for an IPv4-mapped address.
  return format_ip_address(boost::asio::ip::address_v6(bytes));
}

namespace {

SocksError io_error(const boost::system::error_code& ec) {
  return SocksError{SocksError::Kind::Io, io_error_text(ec)};
}

SocksError protocol_error(std::string message) {
  return SocksError{SocksError::Kind::Protocol, std::move(message)};
}

// Reads exactly `n` bytes.
asio::awaitable<std::expected<void, SocksError>> read_exact(tcp::socket& socket, std::uint8_t* data, std::size_t n) {
  boost::system::error_code ec;
  co_await asio::async_read(socket, asio::buffer(data, n), asio::redirect_error(use_awaitable, ec));
  if (ec) co_return std::unexpected(io_error(ec));
  co_return std::expected<void, SocksError>{};
}

asio::awaitable<std::expected<void, SocksError>> send_socks_reply(tcp::socket& socket, std::uint8_t code,
                                                                  const std::vector<std::uint8_t>& address) {
  std::vector<std::uint8_t> reply(3 + address.size());
  reply[0] = 0x05;
  reply[1] = code;
  reply[2] = 0x00;
  std::copy(address.begin(), address.end(), reply.begin() + 3);
  boost::system::error_code ec;
  co_await asio::async_write(socket, asio::buffer(reply), asio::redirect_error(use_awaitable, ec));
  if (ec) co_return std::unexpected(io_error(ec));
  co_return std::expected<void, SocksError>{};
}

struct SocksRequest {
  std::uint8_t command = 0;
  std::string host;
  std::uint16_t port = 0;
  std::vector<std::uint8_t> destination_bytes;
};

asio::awaitable<std::expected<SocksRequest, SocksError>> read_request(tcp::socket& socket) {
  SocksRequest req;
  std::array<std::uint8_t, 4> head{};
  if (auto r = co_await read_exact(socket, head.data(), 4); !r) co_return std::unexpected(r.error());
  if (head[0] != 0x05) co_return std::unexpected(protocol_error(fmt::format("unsupported SOCKS version in request: {}", head[0])));
  req.command = head[1];
  const std::uint8_t type = head[3];
  req.destination_bytes.push_back(type);
  if (type == 0x01) {
    std::array<std::uint8_t, 4> a{};
    if (auto r = co_await read_exact(socket, a.data(), 4); !r) co_return std::unexpected(r.error());
    append_bytes(req.destination_bytes, a);
    req.host = asio::ip::address_v4(a).to_string();
  } else if (type == 0x03) {
    std::uint8_t len = 0;
    if (auto r = co_await read_exact(socket, &len, 1); !r) co_return std::unexpected(r.error());
    std::vector<std::uint8_t> name(len);
    if (len > 0) {
      if (auto r = co_await read_exact(socket, name.data(), len); !r) co_return std::unexpected(r.error());
    }
    if (!is_valid_utf8(std::string_view(reinterpret_cast<const char*>(name.data()), name.size()))) co_return std::unexpected(protocol_error("invalid domain encoding"));
    req.destination_bytes.push_back(len);
    append_bytes(req.destination_bytes, name);
    req.host.assign(name.begin(), name.end());
  } else if (type == 0x04) {
    std::array<std::uint8_t, 16> a{};
    if (auto r = co_await read_exact(socket, a.data(), 16); !r) co_return std::unexpected(r.error());
    append_bytes(req.destination_bytes, a);
    req.host = ipv6_host_text(a);
  } else {
    co_return std::unexpected(protocol_error(fmt::format("unsupported address type: {}", type)));
  }
  std::array<std::uint8_t, 2> port{};
  if (auto r = co_await read_exact(socket, port.data(), 2); !r) co_return std::unexpected(r.error());
  append_bytes(req.destination_bytes, port);
  req.port = static_cast<std::uint16_t>((port[0] << 8) | port[1]);
  co_return req;
}

asio::awaitable<std::expected<void, SocksError>> run_session(tcp::socket& client, const ProxyContext& context,
                                                             tcp::socket& target_out) {
  // 1. Greeting.
  std::array<std::uint8_t, 2> greeting{};
  if (auto r = co_await read_exact(client, greeting.data(), 2); !r) co_return r;
  if (greeting[0] != 0x05) co_return std::unexpected(protocol_error(fmt::format("unsupported SOCKS version: {}", greeting[0])));
  if (greeting[1] == 0) co_return std::unexpected(protocol_error("no authentication methods"));
  std::vector<std::uint8_t> methods(greeting[1]);
  if (auto r = co_await read_exact(client, methods.data(), methods.size()); !r) co_return r;

  // 2. Method selection.
  const bool no_auth = std::find(methods.begin(), methods.end(), 0x00) != methods.end();
  {
    const std::array<std::uint8_t, 2> choice{0x05, static_cast<std::uint8_t>(no_auth ? 0x00 : 0xFF)};
    boost::system::error_code ec;
    co_await asio::async_write(client, asio::buffer(choice), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return std::unexpected(io_error(ec));
  }
  if (!no_auth) co_return std::unexpected(protocol_error("no acceptable authentication method"));

  // 3-4. Request; a failure is answered with a general failure.
  auto request = co_await read_request(client);
  if (!request) {
    if (auto sent = co_await send_socks_reply(client, 0x01, fallback_bound_address()); !sent) co_return sent;
    co_return std::unexpected(request.error());
  }

  // 5. Command.
  if (request->command != 0x01) {
    if (auto sent = co_await send_socks_reply(client, 0x07, request->destination_bytes); !sent) co_return sent;
    co_return std::unexpected(protocol_error(fmt::format("unsupported command: {}", request->command)));
  }

  // 6-8. Resolution, decision, log.
  const DestinationCheck check = co_await check_destination(context, "socks5", request->host, request->port);
  const PolicyDecision& d = check.decision;

  // 9. Denial.
  if (d.decision == Decision::Deny) {
    if (auto sent = co_await send_socks_reply(client, 0x02, request->destination_bytes); !sent) co_return sent;
    co_return std::unexpected(SocksError{SocksError::Kind::PolicyDenied,
                                         fmt::format("{}:{} denied by policy", request->host, request->port)});
  }

  // 10-11. Connection to the addresses that were decided on.
  auto connected = co_await connect_resolved(check.resolution, request->port);
  if (!connected) {
    const std::uint8_t code = connected.error().code == asio::error::connection_refused ? 0x05 : 0x04;
    if (auto sent = co_await send_socks_reply(client, code, request->destination_bytes); !sent) co_return sent;
    co_return std::unexpected(SocksError{
        SocksError::Kind::Io, fmt::format("failed to connect to {}: {}", format_host_port(request->host, request->port),
                                          connected.error().text)});
  }

  // 12. Success.
  boost::system::error_code ec;
  const auto local = connected->local_endpoint(ec);
  const auto bound = ec ? fallback_bound_address() : encode_bound_address(local);
  if (auto sent = co_await send_socks_reply(client, 0x00, bound); !sent) co_return sent;
  target_out = std::move(*connected);
  co_return std::expected<void, SocksError>{};
}

}  // namespace

asio::awaitable<std::expected<void, SocksError>> serve_socks_connection(tcp::socket client, ProxyContext context) {
  tcp::socket target(client.get_executor());
  auto result = co_await run_session(client, context, target);
  if (!result) {
    boost::system::error_code ec;
    client.close(ec);
    co_return result;
  }
  // 13. Relay until both directions have ended; transfer errors are dropped.
  auto a = std::make_shared<TcpByteStream>(std::move(client));
  auto b = std::make_shared<TcpByteStream>(std::move(target));
  co_await relay_bytes(a, b, /*stop_on_error=*/false);
  a->abort();
  b->abort();
  co_return std::expected<void, SocksError>{};
}

asio::awaitable<void> socks_client_task(tcp::socket client, ProxyContext context) {
  try {
    auto result = co_await serve_socks_connection(std::move(client), std::move(context));
    if (!result) write_stderr_line(fmt::format("sandbox: SOCKS5 client error: {}\n", result.error().text()));
  } catch (const std::exception& e) {
    write_stderr_line(fmt::format("sandbox: SOCKS5 client error: SOCKS IO error: {}\n", e.what()));
  } catch (...) {
  }
}

}  // namespace sandbox
