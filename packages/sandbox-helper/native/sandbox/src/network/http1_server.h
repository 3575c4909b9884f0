// HTTP/1.1 on one connection of the HTTP proxy port: requests read in turn
// (persistent connections), each handed to the connection's service, its
// answer written back with the body streamed; after a 200 answer to CONNECT
// the raw connection, with the bytes read ahead, goes to the tunnel.
#pragma once

#include <utility>  // before the asio headers, which use std::exchange
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "network/http_message.h"

namespace sandbox {

// Serves the connection until it ends; `buffer` holds the bytes already read
// from it. Throws on failures the caller drops.
asio::awaitable<void> serve_http1(asio::ip::tcp::socket socket, boost::beast::flat_buffer buffer,
                                  ConnectionService service, std::shared_ptr<const void> claim);

}  // namespace sandbox
