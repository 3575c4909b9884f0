#include "network/forward.h"

#include <algorithm>
#include <array>
#include <limits>
#include <sstream>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "network/answers.h"
#include "network/outbound_connect.h"
#include "network/splice.h"
#include "network/upstream_close.h"
#include "network/util.h"
#include "text.h"

namespace sandbox {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

std::expected<RequestTarget, ProxyError> target_from_request(const ProxyRequest& request) {
    RequestTarget target;
    target.scheme = request.uri.scheme.value_or("http");
    std::string authority;
    if (request.uri.authority && !request.uri.authority->empty()) {
        authority = *request.uri.authority;
    } else {
        const std::string* host = find_header(request.headers, "host");
        if (host == nullptr) return std::unexpected(ProxyError{ProxyErrorKind::Request, "missing host header"});
        for (char c : *host) {
            const auto b = static_cast<unsigned char>(c);
            if (b != '\t' && (b < 0x20 || b > 0x7E)) {
                return std::unexpected(ProxyError{ProxyErrorKind::Request, "failed to convert header to a str"});
            }
        }
        authority = *host;
    }
    const std::uint16_t default_port = target.scheme == "https" ? 443 : 80;
    auto hp = parse_authority(authority, default_port);
    if (!hp) return std::unexpected(hp.error());
    target.host = std::move(hp->host);
    target.port = hp->port;
    // The authority form has no path; an absolute form without one asks for "/".
    const bool authority_form = !request.uri.scheme && request.uri.authority && !request.uri.authority->empty();
    const std::string_view path = request.uri.path_and_query;
    target.path_and_query = std::string(authority_form || path.empty() ? std::string_view("/") : path);
    return target;
}

std::optional<std::string> check_uri_authority(std::string_view authority) {
    static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:@[]%";
    for (char c : authority) {
        const auto b = static_cast<unsigned char>(c);
        if (!(std::isalnum(b) && b < 0x80) && kAllowed.find(c) == std::string_view::npos) {
            return std::string("invalid uri character");
        }
    }
    int colons = 0;
    bool in_brackets = false;
    bool had_brackets = false;
    for (char c : authority) {
        if (c == '[') {
            if (in_brackets || had_brackets) return std::string("invalid authority");
            in_brackets = true;
        } else if (c == ']') {
            if (!in_brackets) return std::string("invalid authority");
            in_brackets = false;
            had_brackets = true;
        } else if (c == '%' && !in_brackets) {
            return std::string("invalid authority");
        } else if (c == ':') {
            ++colons;
        }
    }
    if (in_brackets || colons > 8) return std::string("invalid authority");
    return std::nullopt;
}

std::expected<UpstreamRequest, ProxyError> build_upstream_request(ProxyRequest request, const RequestTarget& target) {
    const std::string authority = format_host_port(target.host, target.port);
    if (auto error = check_uri_authority(authority)) {
        return std::unexpected(ProxyError{ProxyErrorKind::Request, std::move(*error)});
    }
    UpstreamRequest up;
    up.method = std::move(request.method);
    up.path_and_query = target.path_and_query;
    up.version = request.version;
    std::vector<std::string> seen;
    bool host_set = false;
    // The fields of the client's connection stay with it; the destination's
    // connection gets its own.
    const ConnectionFields connection_fields(request.headers);
    for (auto& [name, value] : request.headers) {
        std::string key = ascii_lower(name);
        if (key == "proxy-authorization" || connection_fields.contains(key)) continue;
        // Each name goes on once, with its first value: a second Host field (or
        // any other repeated field) never reaches the destination.
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(key);
        if (key == "host") {
            up.headers.emplace_back(std::move(key), authority);
            host_set = true;
        } else {
            up.headers.emplace_back(std::move(key), std::move(value));
        }
    }
    if (!host_set) up.headers.emplace_back("host", authority);
    // One connection per request: the destination closes it after its answer
    // (RFC 9112, section 9.6).
    up.headers.emplace_back("connection", "close");
    up.body = std::move(request.body);
    up.cancel = std::move(request.cancel);
    return up;
}

// ---------------------------------------------------------------------------
// Plain-HTTP forwarding over a new HTTP/1.1 connection per request

namespace {

using UpstreamParser = http::response_parser<http::buffer_body>;

struct UpstreamExchange {
    explicit UpstreamExchange(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    // Bytes read from the destination and not yet parsed or passed on.
    beast::flat_buffer buffer;
    bool drained = false;  // see read_some_ready
    std::optional<UpstreamParser> parser;
    bool answer_read = false;
    // The answer has been read whole: the destination, asked to close the
    // connection, closes it first. The connection is handed over, so that
    // nothing the exchange does afterwards (its client's stream or connection
    // ending) closes it first.
    void end() {
        if (answer_read) return;
        answer_read = true;
        close_after_destination(socket);
    }
    // Gives the exchange up (once its answer was read whole, the connection is
    // no longer its own).
    void close() {
        boost::system::error_code ec;
        socket.close(ec);
    }
};

std::string client_error_text(const boost::system::error_code& ec) {
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == http::error::partial_message) {
        return "connection closed before message completed";
    }
    if (ec.category() == asio::error::get_system_category() || ec.category() == boost::system::generic_category()) {
        return fmt::format("connection error: {}", io_error_text(ec));
    }
    return fmt::format("invalid HTTP response: {}", ec.message());
}

// The start line and header fields as the serializer writes them.
template <bool isRequest>
std::string head_text(const http::header<isRequest>& head) {
    std::ostringstream out;
    out << head;
    return out.str();
}

// The upstream answer's body; the upstream connection ends with it (a body
// read whole lets the destination close first, one left unread is given up).
// A chunked body is decoded by the parser; a body with a length, or one that
// ends with the connection, is passed on as it comes, straight from the
// socket.
class UpstreamBodySource final : public ByteSource {
public:
    UpstreamBodySource(std::shared_ptr<UpstreamExchange> ex, bool chunked, std::optional<std::uint64_t> length)
        : ex_(std::move(ex)), chunked_(chunked), remaining_(length) {}
    ~UpstreamBodySource() override {
        if (finished() && !ended_) {
            ex_->end();
        } else {
            ex_->close();
        }
    }
    bool finished() const override {
        if (chunked_) return ex_->parser->is_done();
        return remaining_ ? *remaining_ == 0 : ended_;
    }
    bool readable_now() const override {
        return finished() || ex_->buffer.size() > 0 || socket_readable_now(ex_->socket);
    }

