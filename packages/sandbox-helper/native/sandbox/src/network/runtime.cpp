#include "network/runtime.h"

#include <algorithm>
#include <limits>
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

void Runtime::run() {
    auto drive = [](asio::io_context& ioc) {
        for (;;) {
            try {
                ioc.run();
                return;
            } catch (...) {
                // A task's failure never takes a thread down.
            }
        }
    };
    std::vector<std::thread> threads;
    for (auto& worker : workers_) threads.emplace_back([&drive, &w = *worker] { drive(w.context); });
    drive(*main_);
    stop();
    for (auto& t : threads) t.join();
}

void Runtime::stop() {
    main_->stop();
    for (auto& worker : workers_) worker->context.stop();
}

asio::thread_pool& blocking_pool() {
    // Lookups may block for as long as the system resolver takes; a generous
    // number of threads keeps slow names from holding up the others.
    static asio::thread_pool pool(64);
    return pool;
}

}  // namespace sandbox
