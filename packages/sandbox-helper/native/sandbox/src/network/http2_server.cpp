/*
 * Runs one HTTP/2 connection, with nghttp2 doing the framing and the coroutines here doing the
 * I/O. The read loop feeds socket bytes to the session, whose callbacks build a record per request
 * stream and start a task that calls the service. That task pulls the request body from the
 * stream's inbox and puts answer bytes in its outbox; a single writer task turns queued frames and
 * outbox bytes into socket writes. The session and the stream map are shared by these tasks
 * without a lock, so the socket's executor must not run two of them at once. Code that queues work
 * in the session must then wake the writer, or nothing is sent.
 */
#include "network/http2_server.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nghttp2/nghttp2.h>

#include "network/answers.h"
#include "network/task_wait.h"
#include "text.h"

namespace sandbox {

using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace {

// Bytes a stream may hold on its way out before its writer waits.
constexpr std::size_t kStreamOutboxLimit = 64 * 1024;

// State of one request stream, shared by the connection's map and the task serving it. The task
// may outlive the map entry, so it checks `closed` after waiting instead of looking the stream up
// again.
struct H2Stream {
    explicit H2Stream(std::int32_t stream_id) : id(stream_id) {}
    std::int32_t id;
    // Request head.
    std::string method, scheme, authority, path;
    // Regular fields in arrival order; the pseudo-fields go to the strings above.
    HeaderList headers;
    // The request head's size as an HTTP/1.1 head would carry its fields
    // (name, ": ", value and the line end each, and the blank line), and
    // whether it went past kHeadLimit: its fields are then no longer kept.
    std::size_t head_size = 2;
    bool head_too_large = false;
    // Set when the request head is complete; fields that arrive later, such as trailers, are then
    // ignored.
    bool started = false;
    bool has_body = false;  // the request's HEADERS did not end the stream
    // Bytes received from the client, not yet taken; bounded by the stream's
    // flow-control window, which grows only as they are taken.
    std::deque<std::string> inbox;
    // Bytes of the front chunk already taken; back to 0 whenever that chunk is popped or the inbox
    // is cleared.
    std::size_t inbox_offset = 0;
    // The client has ended its side; chunks may still wait in the inbox.
    bool in_eof = false;
    // Bytes to send to the client.
    std::string outbox;
    // Outbox bytes before this position were already handed to the library.
    std::size_t out_pos = 0;
    // Nothing more will be appended; the stream ends once the outbox is drained.
    bool out_eof = false;
    bool closed = false;  // the stream ended (normally or by a reset)
    // Cancels the stream's request when the stream closes before it is answered.
    std::shared_ptr<RequestCancel> cancel = std::make_shared<RequestCancel>();
    bool discard = false;  // the answer is complete: what the client still sends is dropped
    // Notified on new bytes, end of input, close and discard, the conditions stream_read checks
    // again after waking.
    Signal in_ready;
    // Notified when outbox bytes leave and when the stream closes, so that a writer held at the
    // limit wakes.
    Signal out_ready;
};

class H2Connection;
// Declared ahead because on_frame_recv calls it, while its body needs the complete connection
// class.
void discard_input(H2Connection& conn, H2Stream& stream);

// Owns the socket and the nghttp2 session. It must be held by a shared_ptr, since the writer and
// the stream tasks take their own references and keep it alive after run() returns.
class H2Connection : public std::enable_shared_from_this<H2Connection> {
public:
    H2Connection(tcp::socket socket, ConnectionService service, std::shared_ptr<const void> claim)
        : socket_(std::move(socket)), service_(std::move(service)), claim_(std::move(claim)) {}

    ~H2Connection() {
        if (session_ != nullptr) nghttp2_session_del(session_);
    }

    // Reads until the session, the socket or the connection ends. `initial` must begin with the
    // client's connection preface, which a server session expects as its first input.
    asio::awaitable<void> run(std::string initial) {
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &H2Connection::on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &H2Connection::on_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &H2Connection::on_frame_recv);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &H2Connection::on_data_chunk);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &H2Connection::on_stream_close);
        nghttp2_option* option = nullptr;
        nghttp2_option_new(&option);
        // Window updates follow what the request's consumer has taken.
        nghttp2_option_set_no_auto_window_update(option, 1);
        // Every answer head the proxy takes is sent on: the library bounds a
        // head's encoded size by its fields' bytes and a few bytes per field,
        // at most four times what the same fields take in an HTTP/1 head.
        nghttp2_option_set_max_send_header_block_length(option, 4 * kHeadLimit);
        const int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
        nghttp2_option_del(option);
        nghttp2_session_callbacks_del(callbacks);
        if (rv != 0) co_return;
        // An empty SETTINGS frame is the server's half of the preface and must be the first frame
        // sent, so it is queued before any input is processed.
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);

        auto self = shared_from_this();
        // The writer is its own task so that answers go out while the loop below waits for input.
        asio::co_spawn(socket_.get_executor(), write_loop(self), [](std::exception_ptr) {});
        try {
            // The bytes read ahead may already hold whole requests; waiting for the socket first
            // could stall a client that has nothing more to send.
            if (!receive(initial.data(), initial.size())) co_return finish();
            std::array<char, 16384> buf;
            while (!dead_ && nghttp2_session_want_read(session_)) {
                boost::system::error_code ec;
                const std::size_t n =
                    co_await socket_.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
                if (ec) break;
                if (!receive(buf.data(), n)) break;
            }
        } catch (...) {}
        // Let the writer send what is queued (a GOAWAY, answers in flight).
        if (!dead_ && nghttp2_session_want_write(session_)) {
            // Hands the closing over to the writer, which calls finish() once the session has
            // nothing left to write. Closing here would cut off the queued frames.
            read_done_ = true;
            write_ready_.notify();
            co_return;
        }
        finish();
    }

    // --- used by stream tasks -------------------------------------------------
    void consume(std::int32_t id, std::size_t n) {
        // After finish() the stream tasks may still run for a while; this check turns their late
        // calls into no-ops.
        if (dead_) return;
        // Gives back n bytes of both the stream's and the connection's window, so a byte must be
        // reported once, when it leaves the inbox.
        nghttp2_session_consume(session_, id, n);
        write_ready_.notify();
    }
    // Puts a stream back in the sending schedule after read_outbox deferred it. It must follow
    // every change to the outbox or `out_eof`; for a stream that is not deferred the library
    // returns an error, ignored here.
    void resume(std::int32_t id) {
        if (dead_) return;
        nghttp2_session_resume_data(session_, id);
        write_ready_.notify();
    }
    void reset(std::int32_t id, std::uint32_t code) {
        if (dead_) return;
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
        write_ready_.notify();
    }
    bool dead() const { return dead_; }

    void submit_response(const std::shared_ptr<H2Stream>& stream, unsigned status, const HeaderList& headers,
                         bool with_body) {
        // The stream may have closed while the service was working, and there is then nobody to
        // answer.
        if (dead_ || stream->closed) return;
        std::vector<std::pair<std::string, std::string>> fields;
        fields.emplace_back(":status", std::to_string(status));
        // HTTP/2 requires lower-case field names, so "Content-Type" is sent as "content-type".
        for (const auto& [name, value] : headers) fields.emplace_back(ascii_lower(name), value);
        // Built after `fields` is complete, because its entries point into those strings and a
        // growing vector would move them. The library copies names and values on submit, so both
        // vectors may go when this returns.
        std::vector<nghttp2_nv> nva;
        for (auto& [name, value] : fields) {
            nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(name.data()),
                                     reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                                     NGHTTP2_NV_FLAG_NONE});
        }
        nghttp2_data_provider provider{};
        // A raw pointer: it stays valid because the map holds the stream until the library reports
        // it closed, and after finish() the writer pulls no more data.
        provider.source.ptr = stream.get();
        provider.read_callback = &H2Connection::read_outbox;
        // Without a provider the HEADERS frame itself ends the stream; with one, the stream stays
        // open until read_outbox signals the end.
        nghttp2_submit_response(session_, stream->id, nva.data(), nva.size(), with_body ? &provider : nullptr);
        write_ready_.notify();
    }

