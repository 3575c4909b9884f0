// The proxy process end to end: the real `velmorasandbox --run-proxy` driven
// by curl and by raw socket clients, against small servers on 127.0.0.1. Tests
// that need names that do not resolve run in a private network namespace
// (only its loopback is up) and are skipped where one cannot be made.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <nlohmann/json.hpp>

#include "network/logging.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Sockets

int connect_to(std::uint16_t port) {
  // Callers get a connected descriptor that they must close, or -1. On -1 the helpers below fail
  // at once and the test sees an empty answer.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only a part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE that would end the test program.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    // The failure is not reported; a test notices it by the answer that does not come.
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads until `want` bytes arrived, the peer closed, or the time ran out.
std::string recv_some(int fd, std::size_t want, std::chrono::milliseconds timeout = 5000ms) {
  std::string out;
  // One deadline for the whole call: data that trickles in does not extend the time.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.size() < want) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    // Never takes more than `want` bytes in all, so what follows stays in the socket for the next
    // read.
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - out.size()), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Whatever arrives first (empty when the peer closed or the time ran out).
std::string recv_any(int fd, std::chrono::milliseconds timeout = 10000ms) {
  // Waits once and reads once. An empty result does not tell a closed peer from a timeout.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {};
  char buf[65536];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Reads until the peer closes (or the time runs out); true when it closed.
bool recv_until_close(int fd, std::string& out, std::chrono::milliseconds timeout = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A reset counts as closed, like an orderly end. What arrived before it is already in `out`.
    if (n <= 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// One HTTP/1 answer with a Content-Length body.
std::string recv_http_response(int fd) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto end = out.find("\r\n\r\n");
    if (end != std::string::npos) {
      // Without a Content-Length the answer counts as complete at the end of its head.
      std::size_t length = 0;
      std::string head = out.substr(0, end);
      // Lower case makes the search independent of the sender's spelling.
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const auto pos = head.find("\r\ncontent-length: ");
      // 18 is the length of the line end, "content-length" and ": " together (2 + 14 + 2).
      if (pos != std::string::npos) length = std::stoul(head.substr(pos + 18));
      if (out.size() >= end + 4 + length) return out.substr(0, end + 4 + length);
    }
    // Asks for a single byte, so the loop stops exactly at the end of this answer and a following
    // one on the same connection is left unread.
    std::string more = recv_some(fd, 1, 1000ms);
    // Nothing came: either the second ran out or the peer closed. A socket that is readable yet
    // gave no data has been closed; otherwise the wait goes on until the deadline.
    if (more.empty()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) break;  // closed
      continue;
    }
    out += more;
  }
  // An incomplete answer is returned as far as it came, so a failing assertion can show it.
  return out;
}

// A listener on 127.0.0.1 whose connections are handed to `handler`, each on
// a thread of its own.
class TestServer {
 public:
  // Listens before it returns, so a test may connect at once. The handler runs on several threads
  // at a time when there are several connections, and what it refers to must live as long as the
  // server.
  explicit TestServer(std::function<void(int)> handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which makes the system choose a free one; getsockname reads it back below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started in the body of the constructor, when the members the thread uses have been
    // initialized.
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // A connection accepted while the server is ending is dropped without a handler.
        if (stopping_) {
          ::close(c);
          return;
        }
        // Counted before the handler starts, so a count of 0 means that nobody connected, not just
        // that nothing was served.
        ++accepted_;
        std::lock_guard lock(mutex_);
        workers_.emplace_back([this, c] {
          // The descriptor is closed right after the handler returns; a handler must not close it
          // itself.
          handler_(c);
          ::close(c);
        });
      }
    });
  }
  ~TestServer() {
    // Set before the shutdown that wakes the thread out of accept.
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The accepting thread ends first, so no worker can be added while the workers are joined.
    // Joining them waits for handlers still running, so a handler needs a time limit of its own.
    thread_.join();
    std::lock_guard lock(mutex_);
    for (auto& w : workers_) w.join();
  }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  std::function<void(int)> handler_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Atomic, as are the accepted connections below: one thread writes while another reads.
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  // Guards workers_, which the accepting thread fills and the destructor empties of running
  // threads.
  std::mutex mutex_;
  std::vector<std::thread> workers_;
};

// Echoes until the client ends its stream, then answers "BYE" and closes.
void echo_then_bye(int fd) {
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // A client silent for 10 s ends the echo without "BYE", so a test cannot hang here and does
    // not mistake the timeout for a half-close.
    if (::poll(&p, 1, 10000) <= 0) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    send_all(fd, std::string_view(buf, static_cast<std::size_t>(n)));
  }
  // Still reaches the client after a half-close, because only the client's sending side has ended.
  send_all(fd, "BYE");
}

