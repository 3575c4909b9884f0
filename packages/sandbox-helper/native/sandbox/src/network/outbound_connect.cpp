#include "network/outbound_connect.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "network/byte_stream.h"

namespace sandbox {

using tcp = asio::ip::tcp;

asio::awaitable<std::expected<tcp::socket, ConnectFailure>> connect_resolved(const Resolution& resolution,
                                                                             std::uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    if (resolution.addresses.empty()) {
        if (resolution.lookup_error) co_return std::unexpected(ConnectFailure{{}, *resolution.lookup_error});
        co_return std::unexpected(ConnectFailure{{}, "could not resolve to any address"});
    }
    ConnectFailure last{{}, "could not resolve to any address"};
    for (const auto& address : resolution.addresses) {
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
        if (!ec && address.is_v6()) socket.set_option(asio::ip::v6_only(true), ec);
        if (!ec) co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) co_return std::move(socket);
        last = ConnectFailure{ec, io_error_text(ec)};
    }
    co_return std::unexpected(std::move(last));
}

}  // namespace sandbox
