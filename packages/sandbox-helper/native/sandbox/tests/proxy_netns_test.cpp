// Name resolution, in a private network namespace: names that do not resolve
// fail there at once, without any query leaving the machine; and in a private
// mount namespace beside it, whose /etc/hosts (a file of the test's own)
// gives names that resolve to several loopback addresses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "proxy_test_support.h"

namespace proxy_test {
namespace {

bool in_private_netns() { return std::getenv("VELMORA_PROXY_NETNS") != nullptr; }

// The tests of the NetNs suite in this program.
int netns_test_count() {
    const auto& unit = *::testing::UnitTest::GetInstance();
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
        const auto& suite = *unit.GetTestSuite(i);
        if (std::string(suite.name()) == "NetNs") return suite.total_test_count();
    }
    return 0;
}

// The names that the hosts file of the namespace adds, each with its
// addresses in the order the resolver gives them.
constexpr const char* kTestHosts =
    "127.0.0.3 multi.test\n"
    "127.0.0.2 multi.test\n"
    "127.0.0.3 order.test\n"
    "127.0.0.4 order.test\n"
    "127.0.0.2 order.test\n";

TEST(NameResolution, RunsInPrivateNetworkNamespace) {
    if (in_private_netns()) GTEST_SKIP() << "already inside";
    // A user namespace with its own network and mount namespaces needs no
    // privilege: the NetNs tests run there, each of them, or this test fails.
    // The system's hosts file stays in force, with the test's names added.
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    const TempDir dir("proxy-netns");
    const fs::path hosts = dir / "hosts";
    sandbox_test::write_file(hosts, read_file("/etc/hosts") + "\n" + kTestHosts);
    const auto r = run_command(std::string("VELMORA_PROXY_NETNS=1 unshare -rmn sh -c 'ip link set lo up && "
                                           "mount --bind \"$1\" /etc/hosts && exec \"$0\" --gtest_filter=NetNs.*' ") +
                               self + " " + hosts.string());
    EXPECT_EQ(r.exit_code, 0) << r.output;
    const int expected = netns_test_count();
    ASSERT_GT(expected, 0);
    EXPECT_NE(r.output.find("[  PASSED  ] " + std::to_string(expected) + " test"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("[  SKIPPED ]"), std::string::npos) << r.output;
}

class NetNs : public ::testing::Test {
protected:
    void SetUp() override {
        if (!in_private_netns()) GTEST_SKIP() << "runs inside a private network namespace";
    }
};

TEST_F(NetNs, UnresolvableNamesAreDecidedOnTheNameAlone) {
    ProxyProcess proxy(R"({"default":"allow","deny":["*.blocked.invalid"])");
    ASSERT_NE(proxy.http_port(), 0) << proxy.stderr_text();

    // CONNECT: allowed by default, then the lookup's failure is the answer.
    int fd = connect_to(proxy.http_port());
    send_all(fd, "CONNECT nowhere.invalid:443 HTTP/1.1\r\n\r\n");
    const std::string reply = recv_http_response(fd);
    ::close(fd);
    const std::string prefix = "Failed to connect to target: ";
    const auto body_at = reply.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos) << reply;
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << reply;
    const std::string body = reply.substr(body_at + 4);
    ASSERT_TRUE(body.starts_with(prefix)) << body;
    const std::string lookup_error = body.substr(prefix.size());
    EXPECT_FALSE(lookup_error.empty());
    EXPECT_EQ(proxy.wait_stderr_containing("failed"),
              "sandbox: CONNECT target connection failed (session=it-session): " + lookup_error + "\n");

    // A wildcard rule still denies by name.
    fd = connect_to(proxy.http_port());
    send_all(fd, "CONNECT a.blocked.invalid HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(recv_http_response(fd).starts_with("HTTP/1.1 403 Forbidden\r\n"));
    ::close(fd);

    // Plain request: the upstream failure is a 400 naming the lookup.
    fd = connect_to(proxy.http_port());
    send_all(fd, "GET http://nowhere.invalid/ HTTP/1.1\r\n\r\n");
    EXPECT_EQ(recv_text_response(fd), expected_text_response("HTTP/1.1 400 Bad Request",
                                                             "error trying to connect: dns error: " + lookup_error));
    ::close(fd);

    // SOCKS5: host unreachable.
    fd = connect_to(proxy.socks_port());
    send_all(fd, bytes({5, 1, 0, 5, 1, 0, 3, 15}) + "nowhere.invalid" + port_bytes(80));
    std::string socks_reply;
    recv_until_close(fd, socks_reply);
    ::close(fd);
    EXPECT_EQ(socks_reply.substr(0, 4), bytes({5, 0, 5, 4}));

    auto log = proxy.wait_decisions(4);
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0]["decision"], "allow");
    EXPECT_EQ(log[0]["resolved_ips"], nlohmann::json::array());
    EXPECT_EQ(log[1]["decision"], "deny");
    EXPECT_EQ(log[1]["matched_rule"], "*.blocked.invalid");
    EXPECT_EQ(log[2]["protocol"], "http");
    EXPECT_EQ(log[3]["protocol"], "socks5");
}

