// Name resolution, in a private network namespace: names that do not resolve
// fail there at once, without any query leaving the machine; and in a private
// mount namespace beside it, whose /etc/hosts (a file of the test's own)
// gives names that resolve to several loopback addresses. A second namespace
// has a resolver of the test's own that holds every query unanswered: names
// hang in their lookups there, as behind a resolver that has gone away.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "proxy_test_support.h"

namespace proxy_test {
namespace {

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
    const TempDir dir("proxy-netns");
    const fs::path hosts = dir / "hosts";
    sandbox_test::write_file(hosts, read_file("/etc/hosts") + "\n" + kTestHosts);
    run_suite_in_namespaces("NetNs", "mount --bind " + hosts.string() + " /etc/hosts");
}

// The address of the resolver that holds its queries, inside its namespace.
constexpr const char* kSilentResolver = "127.0.0.53";

TEST(NameResolution, LookupsThatHangInTheResolver) {
    if (in_private_netns()) GTEST_SKIP() << "already inside";
    // Hosts first, then the resolver of the test, which waits long before it
    // gives a query up: a name it holds hangs for the whole test.
    const TempDir dir("proxy-netns-silent");
    sandbox_test::write_file(dir / "hosts", "127.0.0.1 localhost\n127.0.0.1 files.test\n");
    sandbox_test::write_file(dir / "nsswitch.conf", "hosts: files dns\n");
    sandbox_test::write_file(dir / "resolv.conf", std::string("nameserver ") + kSilentResolver +
                                                      "\noptions timeout:30 attempts:5\n");
    std::string setup;
    for (const char* name : {"hosts", "nsswitch.conf", "resolv.conf"}) {
        if (!setup.empty()) setup += " && ";
        setup += "mount --bind " + (dir / name).string() + " /etc/" + name;
    }
    run_suite_in_namespaces("SilentResolver", setup);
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

// A name server on the resolver address of the namespace, port 53, that
// notes the name of every query and holds the query unanswered until
// release(); then it answers the held ones and every later one "no such
// name".
class HoldingResolver {
public:
    HoldingResolver() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(53);
        ::inet_pton(AF_INET, kSilentResolver, &at.sin_addr);
        bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
        thread_ = std::thread([this] { serve(); });
    }
    ~HoldingResolver() {
        done_ = true;
        thread_.join();
        ::close(fd_);
    }
    HoldingResolver(const HoldingResolver&) = delete;
    HoldingResolver& operator=(const HoldingResolver&) = delete;

    bool bound() const { return bound_; }
    void release() { released_ = true; }
    // The distinct names asked for so far that begin with `prefix`.
    std::size_t names_with_prefix(const std::string& prefix) {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& name : names_) n += name.starts_with(prefix) ? 1 : 0;
        return n;
    }
    bool wait_names_with_prefix(const std::string& prefix, std::size_t n, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (names_with_prefix(prefix) < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

private:
    struct Query {
        std::string packet;
        sockaddr_in from{};
    };

    void serve() {
        std::vector<Query> held;
        while (!done_) {
            if (released_) {
                for (const auto& q : held) answer(q);
                held.clear();
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            char buf[1500];
            Query q;
            socklen_t len = sizeof q.from;
            const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&q.from), &len);
            if (n < 12) continue;
            q.packet.assign(buf, static_cast<std::size_t>(n));
            // The question's name, label by label, after the 12-byte header.
            std::string name;
            std::size_t at = 12;
            while (at < q.packet.size() && q.packet[at] != 0) {
                const auto label = static_cast<std::size_t>(static_cast<unsigned char>(q.packet[at]));
                if (!name.empty()) name += '.';
                name += q.packet.substr(at + 1, label);
                at += label + 1;
            }
            // The question alone (name, its end, type and class) goes back.
            q.packet.resize(std::min(q.packet.size(), at + 5));
            {
                std::lock_guard lock(mutex_);
                names_.insert(name);
            }
            if (released_) {
                answer(q);
            } else {
                held.push_back(std::move(q));
            }
        }
    }

    void answer(const Query& q) const {
        std::string reply = q.packet;
        reply[2] = static_cast<char>(0x81);  // an answer to a recursive query
        reply[3] = static_cast<char>(0x83);  // recursion available; no such name
        for (int i = 6; i < 12; ++i) reply[i] = 0;
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&q.from), sizeof q.from);
    }

    int fd_ = -1;
    bool bound_ = false;
    std::atomic<bool> done_{false};
    std::atomic<bool> released_{false};
    std::mutex mutex_;
    std::set<std::string> names_;
    std::thread thread_;
};

class SilentResolver : public ::testing::Test {
protected:
    void SetUp() override {
        if (!in_private_netns()) GTEST_SKIP() << "runs inside a private network namespace";
        ASSERT_TRUE(resolver_.bound());
    }
    HoldingResolver resolver_;
};

