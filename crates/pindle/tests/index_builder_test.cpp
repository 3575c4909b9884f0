/*
 * Builds indexes from small git repositories made on the spot and checks which files were counted,
 * which were indexed and with which hashes. The tests go from the pieces (path joining, line
 * cutting, hash lists) to index_repository, which fills an IndexBuildConfig from one commit, and
 * on to build_index, which also covers submodules and writes the files. Results are read back
 * either by merging the postings into a map from path to hashes or by searching the bytes of
 * index.bin. Both ways consume the configuration, so each build needs a new one with its own spill
 * directory.
 */
#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_support.h"
#include "index_builder.h"
#include "serialization.h"

namespace pindle {
namespace {

namespace fs = std::filesystem;
using pindle::testing::commit_all;
using pindle::testing::git;
using pindle::testing::git_line;
using pindle::testing::init_repo;
using pindle::testing::write_file;
using Scratch = pindle::testing::ScratchDir;

// FNV-1a with 32 bits; the multiplication is meant to wrap. Reading the bytes as unsigned char
// keeps values from 0x80 up from being sign-extended, which would change the hash on platforms
// where char is signed.
std::uint32_t fnv1a(std::string_view bytes) {
    std::uint32_t h = 2166136261u;
    for (unsigned char c : bytes) h = (h ^ c) * 16777619u;
    return h;
}

// A simple extractor: the hash of every 3-byte window of a line. A line of
// the form "#many <start> <count>" instead gives the hashes start .. start +
// count - 1, so tests can make the postings as large as they need.
class TrigramExtractor final : public NgramExtractor {
public:
    std::string_view name() const override { return "test-trigrams"; }
    void extract_sparse_ngrams(std::string_view text, std::vector<std::uint32_t>& out) const override {
        if (text.starts_with("#many ")) {
            unsigned start = 0, count = 0;
            // sscanf needs a terminated string, which a string_view does not promise, hence the
            // copy. If the numbers cannot be read, count stays 0 and nothing is added.
            std::sscanf(std::string(text).c_str(), "#many %u %u", &start, &count);
            for (unsigned i = 0; i < count; ++i) out.push_back(start + i);
            return;
        }
        // Written as i + 3 <= size because size - 3 would wrap for lines shorter than three bytes.
        // "ab" gives no hash and "abcd" gives two, for "abc" and "bcd". Hashes are appended, so
        // what out already holds stays.
        for (std::size_t i = 0; i + 3 <= text.size(); ++i) out.push_back(fnv1a(text.substr(i, 3)));
    }
    // The tests compare what extract_sparse_ngrams appends, so the set and covering forms just
    // return empty values to satisfy the interface.
    NgramSet sparse_ngram_set(std::string_view) const override { return {}; }
    std::vector<std::uint32_t> covering_ngrams(std::string_view) const override { return {}; }
    CoveringNgramSet covering_ngram_set(std::string_view) const override { return {}; }
    std::unique_ptr<NgramExtractor> clone_box() const override { return std::make_unique<TrigramExtractor>(); }
};

// The hashes the extractor gives for a whole file, sorted and unique; the
// lines are cut here independently of the builder.
std::set<std::uint32_t> expected_hashes(std::string_view contents) {
    std::set<std::uint32_t> all;
    std::vector<std::uint32_t> out;
    TrigramExtractor x;
    std::size_t pos = 0;
    while (pos < contents.size()) {
        std::size_t nl = contents.find('\n', pos);
        // When there is no further line feed, the rest of the contents is the last line. A
        // carriage return is dropped only in front of a line feed, so "abc\r" at the end of a file
        // keeps it, matching the cases in the LineCutting test.
        std::string line(contents.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.pop_back();
        x.extract_sparse_ngrams(line, out);
        // After a final line feed pos equals the size and the loop ends, so no empty extra line is
        // produced.
        pos = nl == std::string_view::npos ? contents.size() : nl + 1;
    }
    all.insert(out.begin(), out.end());
    return all;
}

// Records every line it is given.
class LineRecorder final : public NgramExtractor {
public:
    // Mutable because the interface's extract method is const. A clone starts with an empty list
    // of its own, so lines given to a clone do not show up here; the test passes the recorder
    // itself.
    mutable std::vector<std::string> lines;
    std::string_view name() const override { return "recorder"; }
    void extract_sparse_ngrams(std::string_view text, std::vector<std::uint32_t>& out) const override {
        lines.emplace_back(text);
        // One value per line, even for an empty line, lets a test check that the number of hashes
        // equals the number of lines.
        out.push_back(static_cast<std::uint32_t>(text.size()));
    }
    NgramSet sparse_ngram_set(std::string_view) const override { return {}; }
    std::vector<std::uint32_t> covering_ngrams(std::string_view) const override { return {}; }
    CoveringNgramSet covering_ngram_set(std::string_view) const override { return {}; }
    std::unique_ptr<NgramExtractor> clone_box() const override { return std::make_unique<LineRecorder>(); }
};

class AcceptAll final : public PathFilter {
public:
    bool accepts(std::string_view) const override { return true; }
};

class RejectContaining final : public PathFilter {
public:
    explicit RejectContaining(std::string word) : word_(std::move(word)) {}
    // Matches the word anywhere in the path, folder names included: "skipme" rejects
    // skipme/filtered.txt.
    bool accepts(std::string_view path) const override { return path.find(word_) == std::string_view::npos; }

private:
    std::string word_;
};

// Text that does not parse as an id becomes a default ObjectId instead of stopping the test here,
// so a bad id shows up later as a failed lookup or comparison.
git::ObjectId oid(const std::string& hex) { return git::ObjectId::from_hex(hex).value_or(git::ObjectId{}); }

// The shift turns mebibytes into bytes: 64 would become 67,108,864.
constexpr std::uint64_t kMinMemoryLimit = MIN_MEMORY_LIMIT_MB << 20;

// A build configuration with its own spill directory.
struct BuildSetup {
    // Declared before config because members are destroyed in reverse order: the configuration,
    // with its TempDir inside this directory, goes first and the scratch directory after it.
    Scratch scratch;
    git::ObjectId commit;
    std::unique_ptr<IndexBuildConfig> config;

    explicit BuildSetup(const git::ObjectId& c,
                        std::unique_ptr<NgramExtractor> extractor = std::make_unique<TrigramExtractor>())
        : commit(c) {
        // The directory is made before the TempDir is constructed on it. A test may delete it
        // again afterwards to make spilling fail.
        fs::create_directories(scratch / "spill");
        config = std::make_unique<IndexBuildConfig>(std::move(extractor), kMinMemoryLimit, TempDir(scratch / "spill"));
    }
};

// Document path -> its hashes, read back through the merge.
std::map<std::string, std::set<std::uint32_t>> postings_by_path(IndexBuildConfig&& config) {
    // The document list must be taken out before the configuration is moved into the merge, since
    // it is needed below to turn ids back into paths. The caller's configuration is used up by
    // this call.
    DocumentList docs = config.documents.take();
    auto merge = finalize_postings(std::move(config));
    EXPECT_TRUE(merge.has_value());
    std::map<std::string, std::set<std::uint32_t>> out;
    // Gives each registered document an entry even if no posting names it, so a file indexed
    // without hashes would still appear in the tests' name lists.
    for (const auto& d : docs) out[d];
    if (!merge) return out;
    // next() has two layers: an error, or a value that is empty when the merge is finished. Either
    // one ends the loop, but an error also fails the test.
    for (;;) {
        auto item = merge->next();
        EXPECT_TRUE(item.has_value());
        if (!item || !*item) break;
        // at() throws if a posting carries an id outside the document list, so a wrong id cannot
        // pass unnoticed.
        for (DocumentId id : (*item)->ids) out[docs.at(id)].insert((*item)->hash);
    }
    // Equal paths share one map entry, so two documents with the same path would leave the map
    // smaller than the list.
    EXPECT_EQ(out.size(), docs.size()) << "a path registered twice";
    return out;
}

class IndexBuilderTest : public ::testing::Test {
protected:
    // Runs before each test of the fixture, ahead of the first git command, so that the
    // repositories are created in the isolated environment.
    void SetUp() override { pindle::testing::isolate_git_environment(); }
    std::unique_ptr<ThreadPool> pool(std::size_t n) {
        auto p = ThreadPool::create(n);
        EXPECT_TRUE(p.has_value());
        return std::move(*p);
    }
};

// ---------------------------------------------------------------- small pieces

TEST(DocumentPath, JoinsSubmodulePrefixWithBackslash) {
    struct Case {
        std::optional<std::string> prefix;
        std::string path, joined;
    };
    // A backslash marks the border between submodule and file, and it is added only if the prefix
    // does not already end in a separator: libs/zlib and src/a.c give libs/zlib\src/a.c, while
    // libs/zlib/ keeps its slash. The path's own slashes are left alone.
    const std::vector<Case> cases = {
        {std::nullopt, "src/main.c", "src/main.c"},
        {"libs/zlib", "src/a.c", "libs/zlib\\src/a.c"},
        {"libs\\zlib", "inflate.c", "libs\\zlib\\inflate.c"},
        {"libs/zlib/", "a.c", "libs/zlib/a.c"},
        {"libs\\", "a.c", "libs\\a.c"},
    };
    for (const auto& c : cases) EXPECT_EQ(join_document_path(c.prefix, c.path), c.joined) << c.path;
}

TEST(LineCutting, LineFeedsAndCarriageReturns) {
    struct Case {
        std::string contents;
        std::vector<std::string> lines;
        std::uint64_t total;
    };
    // The total counts bytes after cutting, without line feeds and without the one carriage return
    // before each of them. For "a\r\r\n" one carriage return goes and one stays, so the line is
    // "a\r" and the total is 2. A lone "\n" is one empty line, whereas empty contents are no line
    // at all.
    const std::vector<Case> cases = {
        {"", {}, 0},
        {"\n", {""}, 0},
        {"abc\r\n", {"abc"}, 3},
        {"abc\r", {"abc\r"}, 4},
        {"a\nb", {"a", "b"}, 2},
        {"a\n\nb\n", {"a", "", "b"}, 2},
        {"a\r\r\n", {"a\r"}, 2},
        {"\r\n\r\n", {"", ""}, 0},
        {"x\ry\n", {"x\ry"}, 3},
    };
    for (const auto& c : cases) {
        LineRecorder recorder;
        std::vector<std::uint32_t> hashes;
        LineStats stats = collect_line_ngrams(recorder, c.contents, hashes);
        EXPECT_EQ(recorder.lines, c.lines) << ::testing::PrintToString(c.contents);
        EXPECT_EQ(stats.lines, c.lines.size());
        EXPECT_EQ(stats.total_length, c.total);
        EXPECT_EQ(hashes.size(), c.lines.size());
    }
}

// Each value once, at its first place: lists short and long (the set grows
// while it runs), with few or many distinct values, and with 0, which the set
// cannot store as a value of its own.
TEST(HashList, DeduplicatorKeepsTheFirstOfEachValue) {
    std::mt19937 rng(7);
    // One object serves all sizes and ranges, so anything left in its set from an earlier list
    // would wrongly remove values from a later one and show up as a difference.
    HashDeduplicator deduplicator;
    for (std::size_t n : {0u, 1u, 2u, 63u, 64u, 65u, 1023u, 5000u, 100000u, 300000u}) {
        for (std::uint32_t range : {1u, 5u, 70000u, 0xFFFFFFFFu}) {
            std::vector<NgramHash> v(n);
            // The full range takes the generator's value directly, because a remainder by
            // 0xFFFFFFFF could never be 0xFFFFFFFF itself.
            for (auto& x : v) x = range == 0xFFFFFFFFu ? rng() : rng() % range;
            // Plants both extreme values in the longer lists whatever the range. With range 1 and
            // 63 elements the list is all zeros but for index 31, so the wanted result is 0
            // followed by 0xFFFFFFFF.
            if (n > 2) v[n / 2] = 0xFFFFFFFFu, v[1] = 0;
            std::vector<NgramHash> want;
            std::set<NgramHash> seen;
            for (NgramHash x : v)
                if (seen.insert(x).second) want.push_back(x);
            deduplicator.apply(v);
            EXPECT_EQ(v, want) << n << " " << range;
        }
    }
    // Giving up the set's room changes nothing but its size.
    deduplicator.shrink(0);
    std::vector<NgramHash> v = {3, 0, 3, 0, 7};
    deduplicator.apply(v);
    EXPECT_EQ(v, (std::vector<NgramHash>{3, 0, 7}));
}

// A file larger than one part gives what the whole file gives in one piece:
// the same line statistics, and each hash once, in the order first met. Lines
// end on both sides of the parts' boundaries, with a carriage return before a
// line feed at a boundary, a line longer than a part, and a last line without
// a line feed.
TEST(HashList, AFileInPartsGivesWhatTheWholeFileGives) {
    auto extractor = make_sparse_freq_extractor();
    std::mt19937 rng(11);
    std::string contents;
    // Random lines of 0 to 11 words, about a quarter of them ending in CRLF, until the text is at
    // least three parts long. The fixed seed gives the same text on each run.
    while (contents.size() < 3 * kFilePartBytes) {
        std::string line;
        const std::size_t words = rng() % 12;
        for (std::size_t w = 0; w < words; ++w) line += fmt::format("w{} ", rng() % 5000);
        contents += line + (rng() % 4 == 0 ? "\r\n" : "\n");
    }
    // Inserted two bytes before the end of the first kFilePartBytes bytes, so "ab" takes the last
    // two of them and the carriage return and line feed are the first two bytes after. The offset
    // must stay tied to the constant, or the line ending moves away from the boundary.
    contents.insert(kFilePartBytes - 2, "ab\r\n");
    contents += std::string(kFilePartBytes + 100, 'x') + "\nlast line";
    for (const std::string& text : {contents, std::string("one line"), std::string()}) {
        std::vector<NgramHash> whole;
        // The reference passes the text to the line cutter in one piece, which leaves duplicates
        // in; the loop below then removes them with a plain std::set, independently of
        // HashDeduplicator.
        const LineStats expected = collect_line_ngrams(*extractor, text, whole);
        std::vector<NgramHash> want;
        std::set<NgramHash> seen;
        for (NgramHash x : whole)
            if (seen.insert(x).second) want.push_back(x);
        std::vector<NgramHash> parts;
        HashDeduplicator deduplicator;
        const LineStats got = collect_file_ngrams(*extractor, text, parts, deduplicator);
        EXPECT_EQ(got.lines, expected.lines);
        EXPECT_EQ(got.total_length, expected.total_length);
        EXPECT_EQ(parts, want);
    }
}

// ---------------------------------------------------------------- one repository

TEST_F(IndexBuilderTest, WorkerRulesOnARealRepository) {
    Scratch dir;
    const std::string repo = dir / "repo";
    init_repo(repo);
    const std::string line100(99, 'x');
    // Each round adds 1024 bytes, so 2048 rounds reach the limit exactly, and the letter changes
    // from line to line. The assertion below stops the test if the limit is no longer a multiple
    // of 1024, because then the "exact" and "over" files would not sit on either side of it.
    std::string two_mib;  // exactly 2 MiB of text in lines of 1024 bytes (1023 + "\n")
    while (two_mib.size() < kMaxObjectSize) two_mib += std::string(1023, 'a' + (two_mib.size() / 1024) % 26) + "\n";
    ASSERT_EQ(two_mib.size(), kMaxObjectSize);
    // Several files come in pairs around a rule. The text of exactly 2 MiB is indexed and one byte
    // more is not; two lines averaging 1024 bytes are indexed and two averaging 1025 are not.
    // Files without any hash, with contents that are not UTF-8 or rejected by the filter stay out
    // as well.
    const std::map<std::string, std::string> files = {
        {"top.txt", "hello world\n"},
        {"a/b/c/deep.c", "int deep(void) { return 1; }\n"},
        {"a/sibling.h", "#pragma once\n"},
        {"empty.txt", ""},
        {"newline-only.txt", "\n"},
        {"short-lines.txt", "ab\nc\n"},  // lines but no trigram
        {"exact-2mib.txt", two_mib},
        {"over-2mib.txt", two_mib + "b"},
        {"latin1.txt", "caf\xE9\n"},
        {"crlf.txt", "first line\r\nsecond line\r\n"},
        {"avg-1024.txt", std::string(1024, 'p') + "\n" + std::string(1024, 'q') + "\n"},
        {"avg-1025.txt", std::string(1025, 'p') + "\n" + std::string(1025, 'q') + "\n"},
        {"skipme/filtered.txt", "filtered out by the filter\n"},
        {"name-\xFF.txt", "path is not utf-8\n"},
    };
    for (const auto& [path, contents] : files) write_file(repo + "/" + path, contents);
    // Git stores a symbolic link as a blob holding the target's text, so "link" is indexed with
    // the hashes of "a/sibling.h" and not with those of that file's contents.
    fs::create_symlink("a/sibling.h", repo + "/link");
    git(repo, {"add", "-A"});
    // A gitlink to a commit that is not in this repository.
    git(repo, {"update-index", "--add", "--cacheinfo", "160000,1234567890123456789012345678901234567890,vendor/sub"});
    // A plain commit takes the index as it stands. Adding all files again at this point would look
    // at the working tree, which has no vendor/sub, and lose the gitlink.
    git(repo, {"commit", "-q", "-m", "files"});
    const git::ObjectId head = oid(git_line(repo, {"rev-parse", "HEAD"}));

    auto repository = git::Repository::open(repo);
    ASSERT_TRUE(repository.has_value());
    for (std::size_t threads : {1u, 4u}) {
        // Set up anew for each thread count, because reading the postings back consumes the
        // configuration.
        BuildSetup setup(head);
        BuildFailure failure;
        RejectContaining filter("skipme");
        auto p = pool(threads);
        auto count = index_repository(*setup.config, *repository, head, std::nullopt, filter, *p, failure);
        ASSERT_TRUE(count.has_value()) << count.error().message();

        // Counted: every entry git lists, except the non-UTF-8 path and the filtered one.
        std::string listed = git(repo, {"ls-tree", "-r", "-z", "--name-only", "HEAD"});
        std::size_t entries = std::count(listed.begin(), listed.end(), '\0');
        EXPECT_EQ(entries, files.size() + 2);
        // There are 14 files plus the link and the gitlink, 16 in all, and 16 - 2 = 14 are
        // counted. Being counted does not mean being indexed: the empty file, the oversized one
        // and the gitlink count too, but just seven paths have postings.
        EXPECT_EQ(*count, entries - 2) << threads;

        auto got = postings_by_path(std::move(*setup.config));
        const std::vector<std::string> indexed = {"top.txt",  "a/b/c/deep.c", "a/sibling.h", "exact-2mib.txt",
                                                  "crlf.txt", "avg-1024.txt", "link"};
        // The names are collected and compared before got[path] is used below, since that operator
        // would insert a missing path and hide its absence.
        std::set<std::string> names;
        for (auto& [k, v] : got) names.insert(k);
        EXPECT_EQ(names, std::set<std::string>(indexed.begin(), indexed.end()));
        for (const auto& path : indexed) {
            // The contents as git gives them (for the link: its target text).
            const std::string contents = git(repo, {"cat-file", "blob", "HEAD:" + path});
            EXPECT_EQ(got[path], expected_hashes(contents)) << path;
        }
        EXPECT_EQ(got["link"], expected_hashes("a/sibling.h"));
    }
}

TEST_F(IndexBuilderTest, WalkIsBreadthFirstWithSlashPaths) {
    Scratch dir;
    init_repo(dir.path());
    // Each file holds its own path, so all blobs differ and the id check below would notice an
    // entry whose path and object do not belong together.
    for (const std::string p : {"z.txt", "b/x.txt", "b/c/y.txt", "a/q.txt", "a/d/e/f.txt", "m.txt"})
        write_file(dir / p, p + "\n");
    const std::string head = commit_all(dir.path(), "tree");
    auto repository = git::Repository::open(dir.path());
    ASSERT_TRUE(repository.has_value());
    // The walk runs to its end on this thread before anything is received, so the channel needs
    // room for all six entries; with too little room the send could wait for a receiver that never
    // starts.
    auto [tx, rx] = make_channel<BlobEntry>(64);
    // The sender is moved into the walk and is gone when it returns. That closes the channel, and
    // receive() yields nothing once the queued entries are used up, which ends the loop below.
    ASSERT_TRUE(walk_commit_tree(*repository, oid(head), std::move(tx)).has_value());
    std::vector<std::string> order;
    while (auto e = rx.receive()) {
        order.push_back(e->path);
        EXPECT_EQ(e->object_id.to_hex(), git_line(dir.path(), {"rev-parse", "HEAD:" + e->path}));
    }
    // Files of a tree before its subtrees' files; subtrees in the order met.
    EXPECT_EQ(order, (std::vector<std::string>{"m.txt", "z.txt", "a/q.txt", "b/x.txt", "b/c/y.txt", "a/d/e/f.txt"}));
}

TEST_F(IndexBuilderTest, CommitIdsThatAreNotCommits) {
    Scratch dir;
    init_repo(dir.path());
    write_file(dir / "f.txt", "some text here\n");
    commit_all(dir.path(), "one");
    git(dir.path(), {"tag", "-a", "-m", "tagged", "v1"});
    auto repository = git::Repository::open(dir.path());
    ASSERT_TRUE(repository.has_value());
    auto p = pool(2);
    // An annotated tag, a tree, a blob and an id with no object. The tag is resolved to the tag
    // object's own id, so the case checks that a tag is refused and not followed to its commit.
    for (const std::string rev : {"v1", "HEAD^{tree}", "HEAD:f.txt", "0000000000000000000000000000000000000001"}) {
        // An argument of 40 characters is already an id and is used unchanged; the others are
        // resolved by git first.
        const std::string hex = rev.size() == 40 ? rev : git_line(dir.path(), {"rev-parse", rev});
        BuildSetup setup(oid(hex));
        BuildFailure failure;
        auto count = index_repository(*setup.config, *repository, oid(hex), std::nullopt, AcceptAll(), *p, failure);
        EXPECT_FALSE(count.has_value()) << rev;
        EXPECT_TRUE(setup.config->documents.lock()->empty()) << rev;
    }

    // A commit of the empty tree: nothing to send, count 0.
    const std::string empty_commit =
        git_line(dir.path(), {"commit-tree", "-m", "empty", "4b825dc642cb6eb9a060e54bf8d69288fbee4904"});
    BuildSetup setup(oid(empty_commit));
    BuildFailure failure;
    auto count =
        index_repository(*setup.config, *repository, oid(empty_commit), std::nullopt, AcceptAll(), *p, failure);
    // An empty tree is a success with count 0, unlike the ids above, which are errors.
    ASSERT_TRUE(count.has_value()) << count.error().message();
    EXPECT_EQ(*count, 0u);
}

TEST_F(IndexBuilderTest, MissingSubtreeKeepsWhatWasSentAndFails) {
    Scratch dir;
    init_repo(dir.path());
    write_file(dir / "top1.txt", "top level one\n");
    write_file(dir / "top2.txt", "top level two\n");
    write_file(dir / "gone/inner.txt", "inside a lost tree\n");
    const std::string head = commit_all(dir.path(), "one");
    const std::string lost = git_line(dir.path(), {"rev-parse", "HEAD:gone"});
    // A loose object lies in a folder named by the first two hex digits of its id, in a file named
    // by the other 38. Deleting it leaves the root tree readable while the tree of "gone" is lost.
    fs::remove(dir / (".git/objects/" + lost.substr(0, 2) + "/" + lost.substr(2)));
    auto repository = git::Repository::open(dir.path());
    auto p = pool(2);
    BuildSetup setup(oid(head));
    BuildFailure failure;
    auto count = index_repository(*setup.config, *repository, oid(head), std::nullopt, AcceptAll(), *p, failure);
    EXPECT_FALSE(count.has_value());
    // The failed call leaves the configuration usable. The root's files are sent before a subtree
    // is read, so both have been indexed by the time the walk fails.
    auto got = postings_by_path(std::move(*setup.config));
    std::set<std::string> names;
    for (auto& [k, v] : got) names.insert(k);
    EXPECT_EQ(names, (std::set<std::string>{"top1.txt", "top2.txt"}));
}

TEST_F(IndexBuilderTest, RepositoryGoneAfterOpeningFailsWithoutHanging) {
    Scratch dir;
    init_repo(dir / "repo");
    write_file(dir / "repo/f.txt", "some text here\n");
    const std::string head = commit_all(dir / "repo", "one");
    auto repository = git::Repository::open(dir / "repo");
    ASSERT_TRUE(repository.has_value());
    // The repository is already open when its folder moves, so the failure has to come from
    // reading the commit. The pool's workers must still come to an end, otherwise this call would
    // never return.
    fs::rename(dir / "repo/.git", dir / "moved");
    auto p = pool(3);
    BuildSetup setup(oid(head));
    BuildFailure failure;
    auto count = index_repository(*setup.config, *repository, oid(head), std::nullopt, AcceptAll(), *p, failure);
    EXPECT_FALSE(count.has_value());
    // A failed walk is reported through the returned error alone. The failure object stays unset
    // here, in contrast to the failed spill further down, which sets it.
    EXPECT_FALSE(failure.failed());
    EXPECT_TRUE(setup.config->documents.lock()->empty());
}

TEST_F(IndexBuilderTest, SingleThreadPoolWithThousandFiles) {
    Scratch dir;
    init_repo(dir.path());
    // The folder is i % 3, so file 1 is d1/f1.txt. The contents differ by number, and a posting
    // set given to the wrong document would be noticed.
    for (int i = 0; i < 1000; ++i)
        write_file(dir / fmt::format("d{}/f{}.txt", i % 3, i), fmt::format("file number {}\n", i));
    const std::string head = commit_all(dir.path(), "many");
    auto repository = git::Repository::open(dir.path());
    auto p = pool(1);
    BuildSetup setup(oid(head));
    BuildFailure failure;
    auto count = index_repository(*setup.config, *repository, oid(head), std::nullopt, AcceptAll(), *p, failure);
    ASSERT_TRUE(count.has_value());
    EXPECT_EQ(*count, 1000u);
    auto got = postings_by_path(std::move(*setup.config));
    ASSERT_EQ(got.size(), 1000u);
    EXPECT_EQ(got["d1/f1.txt"], expected_hashes("file number 1\n"));
    // One thread registers in channel order: document ids follow the walk.
}

TEST_F(IndexBuilderTest, FailedSpillFailsTheBuildInsteadOfDroppingPostings) {
    Scratch dir;
    init_repo(dir.path());
    // About 1.2 million distinct hashes: well past the 64 MiB estimate.
    for (int i = 0; i < 600; ++i) write_file(dir / fmt::format("f{}.txt", i), fmt::format("#many {} 2000\n", i * 2000));
    const std::string head = commit_all(dir.path(), "big");
    auto repository = git::Repository::open(dir.path());
    auto p = pool(1);
    BuildSetup setup(oid(head));
    // Must come after BuildSetup, which creates the directory and hands it to the configuration;
    // the build then runs with a spill path that no longer exists.
    fs::remove_all(setup.scratch / "spill");  // every spill now fails
    BuildFailure failure;
    auto count = index_repository(*setup.config, *repository, oid(head), std::nullopt, AcceptAll(), *p, failure);
    ASSERT_FALSE(count.has_value());
    // A spill failure has to appear in both places: the shared failure object and the returned
    // error, whose text must name the spill.
    EXPECT_TRUE(failure.failed());
    EXPECT_NE(count.error().message().find("spill"), std::string::npos) << count.error().message();
    // The workers stopped indexing after the failure but drained the channel.
    EXPECT_LT(setup.config->documents.lock()->size(), 600u);
}

// ---------------------------------------------------------------- the whole build

struct BuildResult {
    // Starts as an error, so a result that was never filled in cannot be taken for a successful
    // build.
    Result<std::pair<std::uint64_t, DiskIndex>> result = fail("not run");
    std::string index_bin;
    std::string spill_dir;
};

BuildResult run_build(const std::string& worktree, const git::ObjectId& commit, const std::string& cache,
                      std::size_t threads, const PathFilter& filter) {
    BuildResult r;
    fs::create_directories(cache);
    // Lies inside the cache directory, so a test can check both that it is gone after the build
    // and that nothing else was left beside it.
    r.spill_dir = cache + "/pindle-spill-test";
    fs::create_directories(r.spill_dir);
    IndexBuildConfig config(std::make_unique<TrigramExtractor>(), kMinMemoryLimit, TempDir(r.spill_dir));
    auto repository = git::Repository::open(worktree);
    EXPECT_TRUE(repository.has_value());
    auto pool = ThreadPool::create(threads);
    r.result = build_index(std::move(config), *repository, worktree, commit, cache, filter, **pool);
    // Read only after a success. The tests search these bytes for document paths, which works
    // because the paths are stored in the file as plain text.
    if (r.result) r.index_bin = pindle::testing::read_file(r.result->second.index_dir + "/index.bin");
    return r;
}

// Watches the spill directory from inside the build: the filter is asked
// about every path, so it sees the segments as they are written.
class SpillWatcher final : public PathFilter {
public:
    explicit SpillWatcher(std::string dir) : dir_(std::move(dir)) {}
    bool accepts(std::string_view) const override {
        std::error_code ec;
        std::size_t n = 0;
        // The error_code forms make a missing or unreadable directory count as 0 segments instead
        // of throwing out of the build.
        for (auto it = fs::directory_iterator(dir_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
        // Keeps the highest count seen, so segments that are removed later still count. Segments
        // written after the last path was asked about are not seen.
        most_segments = std::max(most_segments, n);
        return true;
    }
    // Mutable because accepts() is const. It has no lock, so a watcher must not be asked from
    // several threads at once.
    mutable std::size_t most_segments = 0;

private:
    std::string dir_;
};

std::uint64_t fnv1a64(std::string_view bytes) {
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
    return h;
}

// The files a one-thread build writes are fixed by its input, whatever the
// memory limit: the digests below were taken from a build of this fixture
// before the postings map was split, and a build that spills a dozen times
// and one that never spills both give them.
TEST_F(IndexBuilderTest, OneThreadOutputIsFixedAcrossSpills) {
    Scratch dir;
    init_repo(dir.path());
    // The fixture depends on this seed and on the exact order of the rng() calls below. mt19937
    // gives the same numbers with any standard library, and taking remainders avoids the
    // distribution classes, whose results may differ. Changing the words, the loops or the number
    // of calls changes the digests.
    std::mt19937 rng(7);
    const std::vector<std::string> words = {
        "int",     "return",        "static", "const", "void", "struct", "size_t", "buffer", "length", "index",
        "value",   "error",         "(",      ")",     "{",    "}",      ";",      "==",     "->",     "0x1F",
        "// note", "\u00e9t\u00e9", "\t",     "x",     "y",    "count",  "next"};
    for (int f = 0; f < 160; ++f) {
        std::string text;
        const int lines = 20 + static_cast<int>(rng() % 80);
        for (int l = 0; l < lines; ++l) {
            const int n = static_cast<int>(rng() % 12);
            for (int w = 0; w < n; ++w) {
                text += words[rng() % words.size()];
                text += rng() % 5 == 0 ? "" : " ";
            }
            text += fmt::format("{}{}", rng() % 1000, f % 7 == 0 ? "\r\n" : "\n");
        }
        write_file(dir / fmt::format("src/m{}/file{}.c", f % 5, f), text);
    }
    write_file(dir / "latin1.txt", "caf\xe9\n");  // not UTF-8: counted, not indexed
    write_file(dir / "empty.txt", "");
    const std::string head = commit_all(dir.path(), "fixture");

    struct Digest {
        std::size_t size;
        std::uint64_t fnv;
        bool operator==(const Digest&) const = default;
    };
    // Each build gets its own cache and spill directory under the given name, and the watcher
    // passed in must look at that same directory. A failed build returns an empty list, which then
    // fails the comparison with the expected digests.
    auto build = [&](const std::string& name, std::uint64_t limit, const SpillWatcher& filter) {
        const std::string cache = dir / name;
        fs::create_directories(cache + "/spill");
        IndexBuildConfig config(make_sparse_freq_extractor(), limit, TempDir(cache + "/spill"));
        auto repository = git::Repository::open(dir.path());
        auto p = pool(1);
        auto built = build_index(std::move(config), *repository, dir.path(), oid(head), cache, filter, *p);
        std::vector<Digest> digests;
        EXPECT_TRUE(built.has_value()) << built.error().message();
        if (!built) return digests;
        // 160 generated files plus latin1.txt and empty.txt.
        EXPECT_EQ(built->first, 162u);
        for (const char* file : {"index.bin", "postings.bin", "metadata.json"}) {
            const std::string bytes = pindle::testing::read_file(built->second.index_dir + "/" + file);
            digests.push_back(Digest{bytes.size(), fnv1a64(bytes)});
        }
        return digests;
    };
    SpillWatcher small_watch(dir / "small/spill");
    SpillWatcher large_watch(dir / "large/spill");
    // The limit is in bytes: 100,000 makes the build spill again and again, while 1 << 40, one
    // tebibyte, is never reached. The segment counts below prove that the two builds really took
    // different paths; without them equal digests would say little about spilling.
    const auto small = build("small", 100'000, small_watch);
    const auto large = build("large", 1ull << 40, large_watch);
    EXPECT_GE(small_watch.most_segments, 10u);
    EXPECT_EQ(large_watch.most_segments, 0u);
    // In the order of the file list in the lambda: index.bin, postings.bin, metadata.json. Both
    // builds are compared with these fixed values and not just with each other, so a change that
    // affects both in the same way is caught as well.
    const std::vector<Digest> expected = {
        {417204, 0xa3a326618ee689f3ull}, {326480, 0x1093e06a411c6bf4ull}, {30, 0x8e79c89b3a0d9a18ull}};
    EXPECT_EQ(small, expected);
    EXPECT_EQ(large, expected);
}

TEST_F(IndexBuilderTest, BuildWithSubmodules) {
    Scratch dir;
    const std::string lib = dir / "lib", inner = dir / "inner", super = dir / "super";
    init_repo(inner);
    write_file(inner + "/inner_only.c", "nested submodule file\n");
    commit_all(inner, "inner");
    init_repo(lib);
    write_file(lib + "/src/a.c", "int submodule_function(void);\n");
    write_file(lib + "/README", "library readme text\n");
    commit_all(lib, "lib");
    git(lib, {"submodule", "add", "-q", inner, "nested"});
    commit_all(lib, "lib with nested");
    init_repo(super);
    write_file(super + "/main.c", "int main(void) { return 0; }\n");
    commit_all(super, "super");
    git(super, {"submodule", "add", "-q", lib, "libs/zlib"});
    git(super, {"submodule", "add", "-q", lib, "uninit"});
    git(super, {"submodule", "update", "--init", "--recursive", "-q"});
    const std::string head = commit_all(super, "with submodules");
    // "uninit" stays an empty folder; a second section repeats the first path.
    git(super, {"submodule", "deinit", "-q", "-f", "uninit"});
    std::string gitmodules = pindle::testing::read_file(super + "/.gitmodules");
    // The extra section is written to the working tree and not committed. Its path equals that of
    // the first submodule, so indexing by section would add those files twice; the count of 8
    // shows that the path is used once.
    write_file(super + "/.gitmodules", gitmodules + "[submodule \"again\"]\n\tpath = libs/zlib\n\turl = x\n");

    for (std::size_t threads : {1u, 3u}) {
        auto r = run_build(super, oid(head), dir / ("cache" + std::to_string(threads)), threads, AcceptAll());
        ASSERT_TRUE(r.result.has_value()) << r.result.error().message();
        // Main: .gitmodules, main.c and two gitlinks; libs/zlib: .gitmodules, README, src/a.c and its gitlink.
        EXPECT_EQ(r.result->first, 8u);
        EXPECT_EQ(r.result->second.index_dir, dir / ("cache" + std::to_string(threads)) + "/" + head);
        EXPECT_FALSE(r.result->second.staging_dir.has_value());
        for (const std::string name : {"main.c", "libs/zlib\\src/a.c", "libs/zlib\\README"})
            EXPECT_NE(r.index_bin.find(name), std::string::npos) << name;
        // The nested submodule's gitlink is counted but not followed, so its file must not appear.
        // The backslash in "uninit\\" matters: the bare name may occur elsewhere, while the
        // separator marks a document inside that submodule.
        for (const std::string name : {"inner_only.c", "uninit\\", "libs/zlib\\nested"})
            EXPECT_EQ(r.index_bin.find(name), std::string::npos) << name;
        EXPECT_FALSE(fs::exists(r.spill_dir));
        auto meta = read_metadata(r.result->second.index_dir + "/metadata.json");
        ASSERT_TRUE(meta.has_value());
        // The revision number is the count of commits reachable in the superproject, without those
        // of the submodules.
        EXPECT_EQ(std::to_string(meta->git_revision), git_line(super, {"rev-list", "--count", head}));
    }

    // With the configuration only in the index, and a filter: the same submodules.
    fs::remove(super + "/.gitmodules");
    RejectContaining no_readme("README");
    auto r = run_build(super, oid(head), dir / "cache-index", 2, no_readme);
    ASSERT_TRUE(r.result.has_value()) << r.result.error().message();
    // The 8 entries from before less the library's README. The filter drops it before counting, so
    // the total falls to 7.
    EXPECT_EQ(r.result->first, 7u);

    // An unparsable worktree file fails the build after the main repository.
    write_file(super + "/.gitmodules", "[submodule \"broken\"\n");
    auto broken = run_build(super, oid(head), dir / "cache-broken", 2, AcceptAll());
    ASSERT_FALSE(broken.result.has_value());
    EXPECT_NE(broken.result.error().message().find("bad config line"), std::string::npos);
    // The spill directory has to go on the failing path too, not just after a finished build.
    EXPECT_FALSE(fs::exists(broken.spill_dir));
}

TEST_F(IndexBuilderTest, SubmoduleWithoutItsRecordedCommitAddsNothing) {
    Scratch dir;
    const std::string lib = dir / "lib", super = dir / "super";
    init_repo(lib);
    write_file(lib + "/lib.c", "int library_code;\n");
    commit_all(lib, "lib");
    init_repo(super);
    write_file(super + "/main.c", "int main(void) { return 0; }\n");
    commit_all(super, "super");
    git(super, {"submodule", "add", "-q", lib, "good"});
    git(super, {"submodule", "add", "-q", lib, "stale"});
    commit_all(super, "submodules");
    // The superproject records a commit that the submodule's repository lacks.
    git(super, {"update-index", "--cacheinfo", "160000,1111111111111111111111111111111111111111,stale"});
    git(super, {"commit", "-q", "-m", "stale gitlink"});
    const std::string head = git_line(super, {"rev-parse", "HEAD"});
    ASSERT_EQ(git_line(super, {"rev-parse", "HEAD:stale"}), "1111111111111111111111111111111111111111");
    auto r = run_build(super, oid(head), dir / "cache", 2, AcceptAll());
    ASSERT_TRUE(r.result.has_value()) << r.result.error().message();
    // Main: .gitmodules, main.c, two gitlinks; good: lib.c.
    EXPECT_EQ(r.result->first, 5u);
    EXPECT_NE(r.index_bin.find("good\\lib.c"), std::string::npos);
    EXPECT_EQ(r.index_bin.find("stale\\"), std::string::npos);
}

TEST_F(IndexBuilderTest, BuildCountsHistoryOfShallowClone) {
    Scratch dir;
    const std::string origin = dir / "origin";
    init_repo(origin);
    for (int i = 0; i < 5; ++i) {
        write_file(origin + "/f.txt", fmt::format("version {}\n", i));
        commit_all(origin, fmt::format("v{}", i));
    }
    const std::string clone = dir / "clone";
    git(dir.path(), {"clone", "-q", "--depth", "2", "file://" + origin, clone});
    const std::string head = git_line(clone, {"rev-parse", "HEAD"});
    auto r = run_build(clone, oid(head), dir / "cache", 2, AcceptAll());
    ASSERT_TRUE(r.result.has_value()) << r.result.error().message();
    EXPECT_EQ(r.result->first, 1u);
    auto meta = read_metadata(r.result->second.index_dir + "/metadata.json");
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(std::to_string(meta->git_revision), git_line(clone, {"rev-list", "--count", "HEAD"}));
    // The origin has five commits, but the clone ends at its shallow border. The count must stop
    // there and not fail on a parent that was not fetched.
    EXPECT_EQ(meta->git_revision, 2u);
}

// The history count takes parents from a commit-graph when there is one;
// the files a one-thread build writes stay the same to the byte.
TEST_F(IndexBuilderTest, CommitGraphLeavesTheFilesTheSame) {
    Scratch dir;
    const std::string repo = dir / "repo";
    init_repo(repo);
    write_file(repo + "/a.c", "int a;\n");
    const std::string root = commit_all(repo, "root");
    for (int b = 0; b < 3; ++b) {
        // Each branch starts at the root commit, so merging b1 and b2 into b0 gives a commit with
        // three parents. The history then has five commits: the root, three branch commits and the
        // merge.
        git(repo, {"checkout", "-q", "-b", fmt::format("b{}", b), root});
        write_file(repo + fmt::format("/b{}.c", b), fmt::format("int b{};\n", b));
        commit_all(repo, fmt::format("branch {}", b));
    }
    git(repo, {"checkout", "-q", "b0"});
    git(repo, {"merge", "-q", "--no-edit", "-m", "octopus", "b1", "b2"});
    const std::string head = git_line(repo, {"rev-parse", "HEAD"});
    const std::string expected_count = git_line(repo, {"rev-list", "--count", head});

    auto files_of = [&](const std::string& cache) {
        auto r = run_build(repo, oid(head), cache, 1, AcceptAll());
        std::string all;
        EXPECT_TRUE(r.result.has_value()) << r.result.error().message();
        if (!r.result) return all;
        auto meta = read_metadata(r.result->second.index_dir + "/metadata.json");
        EXPECT_TRUE(meta.has_value());
        if (meta) {
            EXPECT_EQ(std::to_string(meta->git_revision), expected_count);
        }
        // The three files are joined into one string, so a single comparison covers all their
        // bytes. One thread is used above because document order, and with it the bytes, could
        // otherwise vary between runs.
        for (const char* file : {"index.bin", "postings.bin", "metadata.json"})
            all += pindle::testing::read_file(r.result->second.index_dir + "/" + file);
        return all;
    };
    // How many commits of a build took their parents from the graph.
    std::uint64_t from_graph = 0;
    auto files_and_graph_use = [&](const std::string& cache) {
        // The counter keeps running across builds, so the use made by one build is the difference
        // between the readings around it.
        const std::uint64_t before = git::commits_read_from_graph();
        std::string files = files_of(cache);
        from_graph = git::commits_read_from_graph() - before;
        return files;
    };
    const std::string without = files_and_graph_use(dir / "cache-without");
    // from_graph is overwritten by each call of the lambda, so it has to be checked before the
    // next build. This first build must run before any commit-graph is written, as it supplies the
    // reference bytes.
    EXPECT_EQ(from_graph, 0u);
    git(repo, {"commit-graph", "write", "--reachable"});
    EXPECT_EQ(files_and_graph_use(dir / "cache-single"), without);
    EXPECT_EQ(std::to_string(from_graph), expected_count);
    // Without the single file the split graph written next is the only one left, so the third
    // build has to read the chain.
    fs::remove(repo + "/.git/objects/info/commit-graph");
    git(repo, {"commit-graph", "write", "--reachable", "--split"});
    EXPECT_EQ(files_and_graph_use(dir / "cache-chain"), without);
    EXPECT_EQ(std::to_string(from_graph), expected_count);
}

// A history count that cannot start ends the build with its own error,
// before the postings are merged or anything is written.
TEST_F(IndexBuilderTest, HistoryCountThatCannotStartEndsTheBuild) {
    Scratch dir;
    init_repo(dir.path());
    write_file(dir / "f.txt", "text\n");
    const std::string head = commit_all(dir.path(), "one");
    // Written after the commit, since git commands would stumble over a broken shallow file as
    // well.
    write_file(dir / ".git/shallow", "not an id\n");
    auto r = run_build(dir.path(), oid(head), dir / "cache", 2, AcceptAll());
    ASSERT_FALSE(r.result.has_value());
    EXPECT_NE(r.result.error().message().find("invalid entry in shallow file"), std::string::npos)
        << r.result.error().message();
    EXPECT_FALSE(fs::exists(r.spill_dir));
    // The spill directory was created inside this cache, so an empty listing shows both that it
    // was removed and that no index or staging folder was started.
    EXPECT_EQ(pindle::testing::list_dir(dir / "cache"), std::vector<std::string>{});
}

TEST_F(IndexBuilderTest, FailedMainRepositoryEndsBuildAndRemovesSpillDirectory) {
    Scratch dir;
    init_repo(dir.path());
    write_file(dir / "f.txt", "text\n");
    commit_all(dir.path(), "one");
    // The id exists in the repository but names a tree, so the build fails on the object's type
    // and not because the object is absent.
    const std::string tree = git_line(dir.path(), {"rev-parse", "HEAD^{tree}"});
    auto r = run_build(dir.path(), oid(tree), dir / "cache", 2, AcceptAll());
    ASSERT_FALSE(r.result.has_value());
    EXPECT_NE(r.result.error().message().find("not a commit"), std::string::npos) << r.result.error().message();
    EXPECT_FALSE(fs::exists(r.spill_dir));
}

}  // namespace
}  // namespace pindle
