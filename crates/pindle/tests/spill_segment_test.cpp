// The build configuration, the memory estimate of add_postings and the spill segments.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "file_io.h"
#include "index_data_test_util.h"
#include "spill_segment.h"

namespace pindle {
namespace {

using testing::make_config;
using testing::read_bytes;
using testing::ScratchDir;
using testing::u32s;

TEST(IndexBuildConfig, StartsEmptyAndDeletesSpillDirWhenReleased) {
    ScratchDir scratch;
    std::string spill_dir = scratch / "spill";
    {
        auto config = make_config(spill_dir, 1000);
        EXPECT_EQ(config->memory_limit, 1000u);
        EXPECT_EQ(config->memory_used.load(), 0u);
        EXPECT_EQ(config->next_segment.load(), 0u);
        EXPECT_EQ(config->extractor->name(), "github-sparse-freq");
        // A moved configuration keeps the directory alive.
        IndexBuildConfig moved(std::move(*config));
        // At the end of the block `moved` is destroyed first and deletes the directory; the
        // moved-from *config follows and must have nothing left to delete.
        EXPECT_EQ(moved.spill_dir.path(), spill_dir);
        EXPECT_TRUE(std::filesystem::exists(spill_dir));
    }
    EXPECT_FALSE(std::filesystem::exists(spill_dir));
}

TEST(AddPostings, KeepsTheEstimateAndSpillsWhenItReachesTheLimit) {
    ScratchDir scratch;
    auto config = make_config(scratch / "spill");
    // Two new keys (152), then one of them gets ids 2..6: 0,0,0,32,4.
    config->memory_limit = 152 + 36 + 4;
    ASSERT_TRUE(add_postings(*config, 0, std::vector<NgramHash>{1, 2}));
    EXPECT_EQ(config->memory_used.load(), 152u);
    // Hash 1 began with id 0, so these are its second to fifth ids. Four fit inline; the fifth
    // moves the list into a buffer for 8 ids, 8 * 4 = 32 bytes.
    for (DocumentId d = 1; d <= 4; ++d) ASSERT_TRUE(add_postings(*config, d, std::vector<NgramHash>{1}));
    EXPECT_EQ(config->memory_used.load(), 152u + 32);
    // 184 + 4 = 188 is still below the limit of 192, so the sixth id spills nothing.
    ASSERT_TRUE(add_postings(*config, 5, std::vector<NgramHash>{1}));
    EXPECT_EQ(config->memory_used.load(), 152u + 36);
    EXPECT_TRUE(config->spill_files.lock()->empty());
    // Reaching the limit exactly spills.
    ASSERT_TRUE(add_postings(*config, 6, std::vector<NgramHash>{1}));
    // The spill emptied the map, so the estimate starts again at 0. With the old sum kept, the
    // next call would spill at once.
    EXPECT_EQ(config->memory_used.load(), 0u);
    EXPECT_EQ(config->next_segment.load(), 1u);
    EXPECT_EQ(*config->spill_files.lock(), std::vector<std::string>{config->spill_dir.path() + "/segment_0.bin"});
    EXPECT_TRUE(config->postings.empty());

    // A spill that finds the map empty writes nothing and uses no number.
    ASSERT_TRUE(spill(*config));
    EXPECT_EQ(config->next_segment.load(), 1u);
    EXPECT_EQ(testing::list_dir(config->spill_dir.path()), std::vector<std::string>{"segment_0.bin"});
}

TEST(Spill, WritesTheSegmentFormatWithSortedLists) {
    ScratchDir scratch;
    auto config = make_config(scratch / "spill");
    // The list of hash 0x90000000 receives 7, 3, 5 in that order.
    ASSERT_TRUE(add_postings(*config, 7, std::vector<NgramHash>{0x10, 0x90000000u}));
    ASSERT_TRUE(add_postings(*config, 3, std::vector<NgramHash>{0x90000000u}));
    ASSERT_TRUE(add_postings(*config, 5, std::vector<NgramHash>{0x7FFFFFFF, 0x90000000u}));
    ASSERT_TRUE(spill(*config));
    // The words are the record count, then for each record its hash, its id count and its ids.
    // Hashes are ordered as unsigned numbers, so 0x7FFFFFFF comes before 0x90000000.
    std::vector<std::uint8_t> expected = u32s({3, 0x10, 1, 7, 0x7FFFFFFF, 1, 5, 0x90000000u, 3, 3, 5, 7});
    EXPECT_EQ(read_bytes(config->spill_dir.path() + "/segment_0.bin"), expected);

    ASSERT_TRUE(add_postings(*config, 9, std::vector<NgramHash>{4}));
    ASSERT_TRUE(spill(*config));
    // The map was empty after the first spill, so this file holds just the posting added since:
    // one record, hash 4, one id, 9.
    EXPECT_EQ(read_bytes(config->spill_dir.path() + "/segment_1.bin"), u32s({1, 4, 1, 9}));
}

// A record longer than the 1 MiB write buffer (300,000 ids, added in
// descending order) comes out whole and sorted between its neighbours.
TEST(Spill, WritesARecordLongerThanTheWriteBuffer) {
    ScratchDir scratch;
    auto config = make_config(scratch / "spill");
    ASSERT_TRUE(add_postings(*config, 1, std::vector<NgramHash>{3, 5, 8}));
    constexpr DocumentId kIds = 300000;
    // The loop runs from 299,999 down to 2, as ids 1 and 0 are added outside it. The unsigned
    // counter is tested before it is lowered, so it does not wrap below zero.
    for (DocumentId d = kIds; d-- > 2;) ASSERT_TRUE(add_postings(*config, d, std::vector<NgramHash>{5}));
    ASSERT_TRUE(add_postings(*config, 0, std::vector<NgramHash>{5}));
    ASSERT_TRUE(spill(*config));
    // The leading 3 counts the records for hashes 3, 5 and 8. Id 0 was added last and still comes
    // first in its list.
    std::vector<std::uint8_t> expected = u32s({3, 3, 1, 1, 5, kIds, 0});
    for (DocumentId d = 1; d < kIds; ++d) {
        auto id = u32s({d});
        expected.insert(expected.end(), id.begin(), id.end());
    }
    auto tail = u32s({8, 1, 1});
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(read_bytes(config->spill_dir.path() + "/segment_0.bin"), expected);
}

TEST(Spill, ReportsASegmentThatCannotBeCreatedAndListsNothing) {
    ScratchDir scratch;
    auto config = make_config(scratch / "spill");
    // The configuration already exists, so the failure arises in spill itself. A path listed in
    // spite of it would make a later merge open a file that is not there.
    std::filesystem::remove_all(scratch / "spill");
    ASSERT_TRUE(add_postings(*config, 0, std::vector<NgramHash>{1}));
    auto s = spill(*config);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "failed to create spill file: No such file or directory (os error 2)");
    EXPECT_TRUE(config->spill_files.lock()->empty());
}

}  // namespace
}  // namespace pindle
