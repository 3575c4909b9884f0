/*
 * Starts the proxy program as a child process and gives tests the means to talk to it and observe
 * it from outside. The ProxyProcess constructor forks, execs and waits for the ready line, whose
 * two ports tests then pass to the socket helpers. What the proxy writes goes to files in dir_,
 * and the wait functions reread them until the expected content appears or their time runs out.
 * HttpOrigin and echo_then_bye play the target behind the proxy. Suites that need a network of
 * their own are rerun by executing this same test program inside new namespaces, where an
 * environment variable tells it so.
 */
#include "proxy_test_support.h"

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
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "network/logging.h"

namespace proxy_test {

// ---------------------------------------------------------------------------
// Sockets

int connect_to(std::uint16_t port) {
    // The socket is blocking, so connect() returns once the connection stands or has failed. The
    // caller owns the descriptor; -1 means that there is none to close.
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

// Loops because send() may take just part of the data. An error ends it silently: a proxy that
// closes early shows in what the test reads next. MSG_NOSIGNAL keeps a closed peer from ending the
// test program with SIGPIPE.
void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The timeout covers the whole call, not each read. The result is shorter than `want` after a
// timeout, a close or an error, so callers check its size or compare the whole text.
std::string recv_some(int fd, std::size_t want, std::chrono::milliseconds timeout) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < want) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[65536];
        // Asks for no more than is still wanted: with 12 wanted and 2 received, at most 10 are
        // read, and later bytes stay in the socket for the next call.
        ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - out.size()), 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// One wait and one read. An empty result stands for a timeout, a close or an error alike.
std::string recv_any(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {};
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// True means that the peer ended the connection, by a close or a reset; false means that time ran
// out. Bytes are appended to `out` and stay there in both cases.
bool recv_until_close(int fd, std::string& out, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return true;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

std::string recv_http_response(int fd) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto end = out.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::size_t length = 0;
            std::string head = out.substr(0, end);
            // Header names are case-insensitive, so the search runs on a lower-case copy of the
            // head.
            for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const auto pos = head.find("\r\ncontent-length: ");
            // 18 is the length of the search text including its leading line break. Without the
            // header the length stays 0 and the response ends with its head, as in an answer to
            // CONNECT.
            if (pos != std::string::npos) length = std::stoul(head.substr(pos + 18));
            if (out.size() >= end + 4 + length) return out.substr(0, end + 4 + length);
        }
        // One byte at a time, so that nothing after the response is consumed: bytes that follow it
        // in a tunnel are left for the test to read.
        std::string more = recv_some(fd, 1, 1000ms);
        if (more.empty()) {
            // Nothing came within the second. An ended connection still polls as ready and stops
            // the loop; a quiet one is waited for until the deadline.
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) > 0) break;  // closed
            continue;
        }
        out += more;
    }
    // A response cut short is returned as far as it came, so a failed comparison shows it.
    return out;
}

// Bytes read beyond the head stay in `pending`, which the caller must pass again for the body and
// the next head. The timeout applies to each read. On a timeout or close the result is empty and
// `pending` keeps the partial head.
std::optional<std::string> take_head(int fd, std::string& pending, std::chrono::milliseconds timeout) {
    auto end = pending.find("\r\n\r\n");
    while (end == std::string::npos) {
        const std::string more = recv_any(fd, timeout);
        if (more.empty()) return std::nullopt;
        pending += more;
        end = pending.find("\r\n\r\n");
    }
    std::string head = pending.substr(0, end + 4);
    pending.erase(0, end + 4);
    return head;
}

// Turns "3\r\nabc\r\n0\r\n\r\n" into "abc": size 3 takes "abc" and its line break, then size 0
// must leave exactly "\r\n". Data that stops early, or has trailers or further bytes after the
// last chunk, gives no value.
std::optional<std::string> dechunk(std::string_view data) {
    std::string out;
    for (;;) {
        const auto eol = data.find("\r\n");
        if (eol == std::string_view::npos) return std::nullopt;
        const std::size_t size = std::stoul(std::string(data.substr(0, eol)), nullptr, 16);
        data.remove_prefix(eol + 2);
        if (size == 0) return data == "\r\n" ? std::optional(out) : std::nullopt;
        if (data.size() < size + 2) return std::nullopt;
        out += data.substr(0, size);
        data.remove_prefix(size + 2);
    }
}

