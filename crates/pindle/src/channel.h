// A bounded multi-producer, multi-consumer channel. A send waits while the
// channel is full; a receive waits while it is empty and a sender still
// exists. Once every sender is gone, receives deliver what is left and then
// report the end. Senders and receivers are handles that can be copied; the
// channel lives as long as any of them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace pindle {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

    std::mutex mutex;
    std::condition_variable not_full;
    std::condition_variable not_empty;
    std::deque<T> items;
    std::size_t capacity;
    std::size_t senders = 0;
    std::size_t receivers = 0;

    void add_sender() {
        std::lock_guard lock(mutex);
        ++senders;
    }
    void drop_sender() {
        std::lock_guard lock(mutex);
        if (--senders == 0) not_empty.notify_all();
    }
    void add_receiver() {
        std::lock_guard lock(mutex);
        ++receivers;
    }
    void drop_receiver() {
        std::lock_guard lock(mutex);
        if (--receivers == 0) not_full.notify_all();
    }
};

}  // namespace detail

// The sending end. Releasing the last sender closes the channel.
template <class T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) state_->add_sender();
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    // Waits for room and queues the value. Fails (returning the value) when
    // every receiver is gone.
    std::optional<T> send(T value) {
        std::unique_lock lock(state_->mutex);
        state_->not_full.wait(lock, [&] { return state_->items.size() < state_->capacity || state_->receivers == 0; });
        if (state_->receivers == 0) return std::optional<T>(std::move(value));
        state_->items.push_back(std::move(value));
        lock.unlock();
        state_->not_empty.notify_one();
        return std::nullopt;
    }

    // Gives up this end now.
    void release() {
        if (state_) {
            state_->drop_sender();
            state_.reset();
        }
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { state_->add_sender(); }
    std::shared_ptr<detail::ChannelState<T>> state_;
};

// The receiving end; may be shared by reference between threads, or copied.
template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(const Receiver& other) : state_(other.state_) {
        if (state_) state_->add_receiver();
    }
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
    Receiver& operator=(Receiver other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Receiver() { release(); }

    // Waits for a value; empty once the channel is empty and every sender is gone.
    std::optional<T> receive() const {
        std::unique_lock lock(state_->mutex);
        state_->not_empty.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
        if (state_->items.empty()) return std::nullopt;
        T value = std::move(state_->items.front());
        state_->items.pop_front();
        lock.unlock();
        state_->not_full.notify_one();
        return value;
    }

    void release() {
        if (state_) {
            state_->drop_receiver();
            state_.reset();
        }
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
        state_->add_receiver();
    }
    std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` waiting values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace pindle
