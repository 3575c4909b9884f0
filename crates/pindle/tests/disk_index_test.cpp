// The index directory: reuse of a finished one, staging and the final move.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <sys/resource.h>
#include <unistd.h>

#include "disk_index.h"
#include "file_io.h"
#include "index_data_test_util.h"
#include "serialization.h"

namespace pindle {
namespace {

namespace fs = std::filesystem;
using testing::list_dir;
using testing::make_config;
using testing::merge_over_cut_segment;
using testing::read_bytes;
using testing::ScratchDir;

// The commit id in lower-case hex, two digits for each of the 20 bytes 0x01 to 0x14. It has to
// stay the text form of testing::test_commit(), which the StagingDirName test checks, since the
// tests build expected paths from it.
const std::string kHex = "0102030405060708090a0b0c0d0e0f1011121314";

// A merge over a few documents; its spill directory is `scratch/spill`.
PostingsMerge small_merge(const ScratchDir& scratch, bool with_segment = true) {
    auto config = make_config(scratch / "spill");
    EXPECT_TRUE(add_postings(*config, 0, std::vector<NgramHash>{1, 2, 3}));
    if (with_segment) {
        // Puts document 0 into a segment on disk, while document 1 stays in memory until
        // finalize_postings. The merge then reads from both kinds of source; without this call it
        // has only the postings in memory.
        EXPECT_TRUE(spill(*config));
    }
    EXPECT_TRUE(add_postings(*config, 1, std::vector<NgramHash>{2, 4}));
    auto merge = finalize_postings(std::move(*config));
    EXPECT_TRUE(merge);
    return std::move(*merge);
}

// Builds for the same commit each time, so a second call on one scratch directory meets the index
// the first call left. The revision shows up again in metadata.json, which lets a test tell which
// build wrote it.
Result<DiskIndex> write(const ScratchDir& scratch, std::uint64_t revision = 3) {
    return write_disk_index(scratch / "cache", testing::test_commit(), revision, DocumentList{"a.txt", "b/c.txt"},
                            small_merge(scratch), "github-sparse-freq", {});
}

TEST(WriteDiskIndex, CreatesTheCacheDirectoryAndLeavesOnlyTheIndex) {
    ScratchDir scratch;
    auto index = write(scratch);
    ASSERT_TRUE(index) << index.error().message();
    EXPECT_EQ(index->index_dir, scratch / "cache/" + kHex);
    EXPECT_FALSE(index->staging_dir.has_value());
    EXPECT_EQ(index->write_dir(), index->index_dir);
    // A single entry proves that the staging directory was renamed into place: a copy or a
    // forgotten directory would show as a second name beside the commit.
    EXPECT_EQ(list_dir(scratch / "cache"), std::vector<std::string>{kHex});
    EXPECT_EQ(list_dir(index->index_dir), (std::vector<std::string>{"index.bin", "metadata.json", "postings.bin"}));
    EXPECT_FALSE(fs::exists(scratch / "spill"));
    // The pair is the format version and the git revision: 4 is the version the reuse test
    // accepts, 3 the default revision of write().
    EXPECT_EQ(read_metadata(index->index_dir + "/metadata.json"), (IndexMetadata{4, 3}));
}

TEST(WriteDiskIndex, ReturnsAFinishedIndexWithoutWriting) {
    ScratchDir scratch;
    auto first = write(scratch, 3);
    ASSERT_TRUE(first);
    auto before = read_bytes(first->index_dir + "/index.bin");
    auto when = fs::last_write_time(first->index_dir + "/index.bin");
    // A second build of the same commit with other contents and revision.
    auto second = write_disk_index(scratch / "cache", testing::test_commit(), 99, DocumentList{"x"},
                                   small_merge(scratch, false), "github-sparse-freq", {});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->index_dir, first->index_dir);
    EXPECT_FALSE(second->staging_dir.has_value());
    EXPECT_EQ(read_bytes(first->index_dir + "/index.bin"), before);
    // Equal bytes alone would also pass if the file had been written again with the same contents;
    // the unchanged time rules that out.
    EXPECT_EQ(fs::last_write_time(first->index_dir + "/index.bin"), when);
    EXPECT_EQ(read_metadata(first->index_dir + "/metadata.json"), (IndexMetadata{4, 3}));
    EXPECT_EQ(list_dir(scratch / "cache"), std::vector<std::string>{kHex});
    EXPECT_FALSE(fs::exists(scratch / "spill"));  // the unread merge was released
}

// An existing directory that is not a finished index is replaced by the new
// one; the old one is deleted and nothing else is left behind.
TEST(WriteDiskIndex, ReplacesAnIndexDirectoryThatFailsTheReuseTest) {
    // One broken index directory. The fields say which of the three files exist and what the
    // metadata holds; an existing index.bin or postings.bin gets the text "old", so a survivor is
    // easy to spot.
    struct Case {
        const char* name;
        const char* metadata;  // nullptr: no metadata.json
        bool index_bin;
        bool postings_bin;
    };
    // Each row breaks one condition and keeps the others, so a reuse test that forgets a condition
    // fails under that row's name. For example, "no index.bin" has valid metadata and a
    // postings.bin.
    const std::vector<Case> cases = {
        {"version 3", R"({"version":3,"git_revision":1})", true, true},
        {"no git_revision", R"({"version":4})", true, true},
        {"no postings.bin", R"({"version":4,"git_revision":1})", true, false},
        {"no index.bin", R"({"version":4,"git_revision":1})", false, true},
        {"no metadata", nullptr, true, true},
        {"unparsable metadata", "{", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        // The slash operator binds before the plus, so this is the string for "cache/" with the
        // hex id appended to it.
        std::string dir = scratch / "cache/" + kHex;
        fs::create_directories(dir);
        if (c.metadata) {
            ASSERT_TRUE(write_whole_file(dir + "/metadata.json", c.metadata));
        }
        if (c.index_bin) {
            ASSERT_TRUE(write_whole_file(dir + "/index.bin", "old"));
        }
        if (c.postings_bin) {
            ASSERT_TRUE(write_whole_file(dir + "/postings.bin", "old"));
        }
        // Belongs to no index. If the new files were merely written over the old ones it would
        // survive, and the listing below would have four names instead of three.
        ASSERT_TRUE(write_whole_file(dir + "/stray", "old"));
        // Precondition of the case: a directory that passed here would be returned as it is, and
        // the write below would replace nothing.
        EXPECT_FALSE(is_reusable_index_dir(dir));

        // Revision 5 differs from the 1 in the old metadata, so the {4, 5} read back below can
        // come only from this build.
        auto index = write(scratch, 5);
        ASSERT_TRUE(index) << index.error().message();
        EXPECT_EQ(index->index_dir, dir);
        EXPECT_EQ(list_dir(scratch / "cache"), std::vector<std::string>{kHex});
        EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"index.bin", "metadata.json", "postings.bin"}));
        EXPECT_EQ(read_metadata(dir + "/metadata.json"), (IndexMetadata{4, 5}));
        EXPECT_TRUE(is_reusable_index_dir(dir));
    }
}

