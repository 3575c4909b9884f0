// CONNECT requests on the HTTP port: refusals and block pages, the tunnel with
// read-ahead bytes and half-closes, connection failures.
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "proxy_test_support.h"

namespace proxy_test {
namespace {

TEST_F(ProxyTest, DeniedConnectGetsTheBlockPageAndNothingIsConnected) {
    TestServer target(echo_then_bye);
    int fd = connect_to(proxy_->http_port());
    send_all(fd, "CONNECT 127.0.0.2:" + std::to_string(target.port()) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string page =
        "Blocked by sandbox network policy\nDestination: 127.0.0.2:" + std::to_string(target.port()) +
        "\nReason: deny list\nMatched rule: 127.0.0.2_32\n";
    EXPECT_EQ(recv_text_response(fd), expected_text_response("HTTP/1.1 403 Forbidden", page));
    ::close(fd);

    auto log = proxy_->wait_decisions(1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["protocol"], "connect");
    EXPECT_EQ(log[0]["decision"], "deny");
    EXPECT_EQ(log[0]["reason"], "deny_list");
    EXPECT_EQ(log[0]["matched_rule"], "127.0.0.2_32");
    EXPECT_EQ(log[0]["port"], target.port());
    EXPECT_EQ(log[0]["session_id"], "it-session");
    EXPECT_EQ(log[0]["resolved_ips"], nlohmann::json::array({hash_of("127.0.0.2")}));
    EXPECT_EQ(target.accepted(), 0);
}

TEST_F(ProxyTest, ConnectTunnelPassesReadAheadBytesAndHalfClose) {
    TestServer target(echo_then_bye);
    int fd = connect_to(proxy_->http_port());
    // The first bytes of the tunnel travel in the same segment as the request.
    send_all(fd, "CONNECT 127.0.0.1:" + std::to_string(target.port()) + " HTTP/1.1\r\n\r\nHELLO");
    const std::string ok = "HTTP/1.1 200 OK\r\n\r\n";
    EXPECT_EQ(recv_some(fd, ok.size() + 5), ok + "HELLO");
    send_all(fd, "MORE");
    EXPECT_EQ(recv_some(fd, 4), "MORE");
    // Half-close: the target sees the end of the stream and still answers.
    ::shutdown(fd, SHUT_WR);
    std::string rest;
    EXPECT_TRUE(recv_until_close(fd, rest));
    EXPECT_EQ(rest, "BYE");
    ::close(fd);

    auto log = proxy_->wait_decisions(1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["decision"], "allow");
    EXPECT_EQ(log[0]["reason"], "default_allow");
    EXPECT_EQ(log[0]["matched_rule"], nullptr);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(proxy_->stderr_text(), "");
}

TEST_F(ProxyTest, TargetClosingFirstStillLetsTheClientSend) {
    // The target ends its stream at once, then reads what the client sends.
    std::promise<std::string> received;
    auto got = received.get_future();
    TestServer target([&received](int fd) {
        ::shutdown(fd, SHUT_WR);
        std::string data;
        recv_until_close(fd, data);
        received.set_value(data);
    });
    int fd = connect_to(proxy_->http_port());
    send_all(fd, "CONNECT 127.0.0.1:" + std::to_string(target.port()) + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(recv_some(fd, 19), "HTTP/1.1 200 OK\r\n\r\n");
    std::string nothing;
    EXPECT_TRUE(recv_until_close(fd, nothing));
    EXPECT_EQ(nothing, "");
    send_all(fd, "late data");
    ::shutdown(fd, SHUT_WR);
    ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(got.get(), "late data");
    ::close(fd);
}

TEST_F(ProxyTest, ConnectRefusals) {
    const std::uint16_t closed = closed_port();
    const std::vector<TextAnswerCase> cases = {
        {"CONNECT / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", "Missing CONNECT authority"},
        {"CONNECT example.com:70000 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
         "proxy request error: number too large to fit in target type"},
        {"CONNECT example.com: HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
         "proxy request error: cannot parse integer from empty string"},
        {"CONNECT [::1:80 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", "proxy request error: invalid IPv6 host"},
        {"CONNECT 127.0.0.1:" + std::to_string(closed) + " HTTP/1.1\r\n\r\n", "HTTP/1.1 502 Bad Gateway",
         "Failed to connect to target: Connection refused (os error 111)"},
    };
    expect_text_answers(proxy_->http_port(), cases);
    // Only the last one reached a decision.
    auto log = proxy_->wait_decisions(1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["decision"], "allow");
    EXPECT_EQ(log[0]["port"], closed);
    EXPECT_EQ(proxy_->wait_stderr_containing("refused"),
              "sandbox: CONNECT target connection failed (session=it-session): Connection refused (os error 111)\n");
}

TEST_F(ProxyTest, ConnectWithoutPortUses443AndIpv6LiteralsAreBracketed) {
    int fd = connect_to(proxy_->http_port());
    send_all(fd, "CONNECT 127.0.0.1 HTTP/1.1\r\n\r\n");
    const std::string reply = recv_http_response(fd);
    ::close(fd);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << reply;

    fd = connect_to(proxy_->http_port());
    send_all(fd, "CONNECT [::1]:" + std::to_string(closed_port()) + " HTTP/1.1\r\n\r\n");
    const std::string v6 = recv_http_response(fd);
    ::close(fd);
    EXPECT_TRUE(v6.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << v6;

    auto log = proxy_->wait_decisions(2);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["port"], 443);
    EXPECT_EQ(log[1]["host_hash"], hash_of("::1"));
    EXPECT_EQ(log[1]["resolved_ips"], nlohmann::json::array({hash_of("::1")}));
}

}  // namespace
}  // namespace proxy_test