// A small HTTP/1 origin: records each request head and body, answers 404
// with headers of its own and a body naming the request line.
class HttpOrigin {
 public:
  HttpOrigin()
      : server_([this](int fd) { serve(fd); }) {}
  std::uint16_t port() const { return server_.port(); }
  int accepted() const { return server_.accepted(); }
  // Returns a copy made under the lock, since connections may still be recording. An entry has the
  // same index here as in bodies().
  std::vector<std::string> heads() {
    std::lock_guard lock(mutex_);
    return heads_;
  }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }

 private:
  void serve(int fd) {
    // Bytes read but not yet used. It lives across requests, so a request that arrives together
    // with the one before it is not lost.
    std::string data;
    for (;;) {
      auto end = data.find("\r\n\r\n");
      while (end == std::string::npos) {
        std::string more = recv_any(fd);
        // The peer closed or stayed silent; this is the normal way out of the loop between
        // requests.
        if (more.empty()) return;
        data += more;
        end = data.find("\r\n\r\n");
      }
      std::string head = data.substr(0, end + 4);
      data.erase(0, end + 4);
      std::size_t length = 0;
      std::string lower_head = head;
      for (auto& c : lower_head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The position found in the lower-case copy also fits the original, as the change keeps
      // every length.
      if (auto pos = lower_head.find("\r\ncontent-length: "); pos != std::string::npos) {
        length = std::stoul(head.substr(pos + 18));
      }
      while (data.size() < length) {
        std::string more = recv_any(fd);
        if (more.empty()) return;
        data += more;
      }
      {
        // Recorded before the answer is sent: once a client has its answer, the request is in
        // heads() and bodies().
        std::lock_guard lock(mutex_);
        heads_.push_back(head);
        bodies_.push_back(data.substr(0, length));
      }
      // What is left belongs to the next request.
      data.erase(0, length);
      const std::string line = head.substr(0, head.find("\r\n"));
      // For a POST to /e with 5 bytes the body is "origin saw: POST /e HTTP/1.1 body=5" and a line
      // end.
      const std::string body = "origin saw: " + line + " body=" + std::to_string(length) + "\n";
      // The names are sent in mixed case, which lets a test see that the proxy passes them on in
      // lower case.
      send_all(fd, "HTTP/1.1 404 Not Found\r\nX-Origin: yes\r\nContent-Type: text/x-origin\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body);
    }
  }
  TestServer server_;
  std::mutex mutex_;
  std::vector<std::string> heads_;
  std::vector<std::string> bodies_;
};

// A port on 127.0.0.1 where nothing listens.
std::uint16_t closed_port() {
  // Binds without listening to learn a free port number, then gives it back; a connection to it is
  // then refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// ---------------------------------------------------------------------------
// The proxy process

std::string read_file(const fs::path& path) {
  // A file that does not exist reads as empty text, so the log and the error output can be asked
  // for before the proxy has written to them.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs one proxy as a child process for the life of the object. The constructor writes the log
// path into the policy, starts the binary and reads the ports from its ready line; the destructor
// ends the child and removes its files. Ports of 0 mean that the start failed, which a test must
// check before it connects.
class ProxyProcess {
 public:
  // `debug`: run with SBX_DEBUG set (empty); `session_id`: the value of
  // VELMORA_SANDBOX_SESSION_ID, or unset when absent.
  // `stderr_without_reader`: standard error is a pipe whose reader has gone,
  // and SIGPIPE starts at its default action.
  explicit ProxyProcess(const std::string& policy_without_logging_close, bool debug = false,
                        std::optional<std::string> session_id = std::string("it-session"),
                        bool stderr_without_reader = false) {
    // The process id and the counter keep apart the files of test programs that run together and
    // of several proxies in one program.
    dir_ = fs::temp_directory_path() / ("proxy-it-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(dir_);
    log_path_ = dir_ / "decisions.jsonl";
    stderr_path_ = dir_ / "stderr.txt";
    // The policy text ends with the logging member added here.
    const std::string policy = policy_without_logging_close + ",\"logging\":{\"decisionLogPath\":\"" +
                               log_path_.string() + "\"}}";
    // Falls back to the current directory when the variable is not set.
    const char* build = std::getenv("VELMORA_BUILD_DIR");
    const std::string binary =
        std::string(build ? build : ".") + "/packages/sandbox-helper/native/sandbox/velmorasandbox";
    int out[2];
    // Leaves pid_ at -1 and both ports at 0.
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      // Standard error goes to a file, which can be read again and again while the proxy runs.
      int err = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(err, 2);
      if (stderr_without_reader) {
        // With the read end closed, a write to this pipe fails. The default action of SIGPIPE
        // would then end a process that does not change it.
        int broken[2];
        if (::pipe(broken) == 0) {
          ::close(broken[0]);
          ::dup2(broken[1], 2);
        }
        ::signal(SIGPIPE, SIG_DFL);
      }
      ::close(out[0]);
      // Set or removed explicitly, so that the environment of the test run does not leak into the
      // proxy.
      if (session_id) {
        ::setenv("VELMORA_SANDBOX_SESSION_ID", session_id->c_str(), 1);
      } else {
        ::unsetenv("VELMORA_SANDBOX_SESSION_ID");
      }
      if (debug) {
        ::setenv("SBX_DEBUG", "", 1);
      } else {
        ::unsetenv("SBX_DEBUG");
      }
      ::execl(binary.c_str(), binary.c_str(), "--run-proxy", "--policy-json", policy.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent's copy of the write end is closed by now. If the child ends before it prints a
    // line, this read therefore sees the end of the pipe at once instead of waiting 10 s.
    ready_line_ = recv_line(out[0]);
    ::close(out[0]);
    unsigned h = 0, s = 0;
    // "OK 40001 40002" gives 40001 as the HTTP port and 40002 as the SOCKS port. A line that does
    // not hold both numbers leaves both ports at 0.
    if (std::sscanf(ready_line_.c_str(), "OK %u %u", &h, &s) == 2) {
      http_port_ = static_cast<std::uint16_t>(h);
      socks_port_ = static_cast<std::uint16_t>(s);
    }
  }
  ~ProxyProcess() {
    // Needed for the case that no child was started: kill with -1 would signal every process the
    // user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // Waits for the child to end, so that it no longer writes when its directory is removed.
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    // With an error code remove_all does not throw on a failed removal, which in a destructor
    // would end the program.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  pid_t pid() const { return pid_; }
  std::uint16_t http_port() const { return http_port_; }
  std::uint16_t socks_port() const { return socks_port_; }
  const std::string& ready_line() const { return ready_line_; }
  std::string stderr_text() const { return read_file(stderr_path_); }

  // One JSON object a line, in the order written. Without a log file the result is empty.
  std::vector<nlohmann::json> decisions() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(read_file(log_path_));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }
  // Waits until the log holds `n` lines (decisions are written before answers,
  // but a denied SOCKS session may still be closing).
  std::vector<nlohmann::json> wait_decisions(std::size_t n) const {
    // Looks up to 100 times, 20 ms apart, so about 2 s. The result may hold more than `n` lines,
    // which is why the tests compare the size again.
    for (int i = 0; i < 100; ++i) {
      auto d = decisions();
      if (d.size() >= n) return d;
      std::this_thread::sleep_for(20ms);
    }
    return decisions();
  }
  std::string wait_stderr_containing(const std::string& text) const {
    // Returns the whole text either way; when the wait fails, the caller's assertion shows what
    // was there instead.
    for (int i = 0; i < 100; ++i) {
      auto s = stderr_text();
      if (s.find(text) != std::string::npos) return s;
      std::this_thread::sleep_for(20ms);
    }
    return stderr_text();
  }

 private:
  static std::string recv_line(int fd) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    char c;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      // Waits in steps of 200 ms so that the deadline is looked at even when nothing arrives.
      if (::poll(&p, 1, 200) <= 0) continue;
      // The child closed its output, for example because it ended; the line so far is returned.
      if (::read(fd, &c, 1) != 1) break;
      line.push_back(c);
      if (c == '\n') break;
    }
    return line;
  }
  // Shared by all proxies of this test program.
  static inline std::atomic<int> counter_{0};
  fs::path dir_;
  fs::path log_path_;
  fs::path stderr_path_;
  pid_t pid_ = -1;
  std::string ready_line_;
  // 0 until a ready line was read.
  std::uint16_t http_port_ = 0;
  std::uint16_t socks_port_ = 0;
};

// The decision log holds hashes of hosts and addresses; this computes the same text for the
// comparison.
std::string hash_of(std::string_view text) { return sandbox::sha256_hex(text); }

struct CurlResult {
  // Stays -1 when the command could not be started or was ended by a signal.
  int exit_code = -1;
  std::string output;
};

// Runs curl with no proxy variables of the environment.
CurlResult run_curl(const std::string& args) {
  const std::string command =
      "env -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u all_proxy -u ALL_PROXY -u no_proxy "
      "-u NO_PROXY curl -s -S --max-time 20 " +
      args + " 2>&1";
  CurlResult r;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int status = ::pclose(p);
  // With standard error merged into the output, a failed run shows curl's message there beside its
  // exit code.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The proxy's own answers carry the server's date header; its value, when it
// is a well-formed HTTP date, is replaced by "<date>".
std::string mask_date(std::string response) {
  // Compiled once, on the first call.
  static const std::regex kDate(
      "(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
      "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT");
  const auto head_end = response.find("\r\n\r\n");
  const auto pos = response.find("\r\ndate: ");
  // A match after the head belongs to the body and is left alone.
  if (pos == std::string::npos || pos > head_end) return response;
  // 8 is the length of the line end, "date" and ": " together.
  const std::size_t value_at = pos + 8;
  const std::size_t value_end = response.find("\r\n", value_at);
  // A malformed date stays as it is and so makes the comparison with "<date>" fail.
  if (std::regex_match(response.substr(value_at, value_end - value_at), kDate)) {
    response.replace(value_at, value_end - value_at, "<date>");
  }
  return response;
}

// The usual way to read an answer made by the proxy itself: whole, and with its date made
// comparable.
std::string recv_text_response(int fd) { return mask_date(recv_http_response(fd)); }

// Fixes the fields, their order and their lower-case names. For "Missing CONNECT authority" the
// content-length is 25.
std::string expected_text_response(const std::string& status_line, const std::string& body) {
  return status_line + "\r\ncontent-type: text/plain\r\ncontent-length: " + std::to_string(body.size()) +
         "\r\ndate: <date>\r\n\r\n" + body;
}

// One request on a connection of its own, answered with the proxy's plain-text
// answer of the given status line and body.
struct TextAnswerCase {
  // Sent as it stands, so a case can hold a malformed request.
  std::string request;
  std::string status_line;
  std::string body;
};

void expect_text_answers(std::uint16_t port, const std::vector<TextAnswerCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // A new connection for each case, so that one refusal cannot affect the next.
    int fd = connect_to(port);
    send_all(fd, c.request);
    EXPECT_EQ(recv_text_response(fd), expected_text_response(c.status_line, c.body));
    ::close(fd);
  }
}

// Default allow; "localhost" and 127.0.0.2 are denied. No name used here needs
// a DNS server.
const char* kPolicy = R"({"default":"allow","deny":["localhost","127.0.0.2/32"])";

// Each test gets a proxy of its own, so its decision log and its error output start empty and can
// be compared as a whole.
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proxy_ = std::make_unique<ProxyProcess>(kPolicy);
    // A fatal failure here keeps the test body from running against port 0.
    ASSERT_NE(proxy_->http_port(), 0) << "ready line: " << proxy_->ready_line() << proxy_->stderr_text();
  }
  std::unique_ptr<ProxyProcess> proxy_;
};

// ---------------------------------------------------------------------------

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

TEST(ProxyStartup, DebugEventsAndSessionIds) {
  {
    // An empty SBX_DEBUG turns debug mode on; an empty session id is used as is.
    ProxyProcess proxy(R"({"default":"deny","allow":["a.example","b.example"],"deny":["c.example"])", true, "");
    ASSERT_NE(proxy.http_port(), 0) << proxy.stderr_text();
    // Two events are expected before any client connects, one at the start and one when the ports
    // are known.
    auto log = proxy.wait_decisions(2);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["event"], "debug");
    EXPECT_EQ(log[0]["session_id"], "");
    // The empty id leaves nothing after "session_id=". The counts are those of the policy above:
    // two names allowed, one denied.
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
    // Waits for the answer, which the proxy sends after it has written the decision.
    recv_http_response(fd);
    ::close(fd);
    auto log = proxy.wait_decisions(1);
    // A single line shows that the start and ready events were not written.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0]["session_id"].get<std::string>().starts_with("sbx-")) << log[0];
    EXPECT_EQ(log[0]["reason"], "deny_list");
  }
}