TEST(WriteDiskIndex, AFailedWriteLeavesTheStagingDirectoryAndReportsTheError) {
    ScratchDir scratch;
    // The merge fails while postings.bin is written.
    auto merge = merge_over_cut_segment(scratch / "spill");
    ASSERT_TRUE(merge);
    auto index = write_disk_index(scratch / "cache", testing::test_commit(), 1, DocumentList{"a"}, std::move(*merge),
                                  "github-sparse-freq", {});
    ASSERT_FALSE(index);
    // The error of the cut segment comes through write_disk_index unchanged.
    EXPECT_EQ(index.error().message(), "unexpected end of file");
    // The merge was moved into the call, and its spill directory goes away on the failing path as
    // well.
    EXPECT_FALSE(fs::exists(scratch / "spill"));
    auto names = list_dir(scratch / "cache");
    // The only entry is the staging directory, so the index path was never created and no reader
    // can find a half-written index there.
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with(kHex + ".staging."));
    // The postings are written first: the failure in them comes before index.bin or metadata.json
    // exists.
    EXPECT_EQ(list_dir(scratch / "cache/" + names[0]), std::vector<std::string>{"postings.bin"});
}

// Provokes a failure one step later than the test above, by limiting the size of files this
// process may write. An index built without the limit, in a second scratch directory, supplies the
// expected postings bytes.
TEST(WriteDiskIndex, AFailureInsideWriteIndexKeepsACompletePostingsFile) {
    ScratchDir scratch;
    ScratchDir reference;
    auto good = write(reference);
    ASSERT_TRUE(good);
    auto postings = read_bytes(good->index_dir + "/postings.bin");
    // The limit set below works only if the postings fit under it; larger postings would make the
    // build fail in postings.bin, which is another case.
    ASSERT_LT(postings.size(), 64u);

    // Files may grow to 64 bytes: postings.bin fits, index.bin does not.
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default SIGXFSZ ends the process. With the signal ignored, the write that passes the
    // limit fails with EFBIG instead, which is the error expected below.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit is lowered. The hard limit stays as it was, so an unprivileged process
    // can raise the soft one again afterwards.
    small.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // Runs under the limit too, so the segment it spills also has to stay within 64 bytes.
    auto merge = small_merge(scratch);
    auto index = write_disk_index(scratch / "cache", testing::test_commit(), 3, DocumentList{"a.txt", "b/c.txt"},
                                  std::move(merge), "github-sparse-freq", {});
    // Limit and signal handler are restored before the first assertion on the result: a failing
    // ASSERT returns from the test at once and would leave both in force for the tests that follow
    // in this process.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(index);
    EXPECT_EQ(index.error().os_code(), EFBIG);
    auto names = list_dir(scratch / "cache");
    ASSERT_EQ(names.size(), 1u);
    std::string staging = scratch / "cache/" + names[0];
    EXPECT_EQ(read_bytes(staging + "/postings.bin"), postings);
    EXPECT_LE(read_bytes(staging + "/index.bin").size(), 64u);
    // Without metadata.json the directory cannot pass the reuse test, however much of index.bin
    // was written.
    EXPECT_FALSE(fs::exists(staging + "/metadata.json"));
    EXPECT_FALSE(fs::exists(scratch / "spill"));
}

