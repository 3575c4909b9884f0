// Postings map, memory estimate, spill segments and the merge.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "file_io.h"
#include "index_data_test_util.h"
#include "spillable_index.h"

namespace pindle {
namespace {

using testing::make_config;
using testing::read_bytes;
using testing::ScratchDir;

std::vector<std::uint8_t> u32s(std::initializer_list<std::uint32_t> values) {
    std::vector<std::uint8_t> out;
    // Bytes go out lowest first, as in a segment file: 0x10 becomes 10 00 00 00. The shifts give
    // this order on any machine.
    for (std::uint32_t v : values)
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return out;
}

std::vector<MergedPostings> drain(PostingsMerge& merge) {
    std::vector<MergedPostings> out;
    // An item has two layers: the outer Result fails on a damaged segment, the inner optional is
    // empty at the end. The loop stops on either. The check inside is non-fatal, so after an error
    // the caller still gets the items read so far.
    for (;;) {
        auto item = merge_next(merge);
        EXPECT_TRUE(item.has_value()) << item.error().message();
        if (!item || !*item) return out;
        out.push_back(std::move(**item));
    }
}

TEST(PostingList, GrowsFromInlineIntoDoublingBufferWithEstimate) {
    // The resource has to outlive the lists that draw buffers from it, so it is declared before
    // them.
    std::pmr::unsynchronized_pool_resource memory;
    PostingList list(10);
    EXPECT_EQ(list.capacity(), 4u);
    // ids 2..4 stay inline; the fifth moves into a buffer of 8; then 4 bytes each.
    std::vector<std::uint32_t> estimates;
    // push_back returns by how many bytes the memory estimate grows. Id 10 came with the
    // constructor, so the fourth call here brings the fifth id.
    for (std::uint32_t id = 11; id < 30; ++id) estimates.push_back(list.push_back(id, memory));
    std::vector<std::uint32_t> expected = {0, 0, 0, 32};
    // The remaining places are filled with 4. The later moves into buffers of 16 and 32 ids do not
    // show in the estimate, which goes on at 4 bytes per id.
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
    // add returns the growth of the estimate: a fixed amount for a new key, and 0 for a second id,
    // which finds room in the list's inline part.
    EXPECT_EQ(map.add(0x80000000u, 1), kNewKeyEstimate);
    EXPECT_EQ(map.add(0x7FFFFFFFu, 2), kNewKeyEstimate);
    EXPECT_EQ(map.add(0x80000000u, 3), 0u);
    // Enough keys to force several growths.
    for (std::uint32_t h = 0; h < 5000; ++h) map.add(h * 7919u, h);
    // The multiples of 7919 run from 0 to 39,587,081, below both keys added before, so none
    // coincide and the sum is 5,000 + 2.
    EXPECT_EQ(map.size(), 5002u);
    ASSERT_NE(map.find(0x80000000u), nullptr);
    EXPECT_EQ(map.find(0x80000000u)->size(), 2u);
    // 12345 lies between 7919 and 2 * 7919 = 15838, so it is not among the keys.
    EXPECT_EQ(map.find(12345u), nullptr);

    // The call consumes the map, which is not used again. The entries are reached through `run`,
    // so `run` has to stay alive as long as they are.
    PostingsRun run = std::move(map).take_sorted_entries();
    const auto& entries = run.entries;
    ASSERT_EQ(entries.size(), 5002u);
    EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(),
                               [](const PostingsEntry& a, const PostingsEntry& b) { return a.hash < b.hash; }));
    // Unsigned order: 0x7FFFFFFF before 0x80000000.
    auto at = [&](std::uint32_t h) {
        return std::find_if(entries.begin(), entries.end(), [&](const PostingsEntry& e) { return e.hash == h; });
    };
    // Iterators into one vector compare by position. A signed comparison of hashes would take
    // 0x80000000 for a negative number and put it first.
    EXPECT_LT(at(0x7FFFFFFFu), at(0x80000000u));
}

