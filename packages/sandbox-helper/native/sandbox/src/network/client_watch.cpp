/*
 * Alternates a peek at the client's socket with a wait for it to become readable, until a byte has
 * come, the peer has gone or the shared flags say stop.
 */
#include "network/client_watch.h"

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace sandbox {

asio::awaitable<void> cancel_when_client_leaves(asio::ip::tcp::socket& socket, RequestCancel& cancel,
                                                ClientWatch& watch) {
    // It looks before each wait: an end of stream that came earlier is not
    // announced again.
    while (!watch.stopped) {
        char c = 0;
        const ssize_t n = ::recv(socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) co_return;
        // recv returns 0 for an orderly close. An error other than "nothing yet" or an interrupted
        // call, such as ECONNRESET, counts as the client being gone too.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            cancel.cancel();
            co_return;
        }
        boost::system::error_code ec;
        watch.waiting = true;
        co_await socket.async_wait(asio::ip::tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        watch.waiting = false;
        // A wait that had completed before the stop resumes without this error; the loop's
        // condition ends the watch then.
        if (ec == asio::error::operation_aborted) co_return;
    }
}

void stop_client_watch(asio::ip::tcp::socket& socket, ClientWatch& watch) {
    watch.stopped = true;
    // cancel() ends all pending operations on the socket, so it is called only while the watch has
    // one there.
    if (watch.waiting) {
        boost::system::error_code ec;
        socket.cancel(ec);
    }
}

}  // namespace sandbox