TEST(StagingDirName, CarriesCommitProcessAndRandomNumber) {
    std::string a = staging_dir_name(kHex);
    std::string b = staging_dir_name(kHex);
    // Both numbers are decimal without leading zeros. The process id starts with 1 to 9, while the
    // random number may also be a plain 0.
    std::regex form(kHex + R"(\.staging\.([1-9][0-9]*)\.(0|[1-9][0-9]*))");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(a, m, form)) << a;
    EXPECT_EQ(m[1].str(), std::to_string(getpid()));
    // Commit and process are the same in both names, so only the random number can make them
    // differ.
    EXPECT_NE(a, b);
    EXPECT_EQ(to_hex(testing::test_commit()), kHex);
}

// Only names staging_dir_name gives are taken for staging directories (a
// later build removes those that no build holds).
TEST(StagingDirName, RecognisesOnlyItsOwnForm) {
    EXPECT_TRUE(is_staging_dir_name(staging_dir_name(kHex)));
    EXPECT_TRUE(is_staging_dir_name(kHex + ".staging.1.0"));
    // Near misses, each wrong in one place: a number missing or empty, a letter after the last
    // one, another word in the middle, or a commit part that is too long, too short, in upper case
    // or not hex.
    const std::vector<std::string> others = {
        kHex,
        kHex + ".staging.",
        kHex + ".staging.12",
        kHex + ".staging.12.",
        kHex + ".staging..5",
        kHex + ".staging.1.2x",
        kHex + ".stale.1.2",
        kHex + "0.staging.1.2",
        "0102.staging.1.2",
        "0102030405060708090A0B0C0D0E0F1011121314.staging.1.2",
        "x102030405060708090a0b0c0d0e0f1011121314.staging.1.2",
    };
    for (const std::string& name : others) {
        EXPECT_FALSE(is_staging_dir_name(name)) << name;
    }
}

// The name a broken index directory is moved aside under is taken for that
// and nothing else, so that a later build can remove those no build holds.
TEST(StaleDirName, RecognisesOnlyItsOwnForm) {
    EXPECT_TRUE(is_stale_dir_name(kHex + ".stale.1.0"));
    // The last number is 2^64 - 1, the largest value of an unsigned 64-bit integer, and must still
    // be accepted.
    EXPECT_TRUE(is_stale_dir_name(kHex + ".stale.4242.18446744073709551615"));
    // The list includes a staging name, as the list above includes a stale one: neither test may
    // take the other's names.
    const std::vector<std::string> others = {
        kHex,
        kHex + ".stale.",
        kHex + ".stale.12",
        kHex + ".stale..5",
        kHex + ".stale.1.2x",
        kHex + ".staging.1.2",
        "0102.stale.1.2",
        "0102030405060708090A0B0C0D0E0F1011121314.stale.1.2",
    };
    for (const std::string& name : others) {
        EXPECT_FALSE(is_stale_dir_name(name)) << name;
    }
}

