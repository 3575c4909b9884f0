#include "network/splice.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "network/byte_stream.h"
#include "network/upstream_close.h"

namespace sandbox {

using tcp = asio::ip::tcp;

namespace {

// What the pipe is asked to hold: one splice takes this much from the
// source. The system may refuse a pipe this large (a user's pipes are
// limited in total); the pipe then keeps its default size.
constexpr int kPipeCapacity = 256 * 1024;

// A pipe made for one splice and closed when it ends: no descriptor outlives
// the transfer, and a pipe that a failure left holding bytes is never used
// again.
class Pipe {
public:
    Pipe() {
        if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0 &&
            (!free_descriptors_after(errno) || ::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0)) {
            fds_[0] = fds_[1] = -1;
            return;
        }
        note_new_descriptor(std::max(fds_[0], fds_[1]));
        int size = ::fcntl(fds_[1], F_SETPIPE_SZ, kPipeCapacity);
        if (size <= 0) size = ::fcntl(fds_[1], F_GETPIPE_SZ);
        if (size > 0) capacity_ = static_cast<std::size_t>(size);
    }
    ~Pipe() {
        if (fds_[0] >= 0) ::close(fds_[0]);
        if (fds_[1] >= 0) ::close(fds_[1]);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    bool ok() const { return fds_[0] >= 0 && capacity_ > 0; }
    int read_end() const { return fds_[0]; }
    int write_end() const { return fds_[1]; }
    std::size_t capacity() const { return capacity_; }

private:
    int fds_[2] = {-1, -1};
    std::size_t capacity_ = 0;
};

// One splice call, repeated when a signal interrupts it: the bytes moved,
// 0 at the end of the source's stream, or -1 with errno set. `more`: more
// bytes follow at once (into a socket: a packet they do not fill waits for
// them).
ssize_t splice_once(int in, int out, std::size_t length, bool more = false) {
    const unsigned flags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK | (more ? SPLICE_F_MORE : 0);
    for (;;) {
        const ssize_t n = ::splice(in, nullptr, out, nullptr, length, flags);
        if (n >= 0 || errno != EINTR) return n;
    }
}

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// Splicing decides blocking by the socket's own mode, not by a flag of the
// call.
bool make_non_blocking(tcp::socket& socket) {
    if (socket.native_non_blocking()) return true;
    boost::system::error_code ec;
    socket.native_non_blocking(true, ec);
    return !ec;
}

}  // namespace

asio::awaitable<SpliceResult> splice_sockets(tcp::socket& from, tcp::socket& to, std::uint64_t* remaining) {
    using End = SpliceResult::End;
    Pipe pipe;
    if (!pipe.ok() || !make_non_blocking(from) || !make_non_blocking(to)) co_return SpliceResult{End::unavailable, {}};
    bool moved_any = false;
    std::size_t in_pipe = 0;
    // The last bytes sent on were marked as followed by more (bytes of the
    // body are still due, or the source filled the pipe): they wait in `to`
    // for the next ones.
    bool held = false;
    for (;;) {
        if (remaining && *remaining == 0) co_return SpliceResult{};
        // The socket's handle is looked up afresh for every call: a socket closed
        // while the task waited (a cancelled request) has none.
        std::size_t want = pipe.capacity();
        if (remaining) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *remaining));
        const ssize_t n = splice_once(from.native_handle(), pipe.write_end(), want);
        if (n == 0) {
            if (held) push_pending(to);
            co_return SpliceResult{remaining ? End::cut_short : End::done, {}};
        }
        if (n < 0) {
            const int err = errno;
            if (would_block(err)) {
                // Nothing more has come after all: what waits goes now.
                if (held) {
                    push_pending(to);
                    held = false;
                }
                boost::system::error_code ec;
                co_await from.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
                if (ec) co_return SpliceResult{End::source_failed, ec};
                continue;
            }
            // A socket that cannot splice refuses the first call.
            if (!moved_any && (err == EINVAL || err == ENOSYS)) co_return SpliceResult{End::unavailable, {}};
            co_return SpliceResult{End::source_failed, system_error_code(err)};
        }
        moved_any = true;
        in_pipe = static_cast<std::size_t>(n);
        if (remaining) *remaining -= in_pipe;
        held = remaining ? *remaining > 0 : in_pipe == want;
        while (in_pipe > 0) {
            const ssize_t m = splice_once(pipe.read_end(), to.native_handle(), in_pipe, held);
            if (m > 0) {
                in_pipe -= static_cast<std::size_t>(m);
                continue;
            }
            const int err = m == 0 ? EPIPE : errno;
            if (!would_block(err)) co_return SpliceResult{End::sink_failed, system_error_code(err)};
            boost::system::error_code ec;
            co_await to.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return SpliceResult{End::sink_failed, ec};
        }
    }
}

asio::awaitable<SpliceResult> splice_after_read_ahead(boost::beast::flat_buffer& read_ahead, tcp::socket& from,
                                                      tcp::socket& to, std::uint64_t* remaining) {
    std::size_t ahead = read_ahead.size();
    if (remaining) ahead = static_cast<std::size_t>(std::min<std::uint64_t>(ahead, *remaining));
    if (ahead > 0) {
        co_await write_all_ready(to, asio::buffer(read_ahead.data().data(), ahead));
        read_ahead.consume(ahead);
        if (remaining) *remaining -= ahead;
    }
    co_return co_await splice_sockets(from, to, remaining);
}

}  // namespace sandbox
