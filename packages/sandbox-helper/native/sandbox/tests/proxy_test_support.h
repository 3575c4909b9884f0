// What the proxy's end-to-end tests share beyond the tests' common support:
// raw socket clients, small servers on 127.0.0.1 (an echo target, an HTTP
// origin), the real `velmorasandbox --run-proxy` process with its decision log
// and standard error, curl without proxy variables, and the proxy's
// plain-text answers as a client reads them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_support.h"

namespace proxy_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sandbox_test::read_file;
using sandbox_test::TempDir;
using sandbox_test::TestServer;

// ---------------------------------------------------------------------------
// Sockets

// A connected client socket to 127.0.0.1:port, or -1.
int connect_to(std::uint16_t port);
void send_all(int fd, std::string_view data);
// Reads until `want` bytes arrived, the peer closed, or the time ran out.
std::string recv_some(int fd, std::size_t want, std::chrono::milliseconds timeout = 5000ms);
// Whatever arrives first (empty when the peer closed or the time ran out).
std::string recv_any(int fd, std::chrono::milliseconds timeout = 10000ms);
// Reads until the peer closes (or the time runs out); true when it closed.
bool recv_until_close(int fd, std::string& out, std::chrono::milliseconds timeout = 5000ms);
// One HTTP/1 answer with a Content-Length body.
std::string recv_http_response(int fd);
// The next message head of a connection, through its blank line: taken from
// `pending` (the bytes read so far), reading more as needed; what follows it
// stays in `pending`. Nothing when the peer closed (or the time ran out)
// first.
std::optional<std::string> take_head(int fd, std::string& pending, std::chrono::milliseconds timeout = 10000ms);

// Decodes a chunked body (no trailers); nothing when it is malformed or cut
// short.
std::optional<std::string> dechunk(std::string_view data);

// Bytes given as numbers, and a port as its two bytes in network order.
std::string bytes(std::initializer_list<int> list);
std::string port_bytes(std::uint16_t port);

// The connections of this network namespace in TIME_WAIT (IPv4) whose local
// or remote port is `port`. A connection stays in TIME_WAIT on the side that
// closed it first.
enum class PortSide { local, remote };
int time_wait_count(std::uint16_t port, PortSide side);

// A port on 127.0.0.1 where nothing listens.
std::uint16_t closed_port();

// A port on 127.0.0.1 that never answers a connection attempt: its listener
// takes no connection and its queue is full, so the system drops every new
// attempt unanswered (until this object goes).
class SilentPort {
public:
    SilentPort();
    ~SilentPort();
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> queued_;
};

// ---------------------------------------------------------------------------
// Servers

// Echoes until the client ends its stream, then answers "BYE" and closes.
void echo_then_bye(int fd);

// A small HTTP/1 origin: records each request head and body, answers 404
// with headers of its own and a body naming the request line, and closes the
// connection after a request that asks for it ("connection: close").
class HttpOrigin {
public:
    HttpOrigin();
    std::uint16_t port() const { return server_.port(); }
    int accepted() const { return server_.accepted(); }
    std::vector<std::string> heads();
    std::vector<std::string> bodies();

private:
    void serve(int fd);
    std::mutex mutex_;
    std::vector<std::string> heads_;
    std::vector<std::string> bodies_;
    // Declared last, so destroyed first: its workers write the members above
    // until it has stopped them.
    TestServer server_;
};

// ---------------------------------------------------------------------------
// The proxy process

// Where the proxy process's standard error goes.
enum class ProxyStderr {
    file,                 // a file, which stderr_text() reads
    pipe_without_reader,  // a pipe whose reader has gone; SIGPIPE starts at its default action
    pipe_never_read,      // a pipe of one page that the test holds open and never reads
};