private:
    bool receive(const char* data, std::size_t n) {
        // Runs the on_* callbacks below before it returns. Negative means the session cannot go
        // on, for example after a bad client preface; errors the library answers with a GOAWAY or
        // a reset are not negative.
        const auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), n);
        // Input can queue output as well, such as SETTINGS and PING acknowledgements or window
        // updates.
        write_ready_.notify();
        return rv >= 0;
    }

    void finish() {
        if (dead_) return;
        // Set first, so that a nested or second call returns at once and woken tasks see the
        // connection as gone.
        dead_ = true;
        boost::system::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
        // The map is emptied before anyone is notified, so nothing that runs in reaction can
        // change it during the loop.
        auto streams = std::move(streams_);
        streams_.clear();
        for (auto& [id, stream] : streams) {
            stream->closed = true;
            stream->in_ready.notify();
            stream->out_ready.notify();
            stream->cancel->cancel();
        }
        // Wakes the writer so that it sees `dead_`, returns and drops its reference to the
        // connection.
        write_ready_.notify();
    }

    // The one place that writes to the socket, so two writes never overlap. Frames are gathered
    // into one buffer, written, and then the end conditions are checked.
    static asio::awaitable<void> write_loop(std::shared_ptr<H2Connection> self) {
        try {
            for (;;) {
                co_await self->write_ready_.wait();
                if (self->dead_) co_return;
                std::string out;
                for (;;) {
                    const std::uint8_t* data = nullptr;
                    const auto n = nghttp2_session_mem_send(self->session_, &data);
                    if (n < 0) {
                        self->finish();
                        co_return;
                    }
                    if (n == 0) break;
                    // Copied because the library's pointer holds only until the next send call,
                    // and other tasks may use the session during the write.
                    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
                    // Checked after appending, so a batch can pass the mark by part of a frame:
                    // with 16384-byte DATA frames and their 9-byte headers, three give 49179 bytes
                    // and the fourth stops the batch at 65572.
                    if (out.size() >= 65536) break;
                }
                if (!out.empty()) {
                    co_await asio::async_write(self->socket_, asio::buffer(out), use_awaitable);
                    // A batch stopped at the mark leaves frames in the session; without this
                    // wake-up the next wait could sleep on them.
                    if (nghttp2_session_want_write(self->session_)) self->write_ready_.notify();
                }
                // The session is over in both directions, for example after a GOAWAY. Closing the
                // socket also ends the read that run() may be waiting in.
                if (!nghttp2_session_want_read(self->session_) && !nghttp2_session_want_write(self->session_)) {
                    self->finish();
                    co_return;
                }
                // Input has ended and the queue is empty. A stream whose data is deferred does not
                // count as wanting to write, so it does not hold the connection open.
                if (self->read_done_ && !nghttp2_session_want_write(self->session_)) {
                    self->finish();
                    co_return;
                }
            }
        } catch (...) {
            self->finish();
        }
    }

    static H2Connection& of(void* user_data) { return *static_cast<H2Connection*>(user_data); }

    std::shared_ptr<H2Stream> find(std::int32_t id) {
        auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second;
    }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        auto& self = of(user_data);
        // Trailers come as HEADERS too, but of another category; they must not replace the
        // stream's record.
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            self.streams_[frame->hd.stream_id] = std::make_shared<H2Stream>(frame->hd.stream_id);
        }
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
        auto stream = of(user_data).find(frame->hd.stream_id);
        // Once the head is too large the remaining fields are skipped, though the library still
        // decodes them to keep its compression state right.
        if (!stream || stream->started || stream->head_too_large) return 0;
        stream->head_size += namelen + valuelen + 4;
        if (stream->head_size > kHeadLimit) {
            stream->head_too_large = true;
            stream->headers = {};
            return 0;
        }
        const std::string_view n(reinterpret_cast<const char*>(name), namelen);
        std::string v(reinterpret_cast<const char*>(value), valuelen);
        if (n == ":method") {
            stream->method = std::move(v);
        } else if (n == ":scheme") {
            stream->scheme = std::move(v);
        } else if (n == ":authority") {
            stream->authority = std::move(v);
        } else if (n == ":path") {
            stream->path = std::move(v);
        } else if (!n.starts_with(':')) {
            stream->headers.emplace_back(std::string(n), std::move(v));
        }
        return 0;
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        auto& self = of(user_data);
        auto stream = self.find(frame->hd.stream_id);
        if (!stream) return 0;
        // The end can come on the request head, on trailers or on DATA. It is recorded before the
        // request starts below, so a request without a body begins with `in_eof` set.
        if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
            stream->in_eof = true;
            stream->in_ready.notify();
        }
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST && !stream->started) {
            stream->started = true;
            stream->has_body = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0;
            if (stream->head_too_large) {
                // Refused as an HTTP/1.1 connection refuses a head too long,
                // before anything is decided or connected.
                self.submit_response(stream, 431, {{"content-length", "0"}}, false);
                discard_input(self, *stream);
                return 0;
            }
            // The task gets its own references to connection and stream, so neither goes away
            // under it when the client resets the stream.
            asio::co_spawn(self.socket_.get_executor(), serve_stream(self.shared_from_this(), stream),
                           [](std::exception_ptr) {});
        }
        return 0;
    }

    static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                             std::size_t len, void* user_data) {
        auto& self = of(user_data);
        auto stream = self.find(stream_id);
        if (!stream) {
            // Nobody takes these bytes: give the window back at once.
            nghttp2_session_consume(self.session_, stream_id, len);
            return 0;
        }
        if (stream->discard) {
            nghttp2_session_consume(self.session_, stream_id, len);
            return 0;
        }
        // No window is given back here; that waits until stream_read takes the bytes, which is
        // what slows down a client faster than the consumer.
        stream->inbox.emplace_back(reinterpret_cast<const char*>(data), len);
        stream->in_ready.notify();
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
        auto& self = of(user_data);
        auto stream = self.find(stream_id);
        if (!stream) return 0;
        stream->closed = true;
        // Bytes nobody took still count against the connection's window.
        std::size_t unread = 0;
        for (const auto& chunk : stream->inbox) unread += chunk.size();
        // Part of the front chunk was already returned through consume(): chunks of 1000 and 500
        // bytes with 200 taken leave 1300.
        unread -= stream->inbox_offset;
        // The stream's own window ended with it, so the connection's alone is credited. Without
        // this, each abandoned body would shrink what the other streams can receive.
        if (unread > 0) nghttp2_session_consume_connection(self.session_, unread);
        stream->inbox.clear();
        stream->inbox_offset = 0;
        stream->in_ready.notify();
        stream->out_ready.notify();
        // The local shared_ptr keeps the record alive for the cancel call after the erase.
        self.streams_.erase(stream_id);
        stream->cancel->cancel();
        return 0;
    }

    // Called by the library when it can send DATA for a stream, with `length` already limited by
    // the windows and the frame size.
    static ssize_t read_outbox(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                               std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
        auto* stream = static_cast<H2Stream*>(source->ptr);
        const std::size_t available = stream->outbox.size() - stream->out_pos;
        if (available == 0) {
            if (stream->out_eof) {
                *data_flags |= NGHTTP2_DATA_FLAG_EOF;
                return 0;
            }
            // Parks the stream instead of ending it; the library does not ask again until resume()
            // is called.
            return NGHTTP2_ERR_DEFERRED;
        }
        const std::size_t n = std::min(length, available);
        std::memcpy(buf, stream->outbox.data() + stream->out_pos, n);
        stream->out_pos += n;
        if (stream->out_pos == stream->outbox.size()) {
            stream->outbox.clear();
            stream->out_pos = 0;
            // Marking the end along with the last bytes saves an empty DATA frame.
            if (stream->out_eof) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        }
        stream->out_ready.notify();
        return static_cast<ssize_t>(n);
    }

    static asio::awaitable<void> serve_stream(std::shared_ptr<H2Connection> conn, std::shared_ptr<H2Stream> stream);

    tcp::socket socket_;
    ConnectionService service_;
    // The connection's claim on its worker, held while any of its streams lives.
    std::shared_ptr<const void> claim_;
    // Null until run() creates it. It is freed in the destructor and not in finish(), because the
    // writer may still query it after a write that was in progress.
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
    Signal write_ready_;
    bool dead_ = false;
    bool read_done_ = false;
};

