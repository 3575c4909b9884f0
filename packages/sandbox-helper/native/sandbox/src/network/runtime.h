// The proxy process's asynchronous runtime: the context of the thread that
// drives the server, one I/O context per worker thread for the connections,
// where each new connection is placed, and the pool of threads for blocking
// work (host-name lookups), which grows as lookups need it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace sandbox {

namespace asio = boost::asio;

// Where a new connection runs, and its claim on that worker: the worker
// counts the connections whose claims are held. Every connection (with the
// tunnel or session that grows out of it) stays on its worker, so its steps
// never hop between threads.
struct Placement {
    asio::io_context* context = nullptr;
    std::shared_ptr<const void> claim;
};

class Runtime {
public:
    explicit Runtime(std::size_t workers);
    // Stops the contexts and waits for the worker threads.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    // The context driven by the thread that calls run().
    asio::io_context& main() { return *main_; }
    std::size_t worker_count() const { return workers_.size(); }
    asio::io_context& worker(std::size_t i) { return workers_[i]->context; }

    // A worker for a new connection: one with the fewest connections (taking
    // turns among equals). A worker that accepts connections itself passes its
    // own context as `accepting`: it keeps the connection while it has at most
    // one more than the fewest, which spares the wake-up of another thread.
    Placement place(const asio::execution_context* accepting = nullptr);

    // Starts one thread per worker (once; later calls do nothing). Called
    // before the server announces itself: a system that refuses a thread
    // (a process limit) fails the start-up with the system's error, rather
    // than leaving a proxy that was announced and cannot serve. The threads
    // started before a refusal run until stop().
    std::expected<void, std::error_code> start_workers();
    // Runs the main context on the calling thread until stop(), and the
    // workers' contexts on their threads; waits for those threads before
    // returning.
    void run();
    void stop();

private:
    struct Worker {
        Worker() : guard(asio::make_work_guard(context)) {}
        asio::io_context context{1};
        asio::executor_work_guard<asio::io_context::executor_type> guard;
        std::atomic<int> connections{0};
    };
    Placement claim(Worker& worker);

    std::unique_ptr<asio::io_context> main_;
    asio::executor_work_guard<asio::io_context::executor_type> main_guard_;
    std::vector<std::unique_ptr<Worker>> workers_;
    void join_workers();

    std::vector<std::thread> threads_;  // touched by the thread that owns the runtime only
    std::atomic<std::size_t> turn_{0};
};

// Threads for blocking work (host-name lookups). A thread is started when a
// job finds none idle, up to `limit`; started threads stay for later jobs.
// The first is started by start(), before any job: a job never waits for a
// thread that the system refuses to start, it waits for the running ones.
class BlockingPool {
public:
    using Job = std::move_only_function<void()>;

    explicit BlockingPool(std::size_t limit);
    // Starts the first thread, when there is none yet; the system's error
    // when it refuses one.
    std::expected<void, std::error_code> start();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;
    ~BlockingPool();

    // Runs `job` on one of the pool's threads, in the order of posting.
    // After stop() the job is dropped.
    void post(Job job);
    // Drops the jobs not yet started and lets each thread end after its
    // current job.
    void stop();
    // Waits for every thread to end (after stop()).
    void join();
    // Threads started so far.
    std::size_t thread_count() const;

private:
    void run_jobs();
    // With the lock held: a new thread, or the system's refusal.
    std::expected<void, std::error_code> start_thread();

    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopped_ = false;
};

// The process-wide pool of threads for blocking work (host-name lookups), of
// up to 512 threads, so that names that hang in the resolver do not hold up
// the others until 512 of them hang at once; from then on every further job
// waits for one of those to end. Its first thread is started by the proxy's
// start-up.
BlockingPool& blocking_pool();

}  // namespace sandbox
