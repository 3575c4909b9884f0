// HTTP/2 by prior knowledge on the HTTP port: nghttp with several streams, a
// small client on nghttp2 for exact streams, CONNECT over one stream.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include "proxy_test_support.h"

namespace proxy_test {
namespace {

// A small blocking HTTP/2 client over one connection, for exact streams.
class H2Client {
public:
    // State of one stream as the callbacks and request() leave it. An entry is made with these
    // defaults on the first lookup of its id, so a status of 0 means that no answer head has
    // arrived yet.
    struct Stream {
        int status = 0;
        // Holds the pseudo-header ":status" too. A repeated name keeps its last value, because
        // on_header assigns.
        std::map<std::string, std::string> headers;
        std::string body;
        // Bytes not yet handed to the library; read_body takes them from the front.
        std::string to_send;
        // Tells read_body to end the client's side once to_send is empty.
        bool end_after_send = false;
        bool ended = false;  // the server ended its side
        // Set when the library drops the stream, after both sides ended or after a reset; error
        // then tells the two apart, 0 being an orderly end.
        bool closed = false;
        std::uint32_t error = 0;
    };

    // The session gets `this` as user data for its callbacks, so the client must stay at its
    // address while the session lives. Nothing is sent here: the connection preface and the
    // SETTINGS frame go out with the first run_until.
    explicit H2Client(std::uint16_t port) : fd_(connect_to(port)) {
        nghttp2_session_callbacks* cb = nullptr;
        nghttp2_session_callbacks_new(&cb);
        nghttp2_session_callbacks_set_on_header_callback(cb, &H2Client::on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &H2Client::on_data);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &H2Client::on_frame);
        nghttp2_session_callbacks_set_on_stream_close_callback(cb, &H2Client::on_close);
        // Request heads larger than the library sends by default.
        nghttp2_option* option = nullptr;
        nghttp2_option_new(&option);
        // 1 << 20 is 1 MiB, room enough for the 120 KiB head that the 431 test sends.
        nghttp2_option_set_max_send_header_block_length(option, 1 << 20);
        nghttp2_session_client_new2(&session_, cb, this, option);
        nghttp2_option_del(option);
        // The session has copied the callbacks, so the table can go now.
        nghttp2_session_callbacks_del(cb);
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
    ~H2Client() {
        nghttp2_session_del(session_);
        // The descriptor is -1 after close() or when connecting failed.
        if (fd_ >= 0) ::close(fd_);
    }

