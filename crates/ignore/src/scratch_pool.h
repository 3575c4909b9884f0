// A pool of reusable scratch objects shared by many threads: a caller takes an
// object, uses it alone, and gives it back when its lease ends; when none is
// free the pool makes a new one with its factory. Free objects are kept in a
// few independently locked shards so that threads rarely wait for each other.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace ignore {

namespace pool_detail {

// A small number fixed per thread, spreading threads over the shards.
inline std::size_t thread_slot() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed);
    return slot;
}

}  // namespace pool_detail

template <class T>
class ScratchPool {
public:
    explicit ScratchPool(std::function<T()> make) : make_(std::move(make)) {}
    ScratchPool(const ScratchPool&) = delete;
    ScratchPool& operator=(const ScratchPool&) = delete;

    // Exclusive use of one object until the lease ends.
    class Lease {
    public:
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Lease(Lease&& other) noexcept
            : pool_(std::exchange(other.pool_, nullptr)), shard_(other.shard_), item_(std::move(other.item_)) {}
        Lease& operator=(Lease&&) = delete;
        ~Lease() {
            if (pool_ != nullptr && item_) pool_->give_back(shard_, std::move(item_));
        }
        T& operator*() const { return *item_; }
        T* operator->() const { return item_.get(); }

    private:
        friend class ScratchPool;
        Lease(const ScratchPool* pool, std::size_t shard, std::unique_ptr<T> item)
            : pool_(pool), shard_(shard), item_(std::move(item)) {}
        const ScratchPool* pool_;
        std::size_t shard_;
        std::unique_ptr<T> item_;
    };

    // Takes a free object, or makes one when none is free.
    Lease take() const {
        const std::size_t shard = pool_detail::thread_slot() % SHARDS;
        {
            Shard& s = shards_[shard];
            if (T* item = s.ready.exchange(nullptr, std::memory_order_acquire)) {
                return Lease(this, shard, std::unique_ptr<T>(item));
            }
            std::lock_guard lock(s.mutex);
            if (!s.free.empty()) {
                std::unique_ptr<T> item = std::move(s.free.back());
                s.free.pop_back();
                return Lease(this, shard, std::move(item));
            }
        }
        return Lease(this, shard, std::make_unique<T>(make_()));
    }

    // Number of free objects held (for tests and diagnostics).
    std::size_t free_count() const {
        std::size_t n = 0;
        for (const Shard& s : shards_) {
            std::lock_guard lock(s.mutex);
            n += s.free.size() + (s.ready.load() != nullptr ? 1 : 0);
        }
        return n;
    }

private:
    static constexpr std::size_t SHARDS = 16;

    // Each shard keeps one free object in a slot taken without the lock, and
    // any further ones in a locked list.
    struct alignas(64) Shard {
        std::atomic<T*> ready{nullptr};
        mutable std::mutex mutex;
        std::vector<std::unique_ptr<T>> free;
        ~Shard() { delete ready.load(); }
    };

    void give_back(std::size_t shard, std::unique_ptr<T> item) const {
        Shard& s = shards_[shard];
        T* expected = nullptr;
        if (s.ready.compare_exchange_strong(expected, item.get(), std::memory_order_release,
                                            std::memory_order_relaxed)) {
            item.release();
            return;
        }
        std::lock_guard lock(s.mutex);
        s.free.push_back(std::move(item));
    }

    std::function<T()> make_;
    mutable std::array<Shard, SHARDS> shards_;
};

}  // namespace ignore
