// A fixed pool of worker threads for the index build. Its one kind of work
// is a broadcast: a job that runs once on every thread of the pool, whose
// completion the caller waits for. The size comes from PINDLE_NUM_THREADS
// when that holds a positive decimal number, else from the processor count,
// and is never more than 65,535.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "error.h"

namespace pindle {

inline constexpr std::size_t kMaxPoolThreads = 65535;

// The thread count for a value of PINDLE_NUM_THREADS (absent: empty) and a
// processor count: a positive decimal number wins, else the processor count
// (1 when 0); capped at 65,535.
std::size_t pool_thread_count(std::optional<std::string_view> override_value, std::size_t processors);

// The same, from the environment and the system.
std::size_t default_pool_thread_count();

class ThreadPool;

// Completion of one broadcast. Waiting (or destroying the handle) blocks
// until the job has returned on every pool thread.
class BroadcastHandle {
public:
    BroadcastHandle() = default;
    BroadcastHandle(BroadcastHandle&&) noexcept = default;
    BroadcastHandle& operator=(BroadcastHandle&& other) noexcept;
    BroadcastHandle(const BroadcastHandle&) = delete;
    BroadcastHandle& operator=(const BroadcastHandle&) = delete;
    ~BroadcastHandle();

    void wait();

private:
    friend class ThreadPool;
    struct State {
        std::mutex mutex;
        std::condition_variable done;
        std::size_t remaining = 0;
        std::function<void(std::size_t)> job;
    };
    std::shared_ptr<State> state_;
};

class ThreadPool {
public:
    // Starts `threads` threads (at least 1, at most 65,535). Fails with the
    // system's error when a thread cannot be started.
    static Result<std::unique_ptr<ThreadPool>> create(std::size_t threads);

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    // Lets queued work finish, then stops and joins every thread.
    ~ThreadPool();

    std::size_t size() const { return threads_.size(); }

    // Queues `job` to run once on every thread (it receives the thread's
    // index) and returns at once. Must not be waited for from a pool thread.
    BroadcastHandle broadcast(std::function<void(std::size_t)> job);

    // True on a thread of this pool.
    bool on_pool_thread() const;

private:
    ThreadPool() = default;
    void run(std::size_t index);

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::vector<std::deque<std::shared_ptr<BroadcastHandle::State>>> queues_;
    std::vector<std::thread> threads_;
};

}  // namespace pindle
