// The index files: postings.bin, index.bin with its archived manifest, and
// metadata.json. Golden files were worked out by hand from the format.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>

#include <sys/resource.h>

#include "disk_index.h"
#include "file_io.h"
#include "index_data_test_util.h"
#include "serialization.h"
#include "postings_merge.h"
#include "spill_segment.h"
#include "thread_pool.h"

namespace pindle {
namespace {

using testing::from_hex;
using testing::make_config;
using testing::merge_over_cut_segment;
using testing::read_bytes;
using testing::ScratchDir;

// Writes postings.bin from the merge with its table streamed into a scratch
// index.bin, and gives the table's entries as written there.
Result<std::vector<IndexEntry>> write_postings_and_table(FileWriter& writer, PostingsMerge& merge,
                                                         const std::string& index_path, ThreadPool* pool = nullptr) {
    // write_postings gets the table stream and feeds it entries as the lists go out. If it fails,
    // the helper returns its error at once, without finishing or closing the index file.
    auto index_writer = FileWriter::create(index_path, kIndexBufferSize);
    EXPECT_TRUE(index_writer);
    IndexTableStream table(*index_writer);
    if (auto s = write_postings(writer, merge, &table, pool); !s) return fail(std::move(s.error()));
    // finish and close must both come before the read below, or entries still held in the buffer
    // could be absent from the bytes. The name and the empty document list do not disturb the
    // table, which lies before the archive.
    EXPECT_TRUE(table.finish(testing::test_commit(), "n", {}, {}));
    EXPECT_TRUE(index_writer->close());
    std::vector<std::uint8_t> bytes = read_bytes(index_path);
    std::vector<IndexEntry> entries(table.count());
    // Entries start at byte 16, after four header words, and take 8 bytes each: the hash, then the
    // postings offset. Three entries need 16 + 24 = 40 bytes.
    EXPECT_GE(bytes.size(), 16 + entries.size() * sizeof(IndexEntry));
    std::memcpy(entries.data(), bytes.data() + 16, entries.size() * sizeof(IndexEntry));
    return entries;
}

// A document's id is its index in the vector given to build. Random test data goes through a
// std::set first, which gives the sorted, distinct hashes wanted here.
struct Doc {
    std::string path;
    std::vector<NgramHash> hashes;  // sorted, distinct
};

// Builds an index of `docs` (ids in order) through the whole data path and
// returns its directory.
std::string build(const ScratchDir& scratch, const std::vector<Doc>& docs, std::uint64_t limit = 0,
                  std::uint64_t git_revision = 7) {
    // A limit of 0 keeps the one set by make_config; a small one makes add_postings spill while
    // documents go in. Each stage consumes the one before: the configuration moves into the merge,
    // and the merge into write_disk_index.
    auto config = make_config(scratch / "spill");
    if (limit) config->memory_limit = limit;
    DocumentList paths;
    for (std::size_t i = 0; i < docs.size(); ++i) {
        // The id given to add_postings must equal the path's index in `paths`, since the manifest
        // lists paths by position and the postings hold nothing but that number.
        paths.push_back(docs[i].path);
        EXPECT_TRUE(add_postings(*config, static_cast<DocumentId>(i), docs[i].hashes));
    }
    auto merge = finalize_postings(std::move(*config));
    EXPECT_TRUE(merge);
    auto index = write_disk_index(scratch / "cache", testing::test_commit(), git_revision, std::move(paths),
                                  std::move(*merge), "github-sparse-freq", {});
    EXPECT_TRUE(index) << index.error().message();
    // The merge owns the spill directory after finalize_postings and was itself moved into
    // write_disk_index, so the directory has to be gone here.
    EXPECT_FALSE(std::filesystem::exists(scratch / "spill"));
    return index ? index->index_dir : std::string();
}

// The 20 bytes of test_commit in hex. They name the index directory below the cache, and the same
// bytes open the root record in the golden files.
const char* const kCommitHex = "0102030405060708090a0b0c0d0e0f1011121314";

// Relative pointers count from the field that holds them, and a text's pointer from the start of
// its 8-byte field. The root starts at 36 here, so the name field is at 56, and 0xffffffd8 = -40
// leads to 16, where the name's bytes lie. The entries pointer at 76 leads to 36: with no entries,
// their place is the start of the root.
TEST(IndexFiles, GoldenBytesWithoutDocuments) {
    ScratchDir scratch;
    std::string dir = build(scratch, {});
    EXPECT_EQ(dir, scratch / "cache/" + kCommitHex);
    EXPECT_TRUE(read_bytes(dir + "/postings.bin").empty());
    // Header (N = 0, archive at 16); archive: the 18-byte name, 2 bytes of
    // padding, then the root: commit, name (length word 0x92, pointer -20),
    // empty table (pointer 1, length 0, capacity 0), entries pointer -40,
    // absent second id, numbers pointer -68 and length 0.
    EXPECT_EQ(read_bytes(dir + "/index.bin"), from_hex(R"(
        504e4432 06000000 00000000 10000000
        6769746875622d7370617273652d6672 6571 0000
        0102030405060708090a0b0c0d0e0f1011121314
        92000000 d8ffffff
        01000000 00000000 00000000 d8ffffff
        00 0000000000000000000000000000000000000000 000000
        bcffffff 00000000)"));
    // The 7 is build's default git_revision; the 4 is put there by write_disk_index.
    EXPECT_EQ(read_whole_file(dir + "/metadata.json").value(), R"({"version":4,"git_revision":7})");
}

// One entry puts the archive at 16 + 8 = 24 (0x18). The control bytes begin at 52 and the slots
// run backwards from there: slot 0 at 48, slot 1 at 44. Both words are zero, slot 1 because it
// holds document 0, slot 0 because it is empty, which its control byte 0xff tells. The tag is the
// top seven bits of the hash: 0x60 >> 1 = 0x30.
TEST(IndexFiles, GoldenBytesWithOneDocument) {
    ScratchDir scratch;
    std::string dir = build(scratch, {{"a.c", {0x12345678}}});
    // A list is a 0x00 byte, the byte length of its deltas, then the deltas, where the first delta
    // is the first id itself. Here the length is 1 and the id 0.
    EXPECT_EQ(read_bytes(dir + "/postings.bin"), from_hex("00 01 00"));
    // The path "a.c" hashes to 0x606e0201e14481b5: tag 48 (0x30), slot
    // h mod 2 = 1, mirrored at control byte 3. C = 2, P = 16, 31 control bytes.
    EXPECT_EQ(read_bytes(dir + "/index.bin"), from_hex(R"(
        504e4432 06000000 01000000 18000000
        78563412 00000000
        6769746875622d7370617273652d6672 6571 0000
        00000000 00000000
        ff30ff30ffffffffffffffffffffffff ffffffffffffffffffffffffffffff
        00
        612e63ffffffffff
        0102030405060708090a0b0c0d0e0f1011121314
        92000000 a8ffffff
        bcffffff 01000000 02000000 d0ffffff
        00 0000000000000000000000000000000000000000 000000
        bcffffff 00000000)"));
}

// Both path hashes are 0 modulo 3, so with slot 0 held by "src/main.c" the path "lib.rs" lands in
// the next one. Control bytes 3 and 4 repeat bytes 0 and 1. "lib.rs" has 6 bytes, so it stays in
// its 8-byte entry, filled up with 0xff.
TEST(IndexFiles, GoldenBytesWithTwoDocumentsAndALongPath) {
    ScratchDir scratch;
    // Hash order is unsigned: 0x80000000 before 0xFFFFFFF0.
    std::string dir = build(scratch, {{"src/main.c", {5, 0x80000000u}}, {"lib.rs", {5, 0xFFFFFFF0u}}});
    // Hash 5 has ids 0 and 1, which makes a list of 4 bytes; the other two lists take 3 each. That
    // is where the table's offsets 0, 4 and 7 come from.
    EXPECT_EQ(read_bytes(dir + "/postings.bin"), from_hex("00020001 000100 000101"));
    // C = 3, P = 16, 31 control bytes; "src/main.c" (tag 73) in slot 0,
    // "lib.rs" (tag 42) in slot 1; the 10-byte path is stored out of line
    // (length word 0x8a, pointer -13) and followed by 3 bytes of padding.
    EXPECT_EQ(read_bytes(dir + "/index.bin"), from_hex(R"(
        504e4432 06000000 03000000 28000000
        05000000 00000000 00000080 04000000 f0ffffff 07000000
        6769746875622d7370617273652d6672 6571 0000
        00000000 01000000 00000000
        492aff492affffffffffffffffffffff ffffffffffffffffffffffffffffff
        7372632f6d61696e2e63
        000000
        8a000000 f3ffffff
        6c69622e7273ffff
        0102030405060708090a0b0c0d0e0f1011121314
        92000000 90ffffff
        a8ffffff 02000000 03000000 c8ffffff
        00 0000000000000000000000000000000000000000 000000
        bcffffff 00000000)"));
}

TEST(IndexFiles, ManyDocumentsAndSpillingGiveIdenticalFiles) {
    std::vector<Doc> docs;
    std::mt19937 rng(42);
    for (int i = 0; i < 400; ++i) {
        std::set<NgramHash> hs;
        // The odd factor spreads 3,000 small values over the 32-bit range, past 2^31 as well, and
        // no two of them become equal when the product wraps. A value drawn twice counts once, so
        // a document may have fewer than 60 hashes.
        for (int k = 0; k < 60; ++k) hs.insert(static_cast<NgramHash>(rng() % 3000) * 1431655761u);
        docs.push_back({"dir" + std::to_string(i % 7) + "/file_" + std::to_string(i) + ".rs",
                        std::vector<NgramHash>(hs.begin(), hs.end())});
    }
    ScratchDir large, tiny;
    std::string a = build(large, docs);
    std::string b = build(tiny, docs, /*limit=*/40000);  // dozens of segments
    // Two empty files would compare equal too, hence the separate check for content.
    for (const char* file : {"postings.bin", "index.bin", "metadata.json"}) {
        SCOPED_TRACE(file);
        auto x = read_bytes(a + "/" + file);
        EXPECT_FALSE(x.empty());
        EXPECT_EQ(x, read_bytes(b + "/" + file));
    }
    // The archive ends the file, and the root record is its last 76 bytes.
    auto index = read_bytes(a + "/index.bin");
    // Bytes 8 and 12 hold the entry count and the archive's offset. That offset is 16 header bytes
    // plus 8 per entry, so the archive follows the table without a gap.
    std::uint32_t n, manifest_offset;
    std::memcpy(&n, index.data() + 8, 4);
    std::memcpy(&manifest_offset, index.data() + 12, 4);
    EXPECT_EQ(manifest_offset, n * 8 + 16);
    // The root is found from the end because the parts before it vary in length. Its 76 bytes are
    // 20 of commit, 8 of name, 16 for the table and entries fields, 24 for the second id with flag
    // and padding, and 8 for the numbers. The document count is at offset 32.
    const std::uint8_t* root = index.data() + index.size() - 76;
    EXPECT_EQ(std::memcmp(root, testing::test_commit().data(), 20), 0);
    std::uint32_t e;
    std::memcpy(&e, root + 32, 4);
    EXPECT_EQ(e, 400u);
}

TEST(WritePostings, EncodesDeltasAndLengthsAsLeb128) {
    // The ids all go under hash 77; `bytes` is that whole list as it stands in postings.bin.
    struct Case {
        std::vector<DocumentId> ids;
        std::vector<std::uint8_t> bytes;
    };
    // The length counts bytes, not ids, and is LEB128 as well: 128 needs the two bytes 0x80 0x01.
    // The ids are 1, 3, 5 up to 255, so the first delta is 1 and the other 127 are 2.
    std::vector<std::uint8_t> long_list = {0x00, 0x80, 0x01};  // 128 one-byte deltas
    std::vector<DocumentId> many;
    for (DocumentId d = 0; d < 128; ++d) many.push_back(d * 2 + 1);
    long_list.push_back(1);
    long_list.insert(long_list.end(), 127, 2);
    // LEB128 puts the low seven bits first and sets the top bit on each byte but the last. For {5,
    // 300} the second delta is 295 = 2 * 128 + 39, giving 0xA7 (39 + 128) and 0x02; with the one
    // byte for 5 the length is 3.
    const std::vector<Case> cases = {
        {{0}, {0x00, 0x01, 0x00}},
        {{5, 300}, {0x00, 0x03, 0x05, 0xA7, 0x02}},
        {{128}, {0x00, 0x02, 0x80, 0x01}},
        {{0xFFFFFFFFu}, {0x00, 0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
        // Deltas on each side of the two-, three- and four-byte boundaries.
        {{16383}, {0x00, 0x02, 0xFF, 0x7F}},
        {{16384}, {0x00, 0x03, 0x80, 0x80, 0x01}},
        {{1, 65536}, {0x00, 0x04, 0x01, 0xFF, 0xFF, 0x03}},
        {{7, 7 + 16383, 7 + 16383 + 16384}, {0x00, 0x06, 0x07, 0xFF, 0x7F, 0x80, 0x80, 0x01}},
        {{2097151}, {0x00, 0x03, 0xFF, 0xFF, 0x7F}},
        {{5, 2097157}, {0x00, 0x05, 0x05, 0x80, 0x80, 0x80, 0x01}},
        {many, long_list},
    };
    auto pool = ThreadPool::create(3);
    ASSERT_TRUE(pool);
    // The program's buffer, and one too small for the longer lists, which
    // then go out in pieces; the lists encoded on the calling thread and on
    // a pool's threads.
    for (ThreadPool* on : {static_cast<ThreadPool*>(nullptr), pool->get()})
        for (std::size_t buffer_size : {kPostingsBufferSize, std::size_t{16}})
            for (const Case& c : cases) {
                SCOPED_TRACE(::testing::Message()
                             << "buffer " << buffer_size << ", " << c.ids.size() << " ids" << (on ? ", pool" : ""));
                ScratchDir scratch;
                auto config = make_config(scratch / "spill");
                for (DocumentId d : c.ids) ASSERT_TRUE(add_postings(*config, d, std::vector<NgramHash>{77}));
                // A second list behind the first puts the table's offsets to the test: hash 78
                // must start at the byte length of the first list, 5 for {5, 300}.
                ASSERT_TRUE(add_postings(*config, 1, std::vector<NgramHash>{78}));
                auto merge = finalize_postings(std::move(*config));
                ASSERT_TRUE(merge);
                auto writer = FileWriter::create(scratch / "postings.bin", buffer_size);
                ASSERT_TRUE(writer);
                auto entries = write_postings_and_table(*writer, *merge, scratch / "index.bin", on);
                ASSERT_TRUE(entries);
                // What is still buffered reaches the file at the latest on close, so the
                // comparison has to wait for it.
                ASSERT_TRUE(writer->close());
                auto expected = c.bytes;
                expected.insert(expected.end(), {0x00, 0x01, 0x01});
                EXPECT_EQ(read_bytes(scratch / "postings.bin"), expected);
                EXPECT_EQ(*entries,
                          (std::vector<IndexEntry>{{77, 0}, {78, static_cast<std::uint32_t>(c.bytes.size())}}));
            }
}

TEST(WritePostings, PassesAMergeErrorOnUnchanged) {
    auto pool = ThreadPool::create(3);
    ASSERT_TRUE(pool);
    for (ThreadPool* on : {static_cast<ThreadPool*>(nullptr), pool->get()}) {
        ScratchDir scratch;
        // This merge can be created, and the cut in its segment shows up later, while
        // write_postings draws lists from it. With a pool, too, the message has to arrive as it
        // was.
        auto merge = merge_over_cut_segment(scratch / "spill");
        ASSERT_TRUE(merge);
        auto writer = FileWriter::create(scratch / "postings.bin", kPostingsBufferSize);
        auto entries = write_postings_and_table(*writer, *merge, scratch / "index.bin", on);
        ASSERT_FALSE(entries);
        EXPECT_EQ(entries.error().message(), "unexpected end of file");
    }
}

// Many lists, some of them long, from memory alone (encoded part by part)
// and from spill segments as well (encoded in blocks as the merge gives
// them): the same bytes and table on a pool's threads as on the calling
// thread alone.
TEST(WritePostings, ThePoolGivesTheSameFileAsTheCallingThread) {
    std::mt19937 rng(5);
    std::vector<std::vector<NgramHash>> docs(1500);
    for (auto& hashes : docs) {
        std::set<NgramHash> hs;
        // On average 1,500 * 120 / 150,000 = 1.2 draws fall on a value, so most lists hold very
        // few ids.
        for (int k = 0; k < 120; ++k) hs.insert(static_cast<NgramHash>(rng() % 150000));
        hs.insert(7);  // in every document: a list of 1,500 ids
        hashes.assign(hs.begin(), hs.end());
    }
    auto pool = ThreadPool::create(4);
    ASSERT_TRUE(pool);
    // Each run adds two files, postings.bin at an even index and index.bin at an odd one. Two
    // limits times two thread settings give eight.
    std::vector<std::vector<std::uint8_t>> files;
    for (std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{2} << 20})
        for (ThreadPool* on : {static_cast<ThreadPool*>(nullptr), pool->get()}) {
            ScratchDir scratch;
            auto config = make_config(scratch / "spill");
            if (limit) config->memory_limit = limit;
            for (std::size_t d = 0; d < docs.size(); ++d)
                ASSERT_TRUE(add_postings(*config, static_cast<DocumentId>(d), docs[d]));
            // Guards the premise of the comparison. If the 2 MiB limit no longer led to several
            // segments, the files would still match, but the path through segments would go
            // untested.
            EXPECT_EQ(config->next_segment.load() > 1, limit != 0);
            auto merge = finalize_postings(std::move(*config));
            ASSERT_TRUE(merge);
            auto writer = FileWriter::create(scratch / "postings.bin", kPostingsBufferSize);
            ASSERT_TRUE(writer);
            auto entries = write_postings_and_table(*writer, *merge, scratch / "index.bin", on);
            ASSERT_TRUE(entries);
            ASSERT_TRUE(writer->close());
            EXPECT_GT(entries->size(), 50000u);
            files.push_back(read_bytes(scratch / "postings.bin"));
            files.push_back(read_bytes(scratch / "index.bin"));
        }
    // The first run, from memory on the calling thread, is the reference; i % 2 picks its
    // postings.bin or its index.bin.
    for (std::size_t i = 2; i < files.size(); ++i) EXPECT_EQ(files[i], files[i % 2]) << i;
}

TEST(Archive, TextsOfEightBytesStayInlineAndNineGoOutOfLine) {
    IndexManifest m;
    m.extractor_name = "12345678";
    m.documents = {"abcdefgh", "abcdefghi"};
    auto bytes = archive_manifest(m);
    ASSERT_TRUE(bytes);
    // Eight bytes fill the name field at root + 20 completely, leaving no room for padding or a
    // length.
    const std::uint8_t* root = bytes->data() + bytes->size() - 76;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(root + 20), 8), "12345678");
    // The entries: relative pointer at root offset 40 leads to them.
    std::int32_t rel;
    std::memcpy(&rel, root + 40, 4);
    const std::uint8_t* entries = root + 40 + rel;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(entries), 8), "abcdefgh");
    std::uint32_t word;
    std::memcpy(&word, entries + 8, 4);
    // 0x89 is 0x80 plus the length 9. The leading bits 10 mark an out-of-line text: in UTF-8 such
    // a byte continues a character and cannot start one, so an inline text does not begin like
    // this.
    EXPECT_EQ(word, 0x89u);
    // The pointer is stored at entries + 12 but counts from the start of its field at entries + 8.
    std::memcpy(&rel, entries + 12, 4);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(entries + 8 + rel), 9), "abcdefghi");
}