TEST(TempDir, DeletesDirectoryUnlessKept) {
    ScratchDir scratch;
    std::string a = scratch / "a", b = scratch / "b";
    // The inner directory makes this a test of recursive deletion, since a plain remove fails on a
    // directory that is not empty.
    std::filesystem::create_directories(a + "/inner");
    std::filesystem::create_directories(b);
    { TempDir dir(a); }
    EXPECT_FALSE(std::filesystem::exists(a));
    {
        TempDir dir(b);
        dir.set_keep(true);
    }
    EXPECT_TRUE(std::filesystem::exists(b));
    // Moving the handle moves the ownership; only the last owner deletes.
    std::filesystem::create_directories(a);
    TempDir first(a);
    TempDir second = std::move(first);
    // `first` gave up its directory in the move, so this reset must do nothing. Deleting here
    // would take the directory away from `second`.
    first.reset();
    EXPECT_TRUE(std::filesystem::exists(a));
    second.reset();
    EXPECT_FALSE(std::filesystem::exists(a));
}

TEST(IndexBuildConfig, RaisesMemoryLimitToMinimumAndDeletesSpillDir) {
    ScratchDir scratch;
    std::string spill_dir = scratch / "spill";
    {
        auto config = make_config(spill_dir, 1000);
        // The 1000 passed in comes out as 64 MiB, the smallest limit make_config grants here.
        // Values above it pass unchanged, as 1 << 33 (8 GiB) shows below.
        EXPECT_EQ(config->memory_limit, 64ull * 1024 * 1024);
        EXPECT_EQ(config->memory_used.load(), 0u);
        EXPECT_EQ(config->next_segment.load(), 0u);
        EXPECT_EQ(config->extractor->name(), "github-sparse-freq");
        // A moved configuration keeps the directory alive.
        IndexBuildConfig moved(std::move(*config));
        EXPECT_EQ(moved.spill_dir.path(), spill_dir);
        EXPECT_TRUE(std::filesystem::exists(spill_dir));
    }
    EXPECT_FALSE(std::filesystem::exists(spill_dir));
    // The block above deleted the spill directory, so the same path can serve a new configuration.
    auto big = make_config(spill_dir, 1ull << 33);
    EXPECT_EQ(big->memory_limit, 1ull << 33);
}

TEST(AddPostings, KeepsTheEstimateAndSpillsWhenItReachesTheLimit) {
    ScratchDir scratch;
    // make_config would raise a limit this small to 64 MiB, so the test assigns it to the field
    // after construction.
    auto config = make_config(scratch / "spill");
    // Two new keys (152), then one of them gets ids 2..6: 0,0,0,32,4.
    config->memory_limit = 152 + 36 + 4;
    ASSERT_TRUE(add_postings(*config, 0, std::vector<NgramHash>{1, 2}));
    // A new key counts 76 bytes, its first id included: 2 * 76 = 152.
    EXPECT_EQ(config->memory_used.load(), 152u);
    // Hash 1 holds id 0 already, so the loop ends with its fifth id and the first buffer, at 152 +
    // 32 = 184. The sixth id leads to 188 and the seventh to 192, where the limit is met.
    for (DocumentId d = 1; d <= 4; ++d) ASSERT_TRUE(add_postings(*config, d, std::vector<NgramHash>{1}));
    EXPECT_EQ(config->memory_used.load(), 152u + 32);
    ASSERT_TRUE(add_postings(*config, 5, std::vector<NgramHash>{1}));
    EXPECT_EQ(config->memory_used.load(), 152u + 36);
    EXPECT_TRUE(config->spill_files.lock()->empty());
    // Reaching the limit exactly spills.
    ASSERT_TRUE(add_postings(*config, 6, std::vector<NgramHash>{1}));
    EXPECT_EQ(config->memory_used.load(), 0u);
    EXPECT_EQ(config->next_segment.load(), 1u);
    EXPECT_EQ(*config->spill_files.lock(), std::vector<std::string>{config->spill_dir.path() + "/segment_0.bin"});
    // The map sits behind a lock, like the list of files. The guard is a temporary that goes at
    // the end of this statement; one kept longer would still hold the lock during the spill below.
    EXPECT_TRUE(config->postings.lock()->empty());

    // A spill that finds the map empty writes nothing and uses no number.
    ASSERT_TRUE(spill(*config));
    // Numbers are given out only when there is something to write, so the segment files are
    // numbered without gaps.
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
    // Read as records: 0x10 with one id, 7; 0x7FFFFFFF with one id, 5; 0x90000000 with three ids,
    // written as 3, 5, 7 although 7 arrived first.
    std::vector<std::uint8_t> expected = u32s({3, 0x10, 1, 7, 0x7FFFFFFF, 1, 5, 0x90000000u, 3, 3, 5, 7});
    EXPECT_EQ(read_bytes(config->spill_dir.path() + "/segment_0.bin"), expected);

    ASSERT_TRUE(add_postings(*config, 9, std::vector<NgramHash>{4}));
    ASSERT_TRUE(spill(*config));
    // The second segment takes the next number and repeats nothing from the first, because the map
    // starts empty after each spill.
    EXPECT_EQ(read_bytes(config->spill_dir.path() + "/segment_1.bin"), u32s({1, 4, 1, 9}));
}

