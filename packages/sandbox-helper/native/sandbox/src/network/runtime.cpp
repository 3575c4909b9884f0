#include "network/runtime.h"

#include <algorithm>
#include <thread>

namespace sandbox {

Runtime::Runtime(std::size_t threads) {
  threads = std::max<std::size_t>(threads, 1);
  for (std::size_t i = 0; i < threads; ++i) {
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    guards_.push_back(asio::make_work_guard(*contexts_.back()));
  }
}

asio::io_context& Runtime::next() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void Runtime::run() {
  auto run_one = [](asio::io_context& ioc) {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (...) {
        // A task's failure never takes a worker down.
      }
    }
  };
  std::vector<std::thread> workers;
  for (std::size_t i = 1; i < contexts_.size(); ++i) {
    workers.emplace_back([&run_one, &ioc = *contexts_[i]] { run_one(ioc); });
  }
  run_one(main());
  stop();
  for (auto& t : workers) t.join();
}

void Runtime::stop() {
  for (auto& ioc : contexts_) ioc->stop();
}

asio::thread_pool& blocking_pool() {
  // Lookups may block for as long as the system resolver takes; a generous
  // number of threads keeps slow names from holding up the others.
  static asio::thread_pool pool(64);
  return pool;
}

}  // namespace sandbox