TEST(Archive, RepeatedPathsKeepPositionsEqualToDocumentIds) {
    IndexManifest m;
    m.extractor_name = "x";
    // Ids 0 and 2 share a path, and so a hash and a tag. A table that took the path as a unique
    // key would drop one of them; "last" would move from position 3 to 2, and postings for id 3
    // would lead nowhere.
    m.documents = {"same/path.txt", "other", "same/path.txt", "last"};
    auto bytes = archive_manifest(m);
    ASSERT_TRUE(bytes);
    const std::uint8_t* root = bytes->data() + bytes->size() - 76;
    std::uint32_t e, c;
    std::memcpy(&e, root + 32, 4);
    std::memcpy(&c, root + 36, 4);
    EXPECT_EQ(e, 4u);
    EXPECT_EQ(c, 5u);
    std::int32_t rel;
    std::memcpy(&rel, root + 40, 4);
    const std::uint8_t* entries = root + 40 + rel;
    // Entries are 8 bytes each in id order, so id 1 is at offset 8 and id 3 at 24.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(entries + 8), 5), "other");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(entries + 24), 4), "last");
    // Every id 0..3 sits in exactly one slot of the table.
    std::memcpy(&rel, root + 28, 4);
    const std::uint8_t* control = root + 28 + rel;
    std::vector<int> seen(4, 0);
    // 0xFF marks an empty slot. The id of slot s lies 4 * (s + 1) bytes before the control bytes:
    // slot 0 directly before them, slot 4 at 20 bytes. The loop stops at the capacity because the
    // control bytes after it repeat the first ones, and ids would be counted twice.
    for (std::uint32_t s = 0; s < c; ++s) {
        if (control[s] == 0xFF) continue;
        std::uint32_t id;
        std::memcpy(&id, control - 4 * (s + 1), 4);
        ASSERT_LT(id, 4u);
        ++seen[id];
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 1, 1, 1}));
}

