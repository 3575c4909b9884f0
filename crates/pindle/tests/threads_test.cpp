/*
 * Exercises the pool's thread count rule, the bounded channel and the thread pool with real
 * threads. The channel tests rest on one rule: receiving ends once every sender is released and
 * the queue is empty, so a test must give up its own ends before it joins or waits. The last test
 * combines both parts, with a pool thread draining the channel that the test's own thread fills.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "channel.h"
#include "thread_pool.h"

namespace pindle {
namespace {

TEST(PoolThreadCount, OverrideAndProcessorCount) {
    struct Case {
        std::optional<std::string_view> value;
        std::size_t processors;
        std::size_t expected;
    };
    // Only a string of plain digits with a value above zero overrides the processor count, so
    // "007" gives 7 while "+2" and " 2" fall back to it. Results stay within 1 to 65535: a larger
    // number is capped, not rejected.
    const std::vector<Case> cases = {
        {std::nullopt, 8, 8},
        {std::nullopt, 0, 1},
        {"3", 8, 3},
        {"1", 8, 1},
        {"0", 8, 8},
        {"", 8, 8},
        {"-2", 8, 8},
        {"+2", 8, 8},
        {" 2", 8, 8},
        {"2x", 8, 8},
        {"abc", 4, 4},
        {"65535", 8, 65535},
        {"65536", 8, 65535},
        {"99999999999999999999999", 8, 65535},
        {std::nullopt, 100000, 65535},
        {"007", 2, 7},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pool_thread_count(c.value, c.processors), c.expected) << (c.value ? *c.value : "<unset>");
}

TEST(Channel, DeliversEverythingOnceAcrossProducersAndConsumers) {
    auto [tx, rx] = make_channel<int>(256);
    constexpr int kProducers = 4, kPerProducer = 5000, kConsumers = 5;
    std::vector<std::thread> threads;
    std::vector<std::vector<int>> received(kConsumers);
    // Each consumer holds its own copy of the receiver and writes only to its own, already
    // allocated vector, so no lock is needed.
    for (int c = 0; c < kConsumers; ++c)
        threads.emplace_back([&, c, r = rx] {
            while (auto v = r.receive()) received[c].push_back(*v);
        });
    for (int p = 0; p < kProducers; ++p)
        threads.emplace_back([p, s = tx]() mutable {
            // The value carries its producer: item 7 of producer 2 is 10007, and 10007 / 5000
            // gives 2 again in the order check below.
            for (int i = 0; i < kPerProducer; ++i) EXPECT_FALSE(s.send(p * kPerProducer + i).has_value());
        });
    // While this sender lived, the consumers would go on waiting after the last value and the
    // joins would hang.
    tx.release();
    rx.release();
    for (auto& t : threads) t.join();
    std::vector<int> all;
    for (auto& r : received) all.insert(all.end(), r.begin(), r.end());
    std::sort(all.begin(), all.end());
    std::vector<int> expected(kProducers * kPerProducer);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(all, expected);
    // Each consumer sees one producer's values in sending order.
    for (auto& r : received) {
        std::vector<int> last(kProducers, -1);
        for (int v : r) {
            EXPECT_GT(v, last[v / kPerProducer]);
            last[v / kPerProducer] = v;
        }
    }
}

TEST(Channel, SendWaitsWhileFullAndReceiveDrainsAfterClose) {
    auto [tx, rx] = make_channel<std::string>(2);
    EXPECT_FALSE(tx.send("a").has_value());
    EXPECT_FALSE(tx.send("b").has_value());
    std::atomic<bool> third_sent{false};
    std::thread sender([&, s = std::move(tx)]() mutable {
        EXPECT_FALSE(s.send("c").has_value());
        third_sent = true;
    });  // the sender's end goes with the thread's lambda
    // Gives the sender time to reach its waiting send. A late thread start cannot fail the next
    // check, as the flag is still false then.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(third_sent.load());  // the channel is full
    EXPECT_EQ(rx.receive(), std::optional<std::string>("a"));
    // Joined only after the receive above made room; before it, the third send could not finish.
    sender.join();
    EXPECT_TRUE(third_sent.load());
    EXPECT_EQ(rx.receive(), std::optional<std::string>("b"));
    EXPECT_EQ(rx.receive(), std::optional<std::string>("c"));
    EXPECT_EQ(rx.receive(), std::nullopt);  // empty and closed
    EXPECT_EQ(rx.receive(), std::nullopt);
}

TEST(Channel, SendFailsOnceEveryReceiverIsGone) {
    auto [tx, rx] = make_channel<int>(1);
    EXPECT_FALSE(tx.send(1).has_value());
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        rx.release();
    });
    // The value that could not be delivered comes back to the caller; the 1 sent before it still
    // filled the only place.
    EXPECT_EQ(tx.send(2), std::optional<int>(2));  // was waiting for room, then the receiver left
    t.join();
}

TEST(ThreadPool, BroadcastRunsOnceOnEveryThread) {
    for (std::size_t n : {1u, 2u, 7u}) {
        auto pool = ThreadPool::create(n);
        ASSERT_TRUE(pool.has_value());
        ASSERT_EQ((*pool)->size(), n);
        EXPECT_FALSE((*pool)->on_pool_thread());
        for (int round = 0; round < 3; ++round) {
            std::mutex m;
            // A multiset keeps repeats: with two threads, indices 0 and 0 would pass the count of
            // 2 but fail the distinct count below.
            std::multiset<std::size_t> indices;
            std::set<std::thread::id> ids;
            std::atomic<int> on_pool{0};
            auto handle = (*pool)->broadcast([&](std::size_t index) {
                if ((*pool)->on_pool_thread()) ++on_pool;
                std::lock_guard lock(m);
                indices.insert(index);
                ids.insert(std::this_thread::get_id());
            });
            // The callback refers to this round's locals, so it must be finished before they are
            // read or destroyed.
            handle.wait();
            EXPECT_EQ(indices.size(), n);
            EXPECT_EQ(std::set<std::size_t>(indices.begin(), indices.end()).size(), n);
            EXPECT_EQ(ids.size(), n);
            EXPECT_EQ(on_pool.load(), static_cast<int>(n));
        }
    }
    auto zero = ThreadPool::create(0);
    ASSERT_TRUE(zero.has_value());
    EXPECT_EQ((*zero)->size(), 1u);
}

// The shape of the index build: the caller produces while every pool thread
// consumes; with one thread and far more items than the channel holds this
// must finish.
TEST(ThreadPool, ProducerOnCallerWithSingleThreadPoolDoesNotDeadlock) {
    auto pool = ThreadPool::create(1);
    ASSERT_TRUE(pool.has_value());
    auto [tx, rx] = make_channel<int>(256);
    std::atomic<long> sum{0};
    // Started before the sending: 1000 items do not fit in 256 places, so the caller needs a
    // running consumer.
    auto workers = (*pool)->broadcast([&, r = rx](std::size_t) {
        while (auto v = r.receive()) sum += *v;
    });
    rx.release();
    for (int i = 1; i <= 1000; ++i) tx.send(i);
    // Must come before the wait, as the worker's loop ends only when the channel closes.
    tx.release();
    workers.wait();
    EXPECT_EQ(sum.load(), 1000L * 1001 / 2);
}

}  // namespace
}  // namespace pindle
