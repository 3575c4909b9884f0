// Plain forwarding under a stream of requests to one destination, in a
// network namespace of the test's own, where the local ports are few and a
// port held in TIME_WAIT is not reused (as for a destination that is not on
// loopback): the connection of every forwarded request is closed by its
// destination first, so the proxy's ports never run out, whether the client
// speaks HTTP/1.1 or HTTP/2. And a proxy with few descriptors under a stream
// of requests to a destination that keeps its connections: the connections
// waiting for their destination to close give way to the ones being served.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proxy_test_support.h"

namespace proxy_test {
namespace {

// The ports the namespace's connections are made from: 500, where forwarded
// requests that leave their ports in TIME_WAIT (for 60 s) use them up within
// the first 500 requests.
constexpr const char* kPortRange = "40000 40499";

// Run as root of the namespace: no reuse of ports in TIME_WAIT, few ports.
std::string load_setup() {
    return std::string("echo 0 > /proc/sys/net/ipv4/tcp_tw_reuse && echo ") + kPortRange +
           " > /proc/sys/net/ipv4/ip_local_port_range";
}

// An origin of the usual kind: it serves requests one after another on each
// connection and closes a connection whose client asked for it, `close_after`
// after its answer (at once by default). A few threads each take connections
// in turn. What it answers depends on the path: a body with a length, a
// chunked body, no body (204), and the head of the first for HEAD.
class KeepAliveOrigin {
public:
    explicit KeepAliveOrigin(std::chrono::milliseconds close_after = 0ms) : close_after_(close_after) {
        listener_ = sandbox_test::listen_on_loopback(port_, 1024);
        // Taken in turn: a thread that finds the connection gone waits no more.
        ::fcntl(listener_, F_SETFL, O_NONBLOCK);
        for (int i = 0; i < 8; ++i) threads_.emplace_back([this] { serve(); });
    }
    ~KeepAliveOrigin() {
        stop_ = true;
        for (auto& t : threads_) t.join();
        if (listener_ >= 0) ::close(listener_);
    }
    KeepAliveOrigin(const KeepAliveOrigin&) = delete;
    KeepAliveOrigin& operator=(const KeepAliveOrigin&) = delete;
    std::uint16_t port() const { return port_; }

private:
    void serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            serve_connection(fd);
            ::close(fd);
        }
    }
    void serve_connection(int fd) const {
        std::string pending;
        for (;;) {
            const auto taken = take_head(fd, pending, 5000ms);
            if (!taken) return;
            const std::string& head = *taken;
            if (head.starts_with("GET /length ") || head.starts_with("HEAD /length ")) {
                send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nlength");
            } else if (head.starts_with("GET /chunked ")) {
                send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\nchunked\r\n0\r\n\r\n");
            } else {
                send_all(fd, "HTTP/1.1 204 No Content\r\n\r\n");
            }
            if (head.find("\r\nconnection: close\r\n") != std::string::npos) {
                std::this_thread::sleep_for(close_after_);
                return;
            }
        }
    }

