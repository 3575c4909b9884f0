// Checks of the built-in ranked pair list and the weight table built from it.
#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "freq.h"

namespace pindle {
namespace {

// Going through std::uint8_t keeps a byte such as 0xD0 from arriving as a negative char. The pair
// needs at least two bytes; "ab" gives 0x6261, with the first byte in the low half.
std::uint16_t key_of(std::string_view pair) {
    return static_cast<std::uint16_t>(pair_key(static_cast<std::uint8_t>(pair[0]), static_cast<std::uint8_t>(pair[1])));
}

// Rank r sits at bytes 2r and 2r + 1, so rank 93 is read from bytes 186 and 187. The rank is not
// checked here and must stay below kRankedPairCount.
std::string pair_at(std::size_t rank) {
    const auto list = ranked_pair_list();
    return {static_cast<char>(list[2 * rank]), static_cast<char>(list[2 * rank + 1])};
}

bool is_high(std::uint8_t b0, std::uint8_t b1) { return b0 >= 0x80 || b1 >= 0x80; }

TEST(RankedPairList, SizeDistinctPairsAndNoZeroByte) {
    const auto list = ranked_pair_list();
    // Two bytes for each of 26,500 pairs make 53,000. The sizes are asserted first because the
    // loop below indexes the list by that count.
    ASSERT_EQ(list.size(), 53'000u);
    ASSERT_EQ(kRankedPairCount, 26'500u);
    std::set<std::uint16_t> keys;
    for (std::size_t r = 0; r < kRankedPairCount; ++r) {
        EXPECT_NE(list[2 * r], 0) << "rank " << r;
        EXPECT_NE(list[2 * r + 1], 0) << "rank " << r;
        keys.insert(static_cast<std::uint16_t>(pair_key(list[2 * r], list[2 * r + 1])));
    }
    // A repeated pair would collapse in the set and leave fewer keys than ranks.
    EXPECT_EQ(keys.size(), 26'500u);
}

TEST(RankedPairList, AsciiAndHighPairCounts) {
    const auto list = ranked_pair_list();
    std::size_t ascii = 0, high = 0;
    // The conditional yields the counter itself, so ++ raises the one the pair belongs to; the two
    // totals add up to 26,500.
    for (std::size_t r = 0; r < kRankedPairCount; ++r) (is_high(list[2 * r], list[2 * r + 1]) ? high : ascii)++;
    EXPECT_EQ(ascii, 10'518u);
    EXPECT_EQ(high, 15'982u);
}

TEST(RankedPairList, FixedRanks) {
    struct Case {
        std::size_t rank;
        std::string pair;
    };
    const std::vector<Case> cases = {
        {0, "  "},   {1, "\n "},  {2, "in"},    {3, "er"},    {4, "on"},    {5, "\t\t"},     {6, "re"},
        {7, "e "},   {8, ", "},   {9, ";\n"},   {10, "te"},   {11, "at"},   {12, "\n\t"},    {13, "st"},
        {14, "nt"},  {15, "ti"},  {16, "en"},   {17, "or"},   {18, "se"},   {19, "es"},      {93, "//"},
        {123, "()"}, {186, "ab"}, {283, "\t "}, {1503, "{}"}, {3111, "zz"}, {1351, " \xD0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pair_at(c.rank), c.pair) << "rank " << c.rank;
        // The table must be the inverse of the list. That holds for " \xD0" too, although
        // pair_weight does not use its entry.
        EXPECT_EQ(freq_table()[key_of(c.pair)], c.rank) << "rank " << c.rank;
    }
}

TEST(RankedPairList, FirstHighPairIsSpaceD0AtRank1351) {
    const auto list = ranked_pair_list();
    std::size_t first = kRankedPairCount;
    for (std::size_t r = 0; r < kRankedPairCount && first == kRankedPairCount; ++r) {
        if (is_high(list[2 * r], list[2 * r + 1])) first = r;
    }
    EXPECT_EQ(first, 1351u);
    EXPECT_EQ(pair_at(first), " \xD0");
}

TEST(FreqTable, IsAPermutationAndListedPairsWeighTheirRank) {
    const FreqTable& table = freq_table();
    std::vector<std::uint16_t> sorted(table.begin(), table.end());
    std::sort(sorted.begin(), sorted.end());
    // Sorted, the weights must read 0, 1, 2 and so on, so no two pairs share a weight and none is
    // skipped.
    for (std::size_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(sorted[i], i);

    const auto list = ranked_pair_list();
    for (std::size_t r = 0; r < kRankedPairCount; ++r) {
        ASSERT_EQ(table[pair_key(list[2 * r], list[2 * r + 1])], r);
    }
    // Unlisted pairs weigh 26,500 and more in ascending key order.
    std::uint32_t previous = 0;
    // The first unlisted key has no predecessor to compare with.
    bool any = false;
    for (std::uint32_t k = 0; k < table.size(); ++k) {
        if (table[k] < kRankedPairCount) continue;
        if (any) {
            ASSERT_EQ(table[k], previous + 1) << k;
        }
        previous = table[k];
        any = true;
    }
    // The listed ranks leave the weights 26,500 to 65,535 for the other 39,036 keys.
    EXPECT_EQ(previous, 65'535u);
}

TEST(FreqTable, StatedWeightsOfUnlistedPairs) {
    const FreqTable& table = freq_table();
    EXPECT_EQ(table[0], 26'500);                                 // two zero bytes
    EXPECT_EQ(table[1], 26'501);                                 // 0x01, then a zero byte
    // The explicit length is needed because a plain literal would end at its leading zero byte.
    // The key is 256, and the keys below it all hold a zero byte and so are unlisted, which gives
    // 26,500 + 256.
    EXPECT_EQ(table[key_of(std::string("\0\x01", 2))], 26'756);  // a zero byte, then 0x01
    EXPECT_EQ(table[key_of("\x7F\x7F")], 42'426);
}

TEST(FreqTable, BuildIsRepeatableAndSharedTableIsBuiltOnce) {
    EXPECT_EQ(build_freq_table(), freq_table());
    std::array<const FreqTable*, 8> seen{};
    std::vector<std::thread> threads;
    // Each thread writes its own slot and is joined before the slots are read, so no lock is
    // needed.
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = &freq_table(); });
    for (auto& t : threads) t.join();
    for (const auto* p : seen) EXPECT_EQ(p, &freq_table());
}

TEST(PairWeight, KeyOrderAndHighBytes) {
    struct Case {
        std::uint8_t b0, b1;
        std::uint32_t weight;
    };
    // A pair with a high byte weighs its key shifted left by 16; other pairs weigh their table
    // entry.
    const std::vector<Case> cases = {
        {' ', ' ', 0},
        {'i', 'n', 2},
        {'z', 'z', 3111},
        {0, 0, 26'500},
        {0x7F, 0x7F, 42'426},
        {0x80, 0x00, 0x0080u << 16},
        {0x00, 0x80, 0x8000u << 16},
        {' ', 0xD0, 0xD020u << 16},  // listed at rank 1351, yet weighs its key
        {0xFF, 0xFF, 0xFFFFu << 16},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pair_weight(c.b0, c.b1), c.weight) << int(c.b0) << "," << int(c.b1);
        EXPECT_EQ(pair_weight(freq_table(), c.b0, c.b1), c.weight);
    }
    EXPECT_EQ(pair_key('a', 'b'), 0x6261u);
}

TEST(PairWeight, EveryHighPairOutweighsEveryAsciiPair) {
    std::uint32_t heaviest_ascii = 0;
    std::uint32_t lightest_high = UINT32_MAX;
    // The counters are wider than a byte because a std::uint8_t would wrap from 255 to 0 and never
    // end the loop.
    for (unsigned b0 = 0; b0 < 256; ++b0) {
        for (unsigned b1 = 0; b1 < 256; ++b1) {
            const std::uint32_t w = pair_weight(static_cast<std::uint8_t>(b0), static_cast<std::uint8_t>(b1));
            if (is_high(static_cast<std::uint8_t>(b0), static_cast<std::uint8_t>(b1))) {
                lightest_high = std::min(lightest_high, w);
            } else {
                heaviest_ascii = std::max(heaviest_ascii, w);
            }
        }
    }
    EXPECT_EQ(heaviest_ascii, 42'426u);  // two 0x7F bytes
    // Table weights fit in 16 bits, while the lowest high key, 0x0080, already gives 128 * 65,536
    // = 8,388,608.
    EXPECT_EQ(lightest_high, 0x0080u << 16);
    EXPECT_GT(lightest_high, heaviest_ascii);
}

}  // namespace
}  // namespace pindle
