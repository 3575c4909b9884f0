// The proxy process as a whole: its ready line, session ids and debug events,
// its listeners under accept failures, without a reader for standard error
// and with a limit on the size of its files, and connection attempts whose
// clients leave; and its start-up under a limit on its user's processes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include "proxy_test_support.h"

namespace proxy_test {
namespace {

TEST_F(ProxyTest, ReadyLineNamesTwoLoopbackPorts) {
    EXPECT_EQ(proxy_->ready_line(),
              "OK " + std::to_string(proxy_->http_port()) + " " + std::to_string(proxy_->socks_port()) + "\n");
    EXPECT_NE(proxy_->http_port(), proxy_->socks_port());
    EXPECT_NE(proxy_->socks_port(), 0);
    for (auto port : {proxy_->http_port(), proxy_->socks_port()}) {
        int fd = connect_to(port);
        EXPECT_GE(fd, 0);
        ::close(fd);
    }
    // A client that connects and leaves says nothing and is logged nowhere.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(proxy_->decisions().size(), 0u);
}

TEST_F(ProxyTest, ClientsThatCloseWithoutAByteLeaveNoDescriptorOpen) {
    const std::size_t before = proxy_->settled_open_descriptors();
    for (int i = 0; i < 20; ++i) {
        for (auto port : {proxy_->http_port(), proxy_->socks_port()}) {
            int fd = connect_to(port);
            ASSERT_GE(fd, 0);
            ::close(fd);
        }
    }
    // Also a client that stops inside the HTTP/2 preface.
    int fd = connect_to(proxy_->http_port());
    send_all(fd, "PRI * HTTP/2.0\r\n");
    ::close(fd);
    EXPECT_EQ(proxy_->wait_open_descriptors_at_most(before), before);
    // The proxy still answers on the port.
    fd = connect_to(proxy_->http_port());
    send_all(fd, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(recv_text_response(fd),
              expected_text_response("HTTP/1.1 400 Bad Request", "proxy request error: missing host header"));
    ::close(fd);
}

TEST(ProxyStartup, DebugEventsAndSessionIds) {
    {
        // An empty SBX_DEBUG turns debug mode on; an empty session id is used as is.
        ProxyProcess proxy(R"({"default":"deny","allow":["a.example","b.example"],"deny":["c.example"])", true, "");
        ASSERT_NE(proxy.http_port(), 0) << proxy.stderr_text();
        auto log = proxy.wait_decisions(2);
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0]["event"], "debug");
        EXPECT_EQ(log[0]["session_id"], "");
        EXPECT_EQ(log[0]["message"], "proxy server starting (session_id=, allow_rules=2, deny_rules=1)");
        EXPECT_EQ(log[1]["message"], "proxy server ready (http_port=" + std::to_string(proxy.http_port()) +
                                         ", socks_port=" + std::to_string(proxy.socks_port()) + ")");
    }
    {
        // Without the variable the proxy makes its own id; without debug mode no
        // event is written.
        ProxyProcess proxy(R"({"default":"deny","deny":["127.0.0.2"])", false, std::nullopt);
        ASSERT_NE(proxy.http_port(), 0);
        int fd = connect_to(proxy.http_port());
        send_all(fd, "CONNECT 127.0.0.2:1 HTTP/1.1\r\n\r\n");
        recv_http_response(fd);
        ::close(fd);
        auto log = proxy.wait_decisions(1);
        ASSERT_EQ(log.size(), 1u);
        EXPECT_TRUE(log[0]["session_id"].get<std::string>().starts_with("sbx-")) << log[0];
        EXPECT_EQ(log[0]["reason"], "deny_list");
    }
}

TEST(ProxyListeners, AcceptFailuresPauseAndTheListenersRecover) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' own checks open descriptors (a pipe to probe memory) and
    // end the process when none is left; CI runs this test in the Release
    // build, which has no sanitizers (.ci/run).
    GTEST_SKIP() << "runs in the build without sanitizers";
#endif
    ProxyProcess proxy(R"({"default":"allow","deny":["localhost"])");
    ASSERT_NE(proxy.http_port(), 0) << proxy.stderr_text();
    // Leave the proxy no descriptor to accept with: the limit is its lowest
    // free descriptor number.
    std::vector<int> open_fds;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(proxy.pid()) + "/fd")) {
        open_fds.push_back(std::stoi(entry.path().filename().string()));
    }
    int lowest_free = 0;
    while (std::find(open_fds.begin(), open_fds.end(), lowest_free) != open_fds.end()) ++lowest_free;
    rlimit original{};
    ASSERT_EQ(::prlimit(proxy.pid(), RLIMIT_NOFILE, nullptr, &original), 0);
    rlimit tight = original;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::prlimit(proxy.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);

    std::vector<int> clients;
    for (int i = 0; i < 20; ++i) clients.push_back(connect_to(proxy.socks_port()));
    const int http_client = connect_to(proxy.http_port());
    std::this_thread::sleep_for(2500ms);
    // Each failed attempt is reported, but the loop waits between attempts
    // instead of spinning.
    const std::string text = proxy.stderr_text();
    const std::string line = "sandbox: SOCKS5 accept error: Too many open files (os error 24)\n";
    std::size_t lines = 0;
    for (std::size_t pos = 0; (pos = text.find(line, pos)) != std::string::npos; pos += line.size()) ++lines;
    EXPECT_GE(lines, 1u) << text;
    EXPECT_LE(lines, 8u);

    // With descriptors again, both listeners serve the connections that waited.
    ASSERT_EQ(::prlimit(proxy.pid(), RLIMIT_NOFILE, &original, nullptr), 0);
    send_all(http_client, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(recv_text_response(http_client),
              expected_text_response("HTTP/1.1 400 Bad Request", "proxy request error: missing host header"));
    ::close(http_client);
    const int last = clients.back();
    clients.pop_back();
    send_all(last, bytes({5, 1, 0, 5, 1, 0, 3, 9}) + "localhost" + port_bytes(80));
    std::string reply;
    EXPECT_TRUE(recv_until_close(last, reply));
    EXPECT_EQ(reply, bytes({5, 0, 5, 2, 0, 3, 9}) + "localhost" + port_bytes(80));
    ::close(last);
    for (int fd : clients) ::close(fd);
    EXPECT_EQ(proxy.stderr_text().find("sandbox: CONNECT"), std::string::npos);
}

