#include "network/task_wait.h"

#include <exception>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace sandbox {

void Signal::notify() {
  pending_ = true;
  timer_.cancel();
}

asio::awaitable<void> Signal::wait() {
  while (!pending_) {
    timer_.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  pending_ = false;
}

asio::awaitable<void> run_both(asio::awaitable<void> first, asio::awaitable<void> second) {
  auto ex = co_await asio::this_coro::executor;
  struct State {
    explicit State(const asio::any_io_executor& ex) : timer(ex) {}
    int remaining = 2;
    asio::steady_timer timer;
  };
  auto state = std::make_shared<State>(ex);
  state->timer.expires_at(asio::steady_timer::time_point::max());
  auto done = [state](std::exception_ptr) {
    if (--state->remaining == 0) state->timer.cancel();
  };
  asio::co_spawn(ex, std::move(first), done);
  asio::co_spawn(ex, std::move(second), done);
  while (state->remaining > 0) {
    boost::system::error_code ec;
    co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace sandbox