    // Starts a request; the stream stays open for DATA unless `end` is set.
    // `field_flags` tells how the fields are compressed (NGHTTP2_NV_FLAG_NO_INDEX:
    // as literals, never indexed).
    int request(const std::vector<std::pair<std::string, std::string>>& fields, bool end, std::string body = {},
                std::uint8_t field_flags = NGHTTP2_NV_FLAG_NONE) {
        // These entries point into `fields`. The library copies names and values when the request
        // is submitted, so `fields` need not outlive this call.
        std::vector<nghttp2_nv> nva;
        for (const auto& [n, v] : fields) {
            nva.push_back(nghttp2_nv{const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(n.data())),
                                     const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(v.data())),
                                     n.size(), v.size(), field_flags});
        }
        nghttp2_data_provider provider{};
        provider.read_callback = &H2Client::read_body;
        // With end = true and no body there is no provider, and the HEADERS frame itself ends the
        // stream. A body of "hello", or end = false, needs the provider so that DATA can follow.
        const bool with_body = !end || !body.empty();
        const int id =
            nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), with_body ? &provider : nullptr, this);
        // The id is known only after the submit. That is early enough, since read_body first runs
        // when run_until asks the library for output.
        streams_[id].to_send = std::move(body);
        streams_[id].end_after_send = end;
        return id;
    }
    void send(int id, const std::string& data, bool end) {
        streams_[id].to_send += data;
        streams_[id].end_after_send = end;
        // Wakes a stream that read_body had deferred for want of data; without this the new bytes
        // would stay in to_send. They are written to the socket by the next run_until.
        nghttp2_session_resume_data(session_, id);
    }
    // The reference stays valid while other streams are added, as a std::map does not move its
    // entries.
    Stream& stream(int id) { return streams_[id]; }
    // Resets a stream (sent with the next exchange of frames).
    void reset(int id) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }
    // Ends the connection at once.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        // Keeps the destructor from closing the same number twice, which by then could belong to
        // another socket.
        fd_ = -1;
    }

    // Exchanges frames until `done` holds or the time runs out.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5000ms) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            // The library hands out its output in pieces, so this goes on until nothing is left.
            // It comes before the wait for input: the server cannot answer a request that is still
            // queued here.
            for (;;) {
                const std::uint8_t* data = nullptr;
                const auto n = nghttp2_session_mem_send(session_, &data);
                if (n <= 0) break;
                send_all(fd_, std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)));
            }
            // Tested after the sending, so frames queued before the call go out even when the
            // condition already holds.
            if (done()) return true;
            pollfd p{fd_, POLLIN, 0};
            // Waits in steps of 50 ms, because `done` may depend on things that bring no input
            // here, such as the number of connections an origin accepted.
            if (::poll(&p, 1, 50) > 0) {
                char buf[65536];
                const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
                // The server closed or the read failed: no more frames can come, so what has
                // arrived decides.
                if (n <= 0) return done();
                // The callbacks below run inside this call and fill streams_. Replies the library
                // owes, such as a SETTINGS acknowledgement, are queued and leave in the next
                // round. A negative result means the session cannot go on.
                if (nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buf),
                                             static_cast<std::size_t>(n)) < 0) {
                    return done();
                }
            }
        }
        return done();
    }

private:
    // The callbacks are static functions for the C library; this brings back the client that the
    // constructor passed as user data.
    static H2Client& of(void* p) { return *static_cast<H2Client*>(p); }
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
        auto& s = of(user).streams_[frame->hd.stream_id];
        const std::string n(reinterpret_cast<const char*>(name), namelen);
        const std::string v(reinterpret_cast<const char*>(value), valuelen);
        // Tests that wait for an answer head poll for a status other than 0.
        if (n == ":status") s.status = std::stoi(v);
        s.headers[n] = v;
        return 0;
    }
    static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                       void* user) {
        // One body may come in many chunks, so each is added to the end.
        of(user).streams_[id].body.append(reinterpret_cast<const char*>(data), len);
        return 0;
    }
    static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        // Stream 0 is the connection itself. The end of a stream can travel on DATA or, for an
        // answer without a body, on HEADERS, so both types count.
        if (frame->hd.stream_id != 0 && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) &&
            (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS)) {
            of(user).streams_[frame->hd.stream_id].ended = true;
        }
        return 0;
    }
    static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t error, void* user) {
        // The library forgets the stream after this call; the entry here remains, so tests can
        // read the result afterwards.
        auto& s = of(user).streams_[id];
        s.closed = true;
        s.error = error;
        return 0;
    }
    static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source*, void* user) {
        auto& s = of(user).streams_[id];
        // At most `length` bytes fit in this frame; the rest stays in to_send for the next call.
        const std::size_t n = std::min(length, s.to_send.size());
        std::memcpy(buf, s.to_send.data(), n);
        s.to_send.erase(0, n);
        if (s.to_send.empty()) {
            // With "hello" and end_after_send, one call copies 5 bytes, finds the buffer empty and
            // marks the end in the same frame. An empty send with end = true gives n = 0 and an
            // empty DATA frame that ends the stream.
            if (s.end_after_send) {
                *flags |= NGHTTP2_DATA_FLAG_EOF;
            } else if (n == 0) {
                // Nothing to send yet, but the stream is to stay open: the library stops asking
                // until send() resumes it.
                return NGHTTP2_ERR_DEFERRED;
            }
        }
        return static_cast<ssize_t>(n);
    }

    int fd_;
    nghttp2_session* session_ = nullptr;
    // Keyed by stream id and filled by operator[], from request() as well as from the callbacks.
    std::map<int, Stream> streams_;
};

