// Answers that a destination writes in pieces, on one kept-alive connection:
// each piece reaches the client as it comes, by every road through the proxy
// (plain forwarding over HTTP/1.1 and HTTP/2, a CONNECT tunnel, a SOCKS5
// tunnel). A piece held back until the client acknowledges the one before it
// waits for the client's delayed acknowledgement, 40 ms at least on Linux, on
// every request but the first few of a connection (a new connection
// acknowledges at once for a while). So the figure held against the bound is
// the fastest request after those few: a busy machine slows some requests,
// not every one, while the wait puts a floor of 40 ms under every one. The
// bound is far above what the pieces take, and well below that floor.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "proxy_test_support.h"

namespace proxy_test {
namespace {

constexpr int kWarmUp = 3;     // the first requests of a connection, not timed
constexpr int kRequests = 15;  // timed
constexpr auto kGap = 2ms;     // between the pieces of an answer
constexpr double kBoundMs = 30;

// An origin that answers every request of a kept-alive connection with a
// chunked body in three writes, kGap apart, and sends each write at once.
void serve_in_pieces(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string pending;
    for (;;) {
        const auto head = take_head(fd, pending);
        if (!head) return;
        const bool close = head->find("\r\nconnection: close\r\n") != std::string::npos;
        send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
        std::this_thread::sleep_for(kGap);
        send_all(fd, "6\r\nsecond\r\n");
        std::this_thread::sleep_for(kGap);
        send_all(fd, "5\r\nthird\r\n0\r\n\r\n");
        if (close) return;
    }
}

// Reads one whole chunked answer; false when it did not come whole.
bool read_pieces_answer(int fd) {
    std::string got;
    while (true) {
        const auto end = got.find("\r\n\r\n");
        if (end != std::string::npos) {
            if (auto body = dechunk(std::string_view(got).substr(end + 4))) return *body == "firstsecondthird";
        }
        const std::string more = recv_any(fd, 5000ms);
        if (more.empty()) return false;
        got += more;
    }
}

// The time of the fastest request on the connection `fd` after its first
// kWarmUp, each request being `request` and timed to the end of its whole
// answer; -1 when an answer did not come.
double request_ms(int fd, const std::string& request) {
    double fastest = 1e9;
    for (int i = 0; i < kWarmUp + kRequests; ++i) {
        const auto start = std::chrono::steady_clock::now();
        send_all(fd, request);
        if (!read_pieces_answer(fd)) return -1;
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (i >= kWarmUp) fastest = std::min(fastest, ms);
    }
    return fastest;
}

class PiecesTest : public ProxyTest {
protected:
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        // Under ThreadSanitizer the proxy's every step is many times slower, and
        // a machine busy with other such tests holds requests up for longer than
        // the wait this test looks for.
        GTEST_SKIP() << "timings under ThreadSanitizer tell nothing of waits for acknowledgements";
#endif
        ProxyTest::SetUp();
    }

    TestServer origin_{serve_in_pieces};
    std::string authority_ = "127.0.0.1:" + std::to_string(origin_.port());
    std::string origin_request_ = "GET /pieces HTTP/1.1\r\nHost: " + authority_ + "\r\n\r\n";

    double direct_ms() {
        const int fd = connect_to(origin_.port());
        const double ms = request_ms(fd, origin_request_);
        ::close(fd);
        return ms;
    }
};

TEST_F(PiecesTest, EachPieceOfAnAnswerReachesTheClientAsItComes) {
    const double direct = direct_ms();
    ASSERT_GT(direct, 0);
    struct Road {
        std::string name;
        std::function<int()> open;  // a connection ready for the origin's requests
        std::string request;
    };
    const std::vector<Road> roads = {
        {"forwarded",
         [&] { return connect_to(proxy_->http_port()); },
         "GET http://" + authority_ + "/pieces HTTP/1.1\r\nHost: " + authority_ + "\r\n\r\n"},
        {"CONNECT tunnel",
         [&] {
             const int fd = connect_to(proxy_->http_port());
             send_all(fd, "CONNECT " + authority_ + " HTTP/1.1\r\n\r\n");
             const std::string answer = recv_some(fd, 19);
             return answer == "HTTP/1.1 200 OK\r\n\r\n" ? fd : -1;
         },
         origin_request_},
        {"SOCKS5 tunnel",
         [&] {
             const int fd = connect_to(proxy_->socks_port());
             send_all(fd, bytes({5, 1, 0}));
             if (recv_some(fd, 2) != bytes({5, 0})) return -1;
             send_all(fd, bytes({5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(origin_.port()));
             const std::string reply = recv_some(fd, 10);
             return reply.size() == 10 && reply[1] == 0 ? fd : -1;
         },
         origin_request_},
    };
    for (const auto& road : roads) {
        const int fd = road.open();
        ASSERT_GE(fd, 0) << road.name;
        const double ms = request_ms(fd, road.request);
        ::close(fd);
        EXPECT_GT(ms, 0) << road.name;
        EXPECT_LT(ms, kBoundMs) << road.name << ": " << ms << " ms the fastest request; direct: " << direct << " ms";
    }
}

TEST_F(PiecesTest, EachPieceReachesAnHttp2ClientAsItComes) {
    // h2load, one connection, one request at a time; it logs each request's
    // start and time in microseconds (the first and third columns).
    TempDir dir("pieces-h2");
    const fs::path log = dir.path() / "requests.tsv";
    constexpr int kAll = kWarmUp + kRequests;
    const auto r = run_command("h2load -n " + std::to_string(kAll) + " -c 1 -m 1 --log-file=" + log.string() +
                               " -H ':authority: " + authority_ +
                               "' http://127.0.0.1:" + std::to_string(proxy_->http_port()) + "/pieces");
    ASSERT_NE(r.output.find(std::to_string(kAll) + " succeeded"), std::string::npos) << r.output;
    std::vector<std::pair<long long, double>> requests;  // start, ms
    std::istringstream lines(read_file(log));
    for (std::string line; std::getline(lines, line);) {
        long long started = 0, micros = 0;
        int status = 0;
        if (std::sscanf(line.c_str(), "%lld %d %lld", &started, &status, &micros) == 3) {
            requests.emplace_back(started, static_cast<double>(micros) / 1000);
        }
    }
    ASSERT_EQ(requests.size(), static_cast<std::size_t>(kAll)) << read_file(log);
    std::sort(requests.begin(), requests.end());
    double ms = 1e9;
    for (std::size_t i = kWarmUp; i < requests.size(); ++i) ms = std::min(ms, requests[i].second);
    EXPECT_LT(ms, kBoundMs) << ms << " ms the fastest request; direct: " << direct_ms() << " ms\n" << read_file(log);
}

}  // namespace
}  // namespace proxy_test
