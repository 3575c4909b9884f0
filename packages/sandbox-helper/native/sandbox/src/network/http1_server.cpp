#include "network/http1_server.h"

#include <sys/socket.h>

#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include "network/answers.h"
#include "network/client_watch.h"
#include "network/splice.h"
#include "network/task_wait.h"
#include "text.h"

namespace sandbox {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace {

using RequestParser = http::request_parser<http::buffer_body>;

struct Http1Conn {
    Http1Conn(tcp::socket s, beast::flat_buffer b, std::shared_ptr<const void> c)
        : socket(std::move(s)), buffer(std::move(b)), claim(std::move(c)) {}
    tcp::socket socket;
    // Bytes read from the client and not yet parsed or passed on.
    beast::flat_buffer buffer;
    bool drained = false;  // see read_some_ready
    // The connection's claim on its worker; a tunnel takes it over.
    std::shared_ptr<const void> claim;
    Signal idle;  // wakes the connection when a body read ends
};

// What the watch on the client of one request shares with that request's
// body and with the connection's task.
struct RequestWatch {
    Signal wake;  // the body ended or failed, or the watch is to stop
    ClientWatch client;
};

// The body of a request on an HTTP/1 connection. A body with a length is
// read straight from the socket (the bytes the connection read ahead first);
// a chunked body goes through the connection's parser. Once the answer is
// written the connection takes the body back (`reclaim`) to drain or drop
// what is left of it. A body that cannot be read cancels its request.
class Http1BodySource final : public ByteSource {
public:
    Http1BodySource(std::shared_ptr<Http1Conn> conn, std::shared_ptr<RequestParser> parser, bool expect_continue,
                    std::shared_ptr<RequestCancel> cancel, std::shared_ptr<RequestWatch> watch)
        : conn_(std::move(conn)),
          parser_(std::move(parser)),
          expect_continue_(expect_continue),
          cancel_(std::move(cancel)),
          watch_(std::move(watch)) {
        if (!parser_->chunked() && parser_->content_length()) {
            remaining_ = *parser_->content_length();
        } else {
            // Chunk heads are read with the data around them: a whole piece at a
            // time.
            conn_->buffer.reserve(kBodyPieceSize);
        }
    }

    asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer) override {
        if (closed_) throw boost::system::system_error(asio::error::operation_aborted);
        co_return co_await read_internal(buffer);
    }

    // A body with a length goes on from the client's socket straight into
    // `to`: first the bytes the connection read ahead, then exactly the rest,
    // so that a request right behind the body stays in the socket. A failure
    // of `to` is not the body's: it is thrown, but the body stays readable.
    asio::awaitable<bool> pass_rest_to(tcp::socket& to) override {
        if (closed_) throw boost::system::system_error(asio::error::operation_aborted);
        if (failure_) throw boost::system::system_error(*failure_);
        if (!remaining_ || *remaining_ < kSpliceMinimum) co_return false;
        co_await send_continue_if_due();
        in_flight_ = true;
        ReadEnd end{this};
        const SpliceResult result = co_await splice_after_read_ahead(conn_->buffer, conn_->socket, to, &*remaining_);
        switch (result.end) {
            case SpliceResult::End::done: co_return true;
            case SpliceResult::End::unavailable: co_return false;
            case SpliceResult::End::cut_short: fail(http::error::partial_message);
            case SpliceResult::End::source_failed: fail(result.error);
            case SpliceResult::End::sink_failed: break;
        }
        throw boost::system::system_error(result.error);
    }

    // Stops further reads by the request's handler and waits for a read in
    // progress to end.
    asio::awaitable<void> reclaim() {
        closed_ = true;
        while (in_flight_) co_await conn_->idle.wait();
    }

    // Reads and drops the rest of the body, up to `limit` bytes; true when the
    // body ended within it.
    asio::awaitable<bool> drain(std::size_t limit) {
        std::vector<char> scratch(16384);
        std::size_t total = 0;
        while (!done()) {
            if (total > limit) co_return false;
            total += co_await read_internal(asio::buffer(scratch));
        }
        co_return true;
    }

