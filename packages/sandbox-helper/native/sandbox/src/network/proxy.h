// The proxy process's server: the runtime with its worker threads, the SOCKS5
// and HTTP listeners on 127.0.0.1 with the ready line, the task that serves
// one HTTP proxy connection, and the request handling shared by every
// transport: CONNECT tunnels and plain-HTTP forwarding, each request decided
// by the policy and written to the decision log.
#pragma once

#include <cstdint>
#include <utility>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "network/logging.h"
#include "network/matcher.h"
#include "network/policy.h"
#include "network/util.h"

namespace sandbox {

// What every HTTP connection and request of the proxy share.
struct ProxyContext {
  std::string session_id;
  std::shared_ptr<const PolicyMatcher> policy_matcher;
  std::shared_ptr<DecisionLogger> decision_logger;
};

// The destination of a plain-HTTP proxy request.
struct RequestTarget {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  std::string path_and_query;
  friend bool operator==(const RequestTarget&, const RequestTarget&) = default;
};

// Runs the proxy server on a multi-threaded runtime until it ends; blocks the
// calling thread. Writes "OK {http_port} {socks_port}" once both listeners are
// bound.
std::expected<void, ProxyError> run_proxy_server(const NetworkPolicy& policy);

// The ready line, flushed at once.
std::expected<void, ProxyError> write_ready_line(std::uint16_t http_port, std::uint16_t socks_port);

// The per-connection service: answers one request.
using ConnectionService = std::function<asio::awaitable<ProxyResponse>(ProxyRequest)>;

ConnectionService new_connection_service(ProxyContext context);

// Serves one accepted connection of the HTTP proxy port until it ends. Never
// throws; errors end the connection quietly.
asio::awaitable<void> serve_http_connection(asio::ip::tcp::socket socket, ConnectionService service);

// Answers one request; never fails.
asio::awaitable<ProxyResponse> handle_proxy_request(ProxyRequest request, ProxyContext context);
asio::awaitable<ProxyResponse> handle_connect(ProxyRequest request, ProxyContext context);
asio::awaitable<ProxyResponse> handle_http(ProxyRequest request, ProxyContext context);

// Where a plain-HTTP request goes.
std::expected<RequestTarget, ProxyError> target_from_request(const ProxyRequest& request);

// The request sent upstream: origin-form path, the client's method, version
// and body, every header name once with its first value, without
// proxy-authorization and proxy-connection, and "host" set to "{host}:{port}".
struct UpstreamRequest {
  std::string method;
  std::string path_and_query;
  unsigned version = 11;
  HeaderList headers;
  std::shared_ptr<ByteSource> body;
};
std::expected<UpstreamRequest, ProxyError> build_upstream_request(ProxyRequest request,
                                                                  const RequestTarget& target);

// Checks that a "host:port" text can stand as a URI authority; returns the
// URI reader's message otherwise.
std::optional<std::string> check_uri_authority(std::string_view authority);

// The relay of an allowed CONNECT: takes the client connection handed over
// after the 200 answer (or the hand-over's failure) and the target
// connection, relays both ways, and writes one line to standard error when
// it fails.
asio::awaitable<void> run_connect_tunnel(UpgradeHandOff::Result client,
                                         std::shared_ptr<ByteStream> target,
                                         std::string session_id);

// Writes one whole line to standard error.
void write_stderr_line(const std::string& line);

// The current time as an HTTP Date value ("Thu, 17 Dec 2026 06:02:07 GMT").
std::string http_date_now();

}  // namespace sandbox
