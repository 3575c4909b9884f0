// The proxy process's asynchronous runtime: one I/O context per worker thread,
// the context of the thread that drives the server, and the pool of threads
// for blocking work (host-name lookups).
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

// Every connection (with the tunnel or session that grows out of it) stays on
// the context it was accepted on, so its steps never hop between threads.
class Runtime {
 public:
  explicit Runtime(std::size_t threads);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // The context driven by the thread that calls run().
  asio::io_context& main() { return *contexts_.front(); }
  // The contexts in turn, for new connections.
  asio::io_context& next();
  // Runs every context, the main one on the calling thread, until stop().
  void run();
  void stop();

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::atomic<std::size_t> next_{0};
};

// The process-wide pool of threads for blocking work (host-name lookups).
asio::thread_pool& blocking_pool();

}  // namespace sandbox