TEST_F(ProxyTest, DeniedConnectGetsTheBlockPageAndNothingIsConnected) {
  // Listens although nothing should reach it, so that its count can be checked at the end.
  TestServer target(echo_then_bye);
  int fd = connect_to(proxy_->http_port());
  send_all(fd, "CONNECT 127.0.0.2:" + std::to_string(target.port()) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string page = "Blocked by sandbox network policy\nDestination: 127.0.0.2:" +
                           std::to_string(target.port()) + "\nReason: deny list\nMatched rule: 127.0.0.2_32\n";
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
  // A literal address counts as its own resolved address and is logged as a hash.
  EXPECT_EQ(log[0]["resolved_ips"], nlohmann::json::array({hash_of("127.0.0.2")}));
  EXPECT_EQ(target.accepted(), 0);
}

TEST_F(ProxyTest, ConnectTunnelPassesReadAheadBytesAndHalfClose) {
  TestServer target(echo_then_bye);
  int fd = connect_to(proxy_->http_port());
  // The first bytes of the tunnel travel in the same segment as the request.
  send_all(fd, "CONNECT 127.0.0.1:" + std::to_string(target.port()) + " HTTP/1.1\r\n\r\nHELLO");
  const std::string ok = "HTTP/1.1 200 OK\r\n\r\n";
  // 19 bytes of answer head and 5 of echo. A proxy that dropped what it had read beyond the
  // request head would never return "HELLO".
  EXPECT_EQ(recv_some(fd, ok.size() + 5), ok + "HELLO");
  send_all(fd, "MORE");
  EXPECT_EQ(recv_some(fd, 4), "MORE");
  // Half-close: the target sees the end of the stream and still answers.
  ::shutdown(fd, SHUT_WR);
  std::string rest;
  // True means that the proxy closed its side after the target did, not that the time ran out.
  EXPECT_TRUE(recv_until_close(fd, rest));
  EXPECT_EQ(rest, "BYE");
  ::close(fd);

  auto log = proxy_->wait_decisions(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["decision"], "allow");
  EXPECT_EQ(log[0]["reason"], "default_allow");
  // A decision by the default names no rule, so the field is null.
  EXPECT_EQ(log[0]["matched_rule"], nullptr);
  // Gives an error line that comes late the time to show up; a tunnel that ends in order writes
  // none.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(proxy_->stderr_text(), "");
}

TEST_F(ProxyTest, TargetClosingFirstStillLetsTheClientSend) {
  // The target ends its stream at once, then reads what the client sends.
  std::promise<std::string> received;
  // The handler runs on another thread, so what it received comes back through a future.
  auto got = received.get_future();
  // `received` is declared before the server, so it still exists when the destructor waits for
  // this handler.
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
  // The end of the target's stream reaches the client as the end of its input, while the client's
  // own sending side stays open.
  EXPECT_TRUE(recv_until_close(fd, nothing));
  EXPECT_EQ(nothing, "");
  send_all(fd, "late data");
  ::shutdown(fd, SHUT_WR);
  // Waits with a limit, since get() alone would block for good if the handler never finished.
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(got.get(), "late data");
  ::close(fd);
}

TEST_F(ProxyTest, ConnectRefusals) {
  const std::uint16_t closed = closed_port();
  // The first four fail while the authority is read: no host at all, 70000 above the largest port
  // 65535, nothing after the colon, and a bracket that is never closed. No name is looked up for
  // them, so example.com needs no DNS here.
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
  // The exact text shows that the four malformed requests wrote nothing to standard error.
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
  // The brackets only separate the address from the port, so the log below has the hash of "::1"
  // without them.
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

TEST_F(ProxyTest, CurlTunnelsAndForwardsThroughTheHttpPort) {
  HttpOrigin origin;
  const std::string proxy = "-x http://127.0.0.1:" + std::to_string(proxy_->http_port());
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/path?q=1";

  // -i puts the answer head in the output, so the field names can be checked as they reach the
  // client.
  auto plain = run_curl(proxy + " -i " + url);
  EXPECT_EQ(plain.exit_code, 0) << plain.output;
  EXPECT_TRUE(plain.output.starts_with("HTTP/1.1 404 Not Found\r\n")) << plain.output;
  // The origin's field names reach the client in lower case, values as sent.
  EXPECT_NE(plain.output.find("\r\nx-origin: yes\r\ncontent-type: text/x-origin\r\ncontent-length: "),
            std::string::npos)
      << plain.output;
  EXPECT_EQ(plain.output.find("X-Origin"), std::string::npos) << plain.output;
  EXPECT_NE(plain.output.find("origin saw: GET /path?q=1 HTTP/1.1 body=0\n"), std::string::npos);

  // -p makes curl use CONNECT for a plain http URL too, so the same origin is reached through a
  // tunnel.
  auto tunnelled = run_curl("-p " + proxy + " " + url);
  EXPECT_EQ(tunnelled.exit_code, 0) << tunnelled.output;
  EXPECT_EQ(tunnelled.output, "origin saw: GET /path?q=1 HTTP/1.1 body=0\n");

  auto heads = origin.heads();
  // The runs follow each other, so index 0 is the forwarded request and index 1 the tunnelled one.
  ASSERT_EQ(heads.size(), 2u);
  // Forwarded: origin form on the wire, host with its port, no proxy fields.
  EXPECT_TRUE(heads[0].starts_with("GET /path?q=1 HTTP/1.1\r\n")) << heads[0];
  EXPECT_NE(heads[0].find("host: 127.0.0.1:" + std::to_string(origin.port()) + "\r\n"), std::string::npos) << heads[0];
  // Leaves out the first letter so that both "Proxy-" and "proxy-" would be found.
  EXPECT_EQ(heads[0].find("roxy-"), std::string::npos) << heads[0];

  auto log = proxy_->wait_decisions(2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["protocol"], "http");
  // The logged URL stops after the port: the path and the query are not written to the log.
  EXPECT_EQ(log[0]["url"], "http://127.0.0.1:" + std::to_string(origin.port()));
  EXPECT_EQ(log[1]["protocol"], "connect");
}

TEST_F(ProxyTest, TwoRequestsOnOneConnectionAndDuplicateHostDropped) {
  HttpOrigin origin;
  const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
  int fd = connect_to(proxy_->http_port());
  // The target names the origin in full, while both Host fields name other hosts; the target must
  // win.
  send_all(fd, "GET http://" + authority + "/one HTTP/1.1\r\nHost: a.example\r\nHost: b.example\r\n\r\n");
  const std::string first = recv_http_response(fd);
  // The same connection now carries a request with a bare path, whose destination comes from Host.
  send_all(fd, "GET /two HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
  const std::string second = recv_http_response(fd);
  ::close(fd);
  EXPECT_NE(first.find("origin saw: GET /one HTTP/1.1"), std::string::npos) << first;
  EXPECT_NE(second.find("origin saw: GET /two HTTP/1.1"), std::string::npos) << second;
  auto heads = origin.heads();
  ASSERT_EQ(heads.size(), 2u);
  // The complete head: one host field, taken from the target, in place of the two that were sent.
  EXPECT_EQ(heads[0], "GET /one HTTP/1.1\r\nhost: " + authority + "\r\n\r\n");
}

TEST_F(ProxyTest, PlainRequestRefusals) {
  HttpOrigin origin;
  // An https URL on the plain port, no host, a host that is not ASCII, a denied address and a
  // refused connection. Failing to reach the destination is a 400 here, where CONNECT answers 502.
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
  // Three of the five reach a decision; the two without a usable host are refused before it.
  auto log = proxy_->wait_decisions(3);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["protocol"], "https");
  EXPECT_EQ(log[0]["port"], 443);
  EXPECT_EQ(log[0]["reason"], "unsupported_protocol");
  // The protocol is refused before any address is considered, so the list is empty even for a
  // literal address.
  EXPECT_EQ(log[0]["resolved_ips"], nlohmann::json::array());
  EXPECT_EQ(log[1]["decision"], "deny");
  EXPECT_EQ(log[2]["decision"], "allow");
  EXPECT_EQ(origin.accepted(), 0);
  // A failed plain request is told to the client alone, unlike a failed CONNECT, which also writes
  // a line to standard error.
  EXPECT_EQ(proxy_->stderr_text(), "");
}

TEST_F(ProxyTest, HeadRequestsGetTheProxysAnswersWithoutBody) {
  // A HEAD answer carries the head only, so the next answer on the same
  // connection is read from its first byte.
  int fd = connect_to(proxy_->http_port());
  const std::string page = "Blocked by sandbox network policy\nDestination: 127.0.0.2:80\nReason: deny list\n"
                           "Matched rule: 127.0.0.2_32\n";
  // The head still gives the content-length of the page that a GET would get.
  const std::string head = expected_text_response("HTTP/1.1 403 Forbidden", page);
  const std::string head_only = head.substr(0, head.size() - page.size());
  send_all(fd, "HEAD http://127.0.0.2/ HTTP/1.1\r\n\r\n");
  // "<date>" stands for the 29 characters of the date.
  EXPECT_EQ(mask_date(recv_some(fd, head_only.size() - 6 + 29)), head_only);
  // If a body had followed the first answer, its bytes would now stand in front of this one.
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
  // Content-Length covers the embedded request exactly, so it is body and nothing else.
  send_all(fd, "POST http://127.0.0.2/ HTTP/1.1\r\nContent-Length: " + std::to_string(smuggled.size()) +
                   "\r\n\r\n" + smuggled);
  const std::string first = recv_http_response(fd);
  EXPECT_TRUE(first.starts_with("HTTP/1.1 403 Forbidden\r\n")) << first;
  // The proxy may answer this request or have closed the connection; the test accepts both and
  // looks only for traces of the embedded one.
  send_all(fd, "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/after HTTP/1.1\r\n\r\n");
  std::string rest;
  // Ends after 1.5 s if the connection is kept open.
  recv_until_close(fd, rest, 1500ms);
  ::close(fd);
  // The origin's answers repeat the request line, so a forwarded embedded request would show up
  // here as well as in the origin's records.
  EXPECT_EQ(rest.find("smuggled"), std::string::npos) << rest;
  for (const auto& head : origin.heads()) EXPECT_EQ(head.find("smuggled"), std::string::npos);
}

TEST_F(ProxyTest, ExpectContinueIsAnsweredWhenTheBodyIsWanted) {
  HttpOrigin origin;
  const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
  int fd = connect_to(proxy_->http_port());
  send_all(fd, "POST http://" + authority + "/e HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  // The interim answer is 25 bytes long. The body is sent only after it, so a proxy that waited
  // for the body first would fail here.
  EXPECT_EQ(recv_some(fd, 25), "HTTP/1.1 100 Continue\r\n\r\n");
  send_all(fd, "12345");
  const std::string answer = recv_http_response(fd);
  EXPECT_NE(answer.find("origin saw: POST /e HTTP/1.1 body=5"), std::string::npos) << answer;
  ::close(fd);
  ASSERT_EQ(origin.bodies().size(), 1u);
  // The body reaches the origin whole although it came after the interim answer.
  EXPECT_EQ(origin.bodies()[0], "12345");

  // A refused request never asks for its body; the connection then ends, so
  // that a body sent late cannot be read as a request.
  fd = connect_to(proxy_->http_port());
  send_all(fd, "POST http://127.0.0.2/ HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  std::string rest;
  EXPECT_TRUE(recv_until_close(fd, rest));
  ::close(fd);
  // The refusal is the first thing sent; an interim 100 before it would fail this check.
  EXPECT_TRUE(rest.starts_with("HTTP/1.1 403 Forbidden\r\n")) << rest;
}

TEST_F(ProxyTest, LargeBodiesStreamBothWays) {
  HttpOrigin origin;
  const fs::path file = fs::temp_directory_path() / ("proxy-it-body-" + std::to_string(::getpid()));
  // 1 << 20 is 1048576 bytes, the number that the origin reports below.
  std::string body(1 << 20, 'x');
  // Marks the start of each block of 4096 bytes with a letter: 'a' for block 0, 'b' for block 1,
  // 'a' again for block 26. Blocks lost or swapped on the way then change the content.
  for (std::size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>('a' + (i / 4096) % 26);
  // The stream is a temporary and closes at the end of this statement, so the file is complete
  // when curl reads it.
  std::ofstream(file, std::ios::binary) << body;
  auto r = run_curl("-x http://127.0.0.1:" + std::to_string(proxy_->http_port()) + " --data-binary @" +
                    file.string() + " http://127.0.0.1:" + std::to_string(origin.port()) + "/upload");
  fs::remove(file);
  EXPECT_EQ(r.output, "origin saw: POST /upload HTTP/1.1 body=1048576\n");
  auto bodies = origin.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  // Compared as a bool, so that a failure does not print two bodies of a megabyte each.
  EXPECT_TRUE(bodies[0] == body);
}

// ---------------------------------------------------------------------------
// SOCKS5

std::string bytes(std::initializer_list<int> list) {
  // Builds the string byte by byte, so zero bytes and values up to 255 are kept.
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// High byte first, as SOCKS sends it: port 80 gives 0, 80 and port 443 gives 1, 187.
std::string port_bytes(std::uint16_t port) { return bytes({port >> 8, port & 0xFF}); }

TEST_F(ProxyTest, SocksExchangesByteForByte) {
  TestServer target(echo_then_bye);
  struct Case {
    std::string name;
    std::string send;
    // Everything the proxy sends before it closes, the answer to the greeting included.
    std::string reply;
    std::string error_line;  // empty: no line expected
  };
  // Address type 1 is IPv4: four address bytes, then the port.
  const std::string ipv4_dest = bytes({1, 127, 0, 0, 1}) + port_bytes(target.port());
  // Address type 3 is a name: its length, 9, then the characters, then the port.
  const std::string denied_name = bytes({3, 9}) + "localhost" + port_bytes(80);
  const std::vector<Case> cases = {
      {"version 4 greeting", bytes({4, 1, 0}), "",
       "sandbox: SOCKS5 client error: SOCKS protocol error: unsupported SOCKS version: 4\n"},
      {"no methods", bytes({5, 0}), "", "sandbox: SOCKS5 client error: SOCKS protocol error: no authentication methods\n"},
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
    // The cases share one proxy, so the error output grows; each case must add exactly its own
    // line to what was there.
    const std::string before = proxy_->stderr_text();
    int fd = connect_to(proxy_->socks_port());
    send_all(fd, c.send);
    // The request stops after two bytes. The half-close tells the proxy that no more will come,
    // and the client can still read the answer.
    if (c.name == "early eof") ::shutdown(fd, SHUT_WR);
    std::string reply;
    // Every one of these errors must end the connection.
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
  // The bind request named this server's address and must not have led to a connection.
  EXPECT_EQ(target.accepted(), 0);
}

TEST_F(ProxyTest, SocksConnectRelaysAndReportsTheBoundAddress) {
  TestServer target(echo_then_bye);
  int fd = connect_to(proxy_->socks_port());
  // Greeting and request are sent apart here, each after the answer to the one before.
  send_all(fd, bytes({5, 1, 0}));
  EXPECT_EQ(recv_some(fd, 2), bytes({5, 0}));
  send_all(fd, bytes({5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(target.port()));
  // Four bytes of answer head, four of address and two of port.
  const std::string reply = recv_some(fd, 10);
  ASSERT_EQ(reply.size(), 10u);
  // The port is left out of the comparison: it belongs to the proxy's own end of the connection
  // and differs from run to run.
  EXPECT_EQ(reply.substr(0, 8), bytes({5, 0, 0, 1, 127, 0, 0, 1}));
  send_all(fd, "ping");
  EXPECT_EQ(recv_some(fd, 4), "ping");
  ::shutdown(fd, SHUT_WR);
  std::string rest;
  EXPECT_TRUE(recv_until_close(fd, rest));
  // The half-close passed through the relay, since the target says "BYE" only after it.
  EXPECT_EQ(rest, "BYE");
  ::close(fd);

  // A refused port answers 05; the session's error names the target.
  const std::uint16_t closed = closed_port();
  fd = connect_to(proxy_->socks_port());
  // Greeting and request in one piece: the proxy must not lose what it read beyond the greeting.
  send_all(fd, bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(closed));
  std::string refused;
  recv_until_close(fd, refused);
  ::close(fd);
  // Result 5 is a refused connection; the address that follows is the requested one.
  EXPECT_EQ(refused, bytes({5, 0, 5, 5, 0, 1, 127, 0, 0, 1}) + port_bytes(closed));
  EXPECT_NE(proxy_->wait_stderr_containing("failed to connect")
                .find("sandbox: SOCKS5 client error: SOCKS IO error: failed to connect to 127.0.0.1:" +
                      std::to_string(closed) + ": Connection refused (os error 111)\n"),
            std::string::npos);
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
    // The answer to the greeting, then result 4, host unreachable. The address after it is not
    // compared.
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
  // Address type 4 with twelve zero bytes and 1, 2, 3, 4: the last two groups are 0x0102 and
  // 0x0304, written 102 and 304.
  const std::string dest = bytes({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}) + port_bytes(80);
  send_all(fd, bytes({5, 1, 0, 5, 1, 0}) + dest);
  std::string reply;
  EXPECT_TRUE(recv_until_close(fd, reply));
  ::close(fd);
  // Result 2, denied by policy, with the address as it was sent.
  EXPECT_EQ(reply, bytes({5, 0, 5, 2, 0}) + dest);
  EXPECT_EQ(proxy.wait_stderr_containing("denied"),
            "sandbox: SOCKS5 client error: SOCKS policy denied: ::102:304:80 denied by policy\n");
  auto log = proxy.wait_decisions(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["host_hash"], hash_of("::102:304"));
  // The colons of the address become underscores in the logged rule name.
  EXPECT_EQ(log[0]["matched_rule"], "__102_304");
}

TEST_F(ProxyTest, CurlThroughSocks) {
  HttpOrigin origin;
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/s";
  // With --socks5 curl resolves names itself and sends an address; with --socks5-hostname it sends
  // the name. Both forms must work for a literal address.
  auto a = run_curl("--socks5 127.0.0.1:" + std::to_string(proxy_->socks_port()) + " " + url);
  EXPECT_EQ(a.output, "origin saw: GET /s HTTP/1.1 body=0\n");
  auto b = run_curl("--socks5-hostname 127.0.0.1:" + std::to_string(proxy_->socks_port()) + " " + url);
  EXPECT_EQ(b.output, "origin saw: GET /s HTTP/1.1 body=0\n");
  // The name goes to the proxy unresolved, so the rule for "localhost" applies to it.
  auto denied = run_curl("--socks5-hostname 127.0.0.1:" + std::to_string(proxy_->socks_port()) +
                         " http://localhost:" + std::to_string(origin.port()) + "/");
  EXPECT_NE(denied.exit_code, 0);
  // Two connections for the two allowed runs; the denied one added none.
  EXPECT_EQ(origin.accepted(), 2);
  auto log = proxy_->wait_decisions(3);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2]["decision"], "deny");
}

TEST(ProxyListeners, AcceptFailuresPauseAndTheListenersRecover) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks need descriptors of their own and end the
  // process when none is left.
  GTEST_SKIP() << "not meaningful in a sanitizer build";
#endif
  ProxyProcess proxy(R"({"default":"allow","deny":["localhost"])");
  ASSERT_NE(proxy.http_port(), 0) << proxy.stderr_text();
  // Leave the proxy no descriptor to accept with: the limit is its lowest
  // free descriptor number.
  std::vector<int> open_fds;
  // Reads the descriptor table of the proxy, not of this program.
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(proxy.pid()) + "/fd")) {
    open_fds.push_back(std::stoi(entry.path().filename().string()));
  }
  // With 0, 1, 2, 3 and 5 open this ends at 4. A limit of 4 allows the numbers 0 to 3, which are
  // all taken, so the next accept must fail.
  int lowest_free = 0;
  while (std::find(open_fds.begin(), open_fds.end(), lowest_free) != open_fds.end()) ++lowest_free;
  rlimit original{};
  ASSERT_EQ(::prlimit(proxy.pid(), RLIMIT_NOFILE, nullptr, &original), 0);
  rlimit tight = original;
  // Lowers the soft limit only. Going back up to the unchanged hard limit needs no privilege.
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::prlimit(proxy.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);

  std::vector<int> clients;
  // These connect although the proxy cannot accept: the system completes the connections and keeps
  // them in the listener's queue.
  for (int i = 0; i < 20; ++i) clients.push_back(connect_to(proxy.socks_port()));
  const int http_client = connect_to(proxy.http_port());
  // Long enough for several attempts to accept, so that the pause between them can be seen in the
  // count.
  std::this_thread::sleep_for(2500ms);
  // Each failed attempt is reported, but the loop waits between attempts
  // instead of spinning.
  const std::string text = proxy.stderr_text();
  const std::string line = "sandbox: SOCKS5 accept error: Too many open files (os error 24)\n";
  std::size_t lines = 0;
  for (std::size_t pos = 0; (pos = text.find(line, pos)) != std::string::npos; pos += line.size()) ++lines;
  EXPECT_GE(lines, 1u) << text;
  // 8 reports in 2.5 s leave room for a pause between attempts; a loop without one would write far
  // more.
  EXPECT_LE(lines, 8u);

  // With descriptors again, both listeners serve the connections that waited.
  ASSERT_EQ(::prlimit(proxy.pid(), RLIMIT_NOFILE, &original, nullptr), 0);
  // This connection has waited in the queue since before the limit was lifted.
  send_all(http_client, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(recv_text_response(http_client),
            expected_text_response("HTTP/1.1 400 Bad Request", "proxy request error: missing host header"));
  ::close(http_client);
  // The last of the 20 in the queue: when it is served, those ahead of it have been accepted too.
  const int last = clients.back();
  clients.pop_back();
  send_all(last, bytes({5, 1, 0, 5, 1, 0, 3, 9}) + "localhost" + port_bytes(80));
  std::string reply;
  EXPECT_TRUE(recv_until_close(last, reply));
  // "localhost" is denied, so a complete exchange can be checked without a target.
  EXPECT_EQ(reply, bytes({5, 0, 5, 2, 0, 3, 9}) + "localhost" + port_bytes(80));
  ::close(last);
  for (int fd : clients) ::close(fd);
  EXPECT_EQ(proxy.stderr_text().find("sandbox: CONNECT"), std::string::npos);
}

TEST(ProxyListeners, StandardErrorWithoutReaderEndsNothing) {
  // The last argument gives the proxy a standard error that nobody reads.
  ProxyProcess proxy(R"({"default":"allow","deny":["localhost"])", false, std::string("it-session"), true);
  ASSERT_NE(proxy.http_port(), 0);
  // Each of these writes a line to standard error, which now fails.
  int fd = connect_to(proxy.socks_port());
  ::close(fd);
  fd = connect_to(proxy.http_port());
  send_all(fd, "CONNECT 127.0.0.1:" + std::to_string(closed_port()) + " HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(recv_http_response(fd).starts_with("HTTP/1.1 502 Bad Gateway\r\n"));
  ::close(fd);
  // Leaves time for the failing writes to take effect before the process is looked at.
  std::this_thread::sleep_for(200ms);
  int status = 0;
  // With WNOHANG a result of 0 means that the child is still running.
  EXPECT_EQ(::waitpid(proxy.pid(), &status, WNOHANG), 0) << "ended by signal " << WTERMSIG(status);
  // Running is not enough: the proxy must also still answer.
  fd = connect_to(proxy.http_port());
  send_all(fd, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(recv_text_response(fd),
            expected_text_response("HTTP/1.1 400 Bad Request", "proxy request error: missing host header"));
  ::close(fd);
}

// ---------------------------------------------------------------------------
// HTTP/2 by prior knowledge

// A small blocking HTTP/2 client over one connection, for exact streams.
class H2Client {
 public:
  // What is known of one stream. Looking up an id for the first time makes an entry with these
  // defaults, so waiting on a stream that has not answered yet simply sees status 0.
  struct Stream {
    int status = 0;
    // The last value wins for a repeated name; ":status" is kept here as well.
    std::map<std::string, std::string> headers;
    std::string body;
    // Shrinks from the front as read_body passes the bytes on.
    std::string to_send;
    bool end_after_send = false;
    bool ended = false;   // the server ended its side
    // Follows `ended` once the client's side is over too, or comes alone after a reset.
    bool closed = false;
    std::uint32_t error = 0;
  };

  // Connects, then sets up the session with this object as user data, so the object must not move.
  // The SETTINGS frame is queued, not sent; run_until does all the writing.
  explicit H2Client(std::uint16_t port) : fd_(connect_to(port)) {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, &H2Client::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &H2Client::on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &H2Client::on_frame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &H2Client::on_close);
    nghttp2_session_client_new(&session_, cb, this);
    // Can be freed at once, as the session keeps a copy of the callbacks.
    nghttp2_session_callbacks_del(cb);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Client() {
    nghttp2_session_del(session_);
    if (fd_ >= 0) ::close(fd_);
  }

  // Starts a request; the stream stays open for DATA unless `end` is set.
  int request(const std::vector<std::pair<std::string, std::string>>& fields, bool end, std::string body = {}) {
    // The entries refer to the strings in `fields`, which the library copies during the submit
    // below.
    std::vector<nghttp2_nv> nva;
    for (const auto& [n, v] : fields) {
      nva.push_back(nghttp2_nv{const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(n.data())),
                               const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(v.data())), n.size(),
                               v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    provider.read_callback = &H2Client::read_body;
    // A finished request without a body gets no provider, so its HEADERS frame carries the end of
    // the stream. In all other cases read_body supplies the DATA.
    const bool with_body = !end || !body.empty();
    const int id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), with_body ? &provider : nullptr, this);
    // Filled in after the submit, which yields the id; the library asks for the body no earlier
    // than the next run_until.
    streams_[id].to_send = std::move(body);
    streams_[id].end_after_send = end;
    return id;
  }
  void send(int id, const std::string& data, bool end) {
    streams_[id].to_send += data;
    streams_[id].end_after_send = end;
    // A stream whose read_body had nothing to give is asleep, and this wakes it.
    nghttp2_session_resume_data(session_, id);
  }
  Stream& stream(int id) { return streams_[id]; }

  // Exchanges frames until `done` holds or the time runs out.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // Empties the library's output first; waiting for an answer before the request has left
      // would only use up the time.
      for (;;) {
        const std::uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(session_, &data);
        if (n <= 0) break;
        send_all(fd_, std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)));
      }
      // Comes after the sending, so that queued frames leave even if nothing remains to wait for.
      if (done()) return true;
      pollfd p{fd_, POLLIN, 0};
      // The short wait lets the loop look at `done` and the deadline again when the server is
      // silent.
      if (::poll(&p, 1, 50) > 0) {
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return done();
        // Runs the callbacks for each frame in the buffer; a negative result is an error the
        // session cannot recover from.
        if (nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buf), static_cast<std::size_t>(n)) < 0) {
          return done();
        }
      }
    }
    // The last round may have brought what was awaited, so the condition is asked once more after
    // the deadline.
    return done();
  }

 private:
  static H2Client& of(void* p) { return *static_cast<H2Client*>(p); }
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto& s = of(user).streams_[frame->hd.stream_id];
    const std::string n(reinterpret_cast<const char*>(name), namelen);
    const std::string v(reinterpret_cast<const char*>(value), valuelen);
    // An answer has this field before the others, so a status other than 0 does not yet mean that
    // the rest has been looked at by a test; tests read the fields after run_until returns.
    if (n == ":status") s.status = std::stoi(v);
    s.headers[n] = v;
    return 0;
  }
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                     void* user) {
    of(user).streams_[id].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    // Ignores frames of the connection itself (stream 0). An answer without a body ends on its
    // HEADERS frame, others on DATA.
    if (frame->hd.stream_id != 0 && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) &&
        (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS)) {
      of(user).streams_[frame->hd.stream_id].ended = true;
    }
    return 0;
  }
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t error, void* user) {
    // Keeps the entry after the library has dropped the stream, so the tests can still read it.
    auto& s = of(user).streams_[id];
    s.closed = true;
    s.error = error;
    return 0;
  }
  static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void* user) {
    auto& s = of(user).streams_[id];
    // Sends no more than the library has room for; a longer body takes several calls.
    const std::size_t n = std::min(length, s.to_send.size());
    std::memcpy(buf, s.to_send.data(), n);
    s.to_send.erase(0, n);
    if (s.to_send.empty()) {
      // The end is marked together with the last bytes, or on an empty frame when there are none
      // left.
      if (s.end_after_send) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      } else if (n == 0) {
        // An open tunnel with nothing to send: the library leaves the stream alone until send()
        // resumes it.
        return NGHTTP2_ERR_DEFERRED;
      }
    }
    return static_cast<ssize_t>(n);
  }

  int fd_;
  nghttp2_session* session_ = nullptr;
  std::map<int, Stream> streams_;
};