// Clients that leave while their names hang in the resolver are dropped where
// they wait: their connections close at once, no decision is written for them,
// and a lookup of theirs that had not begun is never made. Every thread of the
// lookup pool is held first, so that the leaving clients' lookups wait in its
// queue.
TEST_F(SilentResolver, ClientsThatLeaveDuringTheirLookupAreDroppedThere) {
    ProxyProcess proxy(R"({"default":"allow")");
    ASSERT_NE(proxy.http_port(), 0) << proxy.stderr_text();

    constexpr std::size_t kHeld = 512;
    std::vector<int> held;
    for (std::size_t i = 0; i < kHeld; ++i) {
        held.push_back(connect_to(proxy.http_port()));
        send_all(held.back(), "CONNECT hold-" + std::to_string(i) + ".test:443 HTTP/1.1\r\n\r\n");
    }
    ASSERT_TRUE(resolver_.wait_names_with_prefix("hold-", kHeld, 60s))
        << "lookups under way: " << resolver_.names_with_prefix("hold-");

    struct Way {
        std::string name;
        bool socks = false;
        std::string (*request)(const std::string& host);
        std::string answered;  // what the client reads before its connection closes
    };
    const std::vector<Way> ways = {
        {"CONNECT", false, [](const std::string& host) { return "CONNECT " + host + ":443 HTTP/1.1\r\n\r\n"; }, ""},
        {"plain GET", false,
         [](const std::string& host) { return "GET http://" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\n\r\n"; },
         ""},
        {"SOCKS5 by name", true,
         [](const std::string& host) {
             return bytes({5, 1, 0, 5, 1, 0, 3, static_cast<int>(host.size())}) + host + port_bytes(80);
         },
         bytes({5, 0})},
    };
    struct Leaver {
        const Way* way;
        int fd;
    };
    std::vector<Leaver> leavers;
    for (const auto& way : ways) {
        for (int i = 0; i < 40; ++i) {
            const int fd = connect_to(way.socks ? proxy.socks_port() : proxy.http_port());
            send_all(fd, way.request("leave-" + std::to_string(leavers.size()) + ".test"));
            ::shutdown(fd, SHUT_WR);
            leavers.push_back({&way, fd});
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (const auto& leaver : leavers) {
        SCOPED_TRACE(leaver.way->name);
        std::string got;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        EXPECT_TRUE(recv_until_close(leaver.fd, got, std::max(left, 1ms))) << "still open";
        EXPECT_EQ(got, leaver.way->answered);
        ::close(leaver.fd);
    }
    EXPECT_EQ(proxy.decisions().size(), 0u);

    // The held names fail now; the pool's threads are free again for
    // whatever waits in its queue, and the next client's lookup follows.
    resolver_.release();
    for (const int fd : held) {
        EXPECT_TRUE(recv_http_response(fd).starts_with("HTTP/1.1 502 Bad Gateway\r\n"));
        ::close(fd);
    }
    const int after = connect_to(proxy.http_port());
    send_all(after, "CONNECT after.test:443 HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(recv_http_response(after).starts_with("HTTP/1.1 502 Bad Gateway\r\n"));
    ::close(after);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(resolver_.names_with_prefix("leave-"), 0u);
    const auto log = proxy.wait_decisions(kHeld + 1);
    EXPECT_EQ(log.size(), kHeld + 1);
    for (const auto& line : log) {
        EXPECT_FALSE(line["host"].get<std::string>().starts_with("leave-")) << line.dump();
    }
    EXPECT_EQ(proxy.stderr_text().find("SOCKS5"), std::string::npos) << proxy.stderr_text();
}

// With many names hanging in the resolver, each holding a thread of the lookup
// pool, a name of the hosts file still resolves at once on a thread of its own.
TEST_F(SilentResolver, HostsFileNamesResolveWhileManyLookupsHang) {
    TestServer target(echo_then_bye);
    ProxyProcess proxy(R"({"default":"allow")");
    ASSERT_NE(proxy.http_port(), 0) << proxy.stderr_text();
    std::vector<int> held;
    for (int i = 0; i < 100; ++i) {
        held.push_back(connect_to(proxy.http_port()));
        send_all(held.back(), "CONNECT slow-" + std::to_string(i) + ".test:443 HTTP/1.1\r\n\r\n");
    }
    EXPECT_TRUE(resolver_.wait_names_with_prefix("slow-", 64, 30s));

    const int fd = connect_to(proxy.http_port());
    send_all(fd, "CONNECT files.test:" + std::to_string(target.port()) + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(recv_some(fd, 19, 30000ms), "HTTP/1.1 200 OK\r\n\r\n");
    ::close(fd);
    resolver_.release();
    for (const int h : held) ::close(h);
}

}  // namespace
}  // namespace proxy_test