TEST(ProxyListeners, StandardErrorWithoutReaderEndsNothing) {
    ProxyProcess proxy(R"({"default":"allow","deny":["localhost"])", false, std::string("it-session"),
                       ProxyStderr::pipe_without_reader);
    ASSERT_NE(proxy.http_port(), 0);
    // Each of these writes a line to standard error, which now fails.
    int fd = connect_to(proxy.socks_port());
    ::close(fd);
    fd = connect_to(proxy.http_port());
    send_all(fd, "CONNECT 127.0.0.1:" + std::to_string(closed_port()) + " HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(recv_http_response(fd).starts_with("HTTP/1.1 502 Bad Gateway\r\n"));
    ::close(fd);
    std::this_thread::sleep_for(200ms);
    int status = 0;
    EXPECT_EQ(::waitpid(proxy.pid(), &status, WNOHANG), 0) << "ended by signal " << WTERMSIG(status);
    fd = connect_to(proxy.http_port());
    send_all(fd, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(recv_text_response(fd),
              expected_text_response("HTTP/1.1 400 Bad Request", "proxy request error: missing host header"));
    ::close(fd);
}

TEST(ProxyListeners, DecisionLogAtTheFileSizeLimitEndsNothing) {
    // A limit on the size of the files the process writes (ulimit -f) that
    // the decision log reaches after a few lines: its writes then fail, each
    // failure is reported, and every request is still answered.
    ProxyProcess proxy(R"({"default":"allow","deny":["127.0.0.2"])", false, std::string("it-session"),
                       ProxyStderr::file, 4096);
    ASSERT_NE(proxy.http_port(), 0) << proxy.stderr_text();
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        const int fd = connect_to(proxy.http_port());
        ASSERT_GE(fd, 0);
        send_all(fd, "CONNECT 127.0.0.2:" + std::to_string(1000 + i) + " HTTP/1.1\r\n\r\n");
        EXPECT_TRUE(recv_http_response(fd).starts_with("HTTP/1.1 403 Forbidden\r\n"));
        ::close(fd);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(proxy.pid(), &status, WNOHANG), 0) << "ended by signal " << WTERMSIG(status);
    // Whole lines up to the limit, the last one perhaps cut short there.
    const std::string log = read_file(proxy.log_path());
    EXPECT_LE(log.size(), 4096u);
    const auto lines = static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
    EXPECT_GT(lines, 0u);
    EXPECT_LT(lines, 20u);
    const std::string failed = "sandbox: failed to write network decision log entry\n";
    const std::string err = proxy.stderr_text();
    std::size_t failures = 0;
    for (auto at = err.find(failed); at != std::string::npos; at = err.find(failed, at + 1)) ++failures;
    EXPECT_EQ(failures, 20 - lines) << err;
}

TEST(ProxyListeners, StandardErrorThatNobodyReadsStallsNothing) {
    // Standard error is a pipe of one page that is never read: each denied
    // SOCKS5 request adds a line to it, and once it is full further lines are
    // dropped rather than waited for, so every request is still answered.
    ProxyProcess proxy(R"({"default":"allow","deny":["127.0.0.2"])", false, std::string("it-session"),
                       ProxyStderr::pipe_never_read);
    ASSERT_NE(proxy.http_port(), 0);
    const std::string request = bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 2}) + port_bytes(80);
    const std::string denied = bytes({5, 0, 5, 2, 0, 1, 127, 0, 0, 2}) + port_bytes(80);
    for (int i = 0; i < 300; ++i) {
        SCOPED_TRACE(i);
        const int fd = connect_to(proxy.socks_port());
        ASSERT_GE(fd, 0);
        send_all(fd, request);
        std::string reply;
        EXPECT_TRUE(recv_until_close(fd, reply, 5000ms));
        ::close(fd);
        ASSERT_EQ(reply, denied);
    }
    // The HTTP side answers too.
    const int fd = connect_to(proxy.http_port());
    send_all(fd, "CONNECT 127.0.0.1:" + std::to_string(closed_port()) + " HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(recv_http_response(fd).starts_with("HTTP/1.1 502 Bad Gateway\r\n"));
    ::close(fd);
}

