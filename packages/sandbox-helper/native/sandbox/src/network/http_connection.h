// The task that serves one connection accepted on the HTTP proxy port: the
// connection's service bound to the proxy's shared state, and HTTP/1.1 or,
// when the connection opens with the HTTP/2 preface, HTTP/2.
#pragma once

#include <utility>  // before the asio headers, which use std::exchange
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "network/destination.h"
#include "network/http_message.h"

namespace sandbox {

// The per-connection service: answers each request with the request handler
// and a copy of the connection's context.
ConnectionService new_connection_service(ProxyContext context);

// Serves one accepted connection until it ends; `claim` is held for as long
// as the connection (or the tunnel it becomes) lives. Never throws; errors end
// the connection quietly.
asio::awaitable<void> serve_http_connection(asio::ip::tcp::socket socket, ConnectionService service,
                                            std::shared_ptr<const void> claim);

}  // namespace sandbox