// Builds the string byte by byte, so zero bytes are kept, which a C string literal would end at.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

// Network byte order, high byte first: 1080 becomes 4, 56.
std::string port_bytes(std::uint16_t port) { return bytes({port >> 8, port & 0xFF}); }

int time_wait_count(std::uint16_t port, PortSide side) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the column names
    int n = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const std::string& address = side == PortSide::local ? local : remote;
        const auto colon = address.find(':');
        // The kernel prints ports and states in hexadecimal: "0100007F:1F90" is port 8080, and
        // state 06 is TIME_WAIT.
        if (state == "06" && colon != std::string::npos && std::stoul(address.substr(colon + 1), nullptr, 16) == port) {
            ++n;
        }
    }
    return n;
}

// Listens to obtain a free port, then closes it so that connecting is refused. Nothing reserves
// the number afterwards, so use it soon.
std::uint16_t closed_port() {
    std::uint16_t port = 0;
    const int fd = sandbox_test::listen_on_loopback(port);
    if (fd >= 0) ::close(fd);
    return port;
}

// Makes a port on which connection attempts hang: nobody accepts, and with a backlog of 0 the
// queue fills at once, after which the kernel drops further SYNs.
SilentPort::SilentPort() {
    listener_ = sandbox_test::listen_on_loopback(port_, 0);
    if (listener_ < 0) return;
    // Attempts complete until the listener's queue is full; the first one
    // that stays unanswered shows that it is.
    for (int i = 0; i < 16; ++i) {
        // Non-blocking, because the attempt that finds the queue full would otherwise block the
        // constructor in connect().
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port_);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // Recorded before the check below, so the destructor also closes the attempt that stays
        // pending.
        queued_.push_back(fd);
        pollfd p{fd, POLLOUT, 0};
        // A finished attempt becomes writable; 200 ms without that means the queue is full.
        if (::poll(&p, 1, 200) == 0) return;
    }
}

SilentPort::~SilentPort() {
    for (int fd : queued_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
}

// ---------------------------------------------------------------------------
// Servers

void echo_then_bye(int fd) {
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // Ten seconds of silence ends the connection's handling without "BYE", so a test expecting
        // it fails instead of hanging.
        if (::poll(&p, 1, 10000) <= 0) return;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        send_all(fd, std::string_view(buf, static_cast<std::size_t>(n)));
    }
    // Sent after the client has shut down its sending side, which shows that the proxy still
    // carries the other direction after a half-close.
    send_all(fd, "BYE");
}

// The handler captures `this`, so the object must stay where it is while server_ runs.
HttpOrigin::HttpOrigin() : server_([this](int fd) { serve(fd); }) {}

// Returns a copy made under the lock, since serve() may be adding a request meanwhile. Entry i
// here belongs to entry i of bodies().
std::vector<std::string> HttpOrigin::heads() {
    std::lock_guard lock(mutex_);
    return heads_;
}

std::vector<std::string> HttpOrigin::bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
}

