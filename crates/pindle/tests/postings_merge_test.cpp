// The merge of the spill segments and the postings left in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "file_io.h"
#include "index_data_test_util.h"
#include "postings_merge.h"
#include "spill_segment.h"

namespace pindle {
namespace {

using testing::make_config;
using testing::read_bytes;
using testing::ScratchDir;
using testing::u32s;

// Collects items until merge_next gives an empty optional. An error is recorded as a test failure
// and ends the loop too, so callers get the items taken before it.
std::vector<MergedPostings> drain(PostingsMerge& merge) {
    std::vector<MergedPostings> out;
    for (;;) {
        auto item = merge_next(merge);
        EXPECT_TRUE(item.has_value()) << item.error().message();
        if (!item || !*item) return out;
        out.push_back(std::move(**item));
    }
}

TEST(FinalizePostings, WithoutSegmentsYieldsTheMapInHashOrder) {
    ScratchDir scratch;
    std::string spill_dir = scratch / "spill";
    auto config = make_config(spill_dir);
    // Documents arrive in the order 2, 0, 1, and the hashes lie on both sides of 2^31: a signed
    // comparison would put 2147483648 ahead of 9, and unsorted ids would give {2, 1} for hash 9.
    ASSERT_TRUE(add_postings(*config, 2, std::vector<NgramHash>{2147483648u, 9}));
    ASSERT_TRUE(add_postings(*config, 0, std::vector<NgramHash>{2147483647u, 2147483648u}));
    ASSERT_TRUE(add_postings(*config, 1, std::vector<NgramHash>{9}));
    auto merge = finalize_postings(std::move(*config));
    ASSERT_TRUE(merge) << merge.error().message();
    EXPECT_TRUE(std::filesystem::exists(spill_dir));  // now owned by the merge
    // The config was moved from, so its destruction must leave the directory to the merge.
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
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->has_value());
    // Assigning an error destroys the merge inside the result, and the spill directory has to go
    // with it.
    merge = fail("released");
    EXPECT_FALSE(std::filesystem::exists(spill_dir));
}

TEST(FinalizePostings, JoinsAHashFromTwoSegmentsAndMemory) {
    ScratchDir scratch;
    std::string spill_dir = scratch / "spill";
    auto config = make_config(spill_dir);
    // Hash 100 ends up in three places: the first segment holds it for document 4, the second for
    // 1 and 6, and memory for 3. The merge must interleave these into {1, 3, 4, 6}, not append one
    // source after another.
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
    // The six records give four items, because the three for hash 100 become one; the bound counts
    // records and so can exceed the items to come.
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
    auto cut = [](std::vector<std::uint8_t> bytes, std::size_t drop) {
        bytes.resize(bytes.size() - drop);
        return bytes;
    };
    // A segment is a count followed by records of hash, id count and ids, each a 32-bit word: {2,
    // 5, 1, 1, 7, 2, 1, 2} holds hash 5 with id 1 and hash 7 with ids 1 and 2. The expected counts
    // show that taking a record reads the next one: with the second record cut, the error comes in
    // place of hash 5; with the third cut, hash 5 is yielded and the error comes in place of hash
    // 6.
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
        ASSERT_TRUE(write_whole_file(
            path, std::string_view(reinterpret_cast<const char*>(c.segment.data()), c.segment.size())));
        config->spill_files.lock()->push_back(path);
        // Hash 6 is also the second record of the "third record cut" case, so there the error
        // meets a hash held by both the segment and memory.
        ASSERT_TRUE(add_postings(*config, 9, std::vector<NgramHash>{6}));
        auto merge = finalize_postings(std::move(*config));
        if (c.finalize_fails) {
            ASSERT_FALSE(merge);
            // The config was given away by the move, so a failed finalize_postings has to clean up
            // the directory itself.
            EXPECT_FALSE(std::filesystem::exists(spill_dir));
            continue;
        }
        ASSERT_TRUE(merge);
        std::size_t yielded = 0;
        bool failed = false;
        // drain would count the expected error as a test failure, so the loop is written out here.
        for (;;) {
            auto item = merge_next(*merge);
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
    // The path is listed but no file is written there. The directory must be deleted even though
    // no merge comes out to own it.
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
    std::vector<DocumentId> long_list;  // 300,000 ids: 1.2 MB, more than the 1 MiB read buffer
    // The ids are even, 0 to 599998. In the case that uses them, ids 1 and 3 fall inside the list,
    // 600001 falls after it, and 4 is there already and must come out once.
    for (DocumentId d = 0; d < 300000; ++d) long_list.push_back(2 * d);
    // 1.1 MB of short records: some lie across the end of a read buffer.
    Lists many_records;
    Lists some_of_them;
    for (NgramHash h = 0; h < 70000; ++h) {
        // Each record takes 16 bytes, two words of head and two ids, so 70,000 make 1.12 MB. Every
        // thousandth hash is in both maps with h + 7 in common: hash 0 has {0, 7} and {1, 7},
        // which must join to {0, 1, 7}.
        many_records[h * 3] = {h, h + 7};
        if (h % 1000 == 0) some_of_them[h * 3] = {h + 1, h + 7};
    }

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
        std::map<NgramHash, std::set<DocumentId>> model;
        for (std::size_t i = 0; i < c.segments.size(); ++i) {
            // std::map hands over its keys in ascending order, so the records are written in hash
            // order. An empty map makes a segment of just the count 0.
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
            ASSERT_TRUE(
                write_whole_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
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

// A segment of 300,000 records, 3.6 MB: its reader's buffer is refilled
// several times, each time while the list just taken from it still points
// into the buffer; alone, and beside a small segment and the map.
TEST(PostingsMerge, RefillsAReaderBufferFromASegmentLargerThanIt) {
    constexpr std::uint32_t kRecords = 300000;
    // Builds a segment with one id per record: hash h * 5 + 1 and id first_id + h, for h = 0,
    // step, 2 * step and so on. The count in front is right only if step divides records: 300000 /
    // 5000 = 60 records, the last with h = 295000.
    auto segment_bytes = [](std::uint32_t records, std::uint32_t step, std::uint32_t first_id) {
        std::vector<std::uint32_t> words = {records / step};
        for (std::uint32_t h = 0; h < records; h += step) words.insert(words.end(), {h * 5 + 1, 1, first_id + h});
        return std::string(reinterpret_cast<const char*>(words.data()), words.size() * 4);
    };
    for (bool beside : {false, true}) {
        SCOPED_TRACE(beside ? "beside a small segment and the map" : "alone");
        ScratchDir scratch;
        const std::string spill_dir = scratch / "spill";
        auto config = make_config(spill_dir);
        ASSERT_TRUE(write_whole_file(spill_dir + "/segment_0.bin", segment_bytes(kRecords, 1, 0)));
        config->spill_files.lock()->push_back(spill_dir + "/segment_0.bin");
        if (beside) {
            ASSERT_TRUE(write_whole_file(spill_dir + "/segment_1.bin", segment_bytes(kRecords, 5000, kRecords)));
            config->spill_files.lock()->push_back(spill_dir + "/segment_1.bin");
            // Hash 6 belongs to h = 1, which the small segment skips; 1000001 belongs to h =
            // 200000, a multiple of 5000, so all three sources hold it and its ids are 200000,
            // 500000 and 600000.
            ASSERT_TRUE(add_postings(*config, 2 * kRecords, std::vector<NgramHash>{6, 1000001}));
        }
        auto merge = finalize_postings(std::move(*config));
        ASSERT_TRUE(merge) << merge.error().message();
        std::uint32_t h = 0;
        for (;; ++h) {
            NgramHash hash = 0;
            // next_view gives a view instead of an owned list, so the ids are compared before the
            // next call.
            std::span<const DocumentId> ids;
            auto got = merge->next_view(hash, ids);
            ASSERT_TRUE(got) << got.error().message();
            if (!*got) break;
            ASSERT_LT(h, kRecords);
            ASSERT_EQ(hash, h * 5 + 1);
            // Pushed in ascending order without a sort: h is below 300000, the small segment's ids
            // run from 300000 to 595000, and the map's id is 600000.
            std::vector<DocumentId> want = {h};
            if (beside && h % 5000 == 0) want.push_back(kRecords + h);
            if (beside && (hash == 6 || hash == 1000001)) want.push_back(2 * kRecords);
            ASSERT_EQ(std::vector<DocumentId>(ids.begin(), ids.end()), want) << "hash " << hash;
        }
        EXPECT_EQ(h, kRecords);
    }
}

// The merge against a plain model: random documents and hashes, random spill
// points, one or many threads.
void run_merge_model(std::uint32_t seed, unsigned threads) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed << ", threads " << threads);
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
        std::uint32_t n = rng() % 40;
        // The product wraps at 2^32: a draw of 1 gives 2654435761, above 2^31, and 2 gives
        // 1013904226, below it. The factor is odd, so different draws give different hashes; equal
        // draws within a document fall together in the set.
        for (std::uint32_t i = 0; i < n; ++i) {
            // Mix small values with values above 2^31.
            NgramHash h = (rng() % hash_space) * 2654435761u;
            hs.insert(h);
        }
        doc_hashes[d].assign(hs.begin(), hs.end());
        for (NgramHash h : hs) model[h].insert(d);
    }
    // Drawn before any thread starts, because the generator must not be shared between threads
    // without a lock.
    std::vector<std::uint32_t> spill_after(docs);
    for (auto& s : spill_after) s = rng() % 23 == 0;
    // Worker t takes documents t, t + threads and so on: of four, worker 1 has 1, 5, 9. Each
    // document thus goes to one worker, while documents can reach the config out of order. A
    // failed ASSERT_TRUE leaves only this lambda, and the other workers go on.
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
        for (auto& th : pool) th.join();
    }
    // Read after the join, when no worker can still be spilling: the segment counter and the list
    // of files must agree, whether add_postings or spill wrote the segment.
    EXPECT_EQ(config->spill_files.lock()->size(), config->next_segment.load());
    auto merge = finalize_postings(std::move(*config));
    ASSERT_TRUE(merge) << merge.error().message();
    auto items = drain(*merge);
    ASSERT_EQ(items.size(), model.size());
    std::size_t i = 0;
    for (const auto& [hash, ids] : model) {
        EXPECT_EQ(items[i].hash, hash);
        EXPECT_EQ(items[i].ids, std::vector<DocumentId>(ids.begin(), ids.end()));
        ++i;
    }
}

TEST(PostingsMerge, MatchesModelWithRandomSpillPoints) {
    for (std::uint32_t seed = 1; seed <= 16; ++seed) run_merge_model(seed, 1);
}

// The seed fixes the documents and spill flags but not the thread timing, so a failure here need
// not repeat with the same seed.
TEST(PostingsMerge, MatchesModelWithConcurrentWorkers) {
    for (std::uint32_t seed = 100; seed < 106; ++seed) run_merge_model(seed, 4);
}

}  // namespace
}  // namespace pindle
