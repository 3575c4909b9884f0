// A value behind its own mutex, for the build's shared lists: the lock is
// taken through a guard, and the value can be taken out whole.
#pragma once

#include <mutex>
#include <utility>

namespace pindle {

// lock() gives a guard through which the value is used; take() moves the
// value out under the lock and leaves an empty one.
template <class T>
class Locked {
public:
    class Guard {
    public:
        Guard(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Locked() = default;
    explicit Locked(T value) : value_(std::move(value)) {}
    Locked(Locked&& other) noexcept : value_(other.take()) {}
    Locked& operator=(Locked&& other) noexcept {
        if (this != &other) {
            T taken = other.take();
            std::lock_guard<std::mutex> guard(mutex_);
            value_ = std::move(taken);
        }
        return *this;
    }

    Guard lock() { return Guard(mutex_, value_); }
    T take() {
        std::lock_guard<std::mutex> guard(mutex_);
        return std::exchange(value_, T{});
    }

private:
    std::mutex mutex_;
    T value_{};
};

}  // namespace pindle