    // A body with a length, or one that ends with the connection, goes on
    // from the destination's socket straight into `to`: first the bytes read
    // with the head, then the rest. A failure of `to` is thrown; the
    // destination's connection then closes with this source.
    asio::awaitable<bool> pass_rest_to(tcp::socket& to) override {
        if (chunked_ || finished() || (remaining_ && *remaining_ < kSpliceMinimum)) co_return false;
        const SpliceResult result =
            co_await splice_after_read_ahead(ex_->buffer, ex_->socket, to, remaining_ ? &*remaining_ : nullptr);
        switch (result.end) {
            case SpliceResult::End::unavailable: co_return false;
            case SpliceResult::End::done:
                if (remaining_) {
                    ex_->end();
                } else {
                    // The destination has closed its end already.
                    ex_->close();
                    ended_ = true;
                }
                co_return true;
            case SpliceResult::End::cut_short:
                ex_->close();
                // A body with a length must not end early.
                throw boost::system::system_error(http::error::partial_message);
            case SpliceResult::End::source_failed: ex_->close(); break;
            case SpliceResult::End::sink_failed: break;
        }
        throw boost::system::system_error(result.error);
    }

    asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer) override {
        if (chunked_) co_return co_await read_chunked(buffer);
        if (finished()) {
            if (ended_) {
                ex_->close();
            } else {
                ex_->end();
            }
            co_return 0;
        }
        std::size_t want = buffer.size();
        if (remaining_) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *remaining_));
        std::size_t n = 0;
        if (ex_->buffer.size() > 0) {
            n = asio::buffer_copy(asio::buffer(buffer.data(), want), ex_->buffer.data());
            ex_->buffer.consume(n);
        } else {
            try {
                n = co_await read_some_ready(ex_->socket, asio::buffer(buffer.data(), want), ex_->drained);
            } catch (...) {
                ex_->close();
                throw;
            }
            if (n == 0) {
                ex_->close();
                // A body with a length must not end early.
                if (remaining_) throw boost::system::system_error(http::error::partial_message);
                ended_ = true;
                co_return 0;
            }
        }
        if (remaining_) {
            *remaining_ -= n;
            // The destination's close is awaited while these last bytes go on.
            if (*remaining_ == 0) ex_->end();
        }
        co_return n;
    }