class ProxyProcess {
public:
    // The policy text ends with the logging member added here.
    // `debug`: run with SBX_DEBUG set (empty); `session_id`: the value of
    // VELMORA_SANDBOX_SESSION_ID, or unset when absent; `file_size_limit`:
    // the process's limit on the size of the files it writes, in bytes (0:
    // none).
    explicit ProxyProcess(const std::string& policy_without_logging_close, bool debug = false,
                          std::optional<std::string> session_id = std::string("it-session"),
                          ProxyStderr stderr_to = ProxyStderr::file, std::size_t file_size_limit = 0);
    ~ProxyProcess();
    pid_t pid() const { return pid_; }
    std::uint16_t http_port() const { return http_port_; }
    std::uint16_t socks_port() const { return socks_port_; }
    const std::string& ready_line() const { return ready_line_; }
    std::string stderr_text() const { return read_file(stderr_path_); }
    const fs::path& log_path() const { return log_path_; }

    std::vector<nlohmann::json> decisions() const;
    // Waits until the log holds `n` lines (decisions are written before answers,
    // but a denied SOCKS session may still be closing).
    std::vector<nlohmann::json> wait_decisions(std::size_t n) const;
    std::string wait_stderr_containing(const std::string& text) const;

    // The number of descriptors the process has open.
    std::size_t open_descriptors() const;
    // The same, leaving out descriptors that come and go at once (the
    // sanitizers' runtime tests memory through a pipe it opens and closes at
    // once, on any thread): the fewest of several readings 5 ms apart.
    std::size_t settled_open_descriptors() const;
    // Waits until the process has at most `n` descriptors open; the count last
    // seen.
    std::size_t wait_open_descriptors_at_most(std::size_t n) const;
    // Waits until the process holds at least `n` descriptors by settled
    // readings (a pipe that comes and goes does not end the wait); the
    // settled count last seen.
    std::size_t wait_settled_open_descriptors_at_least(std::size_t n) const;

private:
    TempDir dir_{"proxy-it"};
    fs::path log_path_;
    fs::path stderr_path_;
    pid_t pid_ = -1;
    int stderr_reader_ = -1;  // the read end of a never-read standard error
    std::string ready_line_;
    std::uint16_t http_port_ = 0;
    std::uint16_t socks_port_ = 0;
};

std::string hash_of(std::string_view text);

struct CurlResult {
    int exit_code = -1;
    std::string output;
};

// Runs curl with no proxy variables of the environment.
CurlResult run_curl(const std::string& args);
// Runs a shell command, standard error joined to its output.
CurlResult run_command(const std::string& command);

// ---------------------------------------------------------------------------
// Tests in a network namespace of their own

// Whether this process is the test program run again inside the namespaces
// that run_suite_in_namespaces made.
bool in_private_netns();
// Runs the tests of `suite` of this test program in a user namespace with its
// own network and mount namespaces, after `setup` (shell commands run there as
// its root, loopback already up); each of them must pass there.
void run_suite_in_namespaces(const std::string& suite, const std::string& setup);
// Why the namespaces of run_suite_in_namespaces, with `setup` run in them,
// cannot be made here (the system's words), or nothing when they can.
std::optional<std::string> namespaces_unavailable(const std::string& setup);

// ---------------------------------------------------------------------------
// The proxy's plain-text answers

// The proxy's own answers carry the server's date header; its value, when it
// is a well-formed HTTP date, is replaced by "<date>".
std::string mask_date(std::string response);
std::string recv_text_response(int fd);
std::string expected_text_response(const std::string& status_line, const std::string& body);

// One request on a connection of its own, answered with the proxy's plain-text
// answer of the given status line and body.
struct TextAnswerCase {
    std::string request;
    std::string status_line;
    std::string body;
};
void expect_text_answers(std::uint16_t port, const std::vector<TextAnswerCase>& cases);

// Default allow; "localhost" and 127.0.0.2 are denied. No name used here needs
// a DNS server.
inline constexpr const char* kPolicy = R"({"default":"allow","deny":["localhost","127.0.0.2/32"])";

class ProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        proxy_ = std::make_unique<ProxyProcess>(kPolicy);
        ASSERT_NE(proxy_->http_port(), 0) << "ready line: " << proxy_->ready_line() << proxy_->stderr_text();
    }
    std::unique_ptr<ProxyProcess> proxy_;
};

}  // namespace proxy_test
