#include "network/listeners.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "network/byte_stream.h"
#include "network/http_connection.h"
#include "network/stderr_line.h"
#include "network/upstream_close.h"
#include "win32.h"

namespace sandbox {

using asio::use_awaitable;
using tcp = asio::ip::tcp;

std::expected<tcp::acceptor, std::string> bind_loopback(asio::io_context& ioc) {
    tcp::acceptor acceptor(ioc);
    boost::system::error_code ec;
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(128, ec);
    if (!ec) acceptor.local_endpoint(ec);
    if (ec) return std::unexpected(io_error_text(ec));
    return acceptor;
}

bool is_per_connection_accept_error(const boost::system::error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
           ec == asio::error::connection_refused || ec == asio::error::interrupted ||
           ec == asio::error::operation_aborted;
}

namespace {

// Starts serving a connection accepted on the main thread on its worker. The
// socket joins the worker's event loop on the worker itself: registered from
// the accepting thread, a connection whose request has already arrived would
// wake the sleeping worker a first time (and contend for its queue's lock)
// before the task that serves it is even handed over.
void serve_on_worker(win32::UniqueFd accepted, tcp protocol, const Placement& place, const ProxyContext& context) {
    asio::post(*place.context, [fd = std::move(accepted), protocol, ioc = place.context, claim = place.claim,
                                context]() mutable {
        tcp::socket socket(*ioc);
        boost::system::error_code ec;
        socket.assign(protocol, fd.get(), ec);
        if (ec) return;
        fd.release();
        set_no_delay(socket);
        asio::co_spawn(*ioc,
                       serve_http_connection(std::move(socket), new_connection_service(context), std::move(claim)),
                       [](std::exception_ptr) {});
    });
}

}  // namespace

asio::awaitable<void> run_http_listener(tcp::acceptor listener, Runtime& runtime, ProxyContext context) {
    asio::steady_timer pause(listener.get_executor());
    const tcp protocol = listener.local_endpoint().protocol();
    // Accepts are tried at once and never block the thread: it waits for the
    // listener through the runtime.
    boost::system::error_code mode_ec;
    listener.native_non_blocking(true, mode_ec);
    for (;;) {
        // Every connection that is waiting is taken before the next wait, so
        // the wait always ends at a new one.
        const int accepted = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted >= 0) {
            note_new_descriptor(accepted);
            serve_on_worker(win32::UniqueFd(accepted), protocol, runtime.place(), context);
            continue;
        }
        const int err = errno;
        // Descriptors held by connections waiting for their destination are
        // given back first: the connection is taken at once.
        if (free_descriptors_after(err)) continue;
        boost::system::error_code ec = system_error_code(err);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            co_await listener.async_wait(tcp::acceptor::wait_read, asio::redirect_error(use_awaitable, ec));
            if (!ec) continue;
        }
        if (is_per_connection_accept_error(ec)) continue;
        // Out of descriptors and the like: wait before the next attempt.
        pause.expires_after(std::chrono::seconds(1));
        co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
    }
}

asio::awaitable<void> run_socks_listener(tcp::acceptor listener, Runtime& runtime, ProxyContext context) {
    asio::steady_timer pause(listener.get_executor());
    const asio::execution_context* own = &asio::query(listener.get_executor(), asio::execution::context);
    for (;;) {
        boost::system::error_code ec;
        // The accepting worker keeps its connections while it is not busier than
        // the others: a session then starts without waking another thread.
        const Placement place = runtime.place(own);
        tcp::socket socket = co_await listener.async_accept(*place.context, asio::redirect_error(use_awaitable, ec));
        if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
        if (ec && free_descriptors_after(ec)) continue;
        if (ec) {
            write_stderr_line(fmt::format("sandbox: SOCKS5 accept error: {}\n", io_error_text(ec)));
            if (!is_per_connection_accept_error(ec)) {
                // Out of descriptors and the like: retrying at once would only spin.
                pause.expires_after(std::chrono::seconds(1));
                co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
            }
            continue;
        }
        note_new_descriptor(socket.native_handle());
        set_no_delay(socket);
        auto executor = socket.get_executor();
        asio::co_spawn(executor, socks_client_task(std::move(socket), context, place.claim), [](std::exception_ptr) {});
    }
}

std::expected<std::uint16_t, SocksError> start_socks_listener(Runtime& runtime, ProxyContext context) {
    asio::io_context& ioc = runtime.worker(0);
    auto acceptor = bind_loopback(ioc);
    if (!acceptor) return std::unexpected(SocksError{SocksError::Kind::Io, acceptor.error()});
    const std::uint16_t port = acceptor->local_endpoint().port();
    asio::co_spawn(ioc, run_socks_listener(std::move(*acceptor), runtime, std::move(context)),
                   [](std::exception_ptr) {});
    return port;
}

std::expected<void, ProxyError> write_ready_line(std::uint16_t http_port, std::uint16_t socks_port) {
    const std::string line = fmt::format("OK {} {}\n", http_port, socks_port);
    if (auto written = win32::write_all(STDOUT_FILENO, line); !written) {
        return std::unexpected(ProxyError{ProxyErrorKind::Io, win32::os_error_text(written.error())});
    }
    return {};
}

}  // namespace sandbox