TEST(Archive, FieldsThatDoNotFitAreErrorsNotWrappedValues) {
    // The first argument is the target, the second the position of the field: 0 - 0x7FFFFFFF is
    // stored as 0x80000001. The signed 32-bit range is lopsided, so -2^31 still fits while +2^31
    // does not.
    EXPECT_EQ(archive_relative_pointer(0, 0x7FFFFFFF), 0x80000001u);
    EXPECT_EQ(archive_relative_pointer(0x7FFFFFFF, 0), 0x7FFFFFFFu);
    EXPECT_EQ(archive_relative_pointer(0, 0x80000000u), 0x80000000u);
    EXPECT_EQ(archive_relative_pointer(0x80000000u, 0), std::nullopt);
    EXPECT_EQ(archive_relative_pointer(0, 0x80000001u), std::nullopt);
    EXPECT_EQ(archive_relative_pointer(1ull << 40, 0), std::nullopt);
    // The low six bits of the length go beside 0x80 and the rest start at bit 8: 64 has low bits 0
    // and rest 1, giving 0x80 + 0x100 = 0x180. That leaves 6 + 24 = 30 bits for a length, so 2^30
    // is the first that does not fit.
    EXPECT_EQ(archived_text_word(18), 0x92u);
    EXPECT_EQ(archived_text_word(64), 0x180u);
    EXPECT_EQ(archived_text_word((1u << 30) - 1), 0x80 + 63 + ((1u << 30) - 1) / 64 * 256);
    EXPECT_EQ(archived_text_word(1u << 30), std::nullopt);
}