TEST_F(ProxyTest, NghttpSendsSeveralStreamsByPriorKnowledge) {
  HttpOrigin origin;
  const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
  const std::string base = "http://127.0.0.1:" + std::to_string(proxy_->http_port());
  // The semicolon ends the curl command, so the output and the exit code of interest are those of
  // nghttp. The authority given here names the origin, while the URLs lead to the proxy.
  auto r = run_curl("--version >/dev/null; nghttp -v -H ':authority: " + authority + "' " + base + "/a " + base +
                    "/b " + base + "/c");
  // nghttp is run through the same helper for its environment; curl only
  // prints its version into the void.
  std::size_t statuses = 0;
  // Finds each ":status: 404" of the verbose output once.
  for (std::size_t pos = 0; (pos = r.output.find(":status: 404", pos)) != std::string::npos; ++pos) ++statuses;
  EXPECT_EQ(statuses, 3u) << r.output;
  EXPECT_NE(r.output.find("origin saw: GET /b HTTP/1.1 body=0"), std::string::npos) << r.output;
  EXPECT_EQ(origin.heads().size(), 3u);
  // The authority of the stream must become the host field towards the origin.
  for (const auto& head : origin.heads()) EXPECT_NE(head.find("host: " + authority + "\r\n"), std::string::npos);
  auto log = proxy_->wait_decisions(3);
  ASSERT_EQ(log.size(), 3u);
  for (const auto& line : log) EXPECT_EQ(line["protocol"], "http");

  // HTTP/1.1 clients are still served on the same port.
  auto plain = run_curl("-x http://127.0.0.1:" + std::to_string(proxy_->http_port()) + " http://" + authority + "/h1");
  EXPECT_EQ(plain.output, "origin saw: GET /h1 HTTP/1.1 body=0\n");
}