// Takes the bytes the client sent on a stream.
asio::awaitable<std::size_t> stream_read(H2Connection& conn, H2Stream& stream, asio::mutable_buffer buffer) {
    for (;;) {
        // Queued bytes come before the end of input, and the end before an error, so a reader gets
        // what arrived ahead of the 0.
        if (!stream.inbox.empty()) {
            std::string& front = stream.inbox.front();
            const std::size_t n = std::min(buffer.size(), front.size() - stream.inbox_offset);
            std::memcpy(buffer.data(), front.data() + stream.inbox_offset, n);
            stream.inbox_offset += n;
            if (stream.inbox_offset == front.size()) {
                stream.inbox.pop_front();
                stream.inbox_offset = 0;
            }
            // The taken bytes free their window now, letting the client send as much again.
            conn.consume(stream.id, n);
            co_return n;
        }
        if (stream.in_eof) co_return 0;
        if (stream.closed || stream.discard || conn.dead()) {
            throw boost::system::system_error(asio::error::connection_reset);
        }
        co_await stream.in_ready.wait();
    }
}

// Queues bytes for the client, waiting while too many are still queued.
asio::awaitable<void> stream_write(H2Connection& conn, H2Stream& stream, asio::const_buffer buffer) {
    // The limit is tested before appending, so one buffer may go past it: 65535 bytes queued plus
    // a 16384-byte buffer gives 81919.
    while (stream.outbox.size() - stream.out_pos >= kStreamOutboxLimit) {
        if (stream.closed || conn.dead()) throw boost::system::system_error(asio::error::connection_reset);
        co_await stream.out_ready.wait();
    }
    // Tested again because the close may be what ended the wait, or the loop may not have been
    // entered at all.
    if (stream.closed || conn.dead()) throw boost::system::system_error(asio::error::connection_reset);
    stream.outbox.append(static_cast<const char*>(buffer.data()), buffer.size());
    conn.resume(stream.id);
}

