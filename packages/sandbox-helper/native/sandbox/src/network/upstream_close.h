// The end of a connection to a destination whose answer was read whole. The
// proxy asked for the connection to be closed after that answer, and lets
// the destination close it first: whichever side closes first keeps the
// connection's address pair in TIME_WAIT for a minute, and on the proxy's side
// each such pair holds one of the few thousand local ports it can connect
// from, which a stream of requests to one destination would use up.
//
// A connection that waits holds only its descriptor, and gives it up before
// any connection being served goes without one: every descriptor the proxy
// makes is reported here, and waiting connections are closed, oldest first,
// when descriptors run short.
#pragma once

#include <utility>  // before the asio headers, which use std::exchange

#include <boost/asio/ip/tcp.hpp>

namespace sandbox {

namespace asio = boost::asio;

// Starts the watch on waiting connections (a thread and two descriptors of
// its own) at the proxy's start, so that nothing of it is made while
// descriptors are short. Where the system refuses them, every connection is
// closed at once instead of waiting.
void start_close_watch();

// Takes the connection over from `socket` (which is left closed) and closes
// it once the destination has ended its stream, or at the latest after a
// quarter of a second. Bytes that still come are read and dropped, up to a
// bound. The connection is closed at once when its stream has already ended,
// when the descriptor last made shows them short (below), or when as many
// connections wait already as a quarter of the process's descriptor limit.
void close_after_destination(asio::ip::tcp::socket& socket);

// Every descriptor the proxy makes (an accepted or outbound connection, a
// pipe) is reported here. The system gives the lowest free number, so every
// number below it is in use: when the free numbers above it fall under a
// reserve (an eighth of the limit, at least 16), waiting connections are
// closed, oldest first, to make that room again.
void note_new_descriptor(int fd);

// A call that makes a descriptor failed with `error` (an errno value): when
// that says the descriptors ran out (EMFILE, ENFILE), waiting connections are
// closed, oldest first. True when any was, so that the call is worth making
// again.
bool free_descriptors_after(int error);
// The same for the error of an asio call.
bool free_descriptors_after(const boost::system::error_code& error);

}  // namespace sandbox
