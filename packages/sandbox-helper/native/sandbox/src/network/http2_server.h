// HTTP/2 by prior knowledge on one connection of the HTTP proxy port (after
// the connection preface): every stream is one request handed to the
// connection's service, run as a task of its own; a CONNECT stream answered
// with 200 becomes a tunnel over that stream.
#pragma once

#include <utility>  // before the asio headers, which use std::exchange
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "network/http_message.h"

namespace sandbox {

// Serves the connection until it ends; `initial` holds the bytes already read
// from it (the preface first).
asio::awaitable<void> serve_http2(asio::ip::tcp::socket socket, std::string initial, ConnectionService service,
                                  std::shared_ptr<const void> claim);

// The bytes that open an HTTP/2 connection by prior knowledge.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

}  // namespace sandbox