    std::chrono::milliseconds close_after_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// One request of the load and what its answer must be.
struct Kind {
    std::string method;
    std::string path;
    std::string status_line;
    std::string body;  // decoded
};

// Reads one answer of `kind` from a kept-alive connection into `got`; true
// when it is the expected one.
bool read_answer(int fd, const Kind& kind, std::string& got) {
    got.clear();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        const auto end = got.find("\r\n\r\n");
        if (end != std::string::npos) {
            const std::string_view body = std::string_view(got).substr(end + 4);
            if (got.find("\r\ntransfer-encoding: chunked\r\n") < end) {
                if (auto decoded = dechunk(body)) return got.starts_with(kind.status_line) && *decoded == kind.body;
            } else if (body.size() >= kind.body.size()) {
                return got.starts_with(kind.status_line) && body == kind.body;
            }
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        got.append(buf, static_cast<std::size_t>(n));
    }
}

TEST(ForwardingLoad, RunsInNetworkNamespaceWithoutPortReuse) {
    if (in_private_netns()) GTEST_SKIP() << "already inside";
    if (auto why = namespaces_unavailable(load_setup())) {
        GTEST_SKIP() << "no network namespace of the test's own with its own port settings can be made here "
                        "(unshare -rmn, then the sysctls tcp_tw_reuse=0 and ip_local_port_range="
                     << kPortRange << "): " << *why;
    }
    run_suite_in_namespaces("LoadNetNs", load_setup());
}

class LoadNetNs : public ::testing::Test {
protected:
    void SetUp() override {
        if (!in_private_netns()) GTEST_SKIP() << "runs inside a network namespace of its own";
    }
};

TEST_F(LoadNetNs, ManyRequestsToOneDestinationNeverRunOutOfPorts) {
    ASSERT_EQ(read_file("/proc/sys/net/ipv4/tcp_tw_reuse"), "0\n");
    KeepAliveOrigin origin;
    ProxyProcess proxy(R"({"default":"allow")");
    ASSERT_NE(proxy.http_port(), 0) << proxy.stderr_text();
    const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
    const std::vector<Kind> kinds = {
        {"GET", "/length", "HTTP/1.1 200 OK\r\n", "length"},
        {"GET", "/chunked", "HTTP/1.1 200 OK\r\n", "chunked"},
        {"GET", "/none", "HTTP/1.1 204 No Content\r\n", ""},
        {"HEAD", "/length", "HTTP/1.1 200 OK\r\n", ""},
    };

    // Four times as many requests as there are ports, from a few clients that
    // keep their connections, as a browser or a package manager does.
    constexpr int kClients = 4;
    constexpr int kPerClient = 500;
    std::atomic<int> failed{0};
    std::mutex mutex;
    std::string first_failure;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            int fd = connect_to(proxy.http_port());
            for (int i = 0; i < kPerClient; ++i) {
                const Kind& kind = kinds[static_cast<std::size_t>(c + i) % kinds.size()];
                send_all(fd, kind.method + " http://" + authority + kind.path + " HTTP/1.1\r\nHost: " + authority +
                                 "\r\n\r\n");
                std::string got;
                if (read_answer(fd, kind, got)) continue;
                if (failed++ == 0) {
                    std::lock_guard lock(mutex);
                    first_failure = kind.method + " " + kind.path + ", request " + std::to_string(i) + ": " + got;
                }
                // The connection is opened anew, in case the proxy ended it; a
                // client without ports left gives up.
                ::close(fd);
                fd = connect_to(proxy.http_port());
                if (fd < 0) {
                    failed += kPerClient - i - 1;
                    break;
                }
            }
            if (fd >= 0) ::close(fd);
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(failed, 0) << "first failure: " << first_failure;
    // The destination closed each connection first: next to none is left in
    // TIME_WAIT on the proxy's side.
    EXPECT_LT(time_wait_count(origin.port(), PortSide::remote), kClients * kPerClient / 50);
}

TEST_F(LoadNetNs, DestinationThatClosesLateStillClosesFirstForHttp2AndHttp11Clients) {
    // The origin closes each connection a while after its answer: by then an
    // HTTP/2 client's stream has long ended, and so has an HTTP/1.1 answer.
    KeepAliveOrigin origin(10ms);
    ProxyProcess proxy(R"({"default":"allow")");
    ASSERT_NE(proxy.http_port(), 0) << proxy.stderr_text();
    const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
    constexpr int kRequests = 400;
    for (const std::string protocol : {"", "--h1 "}) {
        const auto r = run_command("h2load " + protocol + "-n " + std::to_string(kRequests) +
                                   " -c 4 -m 1 -H ':authority: " + authority + "' http://127.0.0.1:" +
                                   std::to_string(proxy.http_port()) + "/length");
        EXPECT_NE(r.output.find(std::to_string(kRequests) + " succeeded"), std::string::npos) << protocol << r.output;
        EXPECT_NE(r.output.find("status codes: " + std::to_string(kRequests) + " 2xx"), std::string::npos)
            << protocol << r.output;
    }
    // Each connection was closed by the destination first (and the proxy
    // waited long enough for it): next to none is left in TIME_WAIT on the
    // proxy's side.
    EXPECT_LT(time_wait_count(origin.port(), PortSide::remote), 2 * kRequests / 50);
}

// An origin that answers every request with a short body of a known length
// and never closes a connection itself (as some do, although asked to): it
// closes its end only when its client has closed. One thread serves every
// connection.
class HoldingOrigin {
public:
    HoldingOrigin() {
        listener_ = sandbox_test::listen_on_loopback(port_, 1024);
        thread_ = std::thread([this] { serve(); });
    }
    ~HoldingOrigin() {
        stop_ = true;
        thread_.join();
        for (const auto& c : connections_) ::close(c.fd);
        ::close(listener_);
    }
    HoldingOrigin(const HoldingOrigin&) = delete;
    HoldingOrigin& operator=(const HoldingOrigin&) = delete;
    std::uint16_t port() const { return port_; }

private:
    struct Connection {
        int fd;
        std::string data;
    };
    void serve() {
        while (!stop_) {
            std::vector<pollfd> polled{{listener_, POLLIN, 0}};
            for (const auto& c : connections_) polled.push_back({c.fd, POLLIN, 0});
            if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
            if (polled[0].revents != 0) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) connections_.push_back({fd, {}});
            }
            std::vector<Connection> kept;
            for (std::size_t i = 1; i < polled.size(); ++i) {
                Connection& c = connections_[i - 1];
                if (polled[i].revents != 0 && !read_and_answer(c)) {
                    ::close(c.fd);
                    continue;
                }
                kept.push_back(std::move(c));
            }
            for (std::size_t i = polled.size() - 1; i < connections_.size(); ++i) kept.push_back(connections_[i]);
            connections_ = std::move(kept);
        }
    }
    // False when the client has closed (or reset) its end.
    static bool read_and_answer(Connection& c) {
        char buf[4096];
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        c.data.append(buf, static_cast<std::size_t>(n));
        for (auto end = c.data.find("\r\n\r\n"); end != std::string::npos; end = c.data.find("\r\n\r\n")) {
            c.data.erase(0, end + 4);
            send_all(c.fd, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nlength");
        }
        return true;
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<Connection> connections_;  // touched by the serving thread only
};

// The proxy's limit on open descriptors while it is started.
class ProxyOpenFilesLimit {
public:
    explicit ProxyOpenFilesLimit(rlim_t limit) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        const rlimit lowered{limit, saved_.rlim_max};
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~ProxyOpenFilesLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    ProxyOpenFilesLimit(const ProxyOpenFilesLimit&) = delete;
    ProxyOpenFilesLimit& operator=(const ProxyOpenFilesLimit&) = delete;

private:
    rlimit saved_{};
};

TEST(DescriptorLoad, RunsInNetworkNamespace) {
    if (in_private_netns()) GTEST_SKIP() << "already inside";
    if (auto why = namespaces_unavailable("true")) {
        GTEST_SKIP() << "no network namespace of the test's own can be made here (unshare -rmn): " << *why;
    }
    run_suite_in_namespaces("DescriptorNetNs", "true");
}

class DescriptorNetNs : public ::testing::Test {
protected:
    void SetUp() override {
        if (!in_private_netns()) GTEST_SKIP() << "runs inside a network namespace of its own";
    }
};

TEST_F(DescriptorNetNs, ConnectionsWaitingForTheirDestinationGiveTheirDescriptorsToServedOnes) {
    // Every forwarded request leaves a connection waiting (up to a quarter of
    // a second) for an origin that never closes. The proxy may open 256
    // descriptors; its clients and their connections to the origin take
    // nearly all of those it has not opened at its start.
    constexpr rlim_t kLimit = 256;
    HoldingOrigin origin;
    std::unique_ptr<ProxyProcess> proxy;
    {
        ProxyOpenFilesLimit limit(kLimit);
        proxy = std::make_unique<ProxyProcess>(R"({"default":"allow")");
    }
    ASSERT_NE(proxy->http_port(), 0) << proxy->stderr_text();
    const std::size_t at_start = proxy->settled_open_descriptors();
    ASSERT_LT(at_start, kLimit / 2);
    const int clients = static_cast<int>((kLimit - at_start) / 2) - 16;
    constexpr int kPerClient = 40;
    constexpr int kPerConnection = 10;  // then the client opens a new connection
    const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
    const std::string request = "GET http://" + authority + "/ HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
    const Kind kind{"GET", "/", "HTTP/1.1 200 OK\r\n", "length"};
    std::atomic<int> failed{0};
    std::mutex mutex;
    std::string first_failure;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
            int fd = -1;
            for (int i = 0; i < kPerClient; ++i) {
                if (i % kPerConnection == 0) {
                    if (fd >= 0) ::close(fd);
                    fd = connect_to(proxy->http_port());
                }
                send_all(fd, request);
                std::string got;
                if (read_answer(fd, kind, got)) continue;
                if (failed++ == 0) {
                    std::lock_guard lock(mutex);
                    first_failure = "request " + std::to_string(i) + ": " + got;
                }
                // A client whose answers do not come gives up.
                ::close(fd);
                fd = -1;
                failed += kPerClient - i - 1;
                break;
            }
            if (fd >= 0) ::close(fd);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed, 0) << "of " << clients * kPerClient << "; first failure: " << first_failure << "\n"
                         << proxy->stderr_text();
    // Once the clients have gone, nothing the requests opened stays open.
    EXPECT_EQ(proxy->wait_open_descriptors_at_most(at_start), at_start);
}

}  // namespace
}  // namespace proxy_test
