#include "network/upstream_close.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace sandbox {

namespace {

using Clock = std::chrono::steady_clock;

// A destination asked to close sends the end of its stream right after its
// answer, so that it comes with the answer's last bytes; the wait covers a
// lost segment sent again. One that does not close holds its connection, and
// the local port with it, no longer than this.
constexpr auto kCloseWait = std::chrono::milliseconds(250);
// What a destination may still send after its answer before the proxy stops
// reading it.
constexpr std::size_t kMaxDropped = 64 * 1024;

// The process's limit on open descriptors, and the reserve kept free of
// waiting connections.
struct DescriptorBudget {
    long limit;
    long reserve;
    long most_waiting;
};

const DescriptorBudget& budget() {
    static const DescriptorBudget b = [] {
        rlimit files{};
        long limit = 1L << 20;
        if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
            limit = static_cast<long>(std::min<rlim_t>(files.rlim_cur, limit));
        }
        return DescriptorBudget{limit, std::max(16L, limit / 8), std::max(16L, limit / 4)};
    }();
    return b;
}

// Whether `fd`, just made, shows that fewer numbers than the reserve are free
// above the ones in use.
bool short_of_descriptors(int fd) { return fd >= 0 && fd + 1 > budget().limit - budget().reserve; }

// The number of the descriptor the proxy made last: the freshest sign of how
// many are in use (-1: none made yet).
std::atomic<int> last_made{-1};

// Reads and drops what has arrived, without waiting; true when the wait is
// over: the stream ended or failed, or more came than is worth reading.
bool drop_arrived(int fd, std::size_t& dropped) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            dropped += static_cast<std::size_t>(n);
            if (dropped > kMaxDropped) return true;
            continue;
        }
        if (n == 0) return true;
        if (errno == EINTR) continue;
        return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

// The connections that wait for their destination, in the whole process, in
// the order they began to wait (which is the order of their deadlines). One
// thread of its own watches them through an epoll set; any thread may close
// the oldest at once when it needs their descriptors. Everything that touches
// a waiting descriptor does so under the lock, so that no number is used
// after it was closed and given to another file.
class WaitingConnections {
public:
    void start() {
        std::lock_guard lock(mutex_);
        (void)started_locked();
    }

    void add(int fd) {
        std::size_t dropped = 0;
        if (drop_arrived(fd, dropped) || short_of_descriptors(last_made.load(std::memory_order_relaxed))) {
            ::close(fd);
            return;
        }
        std::lock_guard lock(mutex_);
        if (state_ != State::running || live_ >= static_cast<std::size_t>(budget().most_waiting)) {
            ::close(fd);
            return;
        }
        const std::uint64_t id = first_id_ + entries_.size();
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.u64 = id;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            ::close(fd);
            return;
        }
        entries_.push_back(Entry{fd, static_cast<std::uint32_t>(dropped), Clock::now() + kCloseWait});
        ++live_;
        if (idle_) {
            // The watcher sleeps without a deadline: it needs this one.
            idle_ = false;
            const std::uint64_t one = 1;
            (void)!::write(wake_, &one, sizeof one);
        }
    }

    // Closes up to `count` of the oldest; how many it closed.
    std::size_t close_oldest(std::size_t count) {
        std::lock_guard lock(mutex_);
        std::size_t closed = 0;
        for (auto& e : entries_) {
            if (closed == count) break;
            if (e.fd < 0) continue;
            close_entry(e);
            ++closed;
        }
        trim_front();
        return closed;
    }