    bool done() const { return remaining_ ? *remaining_ == 0 : parser_->is_done(); }
    bool finished() const override { return done(); }
    bool failed() const { return failure_.has_value(); }
    // The body broke the message syntax (a malformed chunk); the connection
    // gets the answer to a malformed request.
    bool malformed() const { return failure_ && !is_connection_failure(*failure_); }
    bool continue_pending() const { return expect_continue_ && !continue_sent_; }

    static bool is_connection_failure(const boost::system::error_code& ec) {
        return ec == http::error::end_of_stream || ec == http::error::partial_message ||
               ec.category() == asio::error::get_system_category() ||
               ec.category() == asio::error::get_misc_category() || ec.category() == boost::system::generic_category();
    }

private:
    // Ends a read in progress: the connection may take the body back, and the
    // watch on the client may begin.
    struct ReadEnd {
        Http1BodySource* self;
        ~ReadEnd() {
            self->in_flight_ = false;
            self->conn_->idle.notify();
            if (self->done() || self->failed()) self->watch_->wake.notify();
        }
    };

    asio::awaitable<void> send_continue_if_due() {
        if (expect_continue_ && !continue_sent_) {
            continue_sent_ = true;
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            co_await write_all_ready(conn_->socket, asio::buffer(kContinue));
        }
    }

    // The body cannot be read any more: its request is cancelled.
    [[noreturn]] void fail(const boost::system::error_code& ec) {
        failure_ = ec;
        cancel_->cancel();
        throw boost::system::system_error(ec);
    }

    asio::awaitable<std::size_t> read_internal(asio::mutable_buffer buffer) {
        if (failure_) throw boost::system::system_error(*failure_);
        if (done()) co_return 0;
        co_await send_continue_if_due();
        in_flight_ = true;
        ReadEnd end{this};
        try {
            // (Each read awaited in a statement of its own: g++ 12 mistranslates a
            // co_await inside a conditional expression.)
            if (remaining_) co_return co_await read_with_length(buffer);
            co_return co_await read_chunked(buffer);
        } catch (const boost::system::system_error& e) {
            fail(e.code());
        }
    }

    asio::awaitable<std::size_t> read_with_length(asio::mutable_buffer buffer) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), *remaining_));
        std::size_t n = 0;
        if (conn_->buffer.size() > 0) {
            n = asio::buffer_copy(asio::buffer(buffer.data(), want), conn_->buffer.data());
            conn_->buffer.consume(n);
        } else {
            n = co_await read_some_ready(conn_->socket, asio::buffer(buffer.data(), want), conn_->drained);
            if (n == 0) throw boost::system::system_error(http::error::partial_message);
        }
        *remaining_ -= n;
        co_return n;
    }

    asio::awaitable<std::size_t> read_chunked(asio::mutable_buffer buffer) {
        auto& body = parser_->get().body();
        for (;;) {
            body.data = buffer.data();
            body.size = buffer.size();
            boost::system::error_code ec;
            co_await http::async_read_some(conn_->socket, conn_->buffer, *parser_,
                                           asio::redirect_error(use_awaitable, ec));
            if (ec == http::error::need_buffer) ec = {};
            const std::size_t n = buffer.size() - body.size;
            if (ec) throw boost::system::system_error(ec);
            if (n > 0 || parser_->is_done()) co_return n;
        }
    }

    std::shared_ptr<Http1Conn> conn_;
    std::shared_ptr<RequestParser> parser_;
    bool expect_continue_;
    std::shared_ptr<RequestCancel> cancel_;
    std::shared_ptr<RequestWatch> watch_;
    std::optional<std::uint64_t> remaining_;  // the bytes still due of a body with a length
    std::optional<boost::system::error_code> failure_;
    bool continue_sent_ = false;
    bool closed_ = false;
    bool in_flight_ = false;
};

