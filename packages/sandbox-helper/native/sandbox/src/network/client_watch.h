// The watch on a client's connection while its request waits on a
// destination (its name looked up, a connection under way, an answer not yet
// come): when the client closes or resets its connection, the request is
// cancelled, so that nothing goes on waiting for a client that is gone. Bytes
// that the client sends meanwhile end the watch unread: they belong to
// whoever reads next.
#pragma once

#include <utility>  // before the asio headers, which use std::exchange

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "network/http_message.h"

namespace sandbox {

// Shared by the watch and its owner, who stops it.
struct ClientWatch {
    bool stopped = false;
    bool waiting = false;  // a wait on the socket is pending
};

// Watches `socket` until stop_client_watch(), until the client sends a byte,
// or until the client leaves, which cancels `cancel`. The caller keeps the
// three alive until the returned task ends.
asio::awaitable<void> cancel_when_client_leaves(asio::ip::tcp::socket& socket, RequestCancel& cancel,
                                                ClientWatch& watch);

// Stops the watch: its pending wait is given up, and the socket is not
// touched by it again (it may be gone afterwards).
void stop_client_watch(asio::ip::tcp::socket& socket, ClientWatch& watch);

}  // namespace sandbox
