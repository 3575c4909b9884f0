// Moving a body from one TCP socket to another through a pipe, so that its
// bytes never pass through the program's memory: the kernel hands the pages
// it received on one socket to the other. Used for forwarded bodies of a
// known length and for answers that end with their connection.
#pragma once

#include <utility>  // before the asio headers, which use std::exchange
#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace sandbox {

namespace asio = boost::asio;

// How a splice ended.
struct SpliceResult {
    enum class End {
        done,         // every byte asked for went on (or, unbounded, the source's stream ended)
        unavailable,  // no pipe, or the sockets cannot splice: nothing moved, the caller copies instead
        cut_short,    // the source's stream ended before the bytes asked for
        source_failed,
        sink_failed,
    };
    End end = End::done;
    boost::system::error_code error;  // the failure of source_failed and sink_failed
};

// Moves bytes from `from` to `to`: exactly `*remaining` bytes when
// `remaining` is given (counted down as they leave `from`, so that a failure
// leaves it at what `from` still owes), otherwise everything up to the end of
// `from`'s stream. Neither socket's stream is ended. Each step is tried at
// once; the task waits for a socket's readiness only when it would block.
// Both sockets are left in non-blocking mode.
asio::awaitable<SpliceResult> splice_sockets(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to,
                                             std::uint64_t* remaining);

// The same for a stream of which `read_ahead` holds bytes already read from
// `from`: those (up to `*remaining`) are written to `to` first, then the rest
// is spliced. A failure to write them is thrown as
// boost::system::system_error.
asio::awaitable<SpliceResult> splice_after_read_ahead(boost::beast::flat_buffer& read_ahead,
                                                      asio::ip::tcp::socket& from, asio::ip::tcp::socket& to,
                                                      std::uint64_t* remaining);

}  // namespace sandbox
