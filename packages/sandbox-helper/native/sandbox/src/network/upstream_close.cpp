#include "network/upstream_close.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace sandbox {

using tcp = asio::ip::tcp;

namespace {

// A destination asked to close sends the end of its stream right after its
// answer, so that it comes with the answer's last bytes; the wait covers a
// lost segment sent again. One that does not close holds its connection, and
// the local port with it, no longer than this.
constexpr auto kCloseWait = std::chrono::milliseconds(250);
// What a destination may still send after its answer before the proxy stops
// reading it.
constexpr std::size_t kMaxDropped = 64 * 1024;

// The sockets that wait for their destination, in the whole process.
std::atomic<long> waiting_sockets{0};

// At most a quarter of the descriptors the process may open wait at once, so
// that destinations that never close cannot take the descriptors the
// connections being served need.
long waiting_limit() {
    static const long limit = [] {
        rlimit files{};
        if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return 1L << 16;
        return std::max(16L, static_cast<long>(std::min<rlim_t>(files.rlim_cur, 1 << 20) / 4));
    }();
    return limit;
}

// Reads and drops what has arrived, without waiting; true when the wait is
// over: the stream ended or failed, or more came than is worth reading.
bool drop_arrived(tcp::socket& socket, std::size_t& dropped) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(socket.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            dropped += static_cast<std::size_t>(n);
            if (dropped > kMaxDropped) return true;
            continue;
        }
        if (n == 0) return true;
        if (errno == EINTR) continue;
        return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

asio::awaitable<void> close_when_ended(tcp::socket& socket, std::shared_ptr<const void> owner, std::size_t dropped) {
    asio::steady_timer timer(socket.get_executor());
    timer.expires_after(kCloseWait);
    // The timer's handler may run after this task: it holds the owner, and
    // the socket with it.
    timer.async_wait([&socket, owner](const boost::system::error_code& ec) {
        if (ec) return;
        boost::system::error_code ignored;
        socket.cancel(ignored);
    });
    for (;;) {
        boost::system::error_code ec;
        co_await socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || drop_arrived(socket, dropped)) break;
    }
    timer.cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
    waiting_sockets.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace

void close_after_destination(tcp::socket& socket, std::shared_ptr<const void> owner) {
    if (!socket.is_open()) return;
    std::size_t dropped = 0;
    boost::system::error_code ignored;
    if (drop_arrived(socket, dropped) || waiting_sockets.load(std::memory_order_relaxed) >= waiting_limit()) {
        socket.close(ignored);
        return;
    }
    waiting_sockets.fetch_add(1, std::memory_order_relaxed);
    asio::co_spawn(socket.get_executor(), close_when_ended(socket, std::move(owner), dropped),
                   [](std::exception_ptr) {});
}

}  // namespace sandbox