private:
    asio::awaitable<std::size_t> read_chunked(asio::mutable_buffer buffer) {
        auto& parser = *ex_->parser;
        for (;;) {
            if (parser.is_done()) {
                ex_->end();
                co_return 0;
            }
            auto& body = parser.get().body();
            body.data = buffer.data();
            body.size = buffer.size();
            boost::system::error_code ec;
            co_await http::async_read_some(ex_->socket, ex_->buffer, parser, asio::redirect_error(use_awaitable, ec));
            if (ec == http::error::need_buffer) ec = {};
            const std::size_t n = buffer.size() - body.size;
            if (ec) {
                ex_->close();
                throw boost::system::system_error(ec);
            }
            if (parser.is_done()) ex_->end();
            if (n > 0) co_return n;
        }
    }

    std::shared_ptr<UpstreamExchange> ex_;
    bool chunked_;
    std::optional<std::uint64_t> remaining_;  // the bytes still due of a body with a length
    bool ended_ = false;
};

// Reads until the exchange's buffer holds a whole answer head, and parses it;
// a head longer than kHeadLimit is refused, as the parser refuses it.
// An answer framed both by a transfer coding and by a length is framed by its
// coding, and its length goes nowhere (RFC 9112, section 6.3): its
// "content-length" lines are dropped before the parser sees them, whatever
// their order and the coding (a coding that does not end in chunked ends
// with the connection).
asio::awaitable<void> read_answer_head(UpstreamExchange& ex, UpstreamParser& parser, boost::system::error_code& ec) {
    static constexpr std::string_view kHeadEnd = "\r\n\r\n";
    std::size_t searched = 0;  // the head's end starts at or after this
    std::size_t head_size = 0;
    for (;;) {
        const std::string_view data(static_cast<const char*>(ex.buffer.data().data()), ex.buffer.size());
        if (const auto end = data.find(kHeadEnd, searched); end != std::string_view::npos) {
            head_size = end + kHeadEnd.size();
            break;
        }
        if (data.size() >= kHeadLimit) {
            ec = http::error::header_limit;
            co_return;
        }
        searched = data.size() < kHeadEnd.size() ? 0 : data.size() - kHeadEnd.size() + 1;
        const std::size_t n = co_await ex.socket.async_read_some(
            ex.buffer.prepare(beast::read_size(ex.buffer, kBodyPieceSize)), asio::redirect_error(use_awaitable, ec));
        ex.buffer.commit(n);
        if (ec == asio::error::eof)
            ec = ex.buffer.size() == 0 ? http::error::end_of_stream : http::error::partial_message;
        if (ec) co_return;
    }
    const std::string_view head(static_cast<const char*>(ex.buffer.data().data()), head_size);
    if (auto framed = head_without_overridden_length(head)) {
        std::string rest(static_cast<const char*>(ex.buffer.data().data()) + head_size, ex.buffer.size() - head_size);
        ex.buffer.consume(ex.buffer.size());
        *framed += rest;
        ex.buffer.commit(asio::buffer_copy(ex.buffer.prepare(framed->size()), asio::buffer(*framed)));
    }
    parser.eager(false);
    ex.buffer.consume(parser.put(ex.buffer.data(), ec));
    // The whole head was there: a parser that wants more refuses it.
    if (ec == http::error::need_more || (!ec && !parser.is_header_done())) ec = http::error::header_limit;
}

// Sends the request head and its body. A body with a length goes out as it
// comes, the head with its first piece; any other body is framed in chunks by
// the serializer.
asio::awaitable<void> upload_body(std::shared_ptr<UpstreamExchange> ex,
                                  std::shared_ptr<http::request<http::buffer_body>> request,
                                  std::shared_ptr<ByteSource> body) {
    try {
        const auto buf = std::make_unique_for_overwrite<char[]>(kBodyPieceSize);
        if (!request->chunked()) {
            const std::string head = head_text(request->base());
            co_await send_head_and_body(ex->socket, head, *body, asio::buffer(buf.get(), kBodyPieceSize));
            co_return;
        }
        http::request_serializer<http::buffer_body> serializer{*request};
        for (;;) {
            const std::size_t n = co_await body->read_some(asio::buffer(buf.get(), kBodyPieceSize));
            auto& b = request->body();
            b.data = n == 0 ? nullptr : buf.get();
            b.size = n;
            b.more = n != 0 && !body->finished();
            boost::system::error_code ec;
            co_await http::async_write(ex->socket, serializer, asio::redirect_error(use_awaitable, ec));
            if (ec == http::error::need_buffer) ec = {};
            if (ec || !b.more) break;
        }
    } catch (...) {
        // The answer (or its absence) tells the client what happened.
    }
}

}  // namespace