private:
    struct Entry {
        int fd;  // -1 once closed
        std::uint32_t dropped;
        Clock::time_point deadline;
    };
    static constexpr std::uint64_t kWakeId = ~std::uint64_t{0};

    // Starts the watcher once; false when it cannot run (no epoll set, no
    // thread): connections are then closed at once, as without a wait.
    bool started_locked() {
        if (state_ == State::unstarted) {
            state_ = State::failed;
            epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
            wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = kWakeId;
            if (epoll_ >= 0 && wake_ >= 0 && ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) == 0) {
                try {
                    std::thread([this] { watch(); }).detach();
                    state_ = State::running;
                } catch (const std::system_error&) {
                }
            }
            if (state_ == State::failed) {
                // Neither is used again: what was made goes back.
                for (int* fd : {&epoll_, &wake_}) {
                    if (*fd >= 0) ::close(*fd);
                    *fd = -1;
                }
            }
        }
        return state_ == State::running;
    }

    void close_entry(Entry& e) {
        // Its registration in the epoll set goes with the descriptor.
        ::close(e.fd);
        e.fd = -1;
        --live_;
    }

    void trim_front() {
        while (!entries_.empty() && entries_.front().fd < 0) {
            entries_.pop_front();
            ++first_id_;
        }
    }

    // Closes the connections whose time is up; how long until the next one's
    // (-1: none waits).
    int expire_locked() {
        const auto now = Clock::now();
        for (auto& e : entries_) {
            if (e.deadline > now) break;
            if (e.fd >= 0) close_entry(e);
        }
        trim_front();
        if (entries_.empty()) return -1;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(entries_.front().deadline - now);
        return static_cast<int>(std::max<long>(1, left.count()));
    }

    void watch() {
        epoll_event events[64];
        for (;;) {
            int timeout = -1;
            {
                std::lock_guard lock(mutex_);
                timeout = expire_locked();
                idle_ = timeout < 0;
            }
            const int n = ::epoll_wait(epoll_, events, 64, timeout);
            if (n <= 0) continue;
            std::lock_guard lock(mutex_);
            for (int i = 0; i < n; ++i) {
                const std::uint64_t id = events[i].data.u64;
                if (id == kWakeId) {
                    std::uint64_t count = 0;
                    (void)!::read(wake_, &count, sizeof count);
                    continue;
                }
                // An event of a connection closed meanwhile (its number may
                // belong to another file by now) is passed over.
                if (id < first_id_ || id - first_id_ >= entries_.size()) continue;
                Entry& e = entries_[id - first_id_];
                if (e.fd < 0) continue;
                std::size_t dropped = e.dropped;
                if (drop_arrived(e.fd, dropped)) {
                    close_entry(e);
                } else {
                    e.dropped = static_cast<std::uint32_t>(dropped);
                }
            }
            trim_front();
        }
    }

    enum class State { unstarted, running, failed };

    std::mutex mutex_;
    State state_ = State::unstarted;
    int epoll_ = -1;
    int wake_ = -1;
    bool idle_ = false;  // the watcher sleeps with no deadline
    std::deque<Entry> entries_;
    std::uint64_t first_id_ = 0;  // the id of entries_.front()
    std::size_t live_ = 0;
};

// Lives as long as the process: its thread runs until the process ends.
WaitingConnections& waiting() {
    static auto* w = new WaitingConnections;
    return *w;
}

}  // namespace

void start_close_watch() { waiting().start(); }

void close_after_destination(asio::ip::tcp::socket& socket) {
    if (!socket.is_open()) return;
    boost::system::error_code ec;
    const int fd = socket.release(ec);
    if (ec) {
        socket.close(ec);
        return;
    }
    waiting().add(fd);
}

void note_new_descriptor(int fd) {
    last_made.store(fd, std::memory_order_relaxed);
    if (short_of_descriptors(fd)) waiting().close_oldest(static_cast<std::size_t>(budget().reserve));
}

bool free_descriptors_after(int error) {
    if (error != EMFILE && error != ENFILE) return false;
    return waiting().close_oldest(static_cast<std::size_t>(budget().reserve)) > 0;
}

bool free_descriptors_after(const boost::system::error_code& error) {
    return error.category() == boost::system::system_category() && free_descriptors_after(error.value());
}

}  // namespace sandbox
