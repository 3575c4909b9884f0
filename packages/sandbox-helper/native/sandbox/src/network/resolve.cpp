#include "network/resolve.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "network/runtime.h"
#include "network/upstream_close.h"
#include "win32.h"

namespace sandbox {

namespace {

std::optional<asio::ip::address> parse_ip_literal(const std::string& host) {
    // No zones; and a zero byte would end the text early for the C parser.
    if (host.find('%') != std::string::npos || host.find('\0') != std::string::npos) return std::nullopt;
    boost::system::error_code ec;
    auto v4 = asio::ip::make_address_v4(host, ec);
    if (!ec) return asio::ip::address(v4);
    auto v6 = asio::ip::make_address_v6(host, ec);
    if (!ec) return asio::ip::address(v6);
    return std::nullopt;
}

void add_unique(std::vector<asio::ip::address>& list, const asio::ip::address& a) {
    if (std::find(list.begin(), list.end(), a) == list.end()) list.push_back(a);
}

// One lookup on the blocking pool, as its job and its waiting caller share it:
// whichever of the job's end and the client's leaving comes first resumes the
// caller, once.
template <typename Handler>
struct PendingLookup {
    PendingLookup(Handler h, std::string name, std::uint16_t p)
        : handler(std::move(h)),
          work(asio::make_work_guard(asio::get_associated_executor(handler))),
          host(std::move(name)),
          port(p) {}

    // True for the first caller only, which then owns the handler.
    bool settle() { return !settled.exchange(true, std::memory_order_acq_rel); }
    void resume(Resolution r) {
        auto ex = work.get_executor();
        asio::post(ex, [handler = std::move(handler), r = std::move(r)]() mutable { handler(std::move(r)); });
        work.reset();
    }

    std::atomic<bool> settled{false};
    Handler handler;
    asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
    const std::string host;
    const std::uint16_t port;
};

// Runs a blocking lookup on the blocking pool and resumes the caller on its
// own executor; or, when `cancel` fires first, at once with an abandoned
// resolution.
template <typename Token>
auto async_lookup(std::string host, std::uint16_t port, RequestCancel* cancel, Token&& token) {
    return asio::async_initiate<Token, void(Resolution)>(
        [](auto handler, std::string host, std::uint16_t port, RequestCancel* cancel) {
            using Pending = PendingLookup<decltype(handler)>;
            auto pending = std::make_shared<Pending>(std::move(handler), std::move(host), port);
            blocking_pool().post([pending] {
                // A client that left before its lookup began costs no query.
                if (pending->settled.load(std::memory_order_acquire)) return;
                Resolution r;
                try {
                    r = lookup_host_blocking(pending->host, pending->port);
                } catch (const std::exception& e) {
                    r.lookup_error = e.what();
                }
                if (pending->settle()) pending->resume(std::move(r));
            });
            if (cancel != nullptr) {
                // Runs on the caller's executor, now when the client has
                // already left, or later when it leaves.
                cancel->on_cancel([pending] {
                    if (pending->settle()) pending->resume(Resolution{{}, std::nullopt, true});
                });
            }
        },
        token, std::move(host), port, cancel);
}

}  // namespace

Resolution lookup_host_blocking(const std::string& host, std::uint16_t port) {
    Resolution out;
    // A C-string lookup would stop at a zero byte and resolve another name.
    if (host.find('\0') != std::string::npos) return out;
    if (auto literal = parse_ip_literal(host)) add_unique(out.addresses, *literal);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    const std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &result);
    // The resolver's own descriptors (its socket, its files) come before
    // connections that wait for their destination to close.
    if (rc == EAI_SYSTEM && free_descriptors_after(errno)) {
        rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &result);
    }
    if (rc != 0) {
        if (rc == EAI_SYSTEM) {
            out.lookup_error = win32::os_error_text(errno);
        } else {
            out.lookup_error = ::gai_strerror(rc);
        }
        return out;
    }
    for (addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            asio::ip::address_v4::bytes_type bytes;
            std::memcpy(bytes.data(), &sin->sin_addr, 4);
            add_unique(out.addresses, asio::ip::address_v4(bytes));
        } else if (ai->ai_family == AF_INET6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), &sin6->sin6_addr, 16);
            add_unique(out.addresses, asio::ip::address_v6(bytes));
        }
    }
    ::freeaddrinfo(result);
    return out;
}

asio::awaitable<Resolution> resolve_host(std::string host, std::uint16_t port, RequestCancel* cancel) {
    // An address literal answers itself; no thread of the pool is needed.
    if (auto literal = parse_ip_literal(host)) co_return Resolution{{*literal}, std::nullopt};
    Resolution r = co_await async_lookup(std::move(host), port, cancel, asio::use_awaitable);
    // The watch on the client stays; what waits next replaces this callback.
    if (cancel != nullptr) cancel->on_cancel([] {});
    co_return r;
}

asio::awaitable<std::vector<asio::ip::address>> resolve_target(std::string host, std::uint16_t port) {
    Resolution r = co_await resolve_host(std::move(host), port);
    co_return std::move(r.addresses);
}

}  // namespace sandbox
