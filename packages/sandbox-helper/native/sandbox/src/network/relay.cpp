#include "network/relay.h"

#include <sys/mman.h>

#include <new>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "network/task_wait.h"

namespace sandbox {

using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kRelayBufferSize = 8192;
// Buffers a direction may pass on in a row before it lets the other work of
// its thread run.
constexpr int kRelayBurst = 32;

// A direction's buffer, taken once when the relay starts. Buffers come from
// regions of their own, fresh from the system and never shared with other
// allocations, so a buffer's pages become resident only as bytes pass through
// them: a tunnel that carries little keeps little resident. A returned buffer
// is kept for the next tunnel of its thread; beyond a few kept per thread, its
// pages are handed back to the system first.
class RelayBuffer {
public:
    RelayBuffer() : bytes_(take()) {}
    ~RelayBuffer() { give(bytes_); }
    RelayBuffer(const RelayBuffer&) = delete;
    RelayBuffer& operator=(const RelayBuffer&) = delete;
    char* data() { return bytes_; }
    static constexpr std::size_t size() { return kRelayBufferSize; }

private:
    static constexpr std::size_t kPerRegion = 64;
    static constexpr std::size_t kKeptResident = 64;
    struct FreeList {
        std::vector<char*> buffers;
        std::size_t resident = 0;  // how many of them may still have resident pages
    };
    static FreeList& free_list() {
        thread_local FreeList list;
        return list;
    }
    static char* take() {
        auto& list = free_list();
        if (list.buffers.empty()) {
            void* region = ::mmap(nullptr, kPerRegion * kRelayBufferSize, PROT_READ | PROT_WRITE,
                                  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (region == MAP_FAILED) throw std::bad_alloc();
            for (std::size_t i = kPerRegion; i > 0; --i) {
                list.buffers.push_back(static_cast<char*>(region) + (i - 1) * kRelayBufferSize);
            }
        }
        char* bytes = list.buffers.back();
        list.buffers.pop_back();
        if (list.resident > list.buffers.size()) list.resident = list.buffers.size();
        return bytes;
    }
    static void give(char* bytes) {
        auto& list = free_list();
        if (list.resident >= kKeptResident) {
            ::madvise(bytes, kRelayBufferSize, MADV_DONTNEED);
        } else {
            ++list.resident;
        }
        list.buffers.push_back(bytes);
    }

    char* bytes_;
};

struct RelayState {
    bool failed = false;
    std::optional<std::string> error;
};

// Ends a direction after a failure: the first failure of either direction is
// kept and both streams are aborted, which ends the other direction too.
void relay_failed(ByteStream& from, ByteStream& to, RelayState& state, std::string failure) {
    if (state.failed) return;
    state.failed = true;
    state.error = std::move(failure);
    from.abort();
    to.abort();
}

// One direction between any two streams.
asio::awaitable<void> pump(std::shared_ptr<ByteStream> from, std::shared_ptr<ByteStream> to,
                           std::shared_ptr<RelayState> state) {
    RelayBuffer buffer;
    std::string failure;
    try {
        for (;;) {
            const std::size_t n = co_await from->read_some(asio::buffer(buffer.data(), buffer.size()));
            if (n == 0) break;
            co_await to->write_all(asio::buffer(buffer.data(), n));
        }
        co_await to->shutdown_send();
        co_return;
    } catch (const boost::system::system_error& e) {
        failure = io_error_text(e.code());
    } catch (const std::exception& e) {
        failure = e.what();
    }
    relay_failed(*from, *to, *state, std::move(failure));
}

// One direction between two TCP sockets: each read and write is a single
// system call made at once; the task suspends only when a socket would block,
// and after a burst of buffers, so that other connections of the thread are
// served too.
asio::awaitable<void> pump_tcp(std::shared_ptr<TcpByteStream> from, std::shared_ptr<TcpByteStream> to,
                               std::shared_ptr<RelayState> state) {
    RelayBuffer buffer;
    std::string failure;
    try {
        const auto executor = co_await asio::this_coro::executor;
        boost::system::error_code ec;
        bool ended = false;
        int burst = 0;
        // Whether the last read took everything the socket had (a new tunnel's
        // sockets have mostly nothing yet): the next read then waits for data,
        // which the runtime tries once at once, instead of failing a try first.
        bool drained = true;
        // A read that filled the buffer is likely followed by more: its bytes
        // go out marked as such, and wait for the next write to fill packets;
        // when nothing more has come after all, they are sent before the wait.
        bool held = false;
        for (;;) {
            std::size_t n = 0;
            if (drained && !from->has_read_ahead()) {
                if (held) {
                    push_pending(to->socket());
                    held = false;
                }
                n = co_await from->socket().async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                            asio::redirect_error(use_awaitable, ec));
                burst = 0;
            } else {
                n = from->read_now(asio::buffer(buffer.data(), buffer.size()), ec);
                if (ec == asio::error::would_block) {
                    drained = true;
                    continue;
                }
            }
            if (ec) {
                ended = ec == asio::error::eof;
                break;
            }
            drained = n < buffer.size();
            held = !drained;
            std::size_t written = 0;
            while (written < n) {
                const std::size_t m = to->write_now(asio::buffer(buffer.data() + written, n - written), ec, held);
                if (ec == asio::error::would_block) {
                    co_await to->socket().async_wait(tcp::socket::wait_write, asio::redirect_error(use_awaitable, ec));
                    if (ec) break;
                    burst = 0;
                    continue;
                }
                if (ec) break;
                if (m == 0) {
                    failure = "write zero byte into writer";
                    break;
                }
                written += m;
            }
            if (written < n) break;
            if (++burst == kRelayBurst) {
                burst = 0;
                co_await asio::post(executor, use_awaitable);
            }
        }
        if (ended) {
            co_await to->shutdown_send();
            co_return;
        }
        if (failure.empty()) failure = io_error_text(ec);
    } catch (const boost::system::system_error& e) {
        failure = io_error_text(e.code());
    } catch (const std::exception& e) {
        failure = e.what();
    }
    relay_failed(*from, *to, *state, std::move(failure));
}

}  // namespace

asio::awaitable<std::optional<std::string>> relay_bytes(std::shared_ptr<ByteStream> a, std::shared_ptr<ByteStream> b) {
    auto state = std::make_shared<RelayState>();
    auto tcp_a = std::dynamic_pointer_cast<TcpByteStream>(a);
    auto tcp_b = std::dynamic_pointer_cast<TcpByteStream>(b);
    if (tcp_a && tcp_b) {
        co_await run_both(pump_tcp(tcp_a, tcp_b, state), pump_tcp(tcp_b, tcp_a, state));
    } else {
        co_await run_both(pump(a, b, state), pump(b, a, state));
    }
    co_return state->error;
}

}  // namespace sandbox
