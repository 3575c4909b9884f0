#include "network/socks.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "network/client_watch.h"
#include "network/logging.h"
#include "network/outbound_connect.h"
#include "network/relay.h"
#include "network/stderr_line.h"
#include "network/util.h"
#include "text.h"

namespace sandbox {

using asio::use_awaitable;
using tcp = asio::ip::tcp;

std::string SocksError::text() const {
    switch (kind) {
        case Kind::Io: return "SOCKS IO error: " + message;
        case Kind::Protocol: return "SOCKS protocol error: " + message;
        case Kind::PolicyDenied: return "SOCKS policy denied: " + message;
    }
    return message;
}

namespace {

template <typename Bytes>
void append_bytes(std::vector<std::uint8_t>& out, const Bytes& bytes) {
    for (auto b : bytes) out.push_back(static_cast<std::uint8_t>(b));
}

}  // namespace

std::vector<std::uint8_t> encode_bound_address(const tcp::endpoint& endpoint) {
    std::vector<std::uint8_t> out;
    const auto address = endpoint.address();
    if (address.is_v4()) {
        out.push_back(0x01);
        const auto bytes = address.to_v4().to_bytes();
        append_bytes(out, bytes);
    } else {
        out.push_back(0x04);
        const auto bytes = address.to_v6().to_bytes();
        append_bytes(out, bytes);
    }
    out.push_back(static_cast<std::uint8_t>(endpoint.port() >> 8));
    out.push_back(static_cast<std::uint8_t>(endpoint.port() & 0xFF));
    return out;
}

std::vector<std::uint8_t> fallback_bound_address() { return {0x01, 0, 0, 0, 0, 0, 0}; }

std::string ipv6_host_text(const std::array<std::uint8_t, 16>& bytes) {
    // The log's address form: compressed hexadecimal groups, dotted decimal
    // only for an IPv4-mapped address.
    return format_ip_address(boost::asio::ip::address_v6(bytes));
}

namespace {

SocksError io_error(const boost::system::error_code& ec) { return SocksError{SocksError::Kind::Io, io_error_text(ec)}; }

SocksError protocol_error(std::string message) { return SocksError{SocksError::Kind::Protocol, std::move(message)}; }

// The client's side of the session before the relay. Each read takes what
// the client has sent, up to the room in the buffer, so a greeting or request
// that arrives whole costs one read; the messages are then taken from the
// buffer by their exact sizes, and bytes the client sent after its request
// stay for the relay.
class SocksClient {
public:
    explicit SocksClient(tcp::socket& socket) : socket_(socket) {}

    // The next `n` bytes of the client's stream; a stream that ends first is
    // the I/O error "early eof".
    asio::awaitable<std::expected<std::span<const std::uint8_t>, SocksError>> take(std::size_t n) {
        while (end_ - begin_ < n) {
            if (begin_ > 0) {
                std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
                end_ -= begin_;
                begin_ = 0;
            }
            std::size_t got = 0;
            try {
                got = co_await read_some_ready(socket_, asio::buffer(buffer_.data() + end_, buffer_.size() - end_),
                                               drained_);
            } catch (const boost::system::system_error& e) {
                co_return std::unexpected(io_error(e.code()));
            }
            if (got == 0) co_return std::unexpected(io_error(asio::error::eof));
            end_ += got;
        }
        const std::span<const std::uint8_t> out(buffer_.data() + begin_, n);
        begin_ += n;
        co_return out;
    }

    asio::awaitable<std::expected<void, SocksError>> write(std::span<const std::uint8_t> bytes) {
        try {
            co_await write_all_ready(socket_, asio::buffer(bytes.data(), bytes.size()));
        } catch (const boost::system::system_error& e) {
            co_return std::unexpected(io_error(e.code()));
        } catch (const std::exception& e) {
            co_return std::unexpected(SocksError{SocksError::Kind::Io, e.what()});
        }
        co_return std::expected<void, SocksError>{};
    }

    tcp::socket& socket() { return socket_; }