// Marks the end of the answer. Bytes still in the outbox are sent first; the resume is needed even
// when it is empty, as the stream may be parked.
void stream_end(H2Connection& conn, H2Stream& stream) {
    stream.out_eof = true;
    conn.resume(stream.id);
}

// After the answer: the rest of the request body is taken and dropped, so
// that the client can finish sending and the windows do not shrink for good.
void discard_input(H2Connection& conn, H2Stream& stream) {
    if (stream.discard) return;
    // Set before the inbox is emptied: later chunks are then credited in on_data_chunk, and a
    // reader still waiting gets an error unless the input had already ended.
    stream.discard = true;
    std::size_t unread = 0;
    for (const auto& chunk : stream.inbox) unread += chunk.size();
    unread -= stream.inbox_offset;
    stream.inbox.clear();
    stream.inbox_offset = 0;
    if (unread > 0 && !stream.closed) conn.consume(stream.id, unread);
    stream.in_ready.notify();
}

// The request body as the service reads it. It holds connection and stream, so it remains usable
// after serve_stream has returned.
class H2BodySource final : public ByteSource {
public:
    H2BodySource(std::shared_ptr<H2Connection> conn, std::shared_ptr<H2Stream> stream)
        : conn_(std::move(conn)), stream_(std::move(stream)) {}
    asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer) override {
        co_return co_await stream_read(*conn_, *stream_, buffer);
    }
    // Both conditions are needed: the client may have ended its side while chunks are still
    // unread.
    bool finished() const override { return stream_->in_eof && stream_->inbox.empty(); }