// Watches the client while its request is handled, so that nothing waits on
// the destination for an answer nobody will read. The watch begins once no
// byte of the request is left to read, so it never takes bytes of it; bytes
// of a next request end it, and are read after this answer.
asio::awaitable<void> watch_client(std::shared_ptr<Http1Conn> conn, std::shared_ptr<Http1BodySource> body,
                                   std::shared_ptr<RequestCancel> cancel, std::shared_ptr<RequestWatch> watch) {
    while (!watch->client.stopped && body && !body->done()) {
        if (body->failed()) co_return;
        co_await watch->wake.wait();
    }
    co_await cancel_when_client_leaves(conn->socket, *cancel, watch->client);
}

void stop_watch(Http1Conn& conn, RequestWatch& watch) {
    stop_client_watch(conn.socket, watch.client);
    watch.wake.notify();
}

// Field names go out in lower case, whatever case they were set or received
// in; values and order are kept.
void lower_case_field_names(http::fields& fields) {
    HeaderList copy;
    for (const auto& field : fields) {
        const auto name = field.name_string();
        copy.emplace_back(ascii_lower(std::string_view(name.data(), name.size())), std::string(field.value()));
    }
    fields.clear();
    for (const auto& [name, value] : copy) fields.insert(name, value);
}

// The status line and header fields as the serializer writes them.
std::string head_text(const http::response_header<>& head) {
    std::ostringstream out;
    out << head;
    return out.str();
}

// Writes an answer; returns whether the connection may carry another request.
// The answer to a HEAD request carries the head only. `framed` tells, for a
// forwarded answer, whether the client can tell from the framing (a length,
// the last chunk) that its body was cut short.
asio::awaitable<bool> write_http1_response(Http1Conn& conn, ProxyResponse& response, unsigned version,
                                           bool request_keep_alive, bool head_request, bool& framed) {
    if (response.forwarded) {
        http::response<http::buffer_body> res;
        res.result(response.status);
        res.reason(response.reason);
        res.version(version);
        for (const auto& [name, value] : response.headers) res.insert(name, value);
        // An HTTP/1.0 client knows no chunks (RFC 9112, section 6.1): the body
        // goes to it decoded and ends with the connection, which then cannot
        // carry another request. Other codings stay listed.
        if (version < 11 && res.chunked()) res.chunked(false);
        framed = res.chunked() || res.has_content_length();
        // The answer came without the fields of the destination's connection:
        // this connection goes on as the client asked, unless the body ends
        // with it, and the answer says so in the client's version.
        const bool body_follows = !response.no_body && response.body_stream;
        const bool keep_alive = request_keep_alive && (framed || !body_follows);
        res.keep_alive(keep_alive);
        lower_case_field_names(res.base());
        if (response.no_body || !response.body_stream) {
            co_await write_all_ready(conn.socket, asio::buffer(head_text(res.base())));
            co_return keep_alive;
        }
        const auto buf = std::make_unique_for_overwrite<char[]>(kBodyPieceSize);
        // The head goes out with the first bytes of the body when they are
        // already there, and alone at once when they are not: the client of an
        // event stream or a long poll sees the answer before its first event.
        const bool head_alone = !response.body_stream->readable_now();
        if (!res.chunked()) {
            // Passed on as it comes: the head with the first piece, then the rest
            // straight from the destination's socket where it can, otherwise each
            // piece as it is read.
            const std::string head = head_text(res.base());
            if (head_alone) co_await write_all_ready(conn.socket, asio::buffer(head));
            co_await send_head_and_body(conn.socket, head_alone ? std::string_view() : std::string_view(head),
                                        *response.body_stream, asio::buffer(buf.get(), kBodyPieceSize));
            co_return keep_alive;
        }
        // Chunked anew: the head goes out with the first chunk (or alone, as
        // above), and the last chunk with the end of the message.
        http::response_serializer<http::buffer_body> sr{res};
        if (head_alone) {
            boost::system::error_code ec;
            co_await http::async_write_header(conn.socket, sr, asio::redirect_error(use_awaitable, ec));
            if (ec) throw boost::system::system_error(ec);
        }
        for (;;) {
            const std::size_t n = co_await response.body_stream->read_some(asio::buffer(buf.get(), kBodyPieceSize));
            auto& b = res.body();
            b.data = n == 0 ? nullptr : buf.get();
            b.size = n;
            b.more = n != 0 && !response.body_stream->finished();
            boost::system::error_code ec;
            co_await http::async_write(conn.socket, sr, asio::redirect_error(use_awaitable, ec));
            if (ec == http::error::need_buffer) ec = {};
            if (ec) throw boost::system::system_error(ec);
            if (!b.more) break;
        }
        co_return keep_alive;
    }

    if (response.upgrade && response.status / 100 == 2) {
        // The answer to a CONNECT: no framing headers, no body.
        http::response<http::empty_body> res{static_cast<http::status>(response.status), version};
        for (const auto& [name, value] : response.headers) res.insert(name, value);
        lower_case_field_names(res.base());
        http::response_serializer<http::empty_body> sr{res};
        co_await http::async_write_header(conn.socket, sr, use_awaitable);
        co_return false;
    }

    http::response<http::string_body> res{static_cast<http::status>(response.status), version};
    for (const auto& [name, value] : response.headers) res.insert(name, value);
    res.body() = std::move(response.body);
    res.prepare_payload();
    res.set(http::field::date, http_date_now());
    lower_case_field_names(res.base());
    if (head_request) {
        http::response_serializer<http::string_body> sr{res};
        co_await http::async_write_header(conn.socket, sr, use_awaitable);
    } else {
        co_await http::async_write(conn.socket, res, use_awaitable);
    }
    co_return request_keep_alive;
}