// A record longer than the 1 MiB write buffer (300,000 ids, added in
// descending order) comes out whole and sorted between its neighbours.
TEST(Spill, WritesARecordLongerThanTheWriteBuffer) {
    ScratchDir scratch;
    auto config = make_config(scratch / "spill");
    ASSERT_TRUE(add_postings(*config, 1, std::vector<NgramHash>{3, 5, 8}));
    // At 4 bytes an id the estimate for this list comes to about 1.2 million bytes. The
    // configuration's limit has to lie above that, or the ids would be split over several segments
    // and segment_0.bin would not hold them all.
    constexpr DocumentId kIds = 300000;
    for (DocumentId d = kIds; d-- > 2;) ASSERT_TRUE(add_postings(*config, d, std::vector<NgramHash>{5}));
    ASSERT_TRUE(add_postings(*config, 0, std::vector<NgramHash>{5}));
    ASSERT_TRUE(spill(*config));
    // Three records, for hashes 3, 5 and 8. The long one begins with its count of 300,000 and id
    // 0; the loop below adds the rest in rising order.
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
    // Removing the directory behind the configuration's back makes the opening of the segment file
    // fail inside spill.
    std::filesystem::remove_all(scratch / "spill");
    ASSERT_TRUE(add_postings(*config, 0, std::vector<NgramHash>{1}));
    auto s = spill(*config);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "failed to create spill file: No such file or directory (os error 2)");
    // The list must name only files that were written, since finalize_postings opens each path in
    // it.
    EXPECT_TRUE(config->spill_files.lock()->empty());
}

TEST(FinalizePostings, WithoutSegmentsYieldsTheMapInHashOrder) {
    ScratchDir scratch;
    std::string spill_dir = scratch / "spill";
    auto config = make_config(spill_dir);
    // Document 2 comes before 0 and 1, so the lists of 9 and 2147483648 fill out of order. The
    // merge has to give them sorted all the same.
    ASSERT_TRUE(add_postings(*config, 2, std::vector<NgramHash>{2147483648u, 9}));
    ASSERT_TRUE(add_postings(*config, 0, std::vector<NgramHash>{2147483647u, 2147483648u}));
    ASSERT_TRUE(add_postings(*config, 1, std::vector<NgramHash>{9}));
    auto merge = finalize_postings(std::move(*config));
    ASSERT_TRUE(merge) << merge.error().message();
    EXPECT_TRUE(std::filesystem::exists(spill_dir));  // now owned by the merge
    // What is destroyed here is a moved-from configuration. It must leave the directory alone,
    // because the merge may still need the segments in it.
    config.reset();
    EXPECT_TRUE(std::filesystem::exists(spill_dir));
    auto items = drain(*merge);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].hash, 9u);
    EXPECT_EQ(items[0].ids, (std::vector<DocumentId>{1, 2}));
    EXPECT_EQ(items[1].hash, 2147483647u);
    EXPECT_EQ(items[2].hash, 2147483648u);
    EXPECT_EQ(items[2].ids, (std::vector<DocumentId>{0, 2}));
    // After the end the merge stays at the end.
    auto again = merge_next(*merge);
    // Asking again after the end gives an empty item, not an error, so a caller need not remember
    // that the end was reached.
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->has_value());
    // Assigning an error to the result destroys the merge held in it, and the spill directory goes
    // with the merge.
    merge = fail("released");
    EXPECT_FALSE(std::filesystem::exists(spill_dir));
}