TEST_F(ProxyTest, NghttpSendsSeveralStreamsByPriorKnowledge) {
    HttpOrigin origin;
    // nghttp connects to the proxy's address, while this authority names the origin as the
    // destination.
    const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
    const std::string base = "http://127.0.0.1:" + std::to_string(proxy_->http_port());
    auto r = run_command("nghttp -v -H ':authority: " + authority + "' " + base + "/a " + base + "/b " + base + "/c");
    std::size_t statuses = 0;
    // Counts the status lines in the verbose output; the step of one past each match keeps the
    // search from finding the same one again.
    for (std::size_t pos = 0; (pos = r.output.find(":status: 404", pos)) != std::string::npos; ++pos) ++statuses;
    EXPECT_EQ(statuses, 3u) << r.output;
    EXPECT_NE(r.output.find("origin saw: GET /b HTTP/1.1 body=0"), std::string::npos) << r.output;
    EXPECT_EQ(origin.heads().size(), 3u);
    // The :authority of each stream must arrive as the host field of the HTTP/1.1 request.
    for (const auto& head : origin.heads()) EXPECT_NE(head.find("host: " + authority + "\r\n"), std::string::npos);
    auto log = proxy_->wait_decisions(3);
    ASSERT_EQ(log.size(), 3u);
    for (const auto& line : log) EXPECT_EQ(line["protocol"], "http");

    // HTTP/1.1 clients are still served on the same port.
    auto plain =
        run_curl("-x http://127.0.0.1:" + std::to_string(proxy_->http_port()) + " http://" + authority + "/h1");
    EXPECT_EQ(plain.output, "origin saw: GET /h1 HTTP/1.1 body=0\n");
}

TEST_F(ProxyTest, Http2DeniedStreamGetsTheBlockPageWhileOthersGoOn) {
    HttpOrigin origin;
    H2Client client(proxy_->http_port());
    const std::string allowed = "127.0.0.1:" + std::to_string(origin.port());
    const std::string denied = "127.0.0.2:" + std::to_string(origin.port());
    // The three requests are only queued here and leave together in the first round of run_until,
    // so the denied stream is open beside the two allowed ones.
    const int a =
        client.request({{":method", "GET"}, {":scheme", "http"}, {":authority", allowed}, {":path", "/ok"}}, true);
    const int d =
        client.request({{":method", "GET"}, {":scheme", "http"}, {":authority", denied}, {":path", "/no"}}, true);
    const int p = client.request({{":method", "POST"},
                                  {":scheme", "http"},
                                  {":authority", allowed},
                                  {":path", "/post"},
                                  {"content-length", "5"}},
                                 true, "hello");
    // A denied stream that held up or ended the connection would keep the others from closing, and
    // the printed states show which one is missing.
    ASSERT_TRUE(client.run_until([&] {
        return client.stream(a).closed && client.stream(d).closed && client.stream(p).closed;
    })) << client.stream(a).status
        << client.stream(d).status << client.stream(p).status << client.stream(a).closed << client.stream(d).closed
        << client.stream(p).closed;
    // 404 is the origin's own answer and so shows that the request got through; the proxy's
    // refusal is 403.
    EXPECT_EQ(client.stream(a).status, 404);
    EXPECT_EQ(client.stream(a).headers["x-origin"], "yes");
    EXPECT_EQ(client.stream(a).body, "origin saw: GET /ok HTTP/1.1 body=0\n");
    EXPECT_EQ(client.stream(d).status, 403);
    EXPECT_EQ(client.stream(d).headers["content-type"], "text/plain");
    EXPECT_EQ(client.stream(d).body, "Blocked by sandbox network policy\nDestination: " + denied.substr(0, 9) + ":" +
                                         std::to_string(origin.port()) +
                                         "\nReason: deny list\nMatched rule: 127.0.0.2_32\n");
    EXPECT_EQ(client.stream(p).body, "origin saw: POST /post HTTP/1.1 body=5\n");
    EXPECT_EQ(client.stream(d).headers["content-length"], std::to_string(client.stream(d).body.size()));
    // mask_date looks for the field inside a response head, so the bare value is wrapped in line
    // ends and a closing empty line.
    EXPECT_EQ(mask_date("\r\ndate: " + client.stream(d).headers["date"] + "\r\n\r\n"), "\r\ndate: <date>\r\n\r\n");
    // One empty body for /ok and one for /post; the denied request left nothing at the origin.
    ASSERT_EQ(origin.bodies().size(), 2u);
    auto log = proxy_->wait_decisions(3);
    ASSERT_EQ(log.size(), 3u);

    // A HEAD stream gets the head of the block page and no DATA.
    const int h =
        client.request({{":method", "HEAD"}, {":scheme", "http"}, {":authority", denied}, {":path", "/h"}}, true);
    ASSERT_TRUE(client.run_until([&] { return client.stream(h).closed; }));
    EXPECT_EQ(client.stream(h).status, 403);
    // The page names the destination and the rule but not the path, so the page for /h would be as
    // long as the one for /no.
    EXPECT_EQ(client.stream(h).headers["content-length"], client.stream(d).headers["content-length"]);
    EXPECT_EQ(client.stream(h).body, "");
    // `closed` alone would also hold after a reset. The end flag and error 0 show that the answer
    // head ended the stream in order.
    EXPECT_TRUE(client.stream(h).ended);
    EXPECT_EQ(client.stream(h).error, 0u);
}