void shutdown_connection(tcp::socket& socket) {
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    socket.close(ec);
}

// Ends the connection with a reset rather than an end of stream: a client
// whose answer was cut off must not take the part it got for the whole (a
// body that ends with its connection would otherwise look complete).
void reset_connection(tcp::socket& socket) {
    boost::system::error_code ec;
    socket.set_option(asio::socket_base::linger(true, 0), ec);
    socket.close(ec);
}

// Best-effort answer to a request the parser refused.
asio::awaitable<void> answer_malformed(tcp::socket& socket, const boost::system::error_code& ec) {
    std::string_view text = ec == http::error::header_limit
                                ? "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\n\r\n"
                                : "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\n\r\n";
    boost::system::error_code wec;
    co_await asio::async_write(socket, asio::buffer(text), asio::redirect_error(use_awaitable, wec));
}

bool is_connection_error(const boost::system::error_code& ec) {
    return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::operation_aborted || ec == asio::error::broken_pipe ||
           ec == asio::error::bad_descriptor || ec == http::error::partial_message;
}

asio::awaitable<void> serve_connection(std::shared_ptr<Http1Conn> conn, ConnectionService& service) {
    for (;;) {
        auto parser = std::make_shared<RequestParser>();
        parser->body_limit(kNoBodyLimit);
        parser->header_limit(kHeadLimit);
        boost::system::error_code ec;
        // A head already read whole is parsed at once; the rest of one is read.
        if (conn->buffer.size() > 0) {
            const std::size_t used = parser->put(conn->buffer.data(), ec);
            conn->buffer.consume(used);
            if (ec == http::error::need_more) ec = {};
        }
        if (!ec && !parser->is_header_done()) {
            co_await http::async_read_header(conn->socket, conn->buffer, *parser,
                                             asio::redirect_error(use_awaitable, ec));
        }
        if (ec) {
            if (!is_connection_error(ec)) co_await answer_malformed(conn->socket, ec);
            shutdown_connection(conn->socket);
            co_return;
        }
        auto& head = parser->get();
        if (head.count(http::field::transfer_encoding) > 0 && !parser->chunked()) {
            // A request's body can only be framed by chunked as the last coding:
            // with any other, where the body ends is unknown, and its bytes must
            // never be read as the next request.
            co_await answer_malformed(conn->socket, http::error::bad_transfer_encoding);
            shutdown_connection(conn->socket);
            co_return;
        }
        ProxyRequest request;
        request.method = std::string(head.method_string());
        request.uri = parse_request_uri(std::string_view(head.target().data(), head.target().size()));
        request.version = head.version();
        request.headers = header_list_as_parsed(head, parser->content_length());
        const bool keep_alive = head.keep_alive();
        const unsigned version = head.version();
        const bool head_request = request.method == "HEAD";
        bool expect_continue = false;
        if (version >= 11) {
            if (const auto* expect = find_header(request.headers, "expect"))
                expect_continue = ascii_iequals(*expect, "100-continue");
        }
        auto cancel = std::make_shared<RequestCancel>();
        request.cancel = cancel;
        auto watch = std::make_shared<RequestWatch>();
        std::shared_ptr<Http1BodySource> body;
        if (!parser->is_done()) {
            body = std::make_shared<Http1BodySource>(conn, parser, expect_continue, cancel, watch);
            request.body = body;
        }
        cancel->set_watch([conn, body, weak = std::weak_ptr<RequestCancel>(cancel), watch] {
            if (auto request_cancel = weak.lock()) {
                asio::co_spawn(conn->socket.get_executor(), watch_client(conn, body, request_cancel, watch),
                               [](std::exception_ptr) {});
            }
        });

        ProxyResponse response = co_await service(std::move(request));
        stop_watch(*conn, *watch);
        if (body && body->malformed()) {
            // The request's own body broke the message syntax.
            co_await answer_malformed(conn->socket, http::error::bad_chunk);
            shutdown_connection(conn->socket);
            co_return;
        }
        if (cancel->cancelled()) {
            // The client went away, or its body cannot be read any more: nobody
            // reads the answer.
            shutdown_connection(conn->socket);
            co_return;
        }
        bool again = false;
        bool framed = true;
        try {
            again = co_await write_http1_response(*conn, response, version, keep_alive, head_request, framed);
        } catch (const std::exception& e) {
            // A forwarded answer cut off by a failure ends with a reset. A body
            // whose destination ended it early but cleanly, and that reaches the
            // client with its framing, carries its own proof of the cut (its
            // length or its missing last chunk): the client then gets every
            // byte that came, and the end of the stream.
            const auto* failure = dynamic_cast<const boost::system::system_error*>(&e);
            const bool ended_early = failure != nullptr && failure->code() == http::error::partial_message;
            if (response.forwarded && !(ended_early && framed)) {
                reset_connection(conn->socket);
            } else {
                shutdown_connection(conn->socket);
            }
            co_return;
        }

        if (response.upgrade) {
            if (response.status / 100 == 2) {
                std::string ahead(static_cast<const char*>(conn->buffer.data().data()), conn->buffer.size());
                conn->buffer.consume(conn->buffer.size());
                auto client = std::make_shared<TcpByteStream>(std::move(conn->socket), std::move(ahead));
                client->hold(std::move(conn->claim));
                response.upgrade->complete(std::move(client));
                co_return;
            }
            response.upgrade->complete(std::unexpected(std::string("connection was not upgraded")));
            response.upgrade.reset();
        }

        if (body) {
            co_await body->reclaim();
            if (!body->done()) {
                // What is left of the body must never be read as the next request:
                // drain a modest amount, otherwise close. A client still waiting for
                // "100 Continue" never sends it.
                if (body->continue_pending()) {
                    again = false;
                } else {
                    bool drained = false;
                    try {
                        drained = co_await body->drain(1 << 20);
                    } catch (const std::exception&) {}
                    if (!drained) again = false;
                }
            }
        }
        if (!again) {
            shutdown_connection(conn->socket);
            co_return;
        }
    }
}

}  // namespace

asio::awaitable<void> serve_http1(tcp::socket socket, beast::flat_buffer buffer, ConnectionService service,
                                  std::shared_ptr<const void> claim) {
    auto conn = std::make_shared<Http1Conn>(std::move(socket), std::move(buffer), std::move(claim));
    co_await serve_connection(conn, service);
}

}  // namespace sandbox
