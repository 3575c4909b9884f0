// Waiting between tasks of one connection on its own thread: a signal that
// wakes one waiting task, and running two tasks side by side until both end.
// Neither uses a timer: a wake-up is a completion posted to the waiter's own
// executor, with no system call.
#pragma once

#include <memory>
#include <utility>  // before the asio headers, which use std::exchange

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>

namespace sandbox {

namespace asio = boost::asio;

// Wakes one waiting task; a wake-up that comes before the wait is kept. Used
// on one thread.
class Signal {
public:
    void notify();
    asio::awaitable<void> wait();

private:
    // The completion of the pending wait, whatever its type.
    struct Waiter {
        virtual ~Waiter() = default;
        virtual void post() = 0;
    };
    template <typename Handler>
    struct WaiterOf final : Waiter {
        explicit WaiterOf(Handler h) : handler(std::move(h)) {}
        void post() override { asio::post(std::move(handler)); }
        Handler handler;
    };
    template <typename Token>
    auto async_wait(Token&& token) {
        return asio::async_initiate<Token, void()>(
            [this](auto handler) { waiter_ = std::make_unique<WaiterOf<decltype(handler)>>(std::move(handler)); },
            token);
    }

    bool pending_ = false;
    std::unique_ptr<Waiter> waiter_;
};

// Runs two tasks on the calling task's executor and waits for both.
asio::awaitable<void> run_both(asio::awaitable<void> first, asio::awaitable<void> second);

}  // namespace sandbox
