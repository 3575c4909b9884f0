/*
 * Suspends a coroutine until a flag is set and its stored completion posted, and uses that to join
 * two spawned tasks.
 */
#include "network/task_wait.h"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace sandbox {

void Signal::notify() {
    pending_ = true;
    // Moving the waiter out leaves none behind, so a second notify cannot post the same handler
    // again.
    if (auto waiter = std::move(waiter_)) waiter->post();
}

asio::awaitable<void> Signal::wait() {
    while (!pending_) co_await async_wait(asio::use_awaitable);
    pending_ = false;
}

asio::awaitable<void> run_both(asio::awaitable<void> first, asio::awaitable<void> second) {
    auto ex = co_await asio::this_coro::executor;
    struct State {
        int remaining = 2;
        Signal done;
    };
    auto state = std::make_shared<State>();
    // A task's exception is dropped here but still counts it as ended.
    auto finished = [state](std::exception_ptr) {
        if (--state->remaining == 0) state->done.notify();
    };
    asio::co_spawn(ex, std::move(first), finished);
    asio::co_spawn(ex, std::move(second), finished);
    co_await state->done.wait();
}

}  // namespace sandbox