TEST_F(ProxyTest, Http2CookiesReachTheDestinationJoinedInOneField) {
    // An HTTP/2 client may send its cookies as several fields; HTTP/1.1 has
    // one (RFC 9113, section 8.2.3): they are joined with "; " in their order.
    // Any other repeated name goes on with its first value.
    HttpOrigin origin;
    H2Client client(proxy_->http_port());
    const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
    // The values "", "a=1", "b=2", "" and "c=3; d=4" must become "a=1; b=2; c=3; d=4". The x-twice
    // fields between them show that cookies are gathered across other fields.
    const int id = client.request({{":method", "GET"},
                                   {":scheme", "http"},
                                   {":authority", authority},
                                   {":path", "/c"},
                                   {"cookie", ""},
                                   {"cookie", "a=1"},
                                   {"x-twice", "one"},
                                   {"cookie", "b=2"},
                                   {"cookie", ""},
                                   {"x-twice", "two"},
                                   {"cookie", "c=3; d=4"}},
                                  true);
    // Empty fields add nothing: two of them alone leave one empty field.
    const int empty = client.request(
        {{":method", "GET"}, {":scheme", "http"}, {":authority", authority}, {":path", "/e"}, {"cookie", ""}, {"cookie", ""}},
        true);
    ASSERT_TRUE(client.run_until([&] { return client.stream(id).closed && client.stream(empty).closed; }));
    EXPECT_EQ(client.stream(id).status, 404);
    ASSERT_EQ(origin.heads().size(), 2u);
    const auto heads = origin.heads();
    // Both streams run at once, so the origin may record them in either order; the path tells
    // which head is which.
    const std::string c_head = heads[0].starts_with("GET /c ") ? heads[0] : heads[1];
    const std::string e_head = heads[0].starts_with("GET /c ") ? heads[1] : heads[0];
    // The joined field stands where the first cookie stood, before x-twice.
    EXPECT_EQ(c_head, "GET /c HTTP/1.1\r\ncookie: a=1; b=2; c=3; d=4\r\nx-twice: one\r\nhost: " + authority +
                          "\r\nconnection: close\r\n\r\n");
    EXPECT_EQ(e_head, "GET /e HTTP/1.1\r\ncookie: \r\nhost: " + authority + "\r\nconnection: close\r\n\r\n");
}

