// The postings map: posting lists with their memory estimate, and the map's
// entries taken out in hash order.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory_resource>
#include <vector>

#include "postings_map.h"

namespace pindle {
namespace {

TEST(PostingList, GrowsFromInlineIntoDoublingBufferWithEstimate) {
    std::pmr::unsynchronized_pool_resource memory;
    PostingList list(10);
    EXPECT_EQ(list.capacity(), 4u);
    // ids 2..4 stay inline; the fifth moves into a buffer of 8; then 4 bytes each.
    std::vector<std::uint32_t> estimates;
    for (std::uint32_t id = 11; id < 30; ++id) estimates.push_back(list.push_back(id, memory));
    std::vector<std::uint32_t> expected = {0, 0, 0, 32};
    expected.resize(estimates.size(), 4);
    EXPECT_EQ(estimates, expected);
    EXPECT_EQ(list.size(), 20u);
    EXPECT_EQ(list.capacity(), 32u);
    for (std::uint32_t i = 0; i < 20; ++i) EXPECT_EQ(list.ids()[i], 10 + i);

    PostingList moved = std::move(list);
    EXPECT_EQ(moved.size(), 20u);
    EXPECT_TRUE(list.empty());  // NOLINT: moved-from lists are empty
}

TEST(PostingsMap, AddsFindsAndSortsEntries) {
    PostingsMap map(1, 2);
    EXPECT_EQ(map.add(0x80000000u, 1), kNewKeyEstimate);
    EXPECT_EQ(map.add(0x7FFFFFFFu, 2), kNewKeyEstimate);
    EXPECT_EQ(map.add(0x80000000u, 3), 0u);
    // Enough keys to force several growths.
    for (std::uint32_t h = 0; h < 5000; ++h) map.add(h * 7919u, h);
    EXPECT_EQ(map.size(), 5002u);
    ASSERT_NE(map.find(0x80000000u), nullptr);
    EXPECT_EQ(map.find(0x80000000u)->size(), 2u);
    EXPECT_EQ(map.find(12345u), nullptr);

    PostingsRun run = std::move(map).take_sorted_entries();
    const auto& entries = run.entries;
    ASSERT_EQ(entries.size(), 5002u);
    EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(),
                               [](const PostingsEntry& a, const PostingsEntry& b) { return a.hash < b.hash; }));
    // Unsigned order: 0x7FFFFFFF before 0x80000000.
    auto at = [&](std::uint32_t h) {
        return std::find_if(entries.begin(), entries.end(), [&](const PostingsEntry& e) { return e.hash == h; });
    };
    EXPECT_LT(at(0x7FFFFFFFu), at(0x80000000u));
}

}  // namespace
}  // namespace pindle