    // What the client sent beyond its request.
    std::string rest() const {
        return std::string(reinterpret_cast<const char*>(buffer_.data() + begin_), end_ - begin_);
    }

private:
    tcp::socket& socket_;
    // The largest message is a request with a 255-byte name: 262 bytes.
    std::array<std::uint8_t, 512> buffer_{};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    // The greeting has mostly arrived by the time the session starts; after
    // that, each message comes after a reply (see read_some_ready).
    bool drained_ = false;
};

// Watches the client while its target is looked up and connected, so that a
// client that leaves takes the lookup or the attempt with it.
asio::awaitable<void> watch_client(tcp::socket& socket, std::shared_ptr<RequestCancel> cancel,
                                   std::shared_ptr<ClientWatch> watch) {
    co_await cancel_when_client_leaves(socket, *cancel, *watch);
}

asio::awaitable<std::expected<void, SocksError>> send_socks_reply(SocksClient& client, std::uint8_t code,
                                                                  const std::vector<std::uint8_t>& address) {
    std::vector<std::uint8_t> reply(3 + address.size());
    reply[0] = 0x05;
    reply[1] = code;
    reply[2] = 0x00;
    std::copy(address.begin(), address.end(), reply.begin() + 3);
    co_return co_await client.write(reply);
}

struct SocksRequest {
    std::uint8_t command = 0;
    std::string host;
    std::uint16_t port = 0;
    std::vector<std::uint8_t> destination_bytes;
};

asio::awaitable<std::expected<SocksRequest, SocksError>> read_request(SocksClient& client) {
    SocksRequest req;
    auto head = co_await client.take(4);
    if (!head) co_return std::unexpected(head.error());
    if ((*head)[0] != 0x05) {
        co_return std::unexpected(protocol_error(fmt::format("unsupported SOCKS version in request: {}", (*head)[0])));
    }
    req.command = (*head)[1];
    const std::uint8_t type = (*head)[3];
    req.destination_bytes.push_back(type);
    if (type == 0x01) {
        auto a = co_await client.take(4);
        if (!a) co_return std::unexpected(a.error());
        append_bytes(req.destination_bytes, *a);
        std::array<std::uint8_t, 4> bytes{};
        std::copy(a->begin(), a->end(), bytes.begin());
        req.host = asio::ip::address_v4(bytes).to_string();
    } else if (type == 0x03) {
        auto len = co_await client.take(1);
        if (!len) co_return std::unexpected(len.error());
        const std::uint8_t n = (*len)[0];
        auto name = co_await client.take(n);
        if (!name) co_return std::unexpected(name.error());
        const std::string_view text(reinterpret_cast<const char*>(name->data()), name->size());
        if (!is_valid_utf8(text)) co_return std::unexpected(protocol_error("invalid domain encoding"));
        req.destination_bytes.push_back(n);
        append_bytes(req.destination_bytes, *name);
        req.host = std::string(text);
    } else if (type == 0x04) {
        auto a = co_await client.take(16);
        if (!a) co_return std::unexpected(a.error());
        append_bytes(req.destination_bytes, *a);
        std::array<std::uint8_t, 16> bytes{};
        std::copy(a->begin(), a->end(), bytes.begin());
        req.host = ipv6_host_text(bytes);
    } else {
        co_return std::unexpected(protocol_error(fmt::format("unsupported address type: {}", type)));
    }
    auto port = co_await client.take(2);
    if (!port) co_return std::unexpected(port.error());
    append_bytes(req.destination_bytes, *port);
    req.port = static_cast<std::uint16_t>(((*port)[0] << 8) | (*port)[1]);
    co_return req;
}

asio::awaitable<std::expected<void, SocksError>> run_session(SocksClient& client, const ProxyContext& context,
                                                             tcp::socket& target_out) {
    auto greeting = co_await client.take(2);
    if (!greeting) co_return std::unexpected(greeting.error());
    const std::uint8_t version = (*greeting)[0];
    const std::uint8_t method_count = (*greeting)[1];
    if (version != 0x05)
        co_return std::unexpected(protocol_error(fmt::format("unsupported SOCKS version: {}", version)));
    if (method_count == 0) co_return std::unexpected(protocol_error("no authentication methods"));
    auto methods = co_await client.take(method_count);
    if (!methods) co_return std::unexpected(methods.error());

    // Only "no authentication" is served: a client that does not offer it is
    // told so (0xFF) before the session ends.
    const bool no_auth = std::find(methods->begin(), methods->end(), 0x00) != methods->end();
    const std::array<std::uint8_t, 2> choice{0x05, static_cast<std::uint8_t>(no_auth ? 0x00 : 0xFF)};
    if (auto sent = co_await client.write(choice); !sent) co_return sent;
    if (!no_auth) co_return std::unexpected(protocol_error("no acceptable authentication method"));

    // A request that cannot be read is answered with a general failure.
    auto request = co_await read_request(client);
    if (!request) {
        if (auto sent = co_await send_socks_reply(client, 0x01, fallback_bound_address()); !sent) co_return sent;
        co_return std::unexpected(request.error());
    }

    // Only CONNECT is served; nothing else is decided or logged.
    if (request->command != 0x01) {
        if (auto sent = co_await send_socks_reply(client, 0x07, request->destination_bytes); !sent) co_return sent;
        co_return std::unexpected(protocol_error(fmt::format("unsupported command: {}", request->command)));
    }

    // From the lookup on, a client that leaves takes its session with it.
    auto cancel = std::make_shared<RequestCancel>();
    auto watch = std::make_shared<ClientWatch>();
    cancel->set_watch([&socket = client.socket(), weak = std::weak_ptr<RequestCancel>(cancel), watch] {
        if (auto watched = weak.lock()) {
            asio::co_spawn(socket.get_executor(), watch_client(socket, watched, watch), [](std::exception_ptr) {});
        }
    });
    const DestinationCheck check =
        co_await check_destination(context, "socks5", request->host, request->port, cancel.get());
    if (check.resolution.abandoned) {
        // Dropped where it waited: nothing decided, nothing to report, and the
        // target left unopened.
        stop_client_watch(client.socket(), *watch);
        co_return std::expected<void, SocksError>{};
    }
    const PolicyDecision& d = check.decision;
    if (d.decision == Decision::Deny) {
        stop_client_watch(client.socket(), *watch);
        if (auto sent = co_await send_socks_reply(client, 0x02, request->destination_bytes); !sent) co_return sent;
        co_return std::unexpected(SocksError{SocksError::Kind::PolicyDenied,
                                             fmt::format("{}:{} denied by policy", request->host, request->port)});
    }

    auto connected = co_await connect_destination(check, request->port, cancel.get());
    stop_client_watch(client.socket(), *watch);
    if (!connected && cancel->cancelled()) {
        // The client left while its target was being connected: nobody is
        // there to read a reply.
        co_return std::unexpected(SocksError{
            SocksError::Kind::Io, fmt::format("failed to connect to {}: {}",
                                              format_host_port(request->host, request->port), connected.error().text)});
    }
    if (!connected) {
        const std::uint8_t code = connected.error().code == asio::error::connection_refused ? 0x05 : 0x04;
        if (auto sent = co_await send_socks_reply(client, code, request->destination_bytes); !sent) co_return sent;
        co_return std::unexpected(SocksError{
            SocksError::Kind::Io, fmt::format("failed to connect to {}: {}",
                                              format_host_port(request->host, request->port), connected.error().text)});
    }

    boost::system::error_code ec;
    const auto local = connected->local_endpoint(ec);
    const auto bound = ec ? fallback_bound_address() : encode_bound_address(local);
    if (auto sent = co_await send_socks_reply(client, 0x00, bound); !sent) co_return sent;
    target_out = std::move(*connected);
    co_return std::expected<void, SocksError>{};
}

}  // namespace

asio::awaitable<std::expected<void, SocksError>> serve_socks_connection(tcp::socket client, ProxyContext context) {
    tcp::socket target(client.get_executor());
    SocksClient reader(client);
    auto result = co_await run_session(reader, context, target);
    // A session without a target ended quietly: its client left during the
    // lookup.
    if (!result || !target.is_open()) {
        boost::system::error_code ec;
        client.close(ec);
        co_return result;
    }
    // The relay runs until both directions have ended, or until one fails,
    // which ends the other too (a client that resets its connection must not
    // leave the target's side waiting); transfer errors are dropped. Bytes the
    // client sent early come first.
    auto a = std::make_shared<TcpByteStream>(std::move(client), reader.rest());
    auto b = std::make_shared<TcpByteStream>(std::move(target));
    co_await relay_bytes(a, b);
    a->abort();
    b->abort();
    co_return std::expected<void, SocksError>{};
}

// The claim lives in the task's frame, as long as the session.
asio::awaitable<void> socks_client_task(tcp::socket client, ProxyContext context,
                                        [[maybe_unused]] std::shared_ptr<const void> claim) {
    try {
        auto result = co_await serve_socks_connection(std::move(client), std::move(context));
        if (!result) write_stderr_line(fmt::format("sandbox: SOCKS5 client error: {}\n", result.error().text()));
    } catch (const std::exception& e) {
        write_stderr_line(fmt::format("sandbox: SOCKS5 client error: SOCKS IO error: {}\n", e.what()));
    } catch (...) {}
}

}  // namespace sandbox