TEST_F(ProxyTest, Http2ClientsGetAnswerHeadsOfUpTo64KiB) {
    // An answer head of 64 KiB, in one long field or in as many short fields
    // as fit (each of which takes more room in HTTP/2 than in HTTP/1.1),
    // reaches an HTTP/2 client whole.
    constexpr std::size_t kLimit = 64 * 1024;
    // This start is 17 + 19 = 36 bytes long.
    const std::string start = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
    TestServer origin([&](int fd) {
        const std::string request = recv_any(fd);
        std::string fields;
        // The last 2 bytes are the empty line that ends the head: 65536 - 36 - 2 = 65498 bytes are
        // left for fields.
        const std::size_t room = kLimit - start.size() - 2;
        if (request.starts_with("GET /long ")) {
            // "Set-Cookie: " takes 12 bytes and the line end 2, so a value of 65498 - 14 = 65484
            // bytes fills the head exactly.
            fields = "Set-Cookie: " + std::string(room - 14, 'v') + "\r\n";
        } else {
            // Fields of four bytes ("a:" and the line end), the first one longer
            // by what is left over.
            fields = std::string(1 + room % 4, 'b') + ":\r\n";
            // 65498 / 4 is 16374 with 2 left over: the first field is "bbb:" and its line end, 6
            // bytes, and 16373 fields of 4 bytes follow, 65498 in all.
            for (std::size_t i = 1; i < room / 4; ++i) fields += "a:\r\n";
        }
        send_all(fd, start + fields + "\r\nok");
    });
    const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
    H2Client client(proxy_->http_port());
    const int long_field =
        client.request({{":method", "GET"}, {":scheme", "http"}, {":authority", authority}, {":path", "/long"}}, true);
    const int short_fields =
        client.request({{":method", "GET"}, {":scheme", "http"}, {":authority", authority}, {":path", "/short"}}, true);
    ASSERT_TRUE(
        client.run_until([&] { return client.stream(long_field).closed && client.stream(short_fields).closed; }));
    for (const int id : {long_field, short_fields}) {
        EXPECT_EQ(client.stream(id).status, 200) << id;
        EXPECT_EQ(client.stream(id).body, "ok") << id;
        EXPECT_EQ(client.stream(id).error, 0u) << id;
    }
    // The whole value of 65484 bytes must arrive, not a shortened one.
    EXPECT_EQ(client.stream(long_field).headers["set-cookie"].size(), kLimit - start.size() - 2 - 14);
}

TEST_F(ProxyTest, Http2RequestHeadsOver64KiBGet431AsOverHttp11) {
    // A request head is measured as HTTP/1.1 would carry it (a field takes its
    // name, its value, ": " and the line end), whatever its compression: over
    // 64 KiB it is answered 431 on its stream, without a decision or a
    // connection to the destination, and the connection goes on.
    HttpOrigin origin;
    const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
    auto head_of = [&](std::size_t bytes) {
        std::vector<std::pair<std::string, std::string>> fields = {
            {":method", "GET"}, {":scheme", "http"}, {":authority", authority}, {":path", "/big"}};
        // Each field is 12 + 2 + 84 + 2 = 100 bytes in HTTP/1.1. For 80 * 1024 = 81920 the loop
        // makes 820 fields, or 82000 bytes; for 60 * 1024 it makes 615, or 61500, which leaves
        // room under 65536 for the request line and the host.
        for (std::size_t i = 0; i * 100 < bytes; ++i) {
            fields.emplace_back(fmt::format("x-field-{:04}", i), std::string(84, 'v'));
        }
        return fields;
    };
    H2Client client(proxy_->http_port());
    struct Case {
        // The least size of the generated fields as HTTP/1.1 would write them.
        std::size_t bytes;
        std::uint8_t flags;
        int status;
    };
    // The accepted size comes last, so its 404 also shows that the connection outlived three
    // refusals.
    const std::vector<Case> cases = {
        {80 * 1024, NGHTTP2_NV_FLAG_NONE, 431},
        {80 * 1024, NGHTTP2_NV_FLAG_NO_INDEX, 431},
        {120 * 1024, NGHTTP2_NV_FLAG_NO_INDEX, 431},
        {60 * 1024, NGHTTP2_NV_FLAG_NO_INDEX, 404},
    };
    for (const auto& c : cases) {
        const int id = client.request(head_of(c.bytes), true, {}, c.flags);
        ASSERT_TRUE(client.run_until([&] { return client.stream(id).closed; })) << c.bytes;
        EXPECT_EQ(client.stream(id).status, c.status) << c.bytes << " " << int(c.flags);
        // A refusal is a complete answer, not a reset of the stream.
        EXPECT_EQ(client.stream(id).error, 0u) << c.bytes;
        if (c.status == 431) {
            EXPECT_EQ(client.stream(id).headers["content-length"], "0");
            EXPECT_EQ(client.stream(id).body, "");
        }
    }
    EXPECT_EQ(origin.heads().size(), 1u);
    // The wait returns the whole log as soon as it holds one line, so a decision logged for an
    // earlier refused head would make the size larger than 1.
    EXPECT_EQ(proxy_->wait_decisions(1).size(), 1u);
}