TEST(FinalizePostings, JoinsAHashFromTwoSegmentsAndMemory) {
    ScratchDir scratch;
    std::string spill_dir = scratch / "spill";
    auto config = make_config(spill_dir);
    // The calls below make three sources: segment 0 with hashes 100 and 200, segment 1 with 50 and
    // 100, and memory with 100 and 300. Hash 100 has id 4, then 1 and 6, then 3. Lists merely
    // appended in that order would give 4, 1, 6, 3, so the ids have to be ordered across sources.
    ASSERT_TRUE(add_postings(*config, 4, std::vector<NgramHash>{100, 200}));
    ASSERT_TRUE(spill(*config));
    ASSERT_TRUE(add_postings(*config, 1, std::vector<NgramHash>{100}));
    ASSERT_TRUE(add_postings(*config, 6, std::vector<NgramHash>{50, 100}));
    ASSERT_TRUE(spill(*config));
    ASSERT_TRUE(add_postings(*config, 3, std::vector<NgramHash>{100, 300}));
    auto merge = finalize_postings(std::move(*config));
    ASSERT_TRUE(merge);
    // Records still held: 2 + 2 in the segments, 2 in memory.
    EXPECT_EQ(merge->remaining_upper_bound(), 6u);
    auto items = drain(*merge);
    EXPECT_EQ(merge->remaining_upper_bound(), 0u);
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].hash, 50u);
    EXPECT_EQ(items[1].hash, 100u);
    EXPECT_EQ(items[1].ids, (std::vector<DocumentId>{1, 3, 4, 6}));
    EXPECT_EQ(items[2].ids, (std::vector<DocumentId>{4}));
    EXPECT_EQ(items[3].hash, 300u);
}

TEST(FinalizePostings, EmptyBuildYieldsNothing) {
    ScratchDir scratch;
    auto config = make_config(scratch / "spill");
    // With no segment and an empty map the merge is still a valid one, and its first item is the
    // end.
    auto merge = finalize_postings(std::move(*config));
    ASSERT_TRUE(merge);
    EXPECT_TRUE(drain(*merge).empty());
}