TEST_F(ProxyTest, Http2DeniedStreamGetsTheBlockPageWhileOthersGoOn) {
  HttpOrigin origin;
  H2Client client(proxy_->http_port());
  const std::string allowed = "127.0.0.1:" + std::to_string(origin.port());
  const std::string denied = "127.0.0.2:" + std::to_string(origin.port());
  const int a = client.request({{":method", "GET"}, {":scheme", "http"}, {":authority", allowed}, {":path", "/ok"}}, true);
  const int d = client.request({{":method", "GET"}, {":scheme", "http"}, {":authority", denied}, {":path", "/no"}}, true);
  // Its five bytes are sent as DATA, which the origin must see as a body of length 5.
  const int p = client.request({{":method", "POST"}, {":scheme", "http"}, {":authority", allowed}, {":path", "/post"},
                                {"content-length", "5"}},
                               true, "hello");
  // All three share one connection, so the wait also shows that the denied stream does not stall
  // the others.
  ASSERT_TRUE(client.run_until([&] { return client.stream(a).closed && client.stream(d).closed && client.stream(p).closed; }))
      << client.stream(a).status << client.stream(d).status << client.stream(p).status << client.stream(a).closed
      << client.stream(d).closed << client.stream(p).closed;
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
  // The value is dressed up as a small response head, the form that mask_date works on.
  EXPECT_EQ(mask_date("\r\ndate: " + client.stream(d).headers["date"] + "\r\n\r\n"), "\r\ndate: <date>\r\n\r\n");
  // The two allowed requests; the denied one never came to the origin.
  ASSERT_EQ(origin.bodies().size(), 2u);
  auto log = proxy_->wait_decisions(3);
  ASSERT_EQ(log.size(), 3u);

  // A HEAD stream gets the head of the block page and no DATA.
  const int h = client.request({{":method", "HEAD"}, {":scheme", "http"}, {":authority", denied}, {":path", "/h"}}, true);
  ASSERT_TRUE(client.run_until([&] { return client.stream(h).closed; }));
  EXPECT_EQ(client.stream(h).status, 403);
  // Same destination and rule, so the page has the same length as for the GET, although none of it
  // is sent.
  EXPECT_EQ(client.stream(h).headers["content-length"], client.stream(d).headers["content-length"]);
  EXPECT_EQ(client.stream(h).body, "");
  EXPECT_TRUE(client.stream(h).ended);
  EXPECT_EQ(client.stream(h).error, 0u);
}

