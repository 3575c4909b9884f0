// The postings map: posting lists with their memory estimate, and the map's
// entries taken out in hash order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory_resource>
#include <random>
#include <set>
#include <vector>

#include "list_memory.h"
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

// Lists made of ascending runs, as batches leave them: short, a few runs
// (merged), many runs (sorted by radix), small and large ids.
TEST(PostingList, SortsListsOfAscendingRuns) {
    std::mt19937 rng(3);
    ListMemory memory;
    for (std::size_t runs : {1u, 2u, 3u, 64u, 65u, 500u}) {
        for (DocumentId top : {DocumentId{3000}, DocumentId{0xFFFFFFFFu}}) {
            std::vector<DocumentId> ids;
            std::set<DocumentId> used;
            for (std::size_t r = 0; r < runs; ++r) {
                std::vector<DocumentId> run;
                for (int k = 0; k < 6; ++k) {
                    DocumentId id = static_cast<DocumentId>(rng() % top);
                    if (used.insert(id).second) run.push_back(id);
                }
                std::sort(run.begin(), run.end());
                ids.insert(ids.end(), run.begin(), run.end());
            }
            PostingList list(ids[0]);
            for (std::size_t i = 1; i < ids.size(); ++i) list.push_back(ids[i], memory);
            list.sort();
            std::sort(ids.begin(), ids.end());
            EXPECT_EQ(std::vector<DocumentId>(list.ids().begin(), list.ids().end()), ids) << runs << " runs";
        }
    }
}

// Blocks of every size a list asks for, small (cut from pages, the rest of a
// page handed on to smaller sizes) and large (from the heap), some given
// back and asked for again: no two live blocks share a byte.
TEST(ListMemory, LiveBlocksNeverOverlap) {
    ListMemory memory;
    std::mt19937 rng(9);
    struct Block {
        std::uint32_t* p;
        std::size_t words;
        std::uint32_t mark;
    };
    std::vector<Block> live;
    std::uint32_t mark = 0;
    for (int step = 0; step < 20000; ++step) {
        if (!live.empty() && rng() % 3 == 0) {
            const std::size_t i = rng() % live.size();
            memory.deallocate(live[i].p, live[i].words * 4, alignof(std::uint32_t));
            live[i] = live.back();
            live.pop_back();
            continue;
        }
        const std::size_t bytes = std::size_t{32} << (rng() % 12);  // 32 bytes to 64 KiB
        auto* p = static_cast<std::uint32_t*>(memory.allocate(bytes, alignof(std::uint32_t)));
        std::fill(p, p + bytes / 4, ++mark);
        live.push_back({p, bytes / 4, mark});
    }
    for (const Block& b : live)
        EXPECT_TRUE(std::all_of(b.p, b.p + b.words, [&](std::uint32_t w) { return w == b.mark; }));
}

// The entries of a run, part after part.
std::vector<const PostingsEntry*> flatten(const PostingsRun& run) {
    std::vector<const PostingsEntry*> out;
    for (const auto& part : run.parts)
        for (const PostingsEntry& e : part) out.push_back(&e);
    return out;
}

TEST(PostingsMap, AddsFindsAndSortsEntries) {
    PostingsMap map(1, 2);
    EXPECT_EQ(map.add(0x80000000u, 1), kNewKeyEstimate);
    EXPECT_EQ(map.add(0x7FFFFFFFu, 2), kNewKeyEstimate);
    EXPECT_EQ(map.add(0x80000000u, 3), 0u);
    // Enough keys to force several growths: many in the first shard, and
    // keys spread over every shard.
    for (std::uint32_t h = 0; h < 5000; ++h) map.add(h * 7919u, h);
    for (std::uint32_t h = 1; h <= 5000; ++h) map.add(h * 2654435761u, h);
    EXPECT_EQ(map.size(), 10002u);
    ASSERT_NE(map.find(0x80000000u), nullptr);
    EXPECT_EQ(map.find(0x80000000u)->size(), 2u);
    EXPECT_EQ(map.find(12345u), nullptr);

    PostingsRun run = std::move(map).take_sorted_entries();
    const auto entries = flatten(run);
    ASSERT_EQ(entries.size(), 10002u);
    EXPECT_EQ(run.size(), 10002u);
    EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(),
                               [](const PostingsEntry* a, const PostingsEntry* b) { return a->hash < b->hash; }));
    for (const auto& part : run.parts) EXPECT_FALSE(part.empty());
    // Unsigned order: 0x7FFFFFFF before 0x80000000.
    auto at = [&](std::uint32_t h) {
        return std::find_if(entries.begin(), entries.end(), [&](const PostingsEntry* e) { return e->hash == h; });
    };
    EXPECT_LT(at(0x7FFFFFFFu), at(0x80000000u));
    EXPECT_EQ((*at(0x80000000u))->list.ids()[1], 3u);
}

TEST(PostingsMap, TakeMovesEveryShardAndResetsTheEstimate) {
    PostingsMap map(3, 4);
    // Pairs wait while the shard holds fewer than its limit, then go in
    // together.
    std::vector<Posting> first_shard = {{0x00000005u, 1}, {0x00FFFFFFu, 1}};
    EXPECT_EQ(map.add_to_shard(0, first_shard, 3), 0u);
    EXPECT_EQ(map.find(5), nullptr);
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map.add_to_shard(0, std::vector<Posting>{{0x00000005u, 2}}, 3), 2u * kNewKeyEstimate);
    ASSERT_NE(map.find(5), nullptr);
    EXPECT_EQ(map.find(5)->size(), 2u);
    map.add(0xFFFFFFFFu, 9);
    // Waiting pairs are taken with the rest.
    EXPECT_EQ(map.add_to_shard(1, std::vector<Posting>{{0x01000000u, 4}}, 3), 0u);
    std::atomic<std::uint64_t> estimate{500};
    PostingsMap taken = map.take(estimate);
    EXPECT_EQ(estimate.load(), 0u);
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(map.find(5), nullptr);
    EXPECT_EQ(taken.size(), 4u);
    EXPECT_EQ(taken.find(5)->size(), 2u);
    // The emptied map takes new postings as before.
    EXPECT_EQ(map.add(5, 3), kNewKeyEstimate);
    const PostingsRun run = std::move(taken).take_sorted_entries();
    const auto entries = flatten(run);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0]->hash, 5u);
    EXPECT_EQ(entries[2]->hash, 0x01000000u);
    EXPECT_EQ(entries[2]->list.ids()[0], 4u);
    EXPECT_EQ(entries[3]->hash, 0xFFFFFFFFu);
}

}  // namespace
}  // namespace pindle
