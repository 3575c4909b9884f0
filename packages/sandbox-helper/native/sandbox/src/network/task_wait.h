// Waiting between tasks of one connection on its own thread: a signal that
// wakes one waiting task, and running two tasks side by side until both end.
#pragma once

#include <utility>  // before the asio headers, which use std::exchange
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace sandbox {

namespace asio = boost::asio;

// Wakes one waiting task; a wake-up that comes before the wait is kept.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : timer_(ex) {}
  void notify();
  asio::awaitable<void> wait();

 private:
  asio::steady_timer timer_;
  bool pending_ = false;
};

// Runs two tasks on the calling task's executor and waits for both.
asio::awaitable<void> run_both(asio::awaitable<void> first, asio::awaitable<void> second);

}  // namespace sandbox