TEST_F(ProxyTest, Http2ConnectTunnelsOverOneStream) {
  TestServer target(echo_then_bye);
  H2Client client(proxy_->http_port());
  const int t = client.request({{":method", "CONNECT"}, {":authority", "127.0.0.1:" + std::to_string(target.port())}}, false);
  const int denied = client.request({{":method", "CONNECT"}, {":authority", "127.0.0.2:443"}}, false);
  // The refused CONNECT is awaited by the end of the server's side: the client's side is still
  // open, so it might not be closed yet.
  ASSERT_TRUE(client.run_until([&] { return client.stream(t).status != 0 && client.stream(denied).ended; }));
  EXPECT_EQ(client.stream(t).status, 200);
  EXPECT_EQ(client.stream(denied).status, 403);

  client.send(t, "over h2", false);
  ASSERT_TRUE(client.run_until([&] { return client.stream(t).body == "over h2"; })) << client.stream(t).body;
  // The end of the client's stream reaches the target as a half-close; its
  // answer and its own end come back on the stream.
  client.send(t, "", true);
  ASSERT_TRUE(client.run_until([&] { return client.stream(t).closed; }));
  // The echo from before and the target's farewell, both collected in one body.
  EXPECT_EQ(client.stream(t).body, "over h2BYE");
  EXPECT_TRUE(client.stream(t).ended);
  EXPECT_EQ(client.stream(t).error, 0u);

  // A failure of the tunnel is a reset of its stream.
  const int refused = client.request({{":method", "CONNECT"}, {":authority", "127.0.0.1:" + std::to_string(closed_port())}}, false);
  ASSERT_TRUE(client.run_until([&] { return client.stream(refused).ended; }));
  EXPECT_EQ(client.stream(refused).status, 502);
  EXPECT_TRUE(client.stream(refused).body.starts_with("Failed to connect to target: ")) << client.stream(refused).body;

  auto log = proxy_->wait_decisions(3);
  // Allowed, denied and failed tunnels each leave one decision.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["protocol"], "connect");
}