TEST_F(ProxyTest, Http2ConnectTunnelsOverOneStream) {
    TestServer target(echo_then_bye);
    H2Client client(proxy_->http_port());
    const int t =
        client.request({{":method", "CONNECT"}, {":authority", "127.0.0.1:" + std::to_string(target.port())}}, false);
    // Both CONNECT requests leave the client's side open (end = false), as a tunnel needs.
    const int denied = client.request({{":method", "CONNECT"}, {":authority", "127.0.0.2:443"}}, false);
    // The tunnel stays open, so its status is the sign to wait for. The refused stream is awaited
    // by `ended`, since the client has not ended its own side and the stream need not close.
    ASSERT_TRUE(client.run_until([&] { return client.stream(t).status != 0 && client.stream(denied).ended; }));
    EXPECT_EQ(client.stream(t).status, 200);
    EXPECT_EQ(client.stream(denied).status, 403);

    client.send(t, "over h2", false);
    // Compares the whole body collected so far, so it does not matter in how many frames the echo
    // comes.
    ASSERT_TRUE(client.run_until([&] { return client.stream(t).body == "over h2"; })) << client.stream(t).body;
    // The end of the client's stream reaches the target as a half-close; its
    // answer and its own end come back on the stream.
    client.send(t, "", true);
    ASSERT_TRUE(client.run_until([&] { return client.stream(t).closed; }));
    // The body still holds the earlier echo; "BYE" is what the target sends after the half-close.
    EXPECT_EQ(client.stream(t).body, "over h2BYE");
    EXPECT_TRUE(client.stream(t).ended);
    EXPECT_EQ(client.stream(t).error, 0u);

    // A failure of the tunnel is a reset of its stream.
    const int refused =
        client.request({{":method", "CONNECT"}, {":authority", "127.0.0.1:" + std::to_string(closed_port())}}, false);
    ASSERT_TRUE(client.run_until([&] { return client.stream(refused).ended; }));
    EXPECT_EQ(client.stream(refused).status, 502);
    EXPECT_TRUE(client.stream(refused).body.starts_with("Failed to connect to target: "))
        << client.stream(refused).body;

    // The refused port counts too: policy allowed it and the connection failed afterwards.
    auto log = proxy_->wait_decisions(3);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0]["protocol"], "connect");
}

TEST_F(ProxyTest, Http2TunnelResetWhenTheTargetFails) {
    // The target resets the connection after the first bytes.
    TestServer target([](int fd) {
        recv_any(fd);
        // Linger on with a time of 0 makes the close after this handler send a reset instead of an
        // orderly end.
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    });
    H2Client client(proxy_->http_port());
    const int t =
        client.request({{":method", "CONNECT"}, {":authority", "127.0.0.1:" + std::to_string(target.port())}}, false);
    // The tunnel must be up before the target fails; otherwise this would test a failed connection
    // attempt.
    ASSERT_TRUE(client.run_until([&] { return client.stream(t).status != 0; }));
    client.send(t, "x", false);
    ASSERT_TRUE(client.run_until([&] { return client.stream(t).closed; }));
    // The proxy must pass the failure on as a stream error, so that the client cannot take it for
    // the normal end of the data.
    EXPECT_NE(client.stream(t).error, 0u);
    EXPECT_NE(proxy_->wait_stderr_containing("CONNECT tunnel error")
                  .find("sandbox: CONNECT tunnel error (session=it-session): proxy request error: "),
              std::string::npos);
}

