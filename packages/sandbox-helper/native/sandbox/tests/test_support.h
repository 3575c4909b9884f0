// What the sandbox program's tests share: a fresh temporary folder that is
// removed afterwards, whole files read and written, folders deeper than a
// path can name, a listener on 127.0.0.1 and a small server on it whose
// connections are handed to a function, and the path of the built program;
// and a user of its own for runs under a limit on that user's processes.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace sandbox_test {

namespace fs = std::filesystem;

// A new, empty folder in the system's temporary folder, its name beginning
// with `tag`; removed with everything in it when the object goes.
class TempDir {
public:
    explicit TempDir(std::string_view tag = "sbx-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& name) const { return path_ / name; }

private:
    fs::path path_;
};

// The whole file; empty when it cannot be read.
std::string read_file(const fs::path& path);
// Creates or replaces the file with exactly `content`.
void write_file(const fs::path& path, std::string_view content);

// A listening TCP socket on 127.0.0.1 with a port chosen by the system, which
// `port` receives; -1 when it cannot be made.
int listen_on_loopback(std::uint16_t& port, int backlog = 64);
// The same on another IPv4 loopback address (such as 127.0.0.2), on `port`,
// or on a port chosen by the system when `port` is 0.
int listen_on(const std::string& ipv4_address, std::uint16_t& port, int backlog = 64);

// A listener on 127.0.0.1 whose connections are handed to `handler`, each on
// a thread of its own; the connection is closed when the handler returns.
class TestServer {
public:
    explicit TestServer(std::function<void(int)> handler);
    // Listens on `ipv4_address` (a loopback address) and `port`, or a port
    // chosen by the system when `port` is 0.
    TestServer(std::function<void(int)> handler, const std::string& ipv4_address, std::uint16_t port);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::uint16_t port() const { return port_; }
    int accepted() const { return accepted_; }

private:
    void start();
    std::function<void(int)> handler_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
};

// Folders `levels` deep under the folder `top`, each named `name`, made one
// at a time from `top` (the whole path may be longer than the system takes
// at once); the deepest is returned held (O_PATH), or -1 on failure.
int make_folder_chain(const fs::path& top, const std::string& name, int levels);

// The velmorasandbox program of this build (VELMORA_BUILD_DIR names the
// build folder for every test).
std::string program_path();

// A user id that no process runs as (a limit on a user's processes counts
// every thread of that user's processes), or 0 when none was found.
uid_t unused_uid();
// In a child between fork and exec: leaves root for `uid` (group `uid`, no
// supplementary groups) with at most `processes` threads for that user.
// False when a step failed (errno tells why).
bool become_limited_user(uid_t uid, rlim_t processes);

}  // namespace sandbox_test