TEST_F(ProxyTest, ConnectionAttemptIsGivenUpWhenItsClientLeaves) {
    // The target never answers; the client leaves while the proxy waits for
    // it, and the proxy's attempt (its descriptor) goes with the client.
    SilentPort silent;
    const std::string port = std::to_string(silent.port());
    struct Case {
        std::string name;
        std::uint16_t proxy_port;
        std::string request;
    };
    const std::vector<Case> cases = {
        {"CONNECT", proxy_->http_port(), "CONNECT 127.0.0.1:" + port + " HTTP/1.1\r\n\r\n"},
        {"plain GET", proxy_->http_port(), "GET http://127.0.0.1:" + port + "/ HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"SOCKS5", proxy_->socks_port(), bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(silent.port())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = proxy_->settled_open_descriptors();
        const int fd = connect_to(c.proxy_port);
        ASSERT_GE(fd, 0);
        send_all(fd, c.request);
        // The client's connection and the attempt.
        ASSERT_EQ(proxy_->wait_settled_open_descriptors_at_least(before + 2), before + 2);
        ::close(fd);
        EXPECT_EQ(proxy_->wait_open_descriptors_at_most(before), before);
    }
    // A CONNECT given up so is no failure to report.
    EXPECT_EQ(proxy_->stderr_text().find("sandbox: CONNECT"), std::string::npos) << proxy_->stderr_text();
}

// The proxy process started as `uid` with at most `processes` threads for
// that user; its first line of standard output (empty when it wrote none
// within 20 s) and its pid.
struct LimitedProxy {
    pid_t pid = -1;
    std::string first_line;
};

LimitedProxy start_limited_proxy(uid_t uid, rlim_t processes) {
    LimitedProxy proxy;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return proxy;
    const std::string program = sandbox_test::program_path();
    proxy.pid = ::fork();
    if (proxy.pid == 0) {
        ::dup2(out[1], 1);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 2);
        if (!sandbox_test::become_limited_user(uid, processes)) ::_exit(126);
        ::execl(program.c_str(), program.c_str(), "--run-proxy", "--policy-json", R"({"default":"allow"})", nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!proxy.first_line.ends_with("\n") && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char c = 0;
        if (::read(out[0], &c, 1) != 1) break;
        proxy.first_line += c;
    }
    ::close(out[0]);
    return proxy;
}

// A proxy whose threads the system refuses (a limit on its user's processes)
// says so on its ready line, with the system's words, and ends with exit code
// 1 before announcing anything: the launcher then falls back by its policy.
// Under every limit the proxy either fails that way or starts and serves;
// never does it announce itself and then fail, nor die of the refusal.
TEST(ProxyStartup, ThreadsRefusedByAProcessLimitFailTheStartBeforeTheReadyLine) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the proxy as a user of its own";
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer needs a thread of its own, which the limit refuses";
#endif
    const uid_t uid = sandbox_test::unused_uid();
    ASSERT_NE(uid, 0u);
    TestServer target(echo_then_bye);
    // The proxy runs its main thread, one worker per processor and the first
    // lookup thread; above that every limit lets it start.
    const rlim_t enough = std::max(1u, std::thread::hardware_concurrency()) + 2;
    std::set<std::string> outcomes;
    for (rlim_t limit = 1; limit <= enough + 1; ++limit) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        const LimitedProxy proxy = start_limited_proxy(uid, limit);
        ASSERT_GT(proxy.pid, 0);
        if (proxy.first_line.starts_with("OK ")) {
            outcomes.insert("served");
            // It serves, a name that the lookup pool resolves included.
            const auto http_port = static_cast<std::uint16_t>(std::stoi(proxy.first_line.substr(3)));
            const int fd = connect_to(http_port);
            send_all(fd, "CONNECT localhost:" + std::to_string(target.port()) + " HTTP/1.1\r\n\r\n");
            EXPECT_EQ(recv_some(fd, 19), "HTTP/1.1 200 OK\r\n\r\n");
            ::close(fd);
            ::kill(proxy.pid, SIGKILL);
            int status = 0;
            ::waitpid(proxy.pid, &status, 0);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "ended by itself: " << status;
        } else {
            outcomes.insert("refused");
            EXPECT_EQ(proxy.first_line, "ERR proxy_io_error__Resource_temporarily_unavailable__os_error_11_\n");
            int status = 0;
            ::waitpid(proxy.pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
        }
    }
    EXPECT_EQ(outcomes, (std::set<std::string>{"refused", "served"}));
}

}  // namespace
}  // namespace proxy_test
