// Byte streams that hide the transport of a connection (a TCP socket, an
// HTTP/2 stream) from the relay and from request bodies, and the system's
// text of an I/O error.
#pragma once

#include <utility>  // before the asio headers, which use std::exchange
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace sandbox {

namespace asio = boost::asio;

// The system's text of an I/O error ("early eof" for an end of stream).
std::string io_error_text(const boost::system::error_code& ec);

// The error code of a system error number (errno).
boost::system::error_code system_error_code(int err);

// Reads and writes on a TCP socket that never block the thread: each is tried
// at once, and the task waits for the socket only when it would block.
// Failures are thrown as boost::system::system_error.
// One read; 0 at the end of the stream. `drained` tells whether the last read
// took everything the socket had: then this one waits for data (the runtime
// tries it once at once) rather than failing a try of its own first. It is
// updated for the next read.
asio::awaitable<std::size_t> read_some_ready(asio::ip::tcp::socket& socket, asio::mutable_buffer buffer, bool& drained);
// Every byte of `first`, then every byte of `second`, with as few writes as
// the socket allows (a head and the first piece of a body go out together).
asio::awaitable<void> write_all_ready(asio::ip::tcp::socket& socket, asio::const_buffer first,
                                      asio::const_buffer second = {});

// Whether a read on the socket would return at once: bytes have arrived, or
// its stream ended or failed.
bool socket_readable_now(asio::ip::tcp::socket& socket);

// Every connection of the proxy sends what it is given at once
// (TCP_NODELAY): a small write never waits for the peer to acknowledge the
// one before it, which a peer that delays its acknowledgements (a client
// waiting for the rest of its answer) holds back for 40 ms or more. Where
// more bytes are known to follow at once, a write says so (`more`), so that
// bytes that come in bulk still leave in full packets.
void set_no_delay(asio::ip::tcp::socket& socket);
// Sends at once what writes marked `more` left waiting for more.
void push_pending(asio::ip::tcp::socket& socket);

// A source of bytes: read_some returns 0 at the end of the stream and throws
// boost::system::system_error on failure.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer) = 0;
    // True when the stream is known to have ended, so that a writer can send
    // its last bytes together with the end of the message.
    virtual bool finished() const { return false; }
    // False when a read would wait for the peer: nothing was read ahead and
    // nothing has arrived yet. A writer then sends what it holds (the head of
    // the message) without waiting for the first bytes of the stream.
    virtual bool readable_now() const { return true; }
    // Passes the rest of the stream on into the socket `to` without copying it
    // through the program (a socket's own bytes, moved through a pipe), where
    // the stream can: true when it did, and the stream has then ended; false
    // when the caller is to read the rest itself. Failures of either side are
    // thrown as boost::system::system_error.
    virtual asio::awaitable<bool> pass_rest_to(asio::ip::tcp::socket& /*to*/) { co_return false; }
};

// Sends `head` together with the first piece of `body`, then the rest of the
// body: straight from socket to socket where the body can pass it on,
// otherwise piece by piece through `buffer`. For a body that needs no framing
// of its own (a length, or the end of the connection, delimits it).
asio::awaitable<void> send_head_and_body(asio::ip::tcp::socket& to, std::string_view head, ByteSource& body,
                                         asio::mutable_buffer buffer);

// A two-way byte stream with a half-close.
class ByteStream : public ByteSource {
public:
    virtual asio::awaitable<void> write_all(asio::const_buffer buffer) = 0;
    // Ends the sending direction; the receiving one goes on.
    virtual asio::awaitable<void> shutdown_send() = 0;
    // Aborts both directions at once (pending operations fail).
    virtual void abort() = 0;
};

// A TCP socket as a ByteStream; bytes already read ahead come first. Every
// read and write is tried at once and waits for readiness only when the
// socket would block.
class TcpByteStream final : public ByteStream {
public:
    explicit TcpByteStream(asio::ip::tcp::socket socket, std::string read_ahead = {});
    asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer) override;
    asio::awaitable<void> write_all(asio::const_buffer buffer) override;
    asio::awaitable<void> shutdown_send() override;
    void abort() override;
    asio::ip::tcp::socket& socket() { return socket_; }
    bool has_read_ahead() const { return read_ahead_pos_ < read_ahead_.size(); }
    // Keeps `held` for as long as the stream lives (the connection's claim on
    // its worker goes on with the tunnel).
    void hold(std::shared_ptr<const void> held) { held_ = std::move(held); }

    // One read without waiting: the bytes read (the read-ahead bytes first),
    // or 0 with `ec` set: asio::error::would_block when nothing is there yet,
    // asio::error::eof at the end of the stream, or the failure.
    std::size_t read_now(asio::mutable_buffer buffer, boost::system::error_code& ec);
    // One write without waiting: the bytes the socket took, or 0 with `ec` set
    // (asio::error::would_block when its send buffer is full). With `more`,
    // bytes that do not fill a packet wait for the next write (or for
    // push_pending).
    std::size_t write_now(asio::const_buffer buffer, boost::system::error_code& ec, bool more = false);

private:
    asio::ip::tcp::socket socket_;
    std::string read_ahead_;
    std::size_t read_ahead_pos_ = 0;
    bool drained_ = true;  // see read_some_ready
    std::shared_ptr<const void> held_;
};

}  // namespace sandbox