private:
    std::shared_ptr<H2Connection> conn_;
    std::shared_ptr<H2Stream> stream_;
};

// A CONNECT stream after its 200 answer: DATA both ways, the end of the
// stream as the half-close, a failure as a reset.
class H2TunnelStream final : public ByteStream {
public:
    H2TunnelStream(std::shared_ptr<H2Connection> conn, std::shared_ptr<H2Stream> stream)
        : conn_(std::move(conn)), stream_(std::move(stream)) {}
    asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer) override {
        co_return co_await stream_read(*conn_, *stream_, buffer);
    }
    asio::awaitable<void> write_all(asio::const_buffer buffer) override {
        co_await stream_write(*conn_, *stream_, buffer);
    }
    asio::awaitable<void> shutdown_send() override {
        // Ends the sending side alone; what the client sends can still be read.
        stream_end(*conn_, *stream_);
        co_return;
    }
    void abort() override {
        if (!stream_->closed) conn_->reset(stream_->id, NGHTTP2_CANCEL);
    }

private:
    std::shared_ptr<H2Connection> conn_;
    std::shared_ptr<H2Stream> stream_;
};

// Fields that belong to one HTTP/1 connection and never travel in HTTP/2.
HeaderList http2_response_headers(const HeaderList& headers) {
    const ConnectionFields connection_fields(headers);
    HeaderList out;
    for (const auto& [name, value] : headers) {
        // Lower-casing first makes the comparisons independent of case: "Transfer-Encoding" is
        // dropped, since HTTP/2 frames bodies itself.
        std::string key = ascii_lower(name);
        if (connection_fields.contains(key) || key == "transfer-encoding" || key == "host") continue;
        out.emplace_back(std::move(key), value);
    }
    return out;
}

