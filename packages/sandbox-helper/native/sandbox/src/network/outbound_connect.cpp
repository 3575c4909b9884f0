#include "network/outbound_connect.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "network/byte_stream.h"
#include "network/upstream_close.h"

namespace sandbox {

using tcp = asio::ip::tcp;

namespace {

// One connection attempt on an open socket. A connection to a local address
// is mostly established by the time connect() returns: checked at once, it
// costs no wait on the runtime and leaves the socket without a registration
// for writability, which would otherwise wake its thread at every
// acknowledgement for the rest of the tunnel. Only a connection still under
// way is waited for; a client that leaves meanwhile (`cancel`) takes the
// attempt with it: closing the socket ends the wait.
asio::awaitable<boost::system::error_code> connect_socket(tcp::socket& socket, const tcp::endpoint& endpoint,
                                                          RequestCancel* cancel) {
    boost::system::error_code ec;
    socket.native_non_blocking(true, ec);
    if (ec) co_return ec;
    const int fd = socket.native_handle();
    if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) co_return ec;
    if (errno != EINPROGRESS && errno != EINTR) co_return system_error_code(errno);
    pollfd ready{fd, POLLOUT, 0};
    int polled = 0;
    do {
        polled = ::poll(&ready, 1, 0);
    } while (polled < 0 && errno == EINTR);
    if (polled < 0) co_return system_error_code(errno);
    if (polled == 0) {
        if (cancel != nullptr) {
            cancel->on_cancel([&socket] {
                boost::system::error_code ignored;
                socket.close(ignored);
            });
        }
        co_await socket.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
        if (cancel != nullptr) {
            cancel->on_cancel([] {});
            if (cancel->cancelled()) co_return asio::error::operation_aborted;
        }
        if (ec) co_return ec;
    }
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) co_return system_error_code(errno);
    if (err != 0) co_return system_error_code(err);
    co_return ec;
}

}  // namespace

ConnectFailure host_unreachable_failure() {
    const auto code = system_error_code(EHOSTUNREACH);
    return ConnectFailure{code, io_error_text(code)};
}

asio::awaitable<std::expected<tcp::socket, ConnectFailure>> connect_addresses(
    std::span<const asio::ip::address> addresses, std::uint16_t port, ConnectFailure none, RequestCancel* cancel) {
    auto ex = co_await asio::this_coro::executor;
    ConnectFailure last = std::move(none);
    for (const auto& address : addresses) {
        if (cancel != nullptr && cancel->cancelled()) {
            last = ConnectFailure{asio::error::operation_aborted, io_error_text(asio::error::operation_aborted)};
            break;
        }
        if (address.is_unspecified()) {
            // On this system the unspecified address reaches the local host.
            last =
                ConnectFailure{{}, fmt::format("refusing to connect to unspecified address {}", address.to_string())};
            continue;
        }
        tcp::socket socket(ex);
        boost::system::error_code ec;
        const tcp::endpoint endpoint(address, port);
        socket.open(endpoint.protocol(), ec);
        if (ec && free_descriptors_after(ec)) {
            ec.clear();
            socket.open(endpoint.protocol(), ec);
        }
        if (!ec) note_new_descriptor(socket.native_handle());
        if (!ec && address.is_v6()) socket.set_option(asio::ip::v6_only(true), ec);
        if (!ec) set_no_delay(socket);
        if (!ec) ec = co_await connect_socket(socket, endpoint, cancel);
        if (!ec) co_return std::move(socket);
        last = ConnectFailure{ec, io_error_text(ec)};
    }
    co_return std::unexpected(std::move(last));
}

}  // namespace sandbox