void HttpOrigin::serve(int fd) {
    // Carries bytes over from one request to the next, so requests sent together on one connection
    // are answered in order.
    std::string data;
    for (;;) {
        auto taken = take_head(fd, data);
        if (!taken) return;
        std::string head = std::move(*taken);
        std::size_t length = 0;
        std::string lower_head = head;
        for (auto& c : lower_head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (auto pos = lower_head.find("\r\ncontent-length: "); pos != std::string::npos) {
            // Lower-casing keeps the length, so a position found in lower_head is valid in head.
            length = std::stoul(head.substr(pos + 18));
        }
        while (data.size() < length) {
            std::string more = recv_any(fd);
            // A request whose body does not arrive in full is neither recorded nor answered.
            if (more.empty()) return;
            data += more;
        }
        {
            // Recorded before the answer is sent: a test that has the answer finds the request in
            // heads() and bodies().
            std::lock_guard lock(mutex_);
            heads_.push_back(head);
            bodies_.push_back(data.substr(0, length));
        }
        data.erase(0, length);
        const std::string line = head.substr(0, head.find("\r\n"));
        const std::string body = "origin saw: " + line + " body=" + std::to_string(length) + "\n";
        send_all(fd, "HTTP/1.1 404 Not Found\r\nX-Origin: yes\r\nContent-Type: text/x-origin\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body);
        // As any server does, it closes a connection whose client asked for it.
        if (lower_head.find("\r\nconnection: close\r\n") != std::string::npos) return;
    }
}

// ---------------------------------------------------------------------------
// The proxy process

namespace {

// Reads up to and including the line feed, byte by byte, for at most about 10 s. If the proxy
// exits first, the end of the pipe stops it at once and the line is empty or partial.
std::string recv_line(int fd) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    char c;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        if (::read(fd, &c, 1) != 1) break;
        line.push_back(c);
        if (c == '\n') break;
    }
    return line;
}

}  // namespace

// The policy must be a JSON object without its closing brace: {"default":"deny" gains the logging
// member and the brace here. If the proxy does not start, no exception tells of it; tests check
// http_port() against 0 before going on.
ProxyProcess::ProxyProcess(const std::string& policy_without_logging_close, bool debug,
                           std::optional<std::string> session_id, ProxyStderr stderr_to, std::size_t file_size_limit) {
    log_path_ = dir_ / "decisions.jsonl";
    stderr_path_ = dir_ / "stderr.txt";
    // The policy text ends with the logging member added here.
    const std::string policy =
        policy_without_logging_close + ",\"logging\":{\"decisionLogPath\":\"" + log_path_.string() + "\"}}";
    const std::string binary = sandbox_test::program_path();
    int out[2];
    if (::pipe(out) != 0) return;
    int never_read[2] = {-1, -1};
    if (stderr_to == ProxyStderr::pipe_never_read) {
        // Close-on-exec, so the proxy keeps just the copy that dup2 puts at descriptor 2.
        if (::pipe2(never_read, O_CLOEXEC) != 0) return;
        ::fcntl(never_read[1], F_SETPIPE_SZ, 4096);
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out[1], 1);
        // Created in every mode, so the file exists even when a pipe then takes its place at
        // descriptor 2.
        int err = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(err, 2);
        // With its sole read end closed, writes to this pipe fail. SIGPIPE goes back to its
        // default because an ignored signal stays ignored across exec, and the proxy must cope
        // without that help.
        if (stderr_to == ProxyStderr::pipe_without_reader) {
            int broken[2];
            if (::pipe(broken) == 0) {
                ::close(broken[0]);
                ::dup2(broken[1], 2);
            }
            ::signal(SIGPIPE, SIG_DFL);
        } else if (stderr_to == ProxyStderr::pipe_never_read) {
            ::dup2(never_read[1], 2);
        }
        // Zero means no limit. The limit survives exec and applies to each regular file the proxy
        // writes, stderr.txt included.
        if (file_size_limit > 0) {
            const rlimit limit{file_size_limit, file_size_limit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        // Whatever the test runner was started with, the proxy starts with
        // SIGXFSZ at its default action.
        ::signal(SIGXFSZ, SIG_DFL);
        ::close(out[0]);
        // An absent id and an empty one are different cases. Unsetting also keeps a value in the
        // test runner's environment from reaching the proxy; the same goes for SBX_DEBUG below.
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
    if (never_read[1] >= 0) ::close(never_read[1]);
    // Held open until the destructor: without a reader, writes would fail rather than find the
    // pipe full. It is -1 in the other modes.
    stderr_reader_ = never_read[0];
    // Holds the constructor until the proxy reports. The parent's write end is closed above, so a
    // proxy that exits is seen as end of file.
    ready_line_ = recv_line(out[0]);
    ::close(out[0]);
    unsigned h = 0, s = 0;
    // "OK 40001 40002" sets both ports; an "ERR" line matches nothing and leaves them as they
    // were.
    if (std::sscanf(ready_line_.c_str(), "OK %u %u", &h, &s) == 2) {
        http_port_ = static_cast<std::uint16_t>(h);
        socks_port_ = static_cast<std::uint16_t>(s);
    }
}

ProxyProcess::~ProxyProcess() {
    // kill() with 0 or -1 would signal a whole group or every process it may reach, so this needs
    // a real pid. The wait then reaps the child.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (stderr_reader_ >= 0) ::close(stderr_reader_);
}

std::vector<nlohmann::json> ProxyProcess::decisions() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(read_file(log_path_));
    for (std::string line; std::getline(in, line);) {
        // parse() throws on a line that is cut short, so the test with a file size limit reads the
        // log as text instead.
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
}

// Looks about every 20 ms for some 2 s. The result may hold more or fewer than n entries, so tests
// check its size.
std::vector<nlohmann::json> ProxyProcess::wait_decisions(std::size_t n) const {
    for (int i = 0; i < 100; ++i) {
        auto d = decisions();
        if (d.size() >= n) return d;
        std::this_thread::sleep_for(20ms);
    }
    return decisions();
}

// Text that is already there satisfies it at once, so to wait for a repeated line, include what
// came before. The whole text is returned, found or not.
std::string ProxyProcess::wait_stderr_containing(const std::string& text) const {
    for (int i = 0; i < 100; ++i) {
        auto s = stderr_text();
        if (s.find(text) != std::string::npos) return s;
        std::this_thread::sleep_for(20ms);
    }
    return stderr_text();
}

// The error_code forms keep a proxy that has ended from throwing here; the count is then 0 or what
// was seen so far.
std::size_t ProxyProcess::open_descriptors() const {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        ++n;
    }
    return n;
}

// Takes the lowest of 11 counts over about 50 ms: a descriptor open for a moment lifts some counts
// but not the minimum, so 12, 13, 12 gives 12.
std::size_t ProxyProcess::settled_open_descriptors() const {
    std::size_t fewest = open_descriptors();
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(5ms);
        fewest = std::min(fewest, open_descriptors());
    }
    return fewest;
}