TEST_F(ProxyTest, Http2TunnelResetWhenTheTargetFails) {
  // The target resets the connection after the first bytes.
  TestServer target([](int fd) {
    recv_any(fd);
    // Makes the close that follows the handler a reset, not an orderly end.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  });
  H2Client client(proxy_->http_port());
  const int t = client.request({{":method", "CONNECT"}, {":authority", "127.0.0.1:" + std::to_string(target.port())}}, false);
  // Makes sure that the tunnel stands before the byte that provokes the reset is sent.
  ASSERT_TRUE(client.run_until([&] { return client.stream(t).status != 0; }));
  client.send(t, "x", false);
  ASSERT_TRUE(client.run_until([&] { return client.stream(t).closed; }));
  // An error code other than 0 is how the client learns that the data was cut off.
  EXPECT_NE(client.stream(t).error, 0u);
  EXPECT_NE(proxy_->wait_stderr_containing("CONNECT tunnel error").find(
                "sandbox: CONNECT tunnel error (session=it-session): proxy request error: "),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// Name resolution, in a private network namespace: names that do not resolve
// fail there at once, without any query leaving the machine.

bool in_private_netns() { return std::getenv("VELMORA_PROXY_NETNS") != nullptr; }

// Starts this same test program again inside a new network namespace, limited to the NetNs tests,
// and judges it by its exit code and output.
TEST(NameResolution, RunsInPrivateNetworkNamespace) {
  if (in_private_netns()) GTEST_SKIP() << "already inside";
  // A trial run: making a namespace needs rights that the machine may not grant.
  if (std::system("unshare -n true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no private network namespace available here";
  }
  char self[4096];
  // readlink adds no terminating zero, so one byte is kept free for the one set below.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  const std::string command = std::string("VELMORA_PROXY_NETNS=1 unshare -n sh -c 'ip link set lo up && exec \"$0\" "
                                          "--gtest_filter=NetNs.*' ") + self + " 2>&1";
  CurlResult r;
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, got);
  const int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << r.output;
  EXPECT_NE(r.output.find("[  PASSED  ]"), std::string::npos) << r.output;
  // Skipped tests would leave the exit code at 0, so they are ruled out separately.
  EXPECT_EQ(r.output.find("[  SKIPPED ]"), std::string::npos) << r.output;
}

class NetNs : public ::testing::Test {
 protected:
  void SetUp() override {
    // Outside the namespace these tests skip themselves; the variable is set by the test above
    // when it starts the program again.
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
  // The wording comes from the system's resolver, so it is taken from this first answer and then
  // expected in the other places that report the same failure.
  const std::string lookup_error = body.substr(prefix.size());
  EXPECT_FALSE(lookup_error.empty());
  EXPECT_EQ(proxy.wait_stderr_containing("failed"),
            "sandbox: CONNECT target connection failed (session=it-session): " + lookup_error + "\n");

  // A wildcard rule still denies by name.
  fd = connect_to(proxy.http_port());
  // No port and no address: the name alone matches the wildcard.
  send_all(fd, "CONNECT a.blocked.invalid HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(recv_http_response(fd).starts_with("HTTP/1.1 403 Forbidden\r\n"));
  ::close(fd);

  // Plain request: the upstream failure is a 400 naming the lookup.
  fd = connect_to(proxy.http_port());
  send_all(fd, "GET http://nowhere.invalid/ HTTP/1.1\r\n\r\n");
  // The same lookup error, here with the prefix for plain requests.
  EXPECT_EQ(recv_text_response(fd),
            expected_text_response("HTTP/1.1 400 Bad Request", "error trying to connect: dns error: " + lookup_error));
  ::close(fd);

  // SOCKS5: host unreachable.
  fd = connect_to(proxy.socks_port());
  // 15 is the length of "nowhere.invalid".
  send_all(fd, bytes({5, 1, 0, 5, 1, 0, 3, 15}) + "nowhere.invalid" + port_bytes(80));
  std::string socks_reply;
  recv_until_close(fd, socks_reply);
  ::close(fd);
  EXPECT_EQ(socks_reply.substr(0, 4), bytes({5, 0, 5, 4}));

  auto log = proxy.wait_decisions(4);
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0]["decision"], "allow");
  // A failed lookup leaves no addresses to log, and the decision is made all the same.
  EXPECT_EQ(log[0]["resolved_ips"], nlohmann::json::array());
  EXPECT_EQ(log[1]["decision"], "deny");
  // A wildcard rule is logged as it was written.
  EXPECT_EQ(log[1]["matched_rule"], "*.blocked.invalid");
  EXPECT_EQ(log[2]["protocol"], "http");
  EXPECT_EQ(log[3]["protocol"], "socks5");
}

TEST_F(NetNs, AddressRangeRulesApplyToNamesAndConnectionsUseTheDecidedAddresses) {
  TestServer target(echo_then_bye);
  {
    // The rule is a range of addresses, and the requests below give a name: it can match only
    // through what the name resolves to.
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
    // Searches the text of the list, because localhost may resolve to ::1 as well.
    EXPECT_NE(log[0]["resolved_ips"].dump().find(hash_of("127.0.0.1")), std::string::npos);
  }
  // Neither the CONNECT nor the SOCKS request reached the target.
  EXPECT_EQ(target.accepted(), 0);

  // Allowed: the name is connected through the addresses it resolved to.
  ProxyProcess proxy(R"({"default":"deny","allow":["localhost"])");
  ASSERT_NE(proxy.http_port(), 0);
  int fd = connect_to(proxy.http_port());
  send_all(fd, "CONNECT localhost:" + std::to_string(target.port()) + " HTTP/1.1\r\n\r\nhi");
  // 19 bytes of answer head and the 2 echoed bytes that were sent along with the request.
  EXPECT_EQ(recv_some(fd, 21), "HTTP/1.1 200 OK\r\n\r\nhi");
  ::close(fd);
  HttpOrigin origin;
  // The same through SOCKS, with the name resolved by the proxy and not by curl.
  auto ok = run_curl("--socks5-hostname 127.0.0.1:" + std::to_string(proxy.socks_port()) + " http://localhost:" +
                     std::to_string(origin.port()) + "/n");
  EXPECT_EQ(ok.output, "origin saw: GET /n HTTP/1.1 body=0\n");
}

}  // namespace
