// Plain-HTTP forwarding on the HTTP port: curl through the proxy, the
// request sent upstream, refusals, HEAD and 100 Continue, request bodies that
// are refused or streamed.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "proxy_test_support.h"

namespace proxy_test {
namespace {

// A body in which no piece looks like another: a lost, doubled or moved piece
// shows.
std::string patterned_body(std::size_t size) {
    std::string out(size, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

// The body in chunks of growing sizes, with the last chunk.
std::string chunked(std::string_view body) {
    std::string out;
    std::size_t size = 1;
    while (!body.empty()) {
        const std::size_t n = std::min(size, body.size());
        char hex[32];
        std::snprintf(hex, sizeof hex, "%zx\r\n", n);
        out += hex;
        out += body.substr(0, n);
        out += "\r\n";
        body.remove_prefix(n);
        size = size * 3 + 7;
    }
    return out + "0\r\n\r\n";
}

// Whether a head's transfer-encoding field (sent in lower case, as the proxy
// sends it) ends with the chunked coding.
bool chunked_framing(const std::string& head) {
    const auto at = head.find("\r\ntransfer-encoding: ");
    if (at == std::string::npos) return false;
    const auto end = head.find("\r\n", at + 2);
    return head.substr(0, end).ends_with("chunked");
}

// How many times `part` occurs in `text`.
std::size_t count_of(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Reads until the peer ends the connection: 0 for an end of stream, the
// error number for a reset (or a failure), -1 when the time ran out.
int recv_until_end(int fd, std::string& out, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return -1;
        char buf[65536];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) return 0;
        if (n < 0) return errno;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// Closes a connection with a reset, as a failing server does.
void reset_and_close(int fd) {
    const linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
}

// Reads a request head and, by its framing, its whole body.
std::optional<std::string> read_request_body(int fd, std::string& head) {
    std::string data;
    auto taken = take_head(fd, data);
    if (!taken) return std::nullopt;
    head = std::move(*taken);
    if (chunked_framing(head)) {
        for (;;) {
            if (auto body = dechunk(data)) return body;
            std::string more = recv_any(fd);
            if (more.empty()) return std::nullopt;
            data += more;
        }
    }
    std::size_t length = 0;
    if (const auto at = head.find("\r\ncontent-length: "); at != std::string::npos)
        length = std::stoul(head.substr(at + 18));
    while (data.size() < length) {
        std::string more = recv_any(fd);
        if (more.empty()) return std::nullopt;
        data += more;
    }
    return data;
}

// Reads one message framed by its content-length (none: no body), `pending`
// holding the bytes read before it; whatever follows the message stays in
// `pending`. After the head it waits `pause` before it reads on, so that the
// sender's buffers fill. Returns the head (with its blank line) and the body.
std::optional<std::pair<std::string, std::string>> read_sized_message(int fd, std::string& pending,
                                                                      std::chrono::milliseconds pause = 0ms) {
    auto taken = take_head(fd, pending);
    if (!taken) return std::nullopt;
    std::string head = std::move(*taken);
    std::size_t length = 0;
    if (const auto at = head.find("\r\ncontent-length: "); at != std::string::npos)
        length = std::stoul(head.substr(at + 18));
    std::this_thread::sleep_for(pause);
    while (pending.size() < length) {
        std::string more = recv_any(fd);
        if (more.empty()) return std::nullopt;
        pending += more;
    }
    std::string body = pending.substr(0, length);
    pending.erase(0, length);
    return std::pair(std::move(head), std::move(body));
}

// A destination that takes requests and never answers; it holds each
// connection until the proxy closes it.
void never_answer(int fd) {
    std::string ignored;
    recv_until_close(fd, ignored, 20s);
}

TEST_F(ProxyTest, CurlTunnelsAndForwardsThroughTheHttpPort) {
    HttpOrigin origin;
    const std::string proxy = "-x http://127.0.0.1:" + std::to_string(proxy_->http_port());
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/path?q=1";

    auto plain = run_curl(proxy + " -i " + url);
    EXPECT_EQ(plain.exit_code, 0) << plain.output;
    EXPECT_TRUE(plain.output.starts_with("HTTP/1.1 404 Not Found\r\n")) << plain.output;
    // The origin's field names reach the client in lower case, values as sent.
    EXPECT_NE(plain.output.find("\r\nx-origin: yes\r\ncontent-type: text/x-origin\r\ncontent-length: "),
              std::string::npos)
        << plain.output;
    EXPECT_EQ(plain.output.find("X-Origin"), std::string::npos) << plain.output;
    EXPECT_NE(plain.output.find("origin saw: GET /path?q=1 HTTP/1.1 body=0\n"), std::string::npos);

    auto tunnelled = run_curl("-p " + proxy + " " + url);
    EXPECT_EQ(tunnelled.exit_code, 0) << tunnelled.output;
    EXPECT_EQ(tunnelled.output, "origin saw: GET /path?q=1 HTTP/1.1 body=0\n");

    auto heads = origin.heads();
    ASSERT_EQ(heads.size(), 2u);
    // Forwarded: origin form on the wire, host with its port, no proxy fields.
    EXPECT_TRUE(heads[0].starts_with("GET /path?q=1 HTTP/1.1\r\n")) << heads[0];
    EXPECT_NE(heads[0].find("host: 127.0.0.1:" + std::to_string(origin.port()) + "\r\n"), std::string::npos)
        << heads[0];
    EXPECT_EQ(heads[0].find("roxy-"), std::string::npos) << heads[0];

    auto log = proxy_->wait_decisions(2);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["protocol"], "http");
    EXPECT_EQ(log[0]["url"], "http://127.0.0.1:" + std::to_string(origin.port()));
    EXPECT_EQ(log[1]["protocol"], "connect");
}

TEST_F(ProxyTest, TwoRequestsOnOneConnectionAndDuplicateHostDropped) {
    HttpOrigin origin;
    const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
    int fd = connect_to(proxy_->http_port());
    send_all(fd, "GET http://" + authority + "/one HTTP/1.1\r\nHost: a.example\r\nHost: b.example\r\n\r\n");
    const std::string first = recv_http_response(fd);
    send_all(fd, "GET /two HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    const std::string second = recv_http_response(fd);
    ::close(fd);
    EXPECT_NE(first.find("origin saw: GET /one HTTP/1.1"), std::string::npos) << first;
    EXPECT_NE(second.find("origin saw: GET /two HTTP/1.1"), std::string::npos) << second;
    auto heads = origin.heads();
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_EQ(heads[0], "GET /one HTTP/1.1\r\nhost: " + authority + "\r\nconnection: close\r\n\r\n");
}

TEST_F(ProxyTest, PlainRequestRefusals) {
    HttpOrigin origin;
    const std::vector<TextAnswerCase> cases = {
        {"GET https://127.0.0.1/ HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 403 Forbidden",
         "Blocked by sandbox network policy\nDestination: 127.0.0.1:443\nReason: unsupported protocol\n"},
        {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", "proxy request error: missing host header"},
        {"GET / HTTP/1.1\r\nHost: caf\xc3\xa9\r\n\r\n", "HTTP/1.1 400 Bad Request",
         "proxy request error: failed to convert header to a str"},
        {"GET http://127.0.0.2:" + std::to_string(origin.port()) + "/ HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden",
         "Blocked by sandbox network policy\nDestination: 127.0.0.2:" + std::to_string(origin.port()) +
             "\nReason: deny list\nMatched rule: 127.0.0.2_32\n"},
        {"GET http://127.0.0.1:" + std::to_string(closed_port()) + "/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
         "error trying to connect: Connection refused (os error 111)"},
    };
    expect_text_answers(proxy_->http_port(), cases);
    auto log = proxy_->wait_decisions(3);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0]["protocol"], "https");
    EXPECT_EQ(log[0]["port"], 443);
    EXPECT_EQ(log[0]["reason"], "unsupported_protocol");
    EXPECT_EQ(log[0]["resolved_ips"], nlohmann::json::array());
    EXPECT_EQ(log[1]["decision"], "deny");
    EXPECT_EQ(log[2]["decision"], "allow");
    EXPECT_EQ(origin.accepted(), 0);
    EXPECT_EQ(proxy_->stderr_text(), "");
}

TEST_F(ProxyTest, HeadRequestsGetTheProxysAnswersWithoutBody) {
    // A HEAD answer carries the head only, so the next answer on the same
    // connection is read from its first byte.
    int fd = connect_to(proxy_->http_port());
    const std::string page =
        "Blocked by sandbox network policy\nDestination: 127.0.0.2:80\nReason: deny list\n"
        "Matched rule: 127.0.0.2_32\n";
    const std::string head = expected_text_response("HTTP/1.1 403 Forbidden", page);
    const std::string head_only = head.substr(0, head.size() - page.size());
    send_all(fd, "HEAD http://127.0.0.2/ HTTP/1.1\r\n\r\n");
    // "<date>" stands for the 29 characters of the date.
    EXPECT_EQ(mask_date(recv_some(fd, head_only.size() - 6 + 29)), head_only);
    send_all(fd, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(recv_text_response(fd),
              expected_text_response("HTTP/1.1 400 Bad Request", "proxy request error: missing host header"));
    ::close(fd);
}

TEST_F(ProxyTest, RefusedRequestBodyIsNeverReadAsTheNextRequest) {
    HttpOrigin origin;
    int fd = connect_to(proxy_->http_port());
    // The body of the refused request looks like a request of its own.
    const std::string smuggled = "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/smuggled HTTP/1.1\r\n\r\n";
    send_all(fd, "POST http://127.0.0.2/ HTTP/1.1\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" +
                     smuggled);
    const std::string first = recv_http_response(fd);
    EXPECT_TRUE(first.starts_with("HTTP/1.1 403 Forbidden\r\n")) << first;
    send_all(fd, "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/after HTTP/1.1\r\n\r\n");
    std::string rest;
    recv_until_close(fd, rest, 1500ms);
    ::close(fd);
    EXPECT_EQ(rest.find("smuggled"), std::string::npos) << rest;
    for (const auto& head : origin.heads()) EXPECT_EQ(head.find("smuggled"), std::string::npos);
}

TEST_F(ProxyTest, ExpectContinueIsAnsweredWhenTheBodyIsWanted) {
    HttpOrigin origin;
    const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
    int fd = connect_to(proxy_->http_port());
    send_all(fd, "POST http://" + authority + "/e HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(recv_some(fd, 25), "HTTP/1.1 100 Continue\r\n\r\n");
    send_all(fd, "12345");
    const std::string answer = recv_http_response(fd);
    EXPECT_NE(answer.find("origin saw: POST /e HTTP/1.1 body=5"), std::string::npos) << answer;
    ::close(fd);
    ASSERT_EQ(origin.bodies().size(), 1u);
    EXPECT_EQ(origin.bodies()[0], "12345");

    // A refused request never asks for its body; the connection then ends, so
    // that a body sent late cannot be read as a request.
    fd = connect_to(proxy_->http_port());
    send_all(fd, "POST http://127.0.0.2/ HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    std::string rest;
    EXPECT_TRUE(recv_until_close(fd, rest));
    ::close(fd);
    EXPECT_TRUE(rest.starts_with("HTTP/1.1 403 Forbidden\r\n")) << rest;
}

TEST_F(ProxyTest, LargeBodiesStreamBothWays) {
    HttpOrigin origin;
    const TempDir dir("proxy-it-body");
    const fs::path file = dir / "body";
    std::string body(1 << 20, 'x');
    for (std::size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>('a' + (i / 4096) % 26);
    sandbox_test::write_file(file, body);
    auto r = run_curl("-x http://127.0.0.1:" + std::to_string(proxy_->http_port()) + " --data-binary @" +
                      file.string() + " http://127.0.0.1:" + std::to_string(origin.port()) + "/upload");
    EXPECT_EQ(r.output, "origin saw: POST /upload HTTP/1.1 body=1048576\n");
    auto bodies = origin.bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_TRUE(bodies[0] == body);
}

TEST_F(ProxyTest, ForwardedAnswersKeepEveryByteWhateverTheirFraming) {
    const std::string body = patterned_body((3 << 20) + 123);
    struct Case {
        std::string name;
        std::string answer;          // what the destination sends, then it closes
        std::string framing;         // the field the client sees, empty for none
        std::size_t expected_bytes;  // of the body, as the client decodes it
    };
    const std::string length = "content-length: " + std::to_string(body.size());
    const std::vector<Case> cases = {
        {"with a length", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
         length, body.size()},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body),
         "transfer-encoding: chunked", body.size()},
        {"until the connection ends", "HTTP/1.0 200 OK\r\n\r\n" + body, "", body.size()},
        {"cut short",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
             body.substr(0, body.size() / 2),
         length, body.size() / 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer origin([&c](int fd) {
            recv_any(fd);
            send_all(fd, c.answer);
        });
        int fd = connect_to(proxy_->http_port());
        send_all(fd,
                 "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/ HTTP/1.1\r\nConnection: close\r\n\r\n");
        std::string answer;
        EXPECT_TRUE(recv_until_close(fd, answer, 20s));
        ::close(fd);
        const auto end = answer.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << answer.substr(0, 200);
        const std::string head = answer.substr(0, end + 2);
        std::string received = answer.substr(end + 4);
        EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
        if (!c.framing.empty()) {
            EXPECT_NE(head.find("\r\n" + c.framing + "\r\n"), std::string::npos) << head;
        }
        if (c.framing.starts_with("transfer-encoding")) {
            auto decoded = dechunk(received);
            ASSERT_TRUE(decoded.has_value());
            received = *decoded;
        }
        ASSERT_EQ(received.size(), c.expected_bytes);
        EXPECT_TRUE(received == body.substr(0, c.expected_bytes));
    }
}

TEST_F(ProxyTest, RequestBodiesReachTheDestinationWholeAndTheNextRequestStaysIntact) {
    const std::string body = patterned_body((1 << 20) + 77);
    std::mutex mutex;
    std::vector<std::string> heads;
    std::vector<std::string> bodies;
    TestServer origin([&](int fd) {
        for (;;) {
            std::string head;
            auto received = read_request_body(fd, head);
            if (!received) return;
            {
                std::lock_guard lock(mutex);
                heads.push_back(head);
                bodies.push_back(*received);
            }
            send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        }
    });
    const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
    // A body with a length, the next request right behind it in the same
    // write; then a chunked body.
    int fd = connect_to(proxy_->http_port());
    send_all(fd, "POST http://" + authority + "/length HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n" + body + "GET http://" + authority + "/next HTTP/1.1\r\n\r\n");
    EXPECT_EQ(recv_http_response(fd), "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok");
    EXPECT_EQ(recv_http_response(fd), "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok");
    send_all(fd,
             "POST http://" + authority + "/chunked HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body));
    EXPECT_EQ(recv_http_response(fd), "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok");
    ::close(fd);

    std::lock_guard lock(mutex);
    ASSERT_EQ(heads.size(), 3u);
    EXPECT_TRUE(heads[0].starts_with("POST /length HTTP/1.1\r\n")) << heads[0];
    EXPECT_TRUE(bodies[0] == body);
    EXPECT_TRUE(heads[1].starts_with("GET /next HTTP/1.1\r\n")) << heads[1];
    EXPECT_EQ(bodies[1], "");
    EXPECT_TRUE(heads[2].starts_with("POST /chunked HTTP/1.1\r\n")) << heads[2];
    EXPECT_TRUE(bodies[2] == body);
}

TEST_F(ProxyTest, ClientsThatLeaveBeforeTheAnswerLeaveNoConnectionOpen) {
    TestServer origin(never_answer);
    const std::string target = "http://127.0.0.1:" + std::to_string(origin.port()) + "/";
    const std::size_t before = proxy_->settled_open_descriptors();
    // Requests without a body, and one whose body stops half-way.
    std::vector<int> clients;
    for (int i = 0; i < 10; ++i) {
        int fd = connect_to(proxy_->http_port());
        send_all(fd, "GET " + target + " HTTP/1.1\r\n\r\n");
        clients.push_back(fd);
    }
    int partial = connect_to(proxy_->http_port());
    send_all(partial, "POST " + target + " HTTP/1.1\r\nContent-Length: 100\r\n\r\n0123456789");
    clients.push_back(partial);
    for (int i = 0; i < 100 && origin.accepted() < 11; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(origin.accepted(), 11);
    EXPECT_GE(proxy_->open_descriptors(), before + 22);
    for (int fd : clients) ::close(fd);
    EXPECT_EQ(proxy_->wait_open_descriptors_at_most(before), before);
}

TEST_F(ProxyTest, MalformedChunkSizeIsAnsweredAtOnce) {
    TestServer origin(never_answer);
    const std::string target = "http://127.0.0.1:" + std::to_string(origin.port()) + "/";
    const std::size_t before = proxy_->settled_open_descriptors();
    for (const std::string size : {"zz", "fffffffffffffffffffff"}) {
        SCOPED_TRACE(size);
        int fd = connect_to(proxy_->http_port());
        send_all(fd,
                 "POST " + target + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n" + size + "\r\n");
        std::string answer;
        EXPECT_TRUE(recv_until_close(fd, answer, 3s));
        ::close(fd);
        EXPECT_EQ(answer, "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\n\r\n");
    }
    EXPECT_EQ(proxy_->wait_open_descriptors_at_most(before), before);
}

TEST_F(ProxyTest, LargeBodiesKeepEveryByteWhenTheyComeInPiecesAndEitherSideWaits) {
    // Bodies large enough to fill the sockets' buffers while a side pauses, so
    // that the proxy waits on each socket in both directions; the upload comes
    // in pieces of odd sizes, its last piece in one write with the next request.
    const std::string upload = patterned_body((3 << 20) + 5);
    const std::string download = patterned_body((6 << 20) + 9).substr(7);
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> requests;
    TestServer origin([&](int fd) {
        std::string pending;
        for (;;) {
            auto request = read_sized_message(fd, pending, 200ms);
            if (!request) return;
            const bool upload_request = request->first.starts_with("POST ");
            {
                std::lock_guard lock(mutex);
                requests.push_back(std::move(*request));
            }
            if (!upload_request) {
                send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext");
                continue;
            }
            send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(download.size()) + "\r\n\r\n");
            for (std::size_t at = 0; at < download.size(); at += 2 << 20) {
                std::this_thread::sleep_for(30ms);
                send_all(fd, std::string_view(download).substr(at, 2 << 20));
            }
        }
    });
    const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
    int fd = connect_to(proxy_->http_port());
    send_all(fd, "POST http://" + authority + "/up HTTP/1.1\r\nContent-Length: " + std::to_string(upload.size()) +
                     "\r\n\r\n");
    std::size_t at = 0;
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{65536 + 3}, std::size_t{300000}, std::size_t{1 << 20}}) {
        std::this_thread::sleep_for(20ms);
        send_all(fd, std::string_view(upload).substr(at, piece));
        at += piece;
    }
    std::this_thread::sleep_for(20ms);
    send_all(fd, upload.substr(at) + "GET http://" + authority + "/next HTTP/1.1\r\n\r\n");

    std::string pending;
    const auto answer = read_sized_message(fd, pending, 300ms);
    const auto next = read_sized_message(fd, pending);
    ::close(fd);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->first, "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(download.size()) + "\r\n\r\n");
    ASSERT_EQ(answer->second.size(), download.size());
    EXPECT_TRUE(answer->second == download);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->second, "next");
    EXPECT_EQ(pending, "");

    std::lock_guard lock(mutex);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].first.starts_with("POST /up HTTP/1.1\r\n")) << requests[0].first;
    ASSERT_EQ(requests[0].second.size(), upload.size());
    EXPECT_TRUE(requests[0].second == upload);
    EXPECT_TRUE(requests[1].first.starts_with("GET /next HTTP/1.1\r\n")) << requests[1].first;
}

TEST_F(ProxyTest, LargeBodiesEndCleanlyWhenEitherSideLeavesHalfWay) {
    // One side of a large transfer leaves in the middle; the proxy lets go of
    // the other side's connection and keeps no descriptor. (A destination that
    // ends an answer early is in the framing test above.)
    constexpr std::size_t kDeclared = 16 << 20;
    const std::string piece = patterned_body(1 << 20);
    // What a side knows of the other: the bytes of the request body the
    // destination received, and whether its connection ended before the
    // transfer did.
    struct Seen {
        std::atomic<std::size_t> uploaded{0};
        std::atomic<bool> cut_off{false};
        void wait_uploaded(std::size_t at_least) const {
            for (int i = 0; i < 250 && uploaded < at_least; ++i) std::this_thread::sleep_for(20ms);
        }
        bool wait_cut_off() const {
            for (int i = 0; i < 250 && !cut_off; ++i) std::this_thread::sleep_for(20ms);
            return cut_off;
        }
    };
    // Reads a request head, then counts the body's bytes until the proxy
    // closes the connection, or until `stop_after` of them arrived.
    const auto take_upload = [](int fd, Seen& seen, std::size_t stop_after) {
        std::string data;
        while (data.find("\r\n\r\n") == std::string::npos) {
            std::string more = recv_any(fd);
            if (more.empty()) return;
            data += more;
        }
        seen.uploaded = data.size() - data.find("\r\n\r\n") - 4;
        while (seen.uploaded < stop_after) {
            std::string more = recv_any(fd, 20000ms);
            if (more.empty()) {
                seen.cut_off = true;
                return;
            }
            seen.uploaded += more.size();
        }
    };
    const auto upload_head = [](std::size_t length, const std::string& host_field) {
        return "POST /up HTTP/1.1\r\nContent-Length: " + std::to_string(length) + "\r\n" + host_field + "\r\n";
    };
    struct Case {
        std::string name;
        std::function<void(int fd, Seen& seen)> destination;
        // Sends its request, whose head carries the Host field given, and
        // closes the connection.
        std::function<void(int fd, const std::string& host_field, Seen& seen)> client;
    };
    const std::vector<Case> cases = {
        {"client leaves during its upload", [&](int fd, Seen& seen) { take_upload(fd, seen, kDeclared); },
         [&](int fd, const std::string& host_field, Seen& seen) {
             send_all(fd, upload_head(kDeclared, host_field));
             for (int i = 0; i < 3; ++i) send_all(fd, piece);
             seen.wait_uploaded(2 << 20);
             ::close(fd);
             EXPECT_TRUE(seen.wait_cut_off()) << "the destination's connection stays open";
         }},
        {"client leaves after its upload, before the answer",
         [&](int fd, Seen& seen) { take_upload(fd, seen, kDeclared); },
         [&](int fd, const std::string& host_field, Seen& seen) {
             send_all(fd, upload_head(3 * piece.size(), host_field));
             for (int i = 0; i < 3; ++i) send_all(fd, piece);
             seen.wait_uploaded(3 * piece.size());
             EXPECT_EQ(seen.uploaded.load(), 3 * piece.size());
             ::close(fd);
             EXPECT_TRUE(seen.wait_cut_off()) << "the destination's connection stays open";
         }},
        {"destination leaves during the upload", [&](int fd, Seen& seen) { take_upload(fd, seen, 2 << 20); },
         [&](int fd, const std::string& host_field, Seen&) {
             std::thread sender([&] {
                 send_all(fd, upload_head(kDeclared, host_field));
                 for (std::size_t sent = 0; sent < kDeclared; sent += piece.size()) send_all(fd, piece);
             });
             // The proxy answers that the exchange failed and, with most of the
             // body still to come, ends the connection.
             std::string answer;
             EXPECT_TRUE(recv_until_close(fd, answer, 20s));
             ::shutdown(fd, SHUT_RDWR);
             sender.join();
             ::close(fd);
             if (!answer.empty()) {
                 EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer.substr(0, 200);
             }
         }},
        {"client leaves during the download",
         [&](int fd, Seen& seen) {
             std::string head;
             while (head.find("\r\n\r\n") == std::string::npos) {
                 std::string more = recv_any(fd);
                 if (more.empty()) return;
                 head += more;
             }
             send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(4 * kDeclared) + "\r\n\r\n");
             std::size_t sent = 0;
             while (sent < 4 * kDeclared) {
                 const ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
                 if (n <= 0) break;
                 sent += static_cast<std::size_t>(n);
             }
             seen.cut_off = sent < 4 * kDeclared;
         },
         [&](int fd, const std::string& host_field, Seen& seen) {
             send_all(fd, "GET /down HTTP/1.1\r\n" + host_field + "\r\n");
             EXPECT_EQ(recv_some(fd, 2 << 20).size(), std::size_t{2 << 20});
             ::close(fd);
             EXPECT_TRUE(seen.wait_cut_off()) << "the destination's connection stays open";
         }},
    };
    const std::size_t before = proxy_->settled_open_descriptors();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Seen seen;
        TestServer origin([&](int fd) { c.destination(fd, seen); });
        int fd = connect_to(proxy_->http_port());
        c.client(fd, "Host: 127.0.0.1:" + std::to_string(origin.port()) + "\r\n", seen);
        EXPECT_EQ(proxy_->wait_open_descriptors_at_most(before), before);
    }
    EXPECT_EQ(proxy_->stderr_text(), "");
}

TEST_F(ProxyTest, RequestWhoseLastCodingIsNotChunkedIsRefusedAndItsConnectionClosed) {
    // Where such a body ends is unknown: it is never forwarded without its
    // body, and never read as the next request. The answer is the one every
    // malformed request gets, before any decision.
    HttpOrigin origin;
    const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
    const std::string smuggled = "GET http://" + authority + "/smuggled HTTP/1.1\r\n\r\n";
    for (const std::string coding : {"chunked, identity", "gzip", "xchunked", "identity"}) {
        SCOPED_TRACE(coding);
        int fd = connect_to(proxy_->http_port());
        send_all(fd, "POST http://" + authority + "/ HTTP/1.1\r\nTransfer-Encoding: " + coding + "\r\n\r\n" + smuggled);
        std::string answer;
        EXPECT_TRUE(recv_until_close(fd, answer, 5s));
        ::close(fd);
        EXPECT_EQ(answer, "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\n\r\n");
    }
    EXPECT_EQ(origin.accepted(), 0);
    EXPECT_EQ(proxy_->decisions().size(), 0u);
}

TEST_F(ProxyTest, RepeatedTransferEncodingLinesTravelAsOneListBothWays) {
    // The proxy decodes a body by the last coding of all the lines; whoever
    // gets the message next must see the same list, or it reads the body
    // without its framing.
    const std::string upload = patterned_body(100000);
    const std::string download = patterned_body(70000).substr(3);
    std::mutex mutex;
    std::string seen_head;
    std::optional<std::string> seen_body;
    TestServer origin([&](int fd) {
        std::string head;
        auto body = read_request_body(fd, head);
        {
            std::lock_guard lock(mutex);
            seen_head = head;
            seen_body = body;
        }
        send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n\r\n" +
                         chunked(download));
    });
    int fd = connect_to(proxy_->http_port());
    send_all(fd,
             "POST http://127.0.0.1:" + std::to_string(origin.port()) +
                 "/te HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                 chunked(upload));
    std::string answer;
    EXPECT_TRUE(recv_until_close(fd, answer, 10s));
    ::close(fd);

    const auto end = answer.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << answer.substr(0, 200);
    const std::string head = answer.substr(0, end + 4);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_NE(head.find("\r\ntransfer-encoding: identity, chunked\r\n"), std::string::npos) << head;
    EXPECT_EQ(count_of(head, "transfer-encoding"), 1u) << head;
    const auto decoded = dechunk(std::string_view(answer).substr(end + 4));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(*decoded == download);

    std::lock_guard lock(mutex);
    EXPECT_TRUE(seen_head.starts_with("POST /te HTTP/1.1\r\n")) << seen_head;
    EXPECT_NE(seen_head.find("\r\ntransfer-encoding: gzip, chunked\r\n"), std::string::npos) << seen_head;
    EXPECT_EQ(count_of(seen_head, "transfer-encoding"), 1u) << seen_head;
    ASSERT_TRUE(seen_body.has_value());
    EXPECT_TRUE(*seen_body == upload);
}

TEST_F(ProxyTest, ContentLengthGoesOnAsOneValue) {
    // A list of equal lengths, or equal lines, is one length and goes on as
    // one value; lengths that differ leave the body's end unknown: 400 for a
    // request (the malformed-request answer), 502 for an answer.
    const std::map<std::string, std::string> answers = {
        {"/list", "HTTP/1.1 200 OK\r\nContent-Length: 4, 4\r\n\r\nabcd"},
        {"/lines", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Length: 4\r\n\r\nabcd"},
        {"/differ", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\nabcd"},
    };
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> requests;
    TestServer origin([&](int fd) {
        std::string pending;
        auto request = read_sized_message(fd, pending);
        if (!request) return;
        const std::string& head = request->first;
        const std::string path = head.substr(head.find(' ') + 1, head.find(" HTTP/") - head.find(' ') - 1);
        {
            std::lock_guard lock(mutex);
            requests.push_back(std::move(*request));
        }
        send_all(fd, answers.count(path) ? answers.at(path) : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
    const auto exchange = [&](const std::string& request) {
        int fd = connect_to(proxy_->http_port());
        send_all(fd, request);
        std::string answer;
        EXPECT_TRUE(recv_until_close(fd, answer, 5s));
        ::close(fd);
        return answer;
    };

    // Requests.
    EXPECT_EQ(exchange("POST http://" + authority +
                       "/up-list HTTP/1.1\r\nContent-Length: 4, 4\r\nConnection: close\r\n\r\nwxyz"),
              "HTTP/1.1 200 OK\r\ncontent-length: 2\r\nconnection: close\r\n\r\nok");
    EXPECT_EQ(exchange("POST http://" + authority +
                       "/up-lines HTTP/1.1\r\nContent-Length: 4\r\nContent-Length: 4\r\nConnection: close\r\n\r\nwxyz"),
              "HTTP/1.1 200 OK\r\ncontent-length: 2\r\nconnection: close\r\n\r\nok");
    EXPECT_EQ(exchange("POST http://" + authority + "/up-differ HTTP/1.1\r\nContent-Length: 4, 5\r\n\r\nwxyz"),
              "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\n\r\n");
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(requests.size(), 2u);
        for (const auto& [head, body] : requests) {
            SCOPED_TRACE(head);
            EXPECT_NE(head.find("\r\ncontent-length: 4\r\n"), std::string::npos);
            EXPECT_EQ(count_of(head, "content-length"), 1u);
            EXPECT_EQ(body, "wxyz");
        }
    }

    // Answers.
    for (const std::string path : {"/list", "/lines"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(exchange("GET http://" + authority + path + " HTTP/1.1\r\nConnection: close\r\n\r\n"),
                  "HTTP/1.1 200 OK\r\ncontent-length: 4\r\nconnection: close\r\n\r\nabcd");
    }
    int fd = connect_to(proxy_->http_port());
    send_all(fd, "GET http://" + authority + "/differ HTTP/1.1\r\n\r\n");
    EXPECT_EQ(recv_text_response(fd),
              expected_text_response("HTTP/1.1 502 Bad Gateway", "invalid HTTP response: bad Content-Length"));
    ::close(fd);
}

TEST_F(ProxyTest, AnswerWithACodingAndALengthIsFramedByItsCodingInEitherOrder) {
    // The transfer coding frames such an answer and its length goes on to
    // nobody (RFC 9112, section 6.3), whichever line comes first. A coding
    // that does not end in chunked leaves the body to end with the
    // connection: the client gets every byte, more than the length said.
    const std::string body = patterned_body(70000);
    struct Case {
        std::string name;
        std::string fields;  // the answer's framing lines
        std::string sent;    // the body as the destination sends it before it closes
        std::string coding;  // the transfer-encoding field the client sees
    };
    const std::vector<Case> cases = {
        {"chunked, then a length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", chunked(body), "chunked"},
        {"a length, then chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", chunked(body), "chunked"},
        {"gzip, then a length", "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", body, "gzip"},
        {"a length, then gzip", "Content-Length: 5\r\nTransfer-Encoding: gzip\r\n", body, "gzip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer origin([&c](int fd) {
            recv_any(fd);
            send_all(fd, "HTTP/1.1 200 OK\r\n" + c.fields + "X-After: 1\r\n\r\n" + c.sent);
        });
        int fd = connect_to(proxy_->http_port());
        send_all(fd,
                 "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/ HTTP/1.1\r\nConnection: close\r\n\r\n");
        std::string answer;
        EXPECT_EQ(recv_until_end(fd, answer), 0);
        ::close(fd);
        const auto end = answer.find("\r\n\r\n");
        if (end == std::string::npos) {
            ADD_FAILURE() << "no answer head: " << answer.substr(0, 200);
            continue;
        }
        const std::string head = answer.substr(0, end + 4);
        EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
        EXPECT_NE(head.find("\r\ntransfer-encoding: " + c.coding + "\r\n"), std::string::npos) << head;
        EXPECT_NE(head.find("\r\nx-after: 1\r\n"), std::string::npos) << head;
        EXPECT_EQ(count_of(head, "content-length"), 0u) << head;
        std::optional<std::string> received = answer.substr(end + 4);
        if (c.coding == "chunked") received = dechunk(*received);
        EXPECT_TRUE(received.has_value() && *received == body)
            << (received ? received->size() : 0) << " bytes decoded of " << body.size();
    }
    EXPECT_EQ(proxy_->stderr_text(), "");
}

TEST_F(ProxyTest, ChunkedAnswerReachesAnHttp10ClientDecodedAndEndsWithTheConnection) {
    // An HTTP/1.0 client knows no chunks (RFC 9112, section 6.1): it gets the
    // body decoded, without the chunked coding and without a length, and the
    // end of the connection ends the body, also when the client asked to keep
    // the connection. With no framing left to show a cut, a body that its
    // destination cut short then ends with a reset; an HTTP/1.1 client sees
    // the cut in the missing last chunk, and gets a clean end.
    const std::string body = patterned_body(200000);
    const std::string cut = chunked(body).substr(0, 100000);
    struct Case {
        std::string name;
        std::string version;         // of the client's request
        std::string request_fields;  // of the client's request
        std::string answer_fields;   // of the destination's answer
        std::string sent;            // the body as the destination sends it before it closes
        std::string coding;          // the transfer-encoding field the client sees, empty for none
        int end;                     // how the client's connection ends: 0 for a clean end, or the error
    };
    const std::string te_chunked = "Transfer-Encoding: chunked\r\n";
    const std::vector<Case> cases = {
        {"HTTP/1.0", "HTTP/1.0", "", te_chunked, chunked(body), "", 0},
        {"HTTP/1.0 with keep-alive", "HTTP/1.0", "Connection: keep-alive\r\n",
         "Connection: keep-alive\r\n" + te_chunked, chunked(body), "", 0},
        {"HTTP/1.0, other codings stay listed", "HTTP/1.0", "", "Transfer-Encoding: gzip, chunked\r\n", chunked(body),
         "gzip", 0},
        {"HTTP/1.0, cut short", "HTTP/1.0", "Connection: keep-alive\r\n", te_chunked, cut, "", ECONNRESET},
        {"HTTP/1.1, cut short", "HTTP/1.1", "Connection: close\r\n", te_chunked, cut, "chunked", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer origin([&c](int fd) {
            recv_any(fd);
            send_all(fd, "HTTP/1.1 200 OK\r\n" + c.answer_fields + "\r\n" + c.sent);
        });
        int fd = connect_to(proxy_->http_port());
        send_all(fd, "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/ " + c.version + "\r\n" +
                         c.request_fields + "\r\n");
        std::string answer;
        EXPECT_EQ(recv_until_end(fd, answer, 5s), c.end);
        ::close(fd);
        const auto end = answer.find("\r\n\r\n");
        if (end == std::string::npos) {
            ADD_FAILURE() << "no answer head: " << answer.substr(0, 200);
            continue;
        }
        const std::string head = answer.substr(0, end + 4);
        EXPECT_TRUE(head.starts_with(c.version + " 200 OK\r\n")) << head;
        if (c.coding.empty()) {
            EXPECT_EQ(count_of(head, "transfer-encoding"), 0u) << head;
        } else {
            EXPECT_NE(head.find("\r\ntransfer-encoding: " + c.coding + "\r\n"), std::string::npos) << head;
        }
        EXPECT_EQ(count_of(head, "content-length"), 0u) << head;
        EXPECT_EQ(count_of(head, "keep-alive"), 0u) << head;
        const std::string received = answer.substr(end + 4);
        if (c.coding == "chunked") {
            EXPECT_FALSE(dechunk(received).has_value()) << "a cut body ends with its last chunk";
        } else if (c.sent == cut) {
            EXPECT_LT(received.size(), body.size());
            EXPECT_TRUE(body.starts_with(received));
        } else {
            EXPECT_TRUE(received == body) << received.size() << " bytes of " << body.size();
        }
    }
    EXPECT_EQ(proxy_->stderr_text(), "");
}

TEST_F(ProxyTest, AnswerCutOffByAFailingDestinationEndsWithAReset) {
    // A client must never take a cut body for the whole: when the destination
    // fails in the middle of the body, the client's connection is reset, as a
    // direct connection would be. A body that ends with its connection shows
    // the cut no other way.
    const std::string body = patterned_body(300000);
    struct Case {
        std::string name;
        std::string head;
        std::string sent;  // what the destination sends of the body before it fails
    };
    const std::vector<Case> cases = {
        {"until the connection ends", "HTTP/1.1 200 OK\r\n\r\n", body.substr(0, 200000)},
        {"with a length", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n",
         body.substr(0, 200000)},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunked(body).substr(0, 200000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer origin([&c](int fd) {
            recv_any(fd);
            send_all(fd, c.head + c.sent);
            std::this_thread::sleep_for(100ms);
            reset_and_close(fd);
        });
        int fd = connect_to(proxy_->http_port());
        send_all(fd, "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/ HTTP/1.1\r\n\r\n");
        std::string answer;
        EXPECT_EQ(recv_until_end(fd, answer), ECONNRESET);
        ::close(fd);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 200);
    }
    EXPECT_EQ(proxy_->stderr_text(), "");
}

TEST_F(ProxyTest, AnswerHeadGoesOutBeforeItsFirstBodyByte) {
    // An event stream or a long poll: the destination sends its head and then
    // nothing for a while. The client sees the head at once, and the body when
    // it comes.
    struct Case {
        std::string name;
        std::string head;
        std::string later;  // the body, sent once the client saw the head
        std::string framing;
    };
    const std::vector<Case> cases = {
        {"chunked", "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n",
         "d\r\ndata: event\n\n\r\n0\r\n\r\n", "\r\ntransfer-encoding: chunked\r\n"},
        {"until the connection ends", "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n", "data: event\n\n",
         "\r\ncontent-type: text/event-stream\r\n"},
        {"with a length", "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n", "data: event\n\n",
         "\r\ncontent-length: 13\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> head_seen{false};
        TestServer origin([&](int fd) {
            recv_any(fd);
            send_all(fd, c.head);
            for (int i = 0; i < 500 && !head_seen; ++i) std::this_thread::sleep_for(10ms);
            send_all(fd, c.later);
        });
        int fd = connect_to(proxy_->http_port());
        send_all(fd, "GET http://127.0.0.1:" + std::to_string(origin.port()) +
                         "/events HTTP/1.1\r\nConnection: close\r\n\r\n");
        std::string answer;
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (answer.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            answer += recv_any(fd, 100ms);
        }
        EXPECT_NE(answer.find("\r\n\r\n"), std::string::npos) << "no head before the first body byte: " << answer;
        head_seen = true;
        EXPECT_TRUE(recv_until_close(fd, answer, 5s));
        ::close(fd);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
        EXPECT_NE(answer.find(c.framing), std::string::npos) << answer;
        EXPECT_NE(answer.find("data: event\n\n"), std::string::npos) << answer;
    }
}

TEST_F(ProxyTest, DestinationClosesFirstAndOneThatDoesNotIsClosedAfterAWhile) {
    // Asked to close, a destination closes its connection after its answer,
    // and the proxy leaves the first close to it: the closed connection's
    // TIME_WAIT, and the port it holds, then stay on the destination's side.
    // One that keeps its connection open is closed by the proxy after a
    // short while. The client's answer waits for neither.
    struct Case {
        std::string name;
        std::string method;
        std::string answer;
        std::string end;  // how the answer the client gets ends
    };
    const std::vector<Case> cases = {
        {"length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "\r\n\r\nok"},
        {"chunked", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
         "ok\r\n0\r\n\r\n"},
        {"no body", "GET", "HTTP/1.1 204 No Content\r\n\r\n", "\r\n\r\n"},
        {"head", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", "\r\n\r\n"},
    };
    for (const auto& c : cases) {
        for (const bool closes : {true, false}) {
            SCOPED_TRACE(c.name + (closes ? ", destination closes" : ", destination keeps its connection"));
            std::atomic<bool> asked_to_close{false};
            std::atomic<bool> proxy_closed{false};
            TestServer origin([&](int fd) {
                std::string pending;
                auto request = read_sized_message(fd, pending);
                if (!request) return;
                asked_to_close = request->first.find("\r\nconnection: close\r\n") != std::string::npos;
                send_all(fd, c.answer);
                std::string rest;
                if (closes) {
                    // A moment after the answer, as a server closes (the proxy
                    // has read the answer by then).
                    std::this_thread::sleep_for(20ms);
                    ::shutdown(fd, SHUT_WR);
                    recv_until_close(fd, rest);
                    return;
                }
                proxy_closed = recv_until_close(fd, rest, 10s);
            });
            const int origin_side = time_wait_count(origin.port(), PortSide::local);
            const int proxy_side = time_wait_count(origin.port(), PortSide::remote);
            int fd = connect_to(proxy_->http_port());
            send_all(fd, c.method + " http://127.0.0.1:" + std::to_string(origin.port()) + "/ HTTP/1.1\r\n\r\n");
            std::string answer;
            while (!answer.ends_with(c.end)) {
                const std::string more = recv_any(fd, 2000ms);
                if (more.empty()) break;
                answer += more;
            }
            EXPECT_TRUE(answer.starts_with(c.answer.substr(0, 12)) && answer.ends_with(c.end)) << answer;
            EXPECT_FALSE(proxy_closed) << "the answer came after the destination's connection was closed";
            ::close(fd);
            EXPECT_TRUE(asked_to_close);
            if (closes) {
                // Once the destination's handler has ended, both sides have closed.
                for (int i = 0; i < 250 && time_wait_count(origin.port(), PortSide::local) == origin_side; ++i) {
                    std::this_thread::sleep_for(20ms);
                }
                EXPECT_EQ(time_wait_count(origin.port(), PortSide::local), origin_side + 1);
                EXPECT_EQ(time_wait_count(origin.port(), PortSide::remote), proxy_side) << "the proxy closed first";
            } else {
                for (int i = 0; i < 250 && !proxy_closed; ++i) std::this_thread::sleep_for(20ms);
                EXPECT_TRUE(proxy_closed);
            }
        }
    }
}

TEST_F(ProxyTest, ConnectionFieldsStayWithTheirConnectionBothWays) {
    // Each of the proxy's two connections keeps its own fields: "connection",
    // the fields it names, "keep-alive", "te", "upgrade" and
    // "proxy-connection", in any letter case. The destination is asked to
    // close its connection; its "close" ends nothing on the client's side.
    // A field that frames the body goes on even when "connection" names it.
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> seen;  // what the destination got
    TestServer origin([&](int fd) {
        std::string head;
        auto body = read_request_body(fd, head);
        if (!body) return;
        {
            std::lock_guard lock(mutex);
            seen.emplace_back(head, *body);
        }
        send_all(fd,
                 "HTTP/1.1 200 OK\r\nConnection: close, X-Hop\r\nX-Hop: 1\r\nKEEP-ALIVE: timeout=5\r\n"
                 "Upgrade: h2c\r\nProxy-Connection: close\r\nTE: trailers\r\nX-End: 1\r\n"
                 "connection: Content-Length\r\nContent-Length: 2\r\n\r\nok");
    });
    const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
    const std::string hop_fields =
        "Connection: keep-alive, X-Foo, Transfer-Encoding\r\nX-Foo: 1\r\nKeep-Alive: timeout=5\r\nte: trailers\r\n"
        "Upgrade: websocket\r\nProxy-Connection: keep-alive\r\nX-Kept: 1\r\n";
    const std::string answer_head = "HTTP/1.1 200 OK\r\nx-end: 1\r\ncontent-length: 2\r\n\r\n";

    // HTTP/1.1: the connection is kept, as the client asked.
    int fd = connect_to(proxy_->http_port());
    std::string pending;
    send_all(fd, "POST http://" + authority + "/one HTTP/1.1\r\n" + hop_fields +
                     "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
    auto answer = read_sized_message(fd, pending);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->first, answer_head);
    EXPECT_EQ(answer->second, "ok");
    send_all(fd, "GET http://" + authority + "/two HTTP/1.1\r\n" + hop_fields + "\r\n");
    answer = read_sized_message(fd, pending);
    ASSERT_TRUE(answer.has_value()) << "the client's connection ended with the destination's";
    EXPECT_EQ(answer->first, answer_head);
    ::close(fd);

    // HTTP/1.0 with keep-alive: kept, and the answer says so.
    fd = connect_to(proxy_->http_port());
    pending.clear();
    for (const std::string path : {"/three", "/four"}) {
        send_all(fd, "GET http://" + authority + path + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
        answer = read_sized_message(fd, pending);
        ASSERT_TRUE(answer.has_value()) << path;
        EXPECT_EQ(answer->first, "HTTP/1.0 200 OK\r\nx-end: 1\r\ncontent-length: 2\r\nconnection: keep-alive\r\n\r\n");
    }
    ::close(fd);

    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].first, "POST /one HTTP/1.1\r\nx-kept: 1\r\ntransfer-encoding: chunked\r\nhost: " + authority +
                                 "\r\nconnection: close\r\n\r\n");
    EXPECT_EQ(seen[0].second, "abc");
    EXPECT_EQ(seen[1].first, "GET /two HTTP/1.1\r\nx-kept: 1\r\nhost: " + authority + "\r\nconnection: close\r\n\r\n");
    EXPECT_EQ(seen[2].first, "GET /three HTTP/1.0\r\nhost: " + authority + "\r\nconnection: close\r\n\r\n");
}

TEST_F(ProxyTest, UpgradeNeverReachesTheDestinationNorA101TheClient) {
    // The destination switches protocols when a request asks for it, as a
    // websocket or h2c server does: without the client's "upgrade" field it
    // answers in HTTP/1.1. A 101 that it sends unasked is a failed exchange,
    // answered as one, and its connection is closed; the client's goes on.
    std::atomic<int> upstream_ended{0};  // connections the destination saw closed by the proxy
    TestServer origin([&](int fd) {
        std::string pending;
        auto request = read_sized_message(fd, pending);
        if (!request) return;
        const std::string& head = request->first;
        std::string lower = head;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower.find("\r\nupgrade:") != std::string::npos || head.starts_with("GET /switch ")) {
            send_all(fd, "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
            std::string rest;
            if (recv_until_close(fd, rest, 5s)) ++upstream_ended;
            return;
        }
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nplain\n");
    });
    const std::string authority = "127.0.0.1:" + std::to_string(origin.port());

    int fd = connect_to(proxy_->http_port());
    send_all(fd, "GET http://" + authority +
                     "/ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    std::string pending;
    auto answer = read_sized_message(fd, pending);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->first.starts_with("HTTP/1.1 200 OK\r\n")) << answer->first;
    EXPECT_EQ(answer->second, "plain\n");

    // Unasked: a 400, the destination's connection closed, this one kept.
    send_all(fd, "GET http://" + authority + "/switch HTTP/1.1\r\n\r\n");
    EXPECT_EQ(recv_text_response(fd),
              expected_text_response("HTTP/1.1 400 Bad Request",
                                     "invalid HTTP response: unexpected 101 Switching Protocols"));
    send_all(fd, "GET http://" + authority + "/after HTTP/1.1\r\n\r\n");
    answer = read_sized_message(fd, pending);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->second, "plain\n");
    ::close(fd);
    for (int i = 0; i < 100 && upstream_ended == 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(upstream_ended, 1);

    // curl asking for h2c by "upgrade" gets the HTTP/1.1 answer.
    auto h2c = run_curl("--http2 --max-time 10 -x http://127.0.0.1:" + std::to_string(proxy_->http_port()) +
                        " http://" + authority + "/h2c");
    EXPECT_EQ(h2c.exit_code, 0) << h2c.output;
    EXPECT_EQ(h2c.output, "plain\n");
}

TEST_F(ProxyTest, HeadsUpTo64KiBPassBothWays) {
    // Sites send long heads (a content security policy, several cookies):
    // request and answer heads of up to 64 KiB each are passed on whole; a
    // longer request head is refused with 431, a longer answer head as a
    // failed exchange.
    constexpr std::size_t kLimit = 64 * 1024;
    // A field that brings a head of `head_size` bytes in all to its size.
    const auto padding = [](const std::string& head_without, std::size_t head_size, const std::string& name) {
        const std::size_t rest = head_size - head_without.size() - name.size() - 4;
        return name + ": " + std::string(rest, 'v') + "\r\n";
    };
    std::mutex mutex;
    std::vector<std::string> seen;
    TestServer origin([&](int fd) {
        std::string pending;
        auto request = read_sized_message(fd, pending);
        if (!request) return;
        {
            std::lock_guard lock(mutex);
            seen.push_back(request->first);
        }
        const std::string& head = request->first;
        const std::size_t size = std::stoul(head.substr(head.find(" /") + 2));
        const std::string start = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
        send_all(fd, start + padding(start + "\r\n", size, "Set-Cookie") + "\r\nok");
    });
    const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
    const auto request = [&](std::size_t answer_head, std::size_t request_head) {
        const std::string start = "GET http://" + authority + "/" + std::to_string(answer_head) + " HTTP/1.1\r\n";
        return start + padding(start + "\r\n", request_head, "Content-Security-Policy") + "\r\n";
    };

    int fd = connect_to(proxy_->http_port());
    std::string pending;
    send_all(fd, request(kLimit, 1000));
    auto answer = read_sized_message(fd, pending);
    ASSERT_TRUE(answer.has_value());
    // The answer's head as the proxy writes it, field names in lower case.
    EXPECT_EQ(answer->first.size(), kLimit);
    EXPECT_NE(answer->first.find("\r\nset-cookie: vvv"), std::string::npos);
    EXPECT_EQ(answer->second, "ok");

    send_all(fd, request(1000, kLimit));
    answer = read_sized_message(fd, pending);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->first.size(), 1000u);
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_NE(seen[1].find("\r\ncontent-security-policy: " + std::string(kLimit - 200, 'v')), std::string::npos);
    }

    send_all(fd, request(kLimit + 100, 1000));
    EXPECT_EQ(recv_text_response(fd),
              expected_text_response("HTTP/1.1 400 Bad Request", "invalid HTTP response: header limit exceeded"));

    send_all(fd, request(1000, kLimit + 100));
    std::string rest;
    EXPECT_TRUE(recv_until_close(fd, rest));
    EXPECT_EQ(rest, "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\n\r\n");
    ::close(fd);
}

}  // namespace
}  // namespace proxy_test