// Damaged segment files, each given as its bytes: an empty segment takes no
// part; a cut-short first record fails finalize_postings; a later one makes
// the merge yield an error item.
TEST(FinalizePostings, HandlesEmptyAndDamagedSegments) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> segment;
        bool finalize_fails;
        std::size_t items_before_error;  // SIZE_MAX: no error
    };
    // Drops bytes from the end, so a file can stop in the middle of a 4-byte word.
    auto cut = [](std::vector<std::uint8_t> bytes, std::size_t drop) {
        bytes.resize(bytes.size() - drop);
        return bytes;
    };
    // finalize_postings loads the first record of each segment, so a cut there fails at once.
    // merge_next loads a segment's following record before it gives out the current one: in
    // "second record cut" the failure at hash 7 takes the place of hash 5, after 0 items. In
    // "third record cut" hash 5 still comes out, and the error replaces hash 6. The huge id count
    // claims nearly 16 GiB of ids where one follows, and has to end in an error too.
    const std::vector<Case> cases = {
        {"count zero", u32s({0}), false, SIZE_MAX},
        {"count zero, trailing bytes ignored", u32s({0, 1, 2, 3}), false, SIZE_MAX},
        {"no count", {1, 0}, true, 0},
        {"first record cut", cut(u32s({1, 5, 2, 1, 2}), 2), true, 0},
        {"second record cut", cut(u32s({2, 5, 1, 1, 7, 2, 1, 2}), 1), false, 0},
        {"third record cut", cut(u32s({3, 5, 1, 1, 6, 1, 2, 7, 2, 1, 2}), 1), false, 1},
        {"count larger than records", u32s({3, 5, 1, 1}), false, 0},
        {"huge id count", u32s({1, 5, 0xFFFFFFFFu, 1}), true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        std::string spill_dir = scratch / "spill";
        auto config = make_config(spill_dir);
        std::string path = spill_dir + "/segment_0.bin";
        ASSERT_TRUE(write_whole_file(path, std::string_view(reinterpret_cast<const char*>(c.segment.data()),
                                                            c.segment.size())));
        // spill would write the file and list it; both are done by hand here. next_segment stays
        // at 0, so the single posting added below must not cause a spill, which would use the name
        // segment_0.bin again.
        config->spill_files.lock()->push_back(path);
        ASSERT_TRUE(add_postings(*config, 9, std::vector<NgramHash>{6}));
        auto merge = finalize_postings(std::move(*config));
        if (c.finalize_fails) {
            ASSERT_FALSE(merge);
            // The configuration was moved into finalize_postings, so on failure the directory has
            // to go there and then; no merge exists to delete it later.
            EXPECT_FALSE(std::filesystem::exists(spill_dir));
            continue;
        }
        ASSERT_TRUE(merge);
        std::size_t yielded = 0;
        bool failed = false;
        for (;;) {
            auto item = merge_next(*merge);
            // A failed Result ends the loop as an error, an empty optional as the normal end. The
            // two must stay apart, or a damaged segment would pass for a short one.
            if (!item) {
                failed = true;
                EXPECT_EQ(item.error().message(), "unexpected end of file");
                break;
            }
            if (!*item) break;
            ++yielded;
        }
        if (c.items_before_error == SIZE_MAX) {
            EXPECT_FALSE(failed);
        } else {
            EXPECT_TRUE(failed);
            EXPECT_EQ(yielded, c.items_before_error);
        }
        merge = fail("released");
        EXPECT_FALSE(std::filesystem::exists(spill_dir));
    }
}

TEST(FinalizePostings, MissingSegmentFailsAndDeletesSpillDir) {
    ScratchDir scratch;
    std::string spill_dir = scratch / "spill";
    auto config = make_config(spill_dir);
    // The path is listed but no file is written. Skipping the missing segment would lose its
    // postings unnoticed, so it has to be an error.
    config->spill_files.lock()->push_back(spill_dir + "/segment_0.bin");
    auto merge = finalize_postings(std::move(*config));
    ASSERT_FALSE(merge);
    EXPECT_EQ(merge.error().message(), "failed to open spill file: No such file or directory (os error 2)");
    EXPECT_FALSE(std::filesystem::exists(spill_dir));
}