TEST(DocumentPathHash, MatchesWorkedValues) {
    // Slot and tag in the archive follow from these hashes, so a change to the function also
    // changes the golden files. For "lib.rs" the top seven bits are 0x55 >> 1 = 42, its tag there.
    EXPECT_EQ(document_path_hash("a.c"), 0x606e0201e14481b5ull);
    EXPECT_EQ(document_path_hash("src/main.c"), 0x93ab97b6d2019c4dull);
    EXPECT_EQ(document_path_hash("lib.rs"), 0x552da08012b7b8f7ull);
}

TEST(IndexFileHeader, RefusesATableWhoseManifestOffsetDoesNotFit) {
    // The offset is 16 + 8 * count. For 0x1ffffffd entries that is 0xfffffff8; one more entry
    // gives 2^32, which would wrap to 0 in a 32-bit word.
    auto largest = index_file_header(0x1ffffffd);
    ASSERT_TRUE(largest);
    EXPECT_EQ((*largest)[2], 0x1ffffffdu);
    EXPECT_EQ((*largest)[3], 0xfffffff8u);
    auto header = index_file_header(0x1ffffffe);
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error().message(), "index too large: metadata offset 4294967296 exceeds 4GB limit");
}

// Three entries, each hash's list right after the one before.
const std::vector<IndexEntry> kThreeEntries = {{5, 0}, {0x80000000u, 4}, {0xFFFFFFF0u, 7}};