TEST_F(NetNs, AddressRangeRulesApplyToNamesAndConnectionsUseTheDecidedAddresses) {
    TestServer target(echo_then_bye);
    {
        ProxyProcess proxy(R"({"default":"allow","deny":["127.0.0.0/8"])");
        ASSERT_NE(proxy.http_port(), 0) << proxy.stderr_text();
        int fd = connect_to(proxy.http_port());
        send_all(fd, "CONNECT localhost:" + std::to_string(target.port()) + " HTTP/1.1\r\n\r\n");
        const std::string reply = recv_http_response(fd);
        ::close(fd);
        EXPECT_TRUE(reply.ends_with("Destination: localhost:" + std::to_string(target.port()) +
                                    "\nReason: deny list\nMatched rule: 127.0.0.0_8\n"))
            << reply;
        auto denied = run_curl("--socks5-hostname 127.0.0.1:" + std::to_string(proxy.socks_port()) +
                               " http://localhost:" + std::to_string(target.port()) + "/");
        EXPECT_NE(denied.exit_code, 0);
        auto log = proxy.wait_decisions(2);
        ASSERT_EQ(log.size(), 2u);
        EXPECT_NE(log[0]["resolved_ips"].dump().find(hash_of("127.0.0.1")), std::string::npos);
    }
    EXPECT_EQ(target.accepted(), 0);

    // Allowed: the name is connected through the addresses it resolved to.
    ProxyProcess proxy(R"({"default":"deny","allow":["localhost"])");
    ASSERT_NE(proxy.http_port(), 0);
    int fd = connect_to(proxy.http_port());
    send_all(fd, "CONNECT localhost:" + std::to_string(target.port()) + " HTTP/1.1\r\n\r\nhi");
    EXPECT_EQ(recv_some(fd, 21), "HTTP/1.1 200 OK\r\n\r\nhi");
    ::close(fd);
    HttpOrigin origin;
    auto ok = run_curl("--socks5-hostname 127.0.0.1:" + std::to_string(proxy.socks_port()) +
                       " http://localhost:" + std::to_string(origin.port()) + "/n");
    EXPECT_EQ(ok.output, "origin saw: GET /n HTTP/1.1 body=0\n");
}

// Answers one HTTP request with the address it was reached on, then closes.
void answer_with_own_address(int fd) {
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
        const std::string more = recv_any(fd, 5000ms);
        if (more.empty()) return;
        request += more;
    }
    sockaddr_in self{};
    socklen_t len = sizeof self;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &self.sin_addr, text, sizeof text);
    const std::string body = std::string("at ") + text + "\n";
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                     body);
}

TEST_F(NetNs, NamesAreConnectedOnlyToTheAddressesAllowedOnTheirOwn) {
    // multi.test resolves to 127.0.0.3 and then 127.0.0.2; order.test to
    // 127.0.0.3, 127.0.0.4 and 127.0.0.2. The policy allows 127.0.0.2 and
    // 127.0.0.4, so each name is allowed through one of its addresses, but
    // 127.0.0.3, which comes first, is denied on its own and must never be
    // connected to. Nothing listens on 127.0.0.4: an allowed address that
    // fails is followed by the next allowed one.
    TestServer allowed(answer_with_own_address, "127.0.0.2", 0);
    TestServer denied(answer_with_own_address, "127.0.0.3", allowed.port());
    const std::string port = std::to_string(allowed.port());
    ProxyProcess proxy(R"({"default":"deny","allow":["127.0.0.2","127.0.0.4/32"])");
    ASSERT_NE(proxy.http_port(), 0) << proxy.stderr_text();
    const std::string http_proxy = "http://127.0.0.1:" + std::to_string(proxy.http_port());
    const std::string socks_proxy = "127.0.0.1:" + std::to_string(proxy.socks_port());

    int requests = 0;
    for (const std::string host : {"multi.test", "order.test"}) {
        const std::string url = "http://" + host + ":" + port + "/";
        struct Way {
            std::string name;
            std::string curl_args;
            std::string protocol;
        };
        const std::vector<Way> ways = {
            {"plain forwarding", "-x " + http_proxy + " " + url, "http"},
            {"CONNECT", "-p -x " + http_proxy + " " + url, "connect"},
            {"SOCKS5 by name", "--socks5-hostname " + socks_proxy + " " + url, "socks5"},
            {"HTTP/2", "--http2-prior-knowledge -H 'Host: " + host + ":" + port + "' " + http_proxy + "/", "http"},
        };
        for (const auto& way : ways) {
            SCOPED_TRACE(host + " by " + way.name);
            const auto r = run_curl(way.curl_args);
            EXPECT_EQ(r.output, "at 127.0.0.2\n");
            const auto log = proxy.wait_decisions(++requests);
            ASSERT_EQ(log.size(), static_cast<std::size_t>(requests));
            // One decision on all the addresses, as before.
            const auto& line = log.back();
            EXPECT_EQ(line["protocol"], way.protocol);
            EXPECT_EQ(line["decision"], "allow");
            EXPECT_EQ(line["matched_rule"], host == "multi.test" ? "127.0.0.2" : "127.0.0.4_32");
            auto ips = nlohmann::json::array({hash_of("127.0.0.3"), hash_of("127.0.0.2")});
            if (host == "order.test") ips = {hash_of("127.0.0.3"), hash_of("127.0.0.4"), hash_of("127.0.0.2")};
            EXPECT_EQ(line["resolved_ips"], ips);
        }
    }
    EXPECT_EQ(denied.accepted(), 0);
    EXPECT_EQ(allowed.accepted(), requests);
    EXPECT_EQ(proxy.stderr_text(), "");
}

}  // namespace
}  // namespace proxy_test