TEST_F(ProxyTest, Http2StreamsThatEndBeforeTheAnswerLeaveNoConnectionOpen) {
    TestServer origin([](int fd) {
        // Never answers, and returns when the proxy drops the connection or after 20 s.
        std::string ignored;
        recv_until_close(fd, ignored, 20s);
    });
    const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
    // Taken before any client connects, so later counts can be compared with an idle proxy.
    const std::size_t before = proxy_->settled_open_descriptors();
    auto get = [&](H2Client& client) {
        return client.request({{":method", "GET"}, {":scheme", "http"}, {":authority", authority}, {":path", "/"}},
                              true);
    };
    // Streams reset by the client, then a connection that ends with streams
    // still waiting.
    H2Client client(proxy_->http_port());
    std::vector<int> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(get(client));
    // Each waiting stream has a connection of its own to the origin, hence five.
    ASSERT_TRUE(client.run_until([&] { return origin.accepted() == 5; }));
    for (int id : ids) client.reset(id);
    // reset() only queues the frames. This condition never holds, so the call simply exchanges
    // frames for 200 ms.
    client.run_until([] { return false; }, 200ms);
    // The one descriptor above the start is the client's connection, which stays open.
    EXPECT_EQ(proxy_->wait_open_descriptors_at_most(before + 1), before + 1);

    H2Client leaving(proxy_->http_port());
    for (int i = 0; i < 5; ++i) get(leaving);
    // The count goes on from the first five.
    ASSERT_TRUE(leaving.run_until([&] { return origin.accepted() == 10; }));
    // No stream is reset first: the end of the connection alone must make the proxy give up five
    // waiting requests.
    leaving.close();
    client.close();
    EXPECT_EQ(proxy_->wait_open_descriptors_at_most(before), before);
}

TEST_F(ProxyTest, Http2StreamsResetWhileTheirTargetIsConnectedGiveTheAttemptUp) {
    // The target never answers a connection attempt: a CONNECT stream and a
    // GET stream wait for it; reset by the client, they take the proxy's
    // attempts (their descriptors) with them.
    SilentPort silent;
    const std::string authority = "127.0.0.1:" + std::to_string(silent.port());
    H2Client client(proxy_->http_port());
    // Lets the proxy accept this connection first, so that it is part of `before`.
    client.run_until([] { return false; }, 100ms);
    const std::size_t before = proxy_->settled_open_descriptors();
    const std::vector<int> ids = {
        client.request({{":method", "CONNECT"}, {":authority", authority}}, false),
        client.request({{":method", "GET"}, {":scheme", "http"}, {":authority", authority}, {":path", "/"}}, true),
    };
    // Two descriptors more are the two connection attempts. Resetting the streams before both
    // exist would test nothing.
    client.run_until([&] { return proxy_->settled_open_descriptors() >= before + 2; }, 3000ms);
    ASSERT_EQ(proxy_->settled_open_descriptors(), before + 2);
    for (int id : ids) client.reset(id);
    client.run_until([] { return false; }, 200ms);
    EXPECT_EQ(proxy_->wait_open_descriptors_at_most(before), before);
    // Both the connection and the tunnel errors of CONNECT start with this text; an attempt the
    // client gave up must report neither.
    EXPECT_EQ(proxy_->stderr_text().find("sandbox: CONNECT"), std::string::npos) << proxy_->stderr_text();
}

}  // namespace
}  // namespace proxy_test