TEST(IndexTableStream, WritesHeaderEntriesAndManifest) {
    ScratchDir scratch;
    const DocumentList docs = {"src/main.c", "lib.rs"};
    IndexManifest manifest;
    std::memcpy(manifest.commit_id.data(), testing::test_commit().data(), kObjectIdSize);
    manifest.extractor_name = "github-sparse-freq";
    manifest.documents = docs;
    // The archive is taken from archive_manifest, so what is compared here is how the stream
    // places it behind header and entries.
    const std::vector<std::uint8_t> archive = archive_manifest(manifest).value();
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
        const std::span<const IndexEntry> entries(kThreeEntries.data(), n);
        std::vector<std::uint8_t> expected =
            testing::u32s({0x32444e50, 6, static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(16 + 8 * n)});
        for (const IndexEntry& e : entries) {
            auto bytes = testing::u32s({e.hash, e.postings_offset});
            expected.insert(expected.end(), bytes.begin(), bytes.end());
        }
        expected.insert(expected.end(), archive.begin(), archive.end());
        // The program's buffer, and one so small that the header has long
        // reached the file when its count is filled in; entries added one by
        // one and all at once.
        for (std::size_t buffer_size : {kIndexBufferSize, std::size_t{4}})
            for (bool at_once : {false, true}) {
                SCOPED_TRACE(::testing::Message()
                             << n << " entries, buffer " << buffer_size << ", at once " << at_once);
                auto writer = FileWriter::create(scratch / "streamed.bin", buffer_size);
                ASSERT_TRUE(writer);
                IndexTableStream table(*writer);
                if (at_once) {
                    table.add_all(entries);
                } else {
                    for (const IndexEntry& e : entries) table.add(e);
                }
                EXPECT_EQ(table.count(), n);
                // The entry count is final at this point, so finish can complete the header and
                // append the archive. It has to run before close.
                ASSERT_TRUE(table.finish(testing::test_commit(), "github-sparse-freq", docs, {}));
                ASSERT_TRUE(writer->close());
                EXPECT_EQ(read_bytes(scratch / "streamed.bin"), expected);
            }
    }
}