asio::awaitable<ProxyResponse> forward_upstream(UpstreamRequest up, const DestinationCheck& check, std::uint16_t port) {
    auto connected = co_await connect_destination(check, port, up.cancel.get());
    if (!connected) {
        const Resolution& resolution = check.resolution;
        if (resolution.addresses.empty() && resolution.lookup_error) {
            co_return bad_request_response(
                fmt::format("error trying to connect: dns error: {}", *resolution.lookup_error));
        }
        co_return bad_request_response(fmt::format("error trying to connect: {}", connected.error().text));
    }
    auto ex = std::make_shared<UpstreamExchange>(std::move(*connected));
    if (up.cancel) {
        // Closing the connection ends every wait on the destination.
        up.cancel->on_cancel([weak = std::weak_ptr<UpstreamExchange>(ex)] {
            if (auto exchange = weak.lock()) exchange->close();
        });
    }
    boost::system::error_code ec;
    auto request = std::make_shared<http::request<http::buffer_body>>();
    auto& req = *request;
    req.method_string(up.method);
    req.target(up.path_and_query);
    req.version(up.version == 20 ? 11 : up.version);
    for (auto& [name, value] : up.headers) req.insert(name, value);
    if (up.version == 20 && up.body && find_header(up.headers, "content-length") == nullptr &&
        find_header(up.headers, "transfer-encoding") == nullptr) {
        // An HTTP/2 body of unknown length needs HTTP/1.1 framing of its own.
        req.chunked(true);
    }
    const bool is_head = up.method == "HEAD";

    // The head goes out together with the first bytes of the body (so that no
    // small write waits for an acknowledgement). The body is sent while the
    // answer is awaited: a destination may answer before it has read it all.
    if (up.body) {
        asio::co_spawn(co_await asio::this_coro::executor, upload_body(ex, request, std::move(up.body)),
                       asio::detached);
    } else {
        const std::string head = head_text(req.base());
        try {
            co_await write_all_ready(ex->socket, asio::buffer(head));
        } catch (const boost::system::system_error& e) {
            ex->close();
            co_return bad_request_response(client_error_text(e.code()));
        }
    }

    // Reads take what the destination has sent, up to a whole piece of the
    // body, so that the head and the first bytes of the body come in one read.
    ex->buffer.reserve(kBodyPieceSize);
    // Interim answers (100 Continue and the like) are skipped.
    for (;;) {
        ex->parser.emplace();
        ex->parser->body_limit(kNoBodyLimit);
        ex->parser->header_limit(kHeadLimit);
        if (is_head) ex->parser->skip(true);
        co_await read_answer_head(*ex, *ex->parser, ec);
        if (ec) {
            ex->close();
            // An answer without one length the proxy can take has no framing it
            // could pass on: the destination failed as a gateway (RFC 9112, 6.3).
            if (ec == http::error::bad_content_length) co_return bad_gateway_response(client_error_text(ec));
            co_return bad_request_response(client_error_text(ec));
        }
        const unsigned status = ex->parser->get().result_int();
        if (status == 101) {
            // No switch of protocols was asked for (the client's "upgrade" field
            // stays with the client's connection): the destination failed.
            ex->close();
            co_return bad_request_response("invalid HTTP response: unexpected 101 Switching Protocols");
        }
        if (status >= 100 && status < 200) continue;
        break;
    }

    const auto& head = ex->parser->get();
    ProxyResponse out;
    out.forwarded = true;
    out.status = head.result_int();
    out.reason = std::string(head.reason());
    out.headers = header_list_as_parsed(head, ex->parser->content_length());
    // The destination's connection fields ("connection: close" among them)
    // are its own: the client's connection goes on as the client and the
    // proxy decide.
    remove_connection_fields(out.headers);
    out.no_body = is_head || out.status < 200 || out.status == 204 || out.status == 304;
    if (out.no_body) {
        ex->end();
    } else {
        const bool chunked = ex->parser->chunked();
        std::optional<std::uint64_t> length;
        if (!chunked && ex->parser->content_length()) length = *ex->parser->content_length();
        out.body_stream = std::make_shared<UpstreamBodySource>(ex, chunked, length);
    }
    co_return out;
}

}  // namespace sandbox
