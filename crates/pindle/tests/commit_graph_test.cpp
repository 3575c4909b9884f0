// The commit-graph reader against graphs that `git commit-graph write` makes
// (one file, split chains, octopus merges) and against damaged ones, and the
// history count with and without a graph, which must always agree with
// `git rev-list --count`.
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "commit_graph.h"
#include "git.h"
#include "test_support.h"

namespace pindle::git {
namespace {

namespace fs = std::filesystem;
using pindle::testing::commit_all;
using pindle::testing::git;
using pindle::testing::git_line;
using pindle::testing::init_repo;
using pindle::testing::read_file;
using pindle::testing::ScratchDir;
using pindle::testing::write_file;

ObjectId oid(const std::string& hex) {
    auto id = ObjectId::from_hex(hex);
    EXPECT_TRUE(id.has_value()) << hex;
    return id.value_or(ObjectId{});
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A history with a merge of two branches that share ancestors, an octopus
// merge of four parents (which needs the extra edge list) and a root of its
// own brought in by a merge. Returns the commits to count from.
std::vector<std::string> make_history(const std::string& repo) {
    init_repo(repo);
    write_file(repo + "/f", "0\n");
    const std::string root = commit_all(repo, "root");
    std::vector<std::string> branches;
    for (int b = 0; b < 4; ++b) {
        git(repo, {"checkout", "-q", "-b", fmt::format("b{}", b), root});
        for (int i = 0; i < 3; ++i) {
            write_file(repo + fmt::format("/b{}", b), fmt::format("{}\n", i));
            commit_all(repo, fmt::format("branch {} commit {}", b, i));
        }
        branches.push_back(fmt::format("b{}", b));
    }
    git(repo, {"checkout", "-q", "b0"});
    git(repo, {"merge", "-q", "--no-edit", "-m", "octopus", "b1", "b2", "b3"});
    const std::string octopus = git_line(repo, {"rev-parse", "HEAD"});
    git(repo, {"checkout", "-q", "--orphan", "other"});
    write_file(repo + "/o", "other root\n");
    commit_all(repo, "other root");
    git(repo, {"checkout", "-q", "b0"});
    git(repo, {"merge", "-q", "--no-edit", "--allow-unrelated-histories", "-m", "join", "other"});
    write_file(repo + "/f", "after\n");
    const std::string head = commit_all(repo, "after the merges");
    return {head, octopus, root, git_line(repo, {"rev-parse", "b2"})};
}

void expect_counts_like_rev_list(const std::string& repo, const std::vector<std::string>& revs) {
    auto handle = Repository::open(repo)->working_handle();
    ASSERT_TRUE(handle.has_value());
    for (const std::string& rev : revs) {
        auto n = count_commits(*handle, oid(rev));
        ASSERT_TRUE(n.has_value()) << n.error().message();
        EXPECT_EQ(std::to_string(*n), git_line(repo, {"-c", "core.commitGraph=false", "rev-list", "--count", rev}))
            << rev;
    }
}

// Git makes its graph files read-only: they are replaced, not rewritten.
void replace_file(const std::string& path, const std::string& bytes) {
    fs::remove(path);
    write_file(path, bytes);
}

// Adds `n` commits on the current branch.
void add_commits(const std::string& repo, int n, const std::string& label) {
    for (int i = 0; i < n; ++i) {
        write_file(repo + "/g", fmt::format("{} {}\n", label, i));
        commit_all(repo, fmt::format("{} {}", label, i));
    }
}

class CommitGraphTest : public ::testing::Test {
protected:
    void SetUp() override { pindle::testing::isolate_git_environment(); }
};

TEST_F(CommitGraphTest, ParentsMatchWhatGitRecords) {
    ScratchDir dir;
    const std::string repo = dir / "repo";
    make_history(repo);
    git(repo, {"commit-graph", "write", "--reachable"});
    auto graph = CommitGraph::load(repo + "/.git/objects/");
    ASSERT_TRUE(graph.has_value());
    const auto all = lines(git(repo, {"rev-list", "--all", "--parents"}));
    EXPECT_EQ(graph->size(), all.size());
    bool saw_octopus = false;
    for (const std::string& line : all) {
        std::istringstream in(line);
        std::string commit;
        in >> commit;
        auto position = graph->find(oid(commit));
        ASSERT_TRUE(position.has_value()) << commit;
        EXPECT_EQ(graph->id_at(*position).to_hex(), commit);
        std::vector<std::uint32_t> parents;
        graph->parents(*position, parents);
        std::vector<std::string> expected, got;
        for (std::string p; in >> p;) expected.push_back(p);
        for (std::uint32_t p : parents) got.push_back(graph->id_at(p).to_hex());
        EXPECT_EQ(got, expected) << commit;
        saw_octopus = saw_octopus || expected.size() == 4;
    }
    EXPECT_TRUE(saw_octopus);
    EXPECT_FALSE(graph->find(oid("2222222222222222222222222222222222222222")).has_value());
}

TEST_F(CommitGraphTest, CountIsTheSameWithEveryKindOfGraph) {
    struct Case {
        const char* name;
        std::function<void(const std::string& repo)> prepare;
    };
    const std::vector<Case> cases = {
        {"no graph", [](const std::string&) {}},
        {"one file",
         [](const std::string& repo) {
             git(repo, {"commit-graph", "write", "--reachable"});
         }},
        {"one file older than the newest commits",
         [](const std::string& repo) {
             git(repo, {"commit-graph", "write", "--reachable"});
             git(repo, {"merge", "-q", "--no-edit", "-m", "late merge", "b3~1"});
             add_commits(repo, 3, "late");
         }},
        {"split chain of three layers, then newer commits",
         [](const std::string& repo) {
             git(repo, {"commit-graph", "write", "--reachable", "--split=no-merge"});
             add_commits(repo, 2, "second layer");
             git(repo, {"commit-graph", "write", "--reachable", "--split=no-merge"});
             git(repo, {"merge", "-q", "--no-edit", "-m", "third layer merge", "b2~1"});
             add_commits(repo, 2, "third layer");
             git(repo, {"commit-graph", "write", "--reachable", "--split=no-merge"});
             add_commits(repo, 2, "after");
             const auto chain = lines(read_file(repo + "/.git/objects/info/commit-graphs/commit-graph-chain"));
             EXPECT_EQ(chain.size(), 3u);
         }},
        {"graph switched off",
         [](const std::string& repo) {
             git(repo, {"commit-graph", "write", "--reachable"});
             git(repo, {"config", "core.commitGraph", "false"});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string repo = dir / "repo";
        std::vector<std::string> revs = make_history(repo);
        c.prepare(repo);
        revs.push_back(git_line(repo, {"rev-parse", "HEAD"}));
        expect_counts_like_rev_list(repo, revs);
    }
}

TEST_F(CommitGraphTest, ShallowCloneStopsAtItsBoundaryEvenWithAFullGraph) {
    ScratchDir dir;
    const std::string repo = dir / "repo";
    const std::string head = make_history(repo)[0];
    git(repo, {"commit-graph", "write", "--reachable"});
    const std::string shallow = dir / "shallow";
    git(dir.path(), {"clone", "-q", "--no-local", "--depth", "3", "file://" + repo, shallow});
    ASSERT_TRUE(fs::exists(shallow + "/.git/shallow"));
    // The full repository's graph knows the parents beyond the boundary.
    fs::copy_file(repo + "/.git/objects/info/commit-graph", shallow + "/.git/objects/info/commit-graph");
    ASSERT_TRUE(CommitGraph::load(shallow + "/.git/objects/").has_value());
    expect_counts_like_rev_list(shallow, {head});
}

TEST_F(CommitGraphTest, CommitWhoseObjectIsGoneCountsOnceAndStopsThereWithAGraph) {
    ScratchDir dir;
    init_repo(dir.path());
    std::vector<std::string> commits;
    for (int i = 0; i < 4; ++i) {
        write_file(dir / "f", fmt::format("{}\n", i));
        commits.push_back(commit_all(dir.path(), fmt::format("c{}", i)));
    }
    git(dir.path(), {"commit-graph", "write", "--reachable"});
    const std::string& victim = commits[1];
    fs::remove(dir / (".git/objects/" + victim.substr(0, 2) + "/" + victim.substr(2)));
    ASSERT_TRUE(CommitGraph::load(dir / ".git/objects/").has_value());
    auto handle = Repository::open(dir.path())->working_handle();
    ASSERT_TRUE(handle.has_value());
    EXPECT_EQ(*count_commits(*handle, oid(commits[3])), 3u);
}

// ---------------------------------------------------------------- damage

std::uint32_t get32(const std::string& b, std::size_t at) {
    return (std::uint32_t{static_cast<std::uint8_t>(b[at])} << 24) |
           (std::uint32_t{static_cast<std::uint8_t>(b[at + 1])} << 16) |
           (std::uint32_t{static_cast<std::uint8_t>(b[at + 2])} << 8) | static_cast<std::uint8_t>(b[at + 3]);
}

void put32(std::string& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
}

// The offset of a chunk, from the table of contents.
std::size_t chunk_offset(const std::string& b, const char* id) {
    const std::size_t chunks = static_cast<std::uint8_t>(b[6]);
    for (std::size_t i = 0; i < chunks; ++i) {
        if (b.compare(8 + i * 12, 4, id) == 0) return get32(b, 8 + i * 12 + 8);
    }
    ADD_FAILURE() << "no chunk " << id;
    return 0;
}

// Writes a correct checksum after a change, so that the checks behind it are
// the ones that must refuse the file.
void reseal(std::string& b) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ASSERT_EQ(EVP_Digest(b.data(), b.size() - 20, digest, &length, EVP_sha1(), nullptr), 1);
    std::memcpy(b.data() + b.size() - 20, digest, 20);
}

TEST_F(CommitGraphTest, DamagedGraphIsNotUsedAndTheCountStaysTheSame) {
    ScratchDir dir;
    const std::string repo = dir / "repo";
    const std::vector<std::string> revs = make_history(repo);
    git(repo, {"commit-graph", "write", "--reachable"});
    const std::string path = repo + "/.git/objects/info/commit-graph";
    const std::string good = read_file(path);
    ASSERT_TRUE(CommitGraph::from_bytes(good).has_value());
    const std::size_t data = chunk_offset(good, "CDAT");
    const std::size_t edges = chunk_offset(good, "EDGE");
    const std::size_t lookup = chunk_offset(good, "OIDL");

    struct Damage {
        const char* name;
        bool resealed;  // checksum made right again after the change
        std::function<void(std::string&)> apply;
    };
    const std::vector<Damage> damages = {
        {"a byte of the signature", false, [](std::string& b) { b[1] ^= 0x20; }},
        {"a byte of a parent position", false, [&](std::string& b) { b[data + 23] ^= 0x01; }},
        {"a byte of the last id", false, [&](std::string& b) { b[lookup + 5] ^= 0x40; }},
        {"a byte of the checksum", false, [](std::string& b) { b[b.size() - 1] ^= 0x01; }},
        {"cut in the middle", false, [](std::string& b) { b.resize(b.size() / 2); }},
        {"cut to the header", false, [](std::string& b) { b.resize(8); }},
        {"empty", false, [](std::string& b) { b.clear(); }},
        {"version 2", true, [](std::string& b) { b[4] = 2; }},
        {"hash version 2", true, [](std::string& b) { b[5] = 2; }},
        {"a base graph named in a single file", true, [](std::string& b) { b[7] = 1; }},
        {"more chunks than the table holds", true, [](std::string& b) { b[6] = 100; }},
        {"a chunk beyond the end of the file", true, [](std::string& b) { put32(b, 8 + 12 + 8, 0x7fffffff); }},
        {"chunk offsets out of order", true, [](std::string& b) { put32(b, 8 + 12 + 8, 20); }},
        {"first parent out of range", true, [&](std::string& b) { put32(b, data + 20, 1000); }},
        {"second parent out of range", true,
         [&](std::string& b) {
             put32(b, data + 20, 0);
             put32(b, data + 24, 999);
         }},
        {"second parent without a first", true,
         [&](std::string& b) {
             put32(b, data + 20, 0x70000000);
             put32(b, data + 24, 0);
         }},
        {"extra edge index out of range", true, [&](std::string& b) { put32(b, data + 24, 0x80000000 | 500); }},
        {"extra edge run without an end", true,
         [&](std::string& b) {
             for (std::size_t at = edges;; at += 4) {
                 const bool last = (static_cast<std::uint8_t>(b[at]) & 0x80) != 0;
                 put32(b, at, 0);
                 if (last) break;
             }
         }},
        {"extra edge out of range", true, [&](std::string& b) { put32(b, edges, 0x80000000 | 777); }},
        {"ids out of order", true,
         [&](std::string& b) {
             std::swap_ranges(b.begin() + static_cast<long>(lookup), b.begin() + static_cast<long>(lookup + 20),
                              b.begin() + static_cast<long>(lookup + 20));
         }},
        {"fan-out total beyond the ids", true,
         [&](std::string& b) { put32(b, chunk_offset(b, "OIDF") + 255 * 4, 5000); }},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        std::string bytes = good;
        damage.apply(bytes);
        if (damage.resealed) reseal(bytes);
        EXPECT_FALSE(CommitGraph::from_bytes(bytes).has_value());
        replace_file(path, bytes);
        EXPECT_FALSE(CommitGraph::load(repo + "/.git/objects/").has_value());
        expect_counts_like_rev_list(repo, revs);
    }
}

TEST_F(CommitGraphTest, ChainWhoseLayersDoNotMatchIsNotUsed) {
    ScratchDir dir;
    const std::string repo = dir / "repo";
    std::vector<std::string> revs = make_history(repo);
    git(repo, {"commit-graph", "write", "--reachable", "--split=no-merge"});
    add_commits(repo, 3, "second layer");
    git(repo, {"commit-graph", "write", "--reachable", "--split=no-merge"});
    revs.push_back(git_line(repo, {"rev-parse", "HEAD"}));
    const std::string graphs = repo + "/.git/objects/info/commit-graphs/";
    const std::string chain_text = read_file(graphs + "commit-graph-chain");
    const auto chain = lines(chain_text);
    ASSERT_EQ(chain.size(), 2u);
    ASSERT_TRUE(CommitGraph::load(repo + "/.git/objects/").has_value());
    const std::string base_file = graphs + "graph-" + chain[0] + ".graph";
    const std::string top_file = graphs + "graph-" + chain[1] + ".graph";
    const std::string base_bytes = read_file(base_file);
    const std::string top_bytes = read_file(top_file);

    struct Damage {
        const char* name;
        std::function<void()> apply;
    };
    const std::vector<Damage> damages = {
        {"layers in the wrong order",
         [&] { replace_file(graphs + "commit-graph-chain", chain[1] + "\n" + chain[0] + "\n"); }},
        {"the base layer left out", [&] { replace_file(graphs + "commit-graph-chain", chain[1] + "\n"); }},
        {"a layer file missing", [&] { fs::remove(base_file); }},
        {"a layer file of another name's contents", [&] { replace_file(base_file, top_bytes); }},
        {"a flipped byte in the top layer",
         [&] {
             std::string b = top_bytes;
             b[b.size() / 2] ^= 0x10;
             replace_file(top_file, b);
         }},
        {"a line that is not an id", [&] { replace_file(graphs + "commit-graph-chain", chain[0] + "\nxyz\n"); }},
        {"the last line without its end",
         [&] { replace_file(graphs + "commit-graph-chain", chain[0] + "\n" + chain[1]); }},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        damage.apply();
        EXPECT_FALSE(CommitGraph::load(repo + "/.git/objects/").has_value());
        expect_counts_like_rev_list(repo, revs);
        // Put the chain back for the next case.
        for (const auto& [file, bytes] : {std::pair{base_file, base_bytes}, std::pair{top_file, top_bytes}}) {
            fs::remove(file);
            write_file(file, bytes);
        }
        fs::remove(graphs + "commit-graph-chain");
        replace_file(graphs + "commit-graph-chain", chain_text);
        ASSERT_TRUE(CommitGraph::load(repo + "/.git/objects/").has_value());
    }
}

}  // namespace
}  // namespace pindle::git