// The request's fields as one HTTP/1.1 message carries them: an HTTP/2
// client may split its cookies over several "cookie" fields, which are
// joined into one, in their order, with "; " (RFC 9113, section 8.2.3),
// where the first of them stood; empty ones add nothing. Every other field
// stays as it came.
HeaderList http1_request_headers(const HeaderList& headers) {
    HeaderList out;
    out.reserve(headers.size());
    // headers.size() stands for "no cookie yet". No real position can equal it, as the first
    // cookie field is not yet in `out` when its place is noted.
    std::size_t cookie_at = headers.size();  // where the joined field stands in `out`
    for (const auto& [name, value] : headers) {
        if (name == "cookie") {
            if (cookie_at != headers.size()) {
                // Fields "a=1", "" and "b=2" become "a=1; b=2". If the first was empty, the next
                // value is taken without a separator.
                if (value.empty()) continue;
                std::string& joined = out[cookie_at].second;
                if (!joined.empty()) joined += "; ";
                joined += value;
                continue;
            }
            cookie_at = out.size();
        }
        out.emplace_back(name, value);
    }
    return out;
}

// Carries one request from its head to the end of its answer. Both pointers are taken by value so
// that the coroutine frame owns them across its waits.
asio::awaitable<void> H2Connection::serve_stream(std::shared_ptr<H2Connection> conn, std::shared_ptr<H2Stream> stream) {
    try {
        ProxyRequest request;
        request.method = stream->method;
        request.version = 20;
        if (!stream->scheme.empty()) {
            std::string scheme = stream->scheme;
            // Schemes ignore case, so "HTTPS" becomes "https"; other schemes pass as they came.
            if (ascii_iequals(scheme, "http")) scheme = "http";
            if (ascii_iequals(scheme, "https")) scheme = "https";
            request.uri.scheme = std::move(scheme);
        }
        if (!stream->authority.empty()) request.uri.authority = stream->authority;
        request.uri.path_and_query = stream->path;
        request.headers = http1_request_headers(stream->headers);
        // The body is streamed, so the service can start before the client has sent all of it.
        if (stream->has_body) request.body = std::make_shared<H2BodySource>(conn, stream);
        request.cancel = stream->cancel;

        ProxyResponse response = co_await conn->service_(std::move(request));
        if (stream->closed || conn->dead()) co_return;

        if (response.upgrade) {
            if (response.status / 100 == 2) {
                // The head is queued before the tunnel gets the stream, so tunnel bytes cannot
                // precede it. The input is not discarded on this path: the client's DATA is now
                // the tunnel's.
                conn->submit_response(stream, response.status, http2_response_headers(response.headers), true);
                response.upgrade->complete(std::make_shared<H2TunnelStream>(conn, stream));
                co_return;
            }
            // The waiting side is told that no tunnel will come; the answer itself is then sent by
            // one of the paths below.
            response.upgrade->complete(std::unexpected(std::string("stream was not upgraded")));
        }
        if (response.forwarded) {
            const bool body = !response.no_body && response.body_stream;
            conn->submit_response(stream, response.status, http2_response_headers(response.headers), body);
            if (!body) {
                // A client may still be uploading when the answer is complete, and its remaining
                // bytes must keep returning their window.
                discard_input(*conn, *stream);
                co_return;
            }
            std::array<char, 16384> buf;
            try {
                for (;;) {
                    const std::size_t n = co_await response.body_stream->read_some(asio::buffer(buf));
                    if (n == 0) break;
                    co_await stream_write(*conn, *stream, asio::buffer(buf.data(), n));
                }
                stream_end(*conn, *stream);
                discard_input(*conn, *stream);
            } catch (...) {
                // The status has already been submitted, so a failed body can be signalled only by
                // a reset; a normal end would make a cut answer look complete.
                if (!stream->closed) conn->reset(stream->id, NGHTTP2_INTERNAL_ERROR);
            }
            co_return;
        }
        HeaderList headers = response.headers;
        // Also sent in answer to HEAD, where it tells the size of the body left out.
        headers.emplace_back("content-length", std::to_string(response.body.size()));
        headers.emplace_back("date", http_date_now());
        // The answer to a HEAD request carries no DATA.
        const bool with_body = stream->method != "HEAD";
        conn->submit_response(stream, response.status, headers, with_body);
        if (with_body) {
            // The body is complete in memory, so it is moved in whole without the outbox limit.
            // Filling it after the submit is fine, as the bytes are pulled later by the writer
            // task.
            stream->outbox = std::move(response.body);
            stream_end(*conn, *stream);
        }
        discard_input(*conn, *stream);
    } catch (...) {
        // Reached when the service or the steps around it throw; the client gets a reset instead
        // of a stream left open.
        if (!stream->closed) conn->reset(stream->id, NGHTTP2_INTERNAL_ERROR);
    }
}

}  // namespace

// May return while the writer is still sending the last frames; the writer's own reference keeps
// the connection and its claim until then.
asio::awaitable<void> serve_http2(tcp::socket socket, std::string initial, ConnectionService service,
                                  std::shared_ptr<const void> claim) {
    auto conn = std::make_shared<H2Connection>(std::move(socket), std::move(service), std::move(claim));
    co_await conn->run(std::move(initial));
}

}  // namespace sandbox
