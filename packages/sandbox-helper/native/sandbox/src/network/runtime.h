// The proxy process's asynchronous runtime: the context of the thread that
// drives the server, one I/O context per worker thread for the connections,
// where each new connection is placed, and the pool of threads for blocking
// work (host-name lookups).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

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

    // Runs every context, the main one on the calling thread, until stop().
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
    std::atomic<std::size_t> turn_{0};
};

// The process-wide pool of threads for blocking work (host-name lookups).
asio::thread_pool& blocking_pool();

}  // namespace sandbox
