/*
 * Gives sandbox tests their fixtures: temporary folders, whole-file reads and writes, deep folder
 * chains, loopback listeners with a threaded server, and a switch to an unprivileged user.
 * Descriptors returned by the folder and listener helpers belong to the caller, with -1 for
 * failure, while TempDir and TestServer throw from their constructors and clean up when destroyed.
 * The user search relies on the file reader giving an empty string for a process that has gone.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace sandbox_test {

TempDir::TempDir(std::string_view tag) {
    std::string pattern = (fs::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string read_file(const fs::path& path) {
    // Read with plain system calls: a stream throws on a read error, and the
    // files of a process under /proc fail to read once the process has ended.
    std::string content;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return content;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // A failed read drops what was already gathered, so callers get the content up to end of
        // file or nothing, never a part cut short by an error.
        if (n < 0) content.clear();
        if (n <= 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

void write_file(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Each level is made and opened relative to the one above, so the chain can grow deeper than a
// single path string may be long. Existing folders are reused, and zero levels returns top itself.
int make_folder_chain(const fs::path& top, const std::string& name, int levels) {
    int at = ::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; at >= 0 && level < levels; ++level) {
        if (::mkdirat(at, name.c_str(), 0700) != 0 && errno != EEXIST) {
            ::close(at);
            return -1;
        }
        // O_NOFOLLOW makes a symbolic link under this name end the chain with -1 instead of
        // leading it elsewhere.
        const int next = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(at);
        at = next;
    }
    return at;
}

int listen_on_loopback(std::uint16_t& port, int backlog) {
    port = 0;
    return listen_on("127.0.0.1", port, backlog);
}

// Port is both input and output: 0 lets the kernel choose, and the bound number is written back
// only on success.
int listen_on(const std::string& ipv4_address, std::uint16_t& port, int backlog) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, ipv4_address.c_str(), &addr.sin_addr) != 1) return -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

TestServer::TestServer(std::function<void(int)> handler) : handler_(std::move(handler)) {
    fd_ = listen_on_loopback(port_);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "listener on 127.0.0.1");
    start();
}

TestServer::TestServer(std::function<void(int)> handler, const std::string& ipv4_address, std::uint16_t port)
    : handler_(std::move(handler)), port_(port) {
    fd_ = listen_on(ipv4_address, port_);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "listener on " + ipv4_address);
    start();
}

// One thread accepts and starts a worker per connection, so the handler may run several times at
// once. The worker closes the socket afterwards; the handler must not.
void TestServer::start() {
    thread_ = std::thread([this] {
        for (;;) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            if (stopping_) {
                ::close(c);
                return;
            }
            ++accepted_;
            std::lock_guard lock(mutex_);
            workers_.emplace_back([this, c] {
                handler_(c);
                ::close(c);
            });
        }
    });
}

TestServer::~TestServer() {
    // Set before the shutdown wakes accept4, so a connection arriving at the last moment is closed
    // without reaching the handler.
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Once the accepting thread has ended, no worker can be added while the list is joined. A
    // handler that never returns blocks here.
    thread_.join();
    std::lock_guard lock(mutex_);
    for (auto& w : workers_) w.join();
}

std::string program_path() {
    const char* build = std::getenv("VELMORA_BUILD_DIR");
    return std::string(build ? build : ".") + "/packages/sandbox-helper/native/sandbox/velmorasandbox";
}

uid_t unused_uid() {
    std::vector<uid_t> in_use;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string status = read_file(it->path() / "status");
        const auto at = status.find("\nUid:");
        // The first number after the label is the real user id; atol skips the tab before it.
        if (at != std::string::npos) in_use.push_back(static_cast<uid_t>(std::atol(status.c_str() + at + 5)));
    }
    // Spread by process id, so that test programs that run side by side pick
    // different users.
    for (uid_t i = 0; i < 1000; ++i) {
        // Process 4242 tries 61242 first, then 61243; after 61999 the search wraps to 61000.
        const uid_t uid = 61000 + (static_cast<uid_t>(::getpid()) + i) % 1000;
        if (std::find(in_use.begin(), in_use.end(), uid) == in_use.end()) return uid;
    }
    return 0;
}

// The user id changes last because the group calls need the privilege it gives up. A failure
// midway leaves the earlier steps in force.
bool become_limited_user(uid_t uid, rlim_t processes) {
    const rlimit limit{processes, processes};
    return ::setrlimit(RLIMIT_NPROC, &limit) == 0 && ::setgroups(0, nullptr) == 0 &&
           ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

}  // namespace sandbox_test
