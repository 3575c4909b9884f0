// The proxy's two listeners on 127.0.0.1 and their accept loops: the SOCKS5
// listener with its own task, the HTTP listener served from the server's
// task; each accepted connection becomes a task of its own on a worker
// thread. Also the ready line that announces both ports to the launcher.
#pragma once

#include <utility>  // before the asio headers, which use std::exchange
#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "network/destination.h"
#include "network/policy.h"
#include "network/runtime.h"
#include "network/socks.h"

namespace sandbox {

// A TCP listener on 127.0.0.1 with a port chosen by the system and a backlog
// of 128; the error is the system error text.
std::expected<asio::ip::tcp::acceptor, std::string> bind_loopback(asio::io_context& ioc);

// Whether an accept failure concerns only the connection being accepted (the
// loop goes on at once) rather than the process (it pauses first).
bool is_per_connection_accept_error(const boost::system::error_code& ec);

// The HTTP accept loop; runs until the runtime stops.
asio::awaitable<void> run_http_listener(asio::ip::tcp::acceptor listener, Runtime& runtime, ProxyContext context);

// The SOCKS5 accept loop; runs until the runtime stops.
asio::awaitable<void> run_socks_listener(asio::ip::tcp::acceptor listener, Runtime& runtime, ProxyContext context);

// Binds the SOCKS5 listener, starts its accept loop and gives back the port.
std::expected<std::uint16_t, SocksError> start_socks_listener(Runtime& runtime, ProxyContext context);

// "OK {http_port} {socks_port}\n" on standard output, in one write.
std::expected<void, ProxyError> write_ready_line(std::uint16_t http_port, std::uint16_t socks_port);

}  // namespace sandbox
