/*
 * Runs each broadcast job once on every worker by giving each thread its own queue and putting one
 * shared State into all of them. A worker takes entries from its queue in order, runs the job with
 * its index and counts `remaining` down under the State's own mutex; the last one wakes the
 * waiting handle. The pool's mutex guards the queues and the stop flag, and is not held while a
 * job runs. On destruction workers still empty their queues before they return and are joined.
 */
#include "thread_pool.h"

#include <cstdlib>
#include <system_error>

#include "platform.h"

namespace pindle {
namespace {

// Set at the start of run(), so on_pool_thread() needs no lock; stays null on threads that are not
// pool workers.
thread_local const ThreadPool* current_pool = nullptr;

}  // namespace

std::size_t pool_thread_count(std::optional<std::string_view> override_value, std::size_t processors) {
    if (override_value && !override_value->empty()) {
        std::size_t value = 0;
        bool digits = true;
        for (char c : *override_value) {
            if (c < '0' || c > '9') {
                digits = false;
                break;
            }
            value = value * 10 + static_cast<std::size_t>(c - '0');
            // Held at 65,536, the value cannot overflow however many digits follow: the next step
            // gives at most 655,369 and is cut back again. The loop goes on so that a later
            // non-digit still rejects the whole value.
            if (value > kMaxPoolThreads) value = kMaxPoolThreads + 1;  // saturate
        }
        if (digits && value > 0) return value > kMaxPoolThreads ? kMaxPoolThreads : value;
    }
    if (processors == 0) processors = 1;
    return processors > kMaxPoolThreads ? kMaxPoolThreads : processors;
}

std::size_t default_pool_thread_count() {
    const char* value = std::getenv("PINDLE_NUM_THREADS");
    return pool_thread_count(value ? std::optional<std::string_view>(value) : std::nullopt,
                             platform::processor_count());
}

BroadcastHandle& BroadcastHandle::operator=(BroadcastHandle&& other) noexcept {
    if (this != &other) {
        // The broadcast held so far must end before its state is replaced.
        wait();
        state_ = std::move(other.state_);
    }
    return *this;
}

BroadcastHandle::~BroadcastHandle() { wait(); }

void BroadcastHandle::wait() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    state_->done.wait(lock, [&] { return state_->remaining == 0; });
    // Unlocked first, because the reset may drop the last reference and destroy the mutex.
    lock.unlock();
    state_.reset();
}

Result<std::unique_ptr<ThreadPool>> ThreadPool::create(std::size_t threads) {
    if (threads == 0) threads = 1;
    if (threads > kMaxPoolThreads) threads = kMaxPoolThreads;
    std::unique_ptr<ThreadPool> pool(new ThreadPool());
    // Sized before the first thread starts, as a worker looks at its queue at once and a later
    // resize could move it.
    pool->queues_.resize(threads);
    pool->threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        try {
            pool->threads_.emplace_back([p = pool.get(), i] { p->run(i); });
        } catch (const std::system_error& e) {
            // The pool's destructor stops and joins the threads already started.
            return fail(Error::from_os(e.code().value()));
        }
    }
    return pool;
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(mutex_);
        // Changed under the mutex so that a worker between its check and its sleep cannot miss the
        // wake-up.
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
}

bool ThreadPool::on_pool_thread() const { return current_pool == this; }

BroadcastHandle ThreadPool::broadcast(std::function<void(std::size_t)> job) {
    // The handle waits at the latest when destroyed, and a worker blocked there could not reach
    // the entry in its own queue.
    if (on_pool_thread()) broken_invariant("a broadcast must not be started from a thread of its own pool");
    auto state = std::make_shared<BroadcastHandle::State>();
    state->remaining = threads_.size();
    state->job = std::move(job);
    {
        std::lock_guard lock(mutex_);
        // One lock around all the pushes gives concurrent broadcasts the same order in every
        // queue.
        for (auto& q : queues_) q.push_back(state);
    }
    wake_.notify_all();
    BroadcastHandle handle;
    handle.state_ = std::move(state);
    return handle;
}

void ThreadPool::run(std::size_t index) {
    current_pool = this;
    for (;;) {
        std::shared_ptr<BroadcastHandle::State> work;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !queues_[index].empty(); });
            if (queues_[index].empty()) return;  // stopping, nothing left
            work = std::move(queues_[index].front());
            queues_[index].pop_front();
        }
        try {
            work->job(index);
        } catch (...) {
            broken_invariant("a job of the thread pool failed");
        }
        // Declared after `work`, so the mutex is released before this thread gives up its share of
        // the State.
        std::lock_guard lock(work->mutex);
        if (--work->remaining == 0) work->done.notify_all();
    }
}

}  // namespace pindle
