// The end of a connection to a destination whose answer was read whole. The
// proxy asked for the connection to be closed after that answer, and lets
// the destination close it first: whichever side closes first keeps the
// connection's address pair in TIME_WAIT for a minute, and on the proxy's side
// each such pair holds one of the few thousand local ports it can connect
// from, which a stream of requests to one destination would use up.
#pragma once

#include <utility>  // before the asio headers, which use std::exchange
#include <memory>

#include <boost/asio/ip/tcp.hpp>

namespace sandbox {

namespace asio = boost::asio;

// Closes `socket` once the destination has ended its stream, or at the latest
// after a short wait (a quarter of a second). Bytes that still come are read and dropped,
// up to a bound. When the stream has already ended, the socket is closed at
// once; otherwise a task on the socket's executor waits, holding `owner` (which
// keeps the socket alive) until it has closed the socket. Closing the socket
// meanwhile (its owner aborts the exchange) ends the wait. Only a bounded
// number of sockets wait at once (a quarter of the process's descriptor
// limit): beyond it a socket is closed at once.
void close_after_destination(asio::ip::tcp::socket& socket, std::shared_ptr<const void> owner);

}  // namespace sandbox