// Compares settled counts, so a brief peak does not pass for n descriptors that stay open. Gives
// up after 60 more rounds with the last count.
std::size_t ProxyProcess::wait_settled_open_descriptors_at_least(std::size_t n) const {
    std::size_t seen = settled_open_descriptors();
    for (int i = 0; i < 60 && seen < n; ++i) {
        std::this_thread::sleep_for(20ms);
        seen = settled_open_descriptors();
    }
    return seen;
}

// Waits about 3 s at most. The result can be below n, so a test that compares it with n also
// notices a descriptor too few.
std::size_t ProxyProcess::wait_open_descriptors_at_most(std::size_t n) const {
    std::size_t seen = open_descriptors();
    for (int i = 0; i < 150 && seen > n; ++i) {
        std::this_thread::sleep_for(20ms);
        seen = open_descriptors();
    }
    return seen;
}

std::string hash_of(std::string_view text) { return sandbox::sha256_hex(text); }

CurlResult run_curl(const std::string& args) {
    // Proxy variables from the environment are removed, so the arguments alone decide which proxy
    // curl uses. They go through the shell, so callers quote them.
    return run_command(
        "env -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u all_proxy -u ALL_PROXY -u no_proxy "
        "-u NO_PROXY curl -s -S --max-time 20 " +
        args);
}