// Hand-made segments and in-memory postings, merged and compared with their
// union: one source left alone at the end (a segment or the in-memory run),
// a record longer than a segment reader's buffer, and the largest hash.
TEST(PostingsMerge, JoinsSourcesUpToTheLastOneLeft) {
    using Lists = std::map<NgramHash, std::vector<DocumentId>>;
    struct Case {
        const char* name;
        std::vector<Lists> segments;
        Lists memory;
    };
    // The list holds the even numbers 0 to 599,998. The other sources add 1, 3 and 600001, which
    // fall near its start and after its end, and 4, which it already has and which must not appear
    // twice.
    std::vector<DocumentId> long_list;  // 300,000 ids: 1.2 MB, more than the 1 MiB read buffer
    for (DocumentId d = 0; d < 300000; ++d) long_list.push_back(2 * d);
    // 1.1 MB of short records: some lie across the end of a read buffer.
    Lists many_records;
    Lists some_of_them;
    // 70,000 records of 16 bytes (hash, count, two ids) make 1,120,000 bytes. They start at byte
    // 4, behind the record count, so 1,048,576 is not a record boundary: one record lies across
    // it. Every thousandth hash is also in the second set, with id h + 7 in common and h + 1 new,
    // so its union is h, h + 1, h + 7.
    for (NgramHash h = 0; h < 70000; ++h) {
        many_records[h * 3] = {h, h + 7};
        if (h % 1000 == 0) some_of_them[h * 3] = {h + 1, h + 7};
    }
    // In the first case hash 20 joins id 3 from a segment with id 4 from memory, and 40 and 50 are
    // left in the first segment when the other sources are used up. 0xFFFFFFFF is a hash like the
    // others, so it cannot double as the mark of a finished source.
    const std::vector<Case> cases = {
        {"a segment outlasts the others",
         {{{10, {1, 2}}, {30, {5}}, {40, {7}}, {50, {8}}}, {{20, {3}}, {25, {9}}}},
         {{5, {100}}, {20, {4}}}},
        {"the in-memory run outlasts the segments", {{{10, {1}}}}, {{5, {2}}, {60, {3}}, {70, {4, 6}}}},
        {"a record longer than the read buffer",
         {{{20, long_list}, {30, {1}}}, {{20, {1, 600001}}}},
         {{20, {3, 4}}, {31, {0}}}},
        {"the largest hash in every source",
         {{{0xFFFFFFFFu, {1}}}, {{7, {3}}, {0xFFFFFFFFu, {2}}}},
         {{0xFFFFFFFEu, {5}}, {0xFFFFFFFFu, {9}}}},
        {"only segments", {{{1, {1}}, {2, {2}}}, {{2, {1}}, {3, {3}}}, {}}, {}},
        {"records across the ends of read buffers", {many_records, some_of_them}, {{3, {9}}, {209997, {0}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        std::string spill_dir = scratch / "spill";
        auto config = make_config(spill_dir);
        // The expected result is a plain union: the map keeps hashes in rising unsigned order, and
        // the set sorts the ids and drops duplicates across sources.
        std::map<NgramHash, std::set<DocumentId>> model;
        for (std::size_t i = 0; i < c.segments.size(); ++i) {
            // Builds the segment format by hand: the record count, then hash, id count and ids of
            // each record. std::map hands the hashes over in rising order, as a segment needs
            // them. An empty segment is the count 0 alone.
            std::vector<std::uint8_t> bytes = u32s({static_cast<std::uint32_t>(c.segments[i].size())});
            for (const auto& [hash, ids] : c.segments[i]) {
                auto head = u32s({hash, static_cast<std::uint32_t>(ids.size())});
                bytes.insert(bytes.end(), head.begin(), head.end());
                for (DocumentId d : ids) {
                    auto id = u32s({d});
                    bytes.insert(bytes.end(), id.begin(), id.end());
                    model[hash].insert(d);
                }
            }
            std::string path = spill_dir + "/segment_" + std::to_string(i) + ".bin";
            ASSERT_TRUE(write_whole_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
            config->spill_files.lock()->push_back(path);
        }
        for (const auto& [hash, ids] : c.memory) {
            for (DocumentId d : ids) {
                ASSERT_TRUE(add_postings(*config, d, std::vector<NgramHash>{hash}));
                model[hash].insert(d);
            }
        }
        auto merge = finalize_postings(std::move(*config));
        ASSERT_TRUE(merge) << merge.error().message();
        auto items = drain(*merge);
        // This check has to stop the test on a mismatch, because the loop below uses one index for
        // both containers.
        ASSERT_EQ(items.size(), model.size());
        std::size_t i = 0;
        for (const auto& [hash, ids] : model) {
            EXPECT_EQ(items[i].hash, hash);
            EXPECT_EQ(items[i].ids, std::vector<DocumentId>(ids.begin(), ids.end())) << "hash " << hash;
            ++i;
        }
        auto end = merge_next(*merge);
        ASSERT_TRUE(end);
        EXPECT_FALSE(end->has_value());
    }
}

// The merge against a plain model: random documents and hashes, random spill
// points, one or many threads.
void run_merge_model(std::uint32_t seed, unsigned threads) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed << ", threads " << threads);
    // Everything random is drawn before a thread starts, as the generator is not synchronised. The
    // seed in the trace thus reproduces the input, though not the timing of the workers.
    std::mt19937 rng(seed);
    ScratchDir scratch;
    auto config = make_config(scratch / "spill");
    // A small limit makes add_postings itself spill now and then.
    config->memory_limit = 20000 + rng() % 100000;
    const std::uint32_t docs = 200 + rng() % 300;
    const std::uint32_t hash_space = 50 + rng() % 2000;
    std::vector<std::vector<NgramHash>> doc_hashes(docs);
    std::map<NgramHash, std::set<DocumentId>> model;
    for (DocumentId d = 0; d < docs; ++d) {
        std::set<NgramHash> hs;
        // n can be 0. Such a document still passes through add_postings but leaves nothing in the
        // model.
        std::uint32_t n = rng() % 40;
        for (std::uint32_t i = 0; i < n; ++i) {
            // Mix small values with values above 2^31.
            NgramHash h = (rng() % hash_space) * 2654435761u;
            // The odd factor keeps different values different when the product wraps, but the same
            // value can be drawn twice for one document; the set keeps it once.
            hs.insert(h);
        }
        doc_hashes[d].assign(hs.begin(), hs.end());
        for (NgramHash h : hs) model[h].insert(d);
    }
    std::vector<std::uint32_t> spill_after(docs);
    // About one document in 23 is followed by a forced spill, on top of those at the memory limit.
    for (auto& s : spill_after) s = rng() % 23 == 0;
    // Worker t takes documents t, t + threads, t + 2 * threads and so on: of 4 workers, number 1
    // gets 1, 5, 9. Each document goes to exactly one worker, and the shared vectors are just
    // read. A failed ASSERT leaves this lambda alone, so the other workers go on.
    auto work = [&](unsigned t) {
        for (DocumentId d = t; d < docs; d += threads) {
            ASSERT_TRUE(add_postings(*config, d, doc_hashes[d]));
            if (spill_after[d]) {
                ASSERT_TRUE(spill(*config));
            }
        }
    };
    if (threads == 1) {
        work(0);
    } else {
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work, t);
        // Every worker has to be done before the configuration is moved into finalize_postings
        // below.
        for (auto& th : pool) th.join();
    }
    // A spill that finds the map empty takes no number and lists no file, so the two counts agree
    // even when several workers spill at nearly the same time.
    EXPECT_EQ(config->spill_files.lock()->size(), config->next_segment.load());
    auto merge = finalize_postings(std::move(*config));
    ASSERT_TRUE(merge) << merge.error().message();
    auto items = drain(*merge);
    ASSERT_EQ(items.size(), model.size());
    std::size_t i = 0;
    for (const auto& [hash, ids] : model) {
        EXPECT_EQ(items[i].hash, hash);
        // With several workers the ids of a hash arrive in changing order and may be spread over
        // many segments, yet the joined list must come out sorted and complete.
        EXPECT_EQ(items[i].ids, std::vector<DocumentId>(ids.begin(), ids.end()));
        ++i;
    }
}

TEST(PostingsMerge, MatchesModelWithRandomSpillPoints) {
    // With one worker the documents go in by rising id, and a seed leads to the same spill points
    // on each run.
    for (std::uint32_t seed = 1; seed <= 16; ++seed) run_merge_model(seed, 1);
}

TEST(PostingsMerge, MatchesModelWithConcurrentWorkers) {
    // With four workers the contents of the segments depend on timing, so a seed fixes the input
    // and the expected result but not the path between them.
    for (std::uint32_t seed = 100; seed < 106; ++seed) run_merge_model(seed, 4);
}

}  // namespace
}  // namespace pindle
