// The SOCKS5 port: every exchange byte for byte, relays with the bound
// address, addresses that are never connected, and curl through it.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "proxy_test_support.h"

namespace proxy_test {
namespace {

TEST_F(ProxyTest, SocksExchangesByteForByte) {
    TestServer target(echo_then_bye);
    struct Case {
        std::string name;
        std::string send;
        std::string reply;
        std::string error_line;  // empty: no line expected
    };
    const std::string ipv4_dest = bytes({1, 127, 0, 0, 1}) + port_bytes(target.port());
    const std::string denied_name = bytes({3, 9}) + "localhost" + port_bytes(80);
    const std::vector<Case> cases = {
        {"version 4 greeting", bytes({4, 1, 0}), "",
         "sandbox: SOCKS5 client error: SOCKS protocol error: unsupported SOCKS version: 4\n"},
        {"no methods", bytes({5, 0}), "",
         "sandbox: SOCKS5 client error: SOCKS protocol error: no authentication methods\n"},
        {"only method 2", bytes({5, 1, 2}), bytes({5, 0xFF}),
         "sandbox: SOCKS5 client error: SOCKS protocol error: no acceptable authentication method\n"},
        {"address type 2", bytes({5, 1, 0, 5, 1, 0, 2}), bytes({5, 0, 5, 1, 0, 1, 0, 0, 0, 0, 0, 0}),
         "sandbox: SOCKS5 client error: SOCKS protocol error: unsupported address type: 2\n"},
        {"request version 4", bytes({5, 1, 0, 4, 1, 0, 1}), bytes({5, 0, 5, 1, 0, 1, 0, 0, 0, 0, 0, 0}),
         "sandbox: SOCKS5 client error: SOCKS protocol error: unsupported SOCKS version in request: 4\n"},
        {"bind", bytes({5, 1, 0, 5, 2, 0}) + ipv4_dest, bytes({5, 0, 5, 7, 0}) + ipv4_dest,
         "sandbox: SOCKS5 client error: SOCKS protocol error: unsupported command: 2\n"},
        {"bad utf-8", bytes({5, 1, 0, 5, 1, 0, 3, 2, 0xC3, 0x28}) + port_bytes(80),
         bytes({5, 0, 5, 1, 0, 1, 0, 0, 0, 0, 0, 0}),
         "sandbox: SOCKS5 client error: SOCKS protocol error: invalid domain encoding\n"},
        {"denied name", bytes({5, 1, 0, 5, 1, 0}) + denied_name, bytes({5, 0, 5, 2, 0}) + denied_name,
         "sandbox: SOCKS5 client error: SOCKS policy denied: localhost:80 denied by policy\n"},
        {"early eof", bytes({5, 1, 0, 5, 1}), bytes({5, 0, 5, 1, 0, 1, 0, 0, 0, 0, 0, 0}),
         "sandbox: SOCKS5 client error: SOCKS IO error: early eof\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = proxy_->stderr_text();
        int fd = connect_to(proxy_->socks_port());
        send_all(fd, c.send);
        if (c.name == "early eof") ::shutdown(fd, SHUT_WR);
        std::string reply;
        EXPECT_TRUE(recv_until_close(fd, reply));
        ::close(fd);
        EXPECT_EQ(reply, c.reply);
        const std::string after = proxy_->wait_stderr_containing(before + c.error_line);
        EXPECT_EQ(after, before + c.error_line);
    }
    // Only the denied name reached a decision.
    auto log = proxy_->wait_decisions(1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["protocol"], "socks5");
    EXPECT_EQ(log[0]["decision"], "deny");
    EXPECT_EQ(log[0]["host"], "localhost");
    EXPECT_EQ(target.accepted(), 0);
}

TEST_F(ProxyTest, SocksConnectRelaysAndReportsTheBoundAddress) {
    TestServer target(echo_then_bye);
    int fd = connect_to(proxy_->socks_port());
    send_all(fd, bytes({5, 1, 0}));
    EXPECT_EQ(recv_some(fd, 2), bytes({5, 0}));
    send_all(fd, bytes({5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(target.port()));
    const std::string reply = recv_some(fd, 10);
    ASSERT_EQ(reply.size(), 10u);
    EXPECT_EQ(reply.substr(0, 8), bytes({5, 0, 0, 1, 127, 0, 0, 1}));
    send_all(fd, "ping");
    EXPECT_EQ(recv_some(fd, 4), "ping");
    ::shutdown(fd, SHUT_WR);
    std::string rest;
    EXPECT_TRUE(recv_until_close(fd, rest));
    EXPECT_EQ(rest, "BYE");
    ::close(fd);

    // A refused port answers 05; the session's error names the target.
    const std::uint16_t closed = closed_port();
    fd = connect_to(proxy_->socks_port());
    send_all(fd, bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(closed));
    std::string refused;
    recv_until_close(fd, refused);
    ::close(fd);
    EXPECT_EQ(refused, bytes({5, 0, 5, 5, 0, 1, 127, 0, 0, 1}) + port_bytes(closed));
    EXPECT_NE(proxy_->wait_stderr_containing("failed to connect")
                  .find("sandbox: SOCKS5 client error: SOCKS IO error: failed to connect to 127.0.0.1:" +
                        std::to_string(closed) + ": Connection refused (os error 111)\n"),
              std::string::npos);
}

TEST_F(ProxyTest, SocksMessagesWholeOrByteByByteAndEarlyBytesReachTheTarget) {
    TestServer target(echo_then_bye);
    const std::string greeting = bytes({5, 2, 2, 0});
    const std::string request = bytes({5, 1, 0, 3, 9}) + "127.0.0.1" + port_bytes(target.port());
    const std::string early = "bytes sent before any reply";
    for (const bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "in one write" : "byte by byte");
        int fd = connect_to(proxy_->socks_port());
        const std::string all = greeting + request + early;
        if (whole) {
            send_all(fd, all);
        } else {
            for (char c : all) {
                send_all(fd, std::string(1, c));
                std::this_thread::sleep_for(2ms);
            }
        }
        const std::string replies = recv_some(fd, 2 + 10);
        ASSERT_EQ(replies.size(), 12u);
        EXPECT_EQ(replies.substr(0, 6), bytes({5, 0, 5, 0, 0, 1}));
        // The early bytes reached the target first, unchanged, and come back.
        EXPECT_EQ(recv_some(fd, early.size()), early);
        ::shutdown(fd, SHUT_WR);
        std::string rest;
        EXPECT_TRUE(recv_until_close(fd, rest));
        EXPECT_EQ(rest, "BYE");
        ::close(fd);
    }
    EXPECT_EQ(target.accepted(), 2);
}

// A destination whose accept queue is full drops the proxy's first SYN, so
// the connection is still under way when connect() returns and completes
// only with the retransmission about a second later: the reply waits for
// it, and the tunnel then carries bytes both ways.
TEST_F(ProxyTest, SocksConnectionThatCompletesLateIsWaitedFor) {
    std::uint16_t port = 0;
    // A backlog of 0 holds one connection; the filler takes that place.
    const int listener = sandbox_test::listen_on_loopback(port, 0);
    ASSERT_GE(listener, 0);
    const int filler = connect_to(port);
    ASSERT_GE(filler, 0);

    int fd = connect_to(proxy_->socks_port());
    send_all(fd, bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(port));
    EXPECT_EQ(recv_some(fd, 2), bytes({5, 0}));
    EXPECT_EQ(recv_some(fd, 1, 300ms), "");

    const int queued = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(queued, 0);
    ::close(queued);
    ::close(filler);
    pollfd ready{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 5000), 1);
    const int target = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(target, 0);

    const std::string reply = recv_some(fd, 10);
    ASSERT_EQ(reply.size(), 10u);
    EXPECT_EQ(reply.substr(0, 6), bytes({5, 0, 0, 1, 127, 0}));
    send_all(fd, "ping");
    EXPECT_EQ(recv_some(target, 4), "ping");
    send_all(target, "pong");
    EXPECT_EQ(recv_some(fd, 4), "pong");
    ::close(target);
    ::close(fd);
    ::close(listener);
}

TEST_F(ProxyTest, SocksClientThatResetsEndsTheTargetsConnectionToo) {
    // The target sends nothing; each client resets its connection during the
    // relay. The relay's other direction must not go on waiting on the
    // target: the proxy closes the target's connection and keeps no
    // descriptor.
    std::atomic<int> closed_by_proxy{0};
    TestServer target([&](int fd) {
        std::string ignored;
        if (recv_until_close(fd, ignored, 10000ms)) ++closed_by_proxy;
    });
    const std::size_t before = proxy_->settled_open_descriptors();
    const int clients = 10;
    for (int i = 0; i < clients; ++i) {
        const int fd = connect_to(proxy_->socks_port());
        send_all(fd, bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(target.port()));
        ASSERT_EQ(recv_some(fd, 12).substr(0, 4), bytes({5, 0, 5, 0}));
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
    }
    for (int i = 0; i < 250 && closed_by_proxy < clients; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(closed_by_proxy, clients);
    EXPECT_EQ(proxy_->wait_open_descriptors_at_most(before), before);
}

TEST_F(ProxyTest, SocksNeverConnectsAddressesTheyShouldNot) {
    TestServer target(echo_then_bye);
    struct Case {
        std::string name;
        std::string dest;
    };
    // A name with a zero byte would read as "127.0.0.1" to a C-string lookup;
    // 0.0.0.0 and :: would reach the local host.
    const std::string zero_name = std::string("127.0.0.1\0.x", 12);
    const std::vector<Case> cases = {
        {"zero byte", bytes({3, static_cast<int>(zero_name.size())}) + zero_name + port_bytes(target.port())},
        {"unspecified v4", bytes({1, 0, 0, 0, 0}) + port_bytes(target.port())},
        {"unspecified v6", bytes({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) + port_bytes(target.port())},
        {"v4-mapped", bytes({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1}) + port_bytes(target.port())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = connect_to(proxy_->socks_port());
        send_all(fd, bytes({5, 1, 0, 5, 1, 0}) + c.dest);
        std::string reply;
        recv_until_close(fd, reply);
        ::close(fd);
        ASSERT_GE(reply.size(), 4u);
        EXPECT_EQ(reply.substr(0, 4), bytes({5, 0, 5, 4}));
    }
    EXPECT_EQ(target.accepted(), 0);
}

TEST(SocksHostText, Ipv6AddressesAreWrittenInCompressedHexadecimal) {
    // ::1.2.3.4 is not an IPv4-mapped address: its text is ::102:304. The
    // policy denies it, so nothing is connected.
    ProxyProcess proxy(R"({"default":"allow","deny":["::102:304"])");
    ASSERT_NE(proxy.socks_port(), 0) << proxy.stderr_text();
    int fd = connect_to(proxy.socks_port());
    const std::string dest = bytes({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}) + port_bytes(80);
    send_all(fd, bytes({5, 1, 0, 5, 1, 0}) + dest);
    std::string reply;
    EXPECT_TRUE(recv_until_close(fd, reply));
    ::close(fd);
    EXPECT_EQ(reply, bytes({5, 0, 5, 2, 0}) + dest);
    EXPECT_EQ(proxy.wait_stderr_containing("denied"),
              "sandbox: SOCKS5 client error: SOCKS policy denied: ::102:304:80 denied by policy\n");
    auto log = proxy.wait_decisions(1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["host_hash"], hash_of("::102:304"));
    EXPECT_EQ(log[0]["matched_rule"], "__102_304");
}

TEST_F(ProxyTest, CurlThroughSocks) {
    HttpOrigin origin;
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/s";
    auto a = run_curl("--socks5 127.0.0.1:" + std::to_string(proxy_->socks_port()) + " " + url);
    EXPECT_EQ(a.output, "origin saw: GET /s HTTP/1.1 body=0\n");
    auto b = run_curl("--socks5-hostname 127.0.0.1:" + std::to_string(proxy_->socks_port()) + " " + url);
    EXPECT_EQ(b.output, "origin saw: GET /s HTTP/1.1 body=0\n");
    auto denied = run_curl("--socks5-hostname 127.0.0.1:" + std::to_string(proxy_->socks_port()) +
                           " http://localhost:" + std::to_string(origin.port()) + "/");
    EXPECT_NE(denied.exit_code, 0);
    EXPECT_EQ(origin.accepted(), 2);
    auto log = proxy_->wait_decisions(3);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[2]["decision"], "deny");
}

TEST(SocksHostText, ControlCharactersReachStandardErrorEscaped) {
    // The name is the client's: on standard error it must not start a line of
    // its own or reach the terminal as an escape sequence.
    ProxyProcess proxy(R"({"default":"deny")");
    ASSERT_NE(proxy.socks_port(), 0) << proxy.stderr_text();
    // A backslash followed by "n" must not show like the line feed beside it.
    const std::string name = "x\\ny\nsandbox: forged line\x1b[2J";
    int fd = connect_to(proxy.socks_port());
    const std::string dest = bytes({3, static_cast<int>(name.size())}) + name + port_bytes(80);
    send_all(fd, bytes({5, 1, 0, 5, 1, 0}) + dest);
    std::string reply;
    EXPECT_TRUE(recv_until_close(fd, reply));
    ::close(fd);
    EXPECT_EQ(reply, bytes({5, 0, 5, 2, 0}) + dest);
    EXPECT_EQ(proxy.wait_stderr_containing("denied by policy"),
              "sandbox: SOCKS5 client error: SOCKS policy denied: x\\\\ny\\nsandbox: forged line\\u{1b}[2J:80 denied "
              "by policy\n");
    // The decision log keeps its own form of the name.
    auto log = proxy.wait_decisions(1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["host_hash"], hash_of(name));
}

}  // namespace
}  // namespace proxy_test