TEST(IndexTableStream, AFailedEntryWriteIsReportedByFinish) {
    ScratchDir scratch;
    // With a 4-byte buffer the entries go to the file while they are added, so the failure comes
    // before finish.
    auto writer = FileWriter::create(scratch / "index.bin", 4);
    ASSERT_TRUE(writer);
    // Files may grow to 20 bytes: the header fits, the entries do not.
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Going past the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write fails with EFBIG instead.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // The hard limit stays as it was, since an unprivileged process could not raise it again.
    small.rlim_cur = 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    IndexTableStream table(*writer);
    // Nothing is returned here or by add_all that could be checked; the stream keeps the failure
    // until finish.
    table.add(kThreeEntries[0]);
    table.add_all(std::span<const IndexEntry>(kThreeEntries).subspan(1));
    auto s = table.finish(testing::test_commit(), "n", {}, {});
    // Limit and handler hold for the whole process, so they are put back before the first
    // assertion that can leave the test. Otherwise later tests would be held to 20-byte files.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().os_code(), EFBIG);
    // Entries whose write failed are counted as well.
    EXPECT_EQ(table.count(), 3u);
}

TEST(Metadata, WritesExactTextAndReadsLeniently) {
    ScratchDir scratch;
    // 2^64 - 1 shows that the number stays an integer all the way: a double has 53 bits of
    // precision and would round it to 2^64.
    ASSERT_TRUE(write_metadata(scratch.path(), 4, 18446744073709551615ull));
    EXPECT_EQ(read_whole_file(scratch / "metadata.json").value(),
              R"({"version":4,"git_revision":18446744073709551615})");
    EXPECT_EQ(read_metadata(scratch / "metadata.json"), (IndexMetadata{4, 18446744073709551615ull}));

    struct Case {
        std::string text;
        std::optional<IndexMetadata> expected;
    };
    // Key order, spacing and unknown keys do not matter, but both numbers must be present as
    // integers in range: the version up to 2^32 - 1, the revision up to 2^64 - 1. The text must
    // also be complete JSON in UTF-8, so the byte 0xff spoils it even inside the ignored key `x`.
    const std::vector<Case> cases = {
        {R"({"git_revision":7,"version":4,"other":[1,2]})", IndexMetadata{4, 7}},
        {" {\"version\" : 3 ,\n \"git_revision\": 0}\n", IndexMetadata{3, 0}},
        {R"({"version":4})", std::nullopt},
        {R"({"git_revision":7})", std::nullopt},
        {R"({"version":4294967296,"git_revision":1})", std::nullopt},
        {R"({"version":4294967295,"git_revision":1})", IndexMetadata{4294967295u, 1}},
        {R"({"version":-1,"git_revision":1})", std::nullopt},
        {R"({"version":4.0,"git_revision":1})", std::nullopt},
        {R"({"version":"4","git_revision":1})", std::nullopt},
        {R"({"version":4,"git_revision":18446744073709551616})", std::nullopt},
        {R"([4,7])", std::nullopt},
        {R"({"version":4,"git_revision":7)", std::nullopt},
        {"{\"version\":4,\"git_revision\":7,\"x\":\"\xff\"}", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(write_whole_file(scratch / "m.json", c.text));
        EXPECT_EQ(read_metadata(scratch / "m.json"), c.expected);
    }
    // A file that cannot be read gives the same nullopt as bad text, so a caller cannot tell the
    // two apart.
    EXPECT_EQ(read_metadata(scratch / "absent.json"), std::nullopt);
    EXPECT_EQ(read_metadata(scratch.path()), std::nullopt);  // a directory

    // Writing, unlike reading, reports its failure. The error chain runs from the general message
    // to the cause, with the system's text at index 1.
    auto s = write_metadata(scratch / "missing", 4, 1);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "failed to write metadata file");
    EXPECT_EQ(s.error().chain().at(1), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace pindle