// finalize_staging on its own, against what is already at the index path.
TEST(FinalizeStaging, SettlesEveryStateOfTheTarget) {
    // Fills a directory with all that the reuse test asks for: both data files and metadata of
    // version 4. The marker in the data files tells later whose directory ended up at the index
    // path. It also serves to set up a finished index at the target.
    auto make_staging = [](const std::string& path, const std::string& marker) {
        fs::create_directories(path);
        EXPECT_TRUE(write_whole_file(path + "/index.bin", marker));
        EXPECT_TRUE(write_whole_file(path + "/postings.bin", marker));
        EXPECT_TRUE(write_metadata(path, 4, 1));
    };
    {
        SCOPED_TRACE("nothing there: moved into place");
        ScratchDir scratch;
        make_staging(scratch / "s", "new");
        // The first member is the index path, the second the staging directory. On success the
        // second comes back empty, so the result stands for a finished index.
        auto r = finalize_staging(DiskIndex{scratch / "idx", scratch / "s"});
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->staging_dir.has_value());
        EXPECT_EQ(read_whole_file(scratch / "idx/index.bin").value(), "new");
        EXPECT_EQ(list_dir(scratch.path()), std::vector<std::string>{"idx"});
    }
    {
        SCOPED_TRACE("an empty directory there: replaced");
        ScratchDir scratch;
        // POSIX rename replaces an empty directory by itself, but refuses one that has entries;
        // the stale directory further down is the harder case.
        fs::create_directories(scratch / "idx");
        make_staging(scratch / "s", "new");
        ASSERT_TRUE(finalize_staging(DiskIndex{scratch / "idx", scratch / "s"}));
        EXPECT_EQ(read_whole_file(scratch / "idx/index.bin").value(), "new");
    }
    {
        SCOPED_TRACE("a finished index there: kept, staging deleted");
        ScratchDir scratch;
        // Stands for another build of the same commit that finished first. Its contents must win,
        // and the caller still gets a success that points to them.
        make_staging(scratch / "idx", "winner");
        make_staging(scratch / "s", "loser");
        auto r = finalize_staging(DiskIndex{scratch / "idx", scratch / "s"});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->index_dir, scratch / "idx");
        EXPECT_EQ(read_whole_file(scratch / "idx/index.bin").value(), "winner");
        EXPECT_EQ(list_dir(scratch.path()), std::vector<std::string>{"idx"});
    }
    {
        SCOPED_TRACE("a stale directory there: replaced, old one deleted");
        ScratchDir scratch;
        // With index.bin alone, and neither postings nor metadata, the directory is not a finished
        // index and may be replaced.
        fs::create_directories(scratch / "idx");
        ASSERT_TRUE(write_whole_file(scratch / "idx/index.bin", "stale"));
        make_staging(scratch / "s", "new");
        ASSERT_TRUE(finalize_staging(DiskIndex{scratch / "idx", scratch / "s"}));
        EXPECT_EQ(read_whole_file(scratch / "idx/index.bin").value(), "new");
        EXPECT_EQ(list_dir(scratch.path()), std::vector<std::string>{"idx"});
    }
    {
        SCOPED_TRACE("a stale file there: replaced");
        ScratchDir scratch;
        // A directory cannot be renamed onto a regular file, so the file has to make way first.
        ASSERT_TRUE(write_whole_file(scratch / "idx", "a file"));
        make_staging(scratch / "s", "new");
        ASSERT_TRUE(finalize_staging(DiskIndex{scratch / "idx", scratch / "s"}));
        EXPECT_EQ(read_whole_file(scratch / "idx/index.bin").value(), "new");
        EXPECT_EQ(list_dir(scratch.path()), std::vector<std::string>{"idx"});
    }
    {
        SCOPED_TRACE("rename fails with nothing there: the error, staging deleted");
        ScratchDir scratch;
        make_staging(scratch / "s", "new");
        // The parent of the index path does not exist, so the rename fails with ENOENT and there
        // is no old index to move aside. The empty listing shows that the staging directory is
        // removed on this path too.
        auto r = finalize_staging(DiskIndex{scratch / "no/such/parent/idx", scratch / "s"});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "No such file or directory (os error 2)");
        EXPECT_TRUE(list_dir(scratch.path()).empty());
    }
    {
        SCOPED_TRACE("rename still fails after the stale one moved aside: the error, old one back");
        ScratchDir scratch;
        fs::create_directories(scratch / "idx");
        ASSERT_TRUE(write_whole_file(scratch / "idx/index.bin", "stale"));
        // The staging directory has vanished, so every rename of it fails.
        auto r = finalize_staging(DiskIndex{scratch / "idx", scratch / "s"});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().os_code(), ENOENT);
        // The old directory is back under its own name and no ".stale." name is left. A failed
        // replacement thus leaves what was there before.
        EXPECT_EQ(list_dir(scratch.path()), std::vector<std::string>{"idx"});
        EXPECT_EQ(read_whole_file(scratch / "idx/index.bin").value(), "stale");
    }
}

TEST(FinalizeStagingDeathTest, WithoutStagingDirectoryIsABrokenInvariant) {
    // The statement runs in a child process, because it ends the process: the exit code must be
    // 101 and the text must appear on stderr.
    EXPECT_EXIT((void)finalize_staging(DiskIndex{"/nowhere", std::nullopt}), ::testing::ExitedWithCode(101),
                "finalize_staging called without staging directory");
}

}  // namespace
}  // namespace pindle
