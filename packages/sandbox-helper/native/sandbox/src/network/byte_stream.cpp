/*
 * Moves bytes over TCP sockets by trying a system call at once and suspending the coroutine only
 * when it has to wait. recv_now and send_now make the raw calls and report through an error code;
 * the awaitable functions build on them and throw instead. TcpByteStream serves its read-ahead
 * bytes before the socket's, so reading the raw socket while some remain would take bytes out of
 * order.
 */
#include "network/byte_stream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "win32.h"

namespace sandbox {

using tcp = asio::ip::tcp;

std::string io_error_text(const boost::system::error_code& ec) {
    if (ec == asio::error::eof) return "early eof";
    // Codes of these two categories are errno values, which os_error_text takes; other categories
    // number their errors in their own way and supply their own text.
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
        return win32::os_error_text(ec.value());
    }
    return ec.message();
}

boost::system::error_code system_error_code(int err) { return {err, boost::system::system_category()}; }

namespace {

boost::system::error_code last_error() {
    const int err = errno;
    // Both names for "not now" become the one code that the callers test for.
    if (err == EAGAIN || err == EWOULDBLOCK) return asio::error::would_block;
    return system_error_code(err);
}

// One read that never waits (the socket itself stays in blocking mode, which
// spares a system call per socket): the bytes read, or 0 with `ec` set to
// would_block, eof or the failure.
std::size_t recv_now(tcp::socket& socket, asio::mutable_buffer buffer, boost::system::error_code& ec) {
    for (;;) {
        const ssize_t n = ::recv(socket.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0) {
            ec.clear();
            return static_cast<std::size_t>(n);
        }
        // An empty buffer would also give 0 and pass for the end of the stream, so the callers
        // return early for one.
        if (n == 0) {
            ec = asio::error::eof;
            return 0;
        }
        if (errno == EINTR) continue;
        ec = last_error();
        return 0;
    }
}

// One write of both buffers that never waits; SIGPIPE is never raised.
std::size_t send_now(tcp::socket& socket, asio::const_buffer first, asio::const_buffer second,
                     boost::system::error_code& ec, int flags = 0) {
    iovec parts[2] = {{const_cast<void*>(first.data()), first.size()},
                      {const_cast<void*>(second.data()), second.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = second.size() > 0 ? 2 : 1;
    for (;;) {
        const ssize_t n = ::sendmsg(socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL | flags);
        if (n >= 0) {
            ec.clear();
            return static_cast<std::size_t>(n);
        }
        if (errno == EINTR) continue;
        ec = last_error();
        return 0;
    }
}

}  // namespace

bool socket_readable_now(tcp::socket& socket) {
    for (;;) {
        char c = 0;
        // MSG_PEEK leaves the byte in the socket for the real read.
        const ssize_t n = ::recv(socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n >= 0) return true;
        if (errno == EINTR) continue;
        return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

void set_no_delay(tcp::socket& socket) {
    const int one = 1;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void push_pending(tcp::socket& socket) {
    // Setting the option again sends whatever waits.
    set_no_delay(socket);
}

asio::awaitable<std::size_t> read_some_ready(tcp::socket& socket, asio::mutable_buffer buffer, bool& drained) {
    if (buffer.size() == 0) co_return 0;
    boost::system::error_code ec;
    std::size_t n = 0;
    // After a read that filled its buffer more may be waiting, so a direct try comes first. When
    // it would block, the flag is set and the wait below follows, which replaces ec with its own
    // result.
    if (!drained) {
        n = recv_now(socket, buffer, ec);
        if (ec == asio::error::would_block) drained = true;
    }
    if (drained) {
        n = co_await socket.async_read_some(buffer, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec == asio::error::eof) co_return 0;
    if (ec) throw boost::system::system_error(ec);
    // A short read means the socket was emptied: 3000 bytes into a buffer of 8192 set the flag, a
    // full 8192 clear it.
    drained = n < buffer.size();
    co_return n;
}

asio::awaitable<void> write_all_ready(tcp::socket& socket, asio::const_buffer first, asio::const_buffer second) {
    while (first.size() + second.size() > 0) {
        boost::system::error_code ec;
        // Once first is used up, second takes its place, so sendmsg is not given an empty leading
        // part.
        const std::size_t n = first.size() > 0 ? send_now(socket, first, second, ec) : send_now(socket, second, {}, ec);
        if (!ec) {
            // Bytes are still left here, so accepting a write of none could loop forever.
            if (n == 0) throw std::runtime_error("write zero byte into writer");
            // A write may end inside either buffer: with 100 and 500 bytes and n = 250, first
            // loses 100 and second 150, which leaves 350 for the next round.
            const std::size_t from_first = std::min(n, first.size());
            first += from_first;
            second += n - from_first;
            continue;
        }
        if (ec != asio::error::would_block) throw boost::system::system_error(ec);
        // This only waits for room and sends nothing; the loop then tries the same bytes again.
        co_await socket.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) throw boost::system::system_error(ec);
    }
}

asio::awaitable<void> send_head_and_body(tcp::socket& to, std::string_view head, ByteSource& body,
                                         asio::mutable_buffer buffer) {
    // Read before anything is sent, so that the head can share a write with these bytes. An empty
    // body still sends the head.
    std::size_t n = co_await body.read_some(buffer);
    co_await write_all_ready(to, asio::buffer(head), asio::buffer(buffer.data(), n));
    if (n == 0) co_return;
    // (Each co_await in a statement of its own: g++ 12 mistranslates one
    // inside a conditional expression.)
    const bool passed = co_await body.pass_rest_to(to);
    if (passed) co_return;
    for (;;) {
        n = co_await body.read_some(buffer);
        if (n == 0) break;
        co_await write_all_ready(to, asio::buffer(buffer.data(), n));
    }
}

TcpByteStream::TcpByteStream(tcp::socket socket, std::string read_ahead)
    : socket_(std::move(socket)), read_ahead_(std::move(read_ahead)) {}

std::size_t TcpByteStream::read_now(asio::mutable_buffer buffer, boost::system::error_code& ec) {
    ec.clear();
    if (buffer.size() == 0) return 0;
    if (read_ahead_pos_ < read_ahead_.size()) {
        const std::size_t n = std::min(buffer.size(), read_ahead_.size() - read_ahead_pos_);
        std::memcpy(buffer.data(), read_ahead_.data() + read_ahead_pos_, n);
        read_ahead_pos_ += n;
        // The used-up string gives its memory back, and later reads go straight to the socket.
        if (read_ahead_pos_ == read_ahead_.size()) {
            read_ahead_.clear();
            read_ahead_.shrink_to_fit();
            read_ahead_pos_ = 0;
        }
        return n;
    }
    return recv_now(socket_, buffer, ec);
}

std::size_t TcpByteStream::write_now(asio::const_buffer buffer, boost::system::error_code& ec, bool more) {
    ec.clear();
    // Here 0 comes with a clear ec, unlike the 0 of a full send buffer, which comes with
    // would_block.
    if (buffer.size() == 0) return 0;
    return send_now(socket_, buffer, {}, ec, more ? MSG_MORE : 0);
}

asio::awaitable<std::size_t> TcpByteStream::read_some(asio::mutable_buffer buffer) {
    // Read-ahead bytes are handed out alone, without a socket read to fill the buffer up, so this
    // path never waits and leaves drained_ as it was.
    if (read_ahead_pos_ < read_ahead_.size()) {
        boost::system::error_code ec;
        co_return read_now(buffer, ec);
    }
    co_return co_await read_some_ready(socket_, buffer, drained_);
}

asio::awaitable<void> TcpByteStream::write_all(asio::const_buffer buffer) { co_await write_all_ready(socket_, buffer); }

asio::awaitable<void> TcpByteStream::shutdown_send() {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    // A socket that is no longer connected has no sending direction left to end, so that error
    // counts as done.
    if (ec && ec != asio::error::not_connected) throw boost::system::system_error(ec);
    co_return;
}

void TcpByteStream::abort() {
    boost::system::error_code ec;
    // The overload with ec keeps a failed close from throwing; its error is dropped.
    socket_.close(ec);
}

}  // namespace sandbox