CurlResult run_command(const std::string& command) {
    CurlResult r;
    // The redirection is appended to the text, so in a compound command it covers the last part
    // alone.
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    const int status = ::pclose(p);
    // -1 stands for a command ended by a signal; the shell itself gives 127 for one it cannot
    // find.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// ---------------------------------------------------------------------------
// Tests in a network namespace of their own

namespace {

// The tests of a suite in this program.
int suite_test_count(const std::string& name) {
    const auto& unit = *::testing::UnitTest::GetInstance();
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
        const auto& suite = *unit.GetTestSuite(i);
        // Counts disabled and filtered-out tests too. An unknown suite gives 0, which
        // run_suite_in_namespaces rejects.
        if (std::string(suite.name()) == name) return suite.total_test_count();
    }
    return 0;
}

std::string own_program() {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return {};
    // readlink() adds no terminator, hence the byte kept free above.
    self[n] = '\0';
    return self;
}

// The shell command that runs `then` in the namespaces, after `setup`.
std::string in_namespaces(const std::string& setup, const std::string& then) {
    // unshare maps the user to root and makes new mount and network namespaces, where loopback
    // starts down. The script stands in single quotes, so `setup` and `then` must contain none. A
    // word appended after it becomes $0 in the script.
    return "VELMORA_PROXY_NETNS=1 unshare -rmn sh -c 'ip link set lo up && " + setup + " && " + then + "'";
}

}  // namespace

bool in_private_netns() { return std::getenv("VELMORA_PROXY_NETNS") != nullptr; }

void run_suite_in_namespaces(const std::string& suite, const std::string& setup) {
    const std::string self = own_program();
    ASSERT_FALSE(self.empty());
    // The program's path is passed as $0, and exec makes its exit code that of the command.
    const auto r = run_command(in_namespaces(setup, "exec \"$0\" --gtest_filter=" + suite + ".*") + " " + self);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    const int expected = suite_test_count(suite);
    ASSERT_GT(expected, 0);
    // Exit code 0 is not enough, since a run that skips its tests or matches none also gives it.
    // "test" matches both "1 test" and "3 tests".
    EXPECT_NE(r.output.find("[  PASSED  ] " + std::to_string(expected) + " test"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("[  SKIPPED ]"), std::string::npos) << r.output;
}

std::optional<std::string> namespaces_unavailable(const std::string& setup) {
    // Tries the same setup with a command that does nothing, so a failure comes from the
    // namespaces or the setup; its output is the reason returned.
    const auto r = run_command(in_namespaces(setup, "true"));
    if (r.exit_code == 0) return std::nullopt;
    return r.output.empty() ? "exit code " + std::to_string(r.exit_code) : r.output;
}

// ---------------------------------------------------------------------------
// The proxy's plain-text answers

std::string mask_date(std::string response) {
    static const std::regex kDate(
        "(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
        "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT");
    const auto head_end = response.find("\r\n\r\n");
    const auto pos = response.find("\r\ndate: ");
    // A match beyond the head lies in the body and is left alone.
    if (pos == std::string::npos || pos > head_end) return response;
    const std::size_t value_at = pos + 8;
    const std::size_t value_end = response.find("\r\n", value_at);
    // A value that is not a well-formed HTTP date stays in place, so the comparison with "<date>"
    // fails and shows it.
    if (std::regex_match(response.substr(value_at, value_end - value_at), kDate)) {
        response.replace(value_at, value_end - value_at, "<date>");
    }
    return response;
}

std::string recv_text_response(int fd) { return mask_date(recv_http_response(fd)); }

std::string expected_text_response(const std::string& status_line, const std::string& body) {
    // Header order and lower-case names are part of what is compared; a further header would fail
    // the test.
    return status_line + "\r\ncontent-type: text/plain\r\ncontent-length: " + std::to_string(body.size()) +
           "\r\ndate: <date>\r\n\r\n" + body;
}

void expect_text_answers(std::uint16_t port, const std::vector<TextAnswerCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        // A new connection for each case, so no answer depends on the one before.
        int fd = connect_to(port);
        send_all(fd, c.request);
        EXPECT_EQ(recv_text_response(fd), expected_text_response(c.status_line, c.body));
        ::close(fd);
    }
}

}  // namespace proxy_test
