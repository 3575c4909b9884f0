#include "network/runtime.h"

#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>

namespace sandbox {

Runtime::Runtime(std::size_t workers)
    : main_(std::make_unique<asio::io_context>(1)), main_guard_(asio::make_work_guard(*main_)) {
    workers = std::max<std::size_t>(workers, 1);
    for (std::size_t i = 0; i < workers; ++i) workers_.push_back(std::make_unique<Worker>());
}

namespace {

// One connection counted against its worker while the claim lives.
struct Claim {
    explicit Claim(std::atomic<int>& c) : count(c) { count.fetch_add(1, std::memory_order_relaxed); }
    ~Claim() { count.fetch_sub(1, std::memory_order_relaxed); }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    std::atomic<int>& count;
};

}  // namespace

Placement Runtime::claim(Worker& worker) {
    return Placement{&worker.context, std::make_shared<const Claim>(worker.connections)};
}

Placement Runtime::place(const asio::execution_context* accepting) {
    const std::size_t n = workers_.size();
    const std::size_t start = turn_.fetch_add(1, std::memory_order_relaxed);
    Worker* fewest = nullptr;
    int fewest_count = std::numeric_limits<int>::max();
    Worker* own = nullptr;
    for (std::size_t i = 0; i < n; ++i) {
        Worker& w = *workers_[(start + i) % n];
        const int count = w.connections.load(std::memory_order_relaxed);
        if (count < fewest_count) {
            fewest = &w;
            fewest_count = count;
        }
        if (static_cast<const asio::execution_context*>(&w.context) == accepting) own = &w;
    }
    if (own != nullptr && own->connections.load(std::memory_order_relaxed) <= fewest_count + 1) return claim(*own);
    return claim(*fewest);
}

namespace {

void drive(asio::io_context& ioc) {
    for (;;) {
        try {
            ioc.run();
            return;
        } catch (...) {
            // A task's failure never takes a thread down.
        }
    }
}

}  // namespace

Runtime::~Runtime() {
    stop();
    join_workers();
}

void Runtime::run() {
    drive(*main_);
    stop();
    join_workers();
}

void Runtime::join_workers() {
    for (auto& t : threads_) t.join();
    threads_.clear();
}

std::expected<void, std::error_code> Runtime::start_workers() {
    if (!threads_.empty()) return {};
    for (auto& worker : workers_) {
        try {
            threads_.emplace_back([&w = *worker] { drive(w.context); });
        } catch (const std::system_error& e) {
            return std::unexpected(e.code());
        }
    }
    return {};
}

void Runtime::stop() {
    main_->stop();
    for (auto& worker : workers_) worker->context.stop();
}

BlockingPool::BlockingPool(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}

std::expected<void, std::error_code> BlockingPool::start() {
    std::lock_guard lock(mutex_);
    if (!threads_.empty()) return {};
    return start_thread();
}

BlockingPool::~BlockingPool() {
    stop();
    join();
}

std::expected<void, std::error_code> BlockingPool::start_thread() {
    try {
        threads_.emplace_back([this] { run_jobs(); });
    } catch (const std::system_error& e) {
        return std::unexpected(e.code());
    }
    // Idle from its start, so that the jobs posted before it runs count it.
    ++idle_;
    return {};
}

void BlockingPool::post(Job job) {
    std::unique_lock lock(mutex_);
    if (stopped_) return;
    jobs_.push_back(std::move(job));
    // A thread that is idle takes the job; otherwise one more is started.
    // Should the system refuse it, the job waits for a running thread.
    if (idle_ < jobs_.size() && threads_.size() < limit_) (void)start_thread();
    lock.unlock();
    wake_.notify_one();
}

void BlockingPool::run_jobs() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return stopped_ || !jobs_.empty(); });
        --idle_;
        if (stopped_) return;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        try {
            job();
        } catch (...) {
            // A job's failure never takes a thread down.
        }
        // Released before the lock is taken again: what it holds may need it.
        job = nullptr;
        lock.lock();
        ++idle_;
    }
}

void BlockingPool::stop() {
    std::deque<Job> dropped;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        dropped.swap(jobs_);
    }
    wake_.notify_all();
}

void BlockingPool::join() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
    }
    for (auto& t : threads) {
        if (!t.joinable()) continue;
        // A thread of the pool cannot wait for itself; it ends on its own.
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();
        } else {
            t.join();
        }
    }
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

BlockingPool& blocking_pool() {
    // Lookups may block for as long as the system resolver takes: a name
    // that hangs holds its thread, and the others take new ones.
    static BlockingPool pool(512);
    return pool;
}

}  // namespace sandbox
