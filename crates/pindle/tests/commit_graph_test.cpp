// The commit-graph reader against graphs that `git commit-graph write` makes
// (one file, split chains, octopus merges) and against damaged ones, and the
// history count with and without a graph, which must always agree with
// `git rev-list --count`.
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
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
using pindle::testing::claimed_graph_size;
using pindle::testing::commit_all;
using pindle::testing::git;
using pindle::testing::git_line;
using pindle::testing::graph_head_claiming;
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

// What the history counts of a test gave: their sum, and how many of the
// commits had their parents taken from a commit-graph.
struct Counted {
    std::uint64_t commits = 0;
    std::uint64_t from_graph = 0;
};

// Counts from each of `revs` and expects what git counts without a graph.
Counted expect_counts_like_rev_list(const std::string& repo, const std::vector<std::string>& revs) {
    Counted counted;
    auto handle = Repository::open(repo)->working_handle();
    EXPECT_TRUE(handle.has_value());
    if (!handle) return counted;
    const std::uint64_t from_graph_before = commits_read_from_graph();
    for (const std::string& rev : revs) {
        auto n = count_commits(*handle, oid(rev));
        EXPECT_TRUE(n.has_value()) << n.error().message();
        if (!n) continue;
        EXPECT_EQ(std::to_string(*n), git_line(repo, {"-c", "core.commitGraph=false", "rev-list", "--count", rev}))
            << rev;
        counted.commits += *n;
    }
    counted.from_graph = commits_read_from_graph() - from_graph_before;
    return counted;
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

// Runs `git <command>` in `repo` with `input` on its standard input; gives
// what it wrote, without a final line end.
std::string git_fed(const std::string& repo, const std::string& input, const std::string& command) {
    write_file(repo + "/.git/test-input", input);
    pindle::testing::RunOptions options;
    options.cwd = repo;
    const auto run = pindle::testing::run_program("sh", {"-c", "git " + command + " < .git/test-input"}, options);
    EXPECT_EQ(run.exit_code, 0) << command << ": " << run.err;
    return pindle::testing::strip_final_newline(run.out);
}

// A repository of `n` commits one after another on main, made at once by
// fast-import; gives their ids, the oldest first.
std::vector<std::string> linear_history(const std::string& repo, int n) {
    init_repo(repo);
    std::string stream;
    for (int i = 1; i <= n; ++i) {
        const std::string message = fmt::format("c{}", i);
        stream += fmt::format("commit refs/heads/main\nmark :{}\ncommitter A <a@example.com> {} +0000\ndata {}\n{}\n",
                              i, 1700000000 + i, message.size(), message);
        if (i > 1) stream += fmt::format("from :{}\n", i - 1);
        stream += "\n";
    }
    git_fed(repo, stream, "fast-import --quiet");
    return lines(git(repo, {"rev-list", "--reverse", "main"}));
}

// Writes one more layer of a split graph: the commits reachable from
// `tips` that the layers below do not hold.
void write_layer(const std::string& repo, const std::vector<std::string>& tips) {
    std::string input;
    for (const std::string& tip : tips) input += tip + "\n";
    git_fed(repo, input, "commit-graph write --split=no-merge --stdin-commits");
}

// A split commit-graph of three layers, each written after new commits, the
// third after a merge.
void write_three_layer_chain(const std::string& repo) {
    git(repo, {"commit-graph", "write", "--reachable", "--split=no-merge"});
    add_commits(repo, 2, "second layer");
    git(repo, {"commit-graph", "write", "--reachable", "--split=no-merge"});
    git(repo, {"merge", "-q", "--no-edit", "-m", "third layer merge", "b2~1"});
    add_commits(repo, 2, "third layer");
    git(repo, {"commit-graph", "write", "--reachable", "--split=no-merge"});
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
    // Which commits take their parents from the graph.
    enum class Use { None, Some, All };
    struct Case {
        const char* name;
        Use use;
        std::function<void(const std::string& repo)> prepare;
    };
    const std::vector<Case> cases = {
        {"no graph", Use::None, [](const std::string&) {}},
        {"one file", Use::All,
         [](const std::string& repo) {
             git(repo, {"commit-graph", "write", "--reachable"});
         }},
        {"one file older than the newest commits", Use::Some,
         [](const std::string& repo) {
             git(repo, {"commit-graph", "write", "--reachable"});
             git(repo, {"merge", "-q", "--no-edit", "-m", "late merge", "b3~1"});
             add_commits(repo, 3, "late");
         }},
        {"split chain of three layers", Use::All,
         [](const std::string& repo) {
             write_three_layer_chain(repo);
             const auto chain = lines(read_file(repo + "/.git/objects/info/commit-graphs/commit-graph-chain"));
             EXPECT_EQ(chain.size(), 3u);
         }},
        {"split chain of three layers, then newer commits", Use::Some,
         [](const std::string& repo) {
             write_three_layer_chain(repo);
             add_commits(repo, 2, "after");
             const auto chain = lines(read_file(repo + "/.git/objects/info/commit-graphs/commit-graph-chain"));
             EXPECT_EQ(chain.size(), 3u);
         }},
        {"graph switched off", Use::None,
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
        const Counted counted = expect_counts_like_rev_list(repo, revs);
        switch (c.use) {
            case Use::None: EXPECT_EQ(counted.from_graph, 0u); break;
            case Use::All: EXPECT_EQ(counted.from_graph, counted.commits); break;
            case Use::Some:
                EXPECT_GT(counted.from_graph, 0u);
                EXPECT_LT(counted.from_graph, counted.commits);
                break;
        }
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
    // Every commit but those at the boundary gives its parents from the graph.
    const std::size_t boundary = lines(read_file(shallow + "/.git/shallow")).size();
    const Counted counted = expect_counts_like_rev_list(shallow, {head});
    EXPECT_EQ(counted.from_graph, counted.commits - boundary);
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
    const std::uint64_t from_graph_before = commits_read_from_graph();
    EXPECT_EQ(*count_commits(*handle, oid(commits[3])), 3u);
    // The two commits above the gone one; its own parents are not followed.
    EXPECT_EQ(commits_read_from_graph() - from_graph_before, 2u);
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
        EXPECT_EQ(expect_counts_like_rev_list(repo, revs).from_graph, 0u);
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
        EXPECT_EQ(expect_counts_like_rev_list(repo, revs).from_graph, 0u);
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

// ---------------------------------------------------------------- bounds

// How a child of run_watched ended.
struct Watched {
    int exit_code = -1;  // -1 when it did not end by itself
    bool out_of_time = false;
    bool out_of_memory = false;
};

std::uint64_t resident_bytes(pid_t pid) {
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    std::uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Runs `body` in a child process and gives its exit code. The child is
// killed when it runs past `seconds` or its resident memory grows by more
// than `max_growth_mb` megabytes, so that code that waits forever or reads
// without end fails the test instead of holding or swamping the machine.
Watched run_watched(const std::function<int()>& body, int seconds, std::uint64_t max_growth_mb) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) std::_Exit(body());
    Watched watched;
    EXPECT_GT(pid, 0);
    if (pid <= 0) return watched;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    const std::uint64_t start = resident_bytes(pid);
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            if (WIFEXITED(status)) watched.exit_code = WEXITSTATUS(status);
            return watched;
        }
        watched.out_of_memory = resident_bytes(pid) > start + (max_growth_mb << 20);
        watched.out_of_time = std::chrono::steady_clock::now() > deadline;
        if (watched.out_of_memory || watched.out_of_time) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return watched;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Where a graph file may lie, with things at its place that are no graph or
// whose size is not what their header says: each must simply leave the
// graph unused, at once and without reading the file whole. The count is
// taken in a child process, which is killed when it waits or its memory
// grows by more than 256 MB.
TEST_F(CommitGraphTest, GraphFileOfAnyTypeOrSizeNeitherHoldsNorSwampsTheCount) {
    ScratchDir dir;
    const std::string repo = dir / "repo";
    make_history(repo);
    const std::string info = repo + "/.git/objects/info/";
    const std::string single = info + "commit-graph";
    const std::string graphs = info + "commit-graphs/";
    git(repo, {"commit-graph", "write", "--reachable"});
    const std::string single_bytes = read_file(single);
    fs::remove(single);
    git(repo, {"commit-graph", "write", "--reachable", "--split=no-merge"});
    add_commits(repo, 3, "second layer");
    git(repo, {"commit-graph", "write", "--reachable", "--split=no-merge"});
    const std::string chain_text = read_file(graphs + "commit-graph-chain");
    const auto chain = lines(chain_text);
    ASSERT_EQ(chain.size(), 2u);
    const std::string top = graphs + "graph-" + chain[1] + ".graph";
    std::vector<std::pair<std::string, std::string>> chain_files;
    for (const auto& entry : fs::directory_iterator(graphs))
        chain_files.emplace_back(entry.path().string(), read_file(entry.path().string()));
    const std::string expected = git_line(repo, {"-c", "core.commitGraph=false", "rev-list", "--count", "HEAD"});
    const ObjectId head = oid(git_line(repo, {"rev-parse", "HEAD"}));

    constexpr std::uint64_t kTwoGigabytes = std::uint64_t{2} << 30;
    // Sets the size of the file at `path` (made when missing) without
    // writing: what it gains reads as zeros and takes no disk.
    auto resize = [](const std::string& path, std::uint64_t size) {
        std::ofstream{path, std::ios::binary | std::ios::app};
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0) << path;
    };
    auto make_fifo = [](const std::string& path) {
        fs::remove(path);
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
    };
    auto link_to_zero = [](const std::string& path) {
        fs::remove(path);
        fs::create_symlink("/dev/zero", path);
    };
    // The single graph with one more chunk, of a kind the count does not
    // need, that reaches to the end of a file of `size` bytes.
    auto with_chunk_to = [&](std::uint64_t size) {
        const std::size_t chunks = static_cast<std::uint8_t>(single_bytes[6]);
        std::string out = single_bytes.substr(0, 8);
        out[6] = static_cast<char>(chunks + 1);
        auto entry = [&](const std::string& id, std::uint64_t offset) {
            out += id;
            for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(offset >> shift);
        };
        for (std::size_t i = 0; i <= chunks; ++i) {
            const std::size_t at = 8 + i * 12;
            const std::uint64_t offset =
                (std::uint64_t{get32(single_bytes, at + 4)} << 32) | get32(single_bytes, at + 8);
            entry(i < chunks ? single_bytes.substr(at, 4) : std::string("XTRA"), offset + 12);
        }
        entry(std::string(4, '\0'), size - 20);
        out += single_bytes.substr(8 + (chunks + 1) * 12, single_bytes.size() - 20 - (8 + (chunks + 1) * 12));
        write_file(single, out);
        resize(single, size);
    };

    struct Case {
        const char* name;
        bool chain;  // the chain as written is there, else no graph
        bool used;
        std::function<void()> apply;
    };
    const std::vector<Case> cases = {
        {"the chain as written", true, true, [] {}},
        {"graph: the one written before the last commits", false, true, [&] { write_file(single, single_bytes); }},
        {"graph: a link to /dev/zero", false, false, [&] { link_to_zero(single); }},
        {"graph: a FIFO", false, false, [&] { make_fifo(single); }},
        {"graph: a folder", false, false, [&] { fs::create_directories(single + "/sub"); }},
        {"graph: 2 GB of zeros", false, false, [&] { resize(single, kTwoGigabytes); }},
        {"graph: a real one followed by 2 GB of zeros", false, false,
         [&] {
             write_file(single, single_bytes);
             resize(single, kTwoGigabytes + single_bytes.size());
         }},
        {"graph: a real one with a chunk of 1 GB the count does not need", false, false,
         [&] { with_chunk_to(std::uint64_t{1} << 30); }},
        {"graph: a real one with a chunk the count does not need reaching to 16 GB, a hole", false, false,
         [&] { with_chunk_to(std::uint64_t{16} << 30); }},
        {"graph: 1,800,000,000 commits claimed, the rest of 100 GB a hole", false, false,
         [&] {
             write_file(single, graph_head_claiming(1'800'000'000));
             resize(single, claimed_graph_size(1'800'000'000));
         }},
        {"graph: 40,000,000 commits claimed, the rest a hole", false, false,
         [&] {
             write_file(single, graph_head_claiming(40'000'000));
             resize(single, claimed_graph_size(40'000'000));
         }},
        {"chain: one layer named by 40 zeros that claims 1,800,000,000 commits, the rest a hole", false, false,
         [&] {
             const std::string zeros(40, '0');
             write_file(graphs + "commit-graph-chain", zeros + "\n");
             write_file(graphs + "graph-" + zeros + ".graph", graph_head_claiming(1'800'000'000));
             resize(graphs + "graph-" + zeros + ".graph", claimed_graph_size(1'800'000'000));
         }},
        {"chain: a link to /dev/zero", true, false, [&] { link_to_zero(graphs + "commit-graph-chain"); }},
        {"chain: a FIFO", true, false, [&] { make_fifo(graphs + "commit-graph-chain"); }},
        {"chain: followed by 2 GB of zeros", true, false,
         [&] { resize(graphs + "commit-graph-chain", kTwoGigabytes + chain_text.size()); }},
        {"chain: a layer that is a link to /dev/zero", true, false, [&] { link_to_zero(top); }},
        {"chain: a layer that is a FIFO", true, false, [&] { make_fifo(top); }},
        {"chain: a layer followed by 2 GB of zeros", true, false,
         [&] { resize(top, kTwoGigabytes + fs::file_size(top)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(single);
        fs::remove_all(graphs);
        if (c.chain) {
            for (const auto& [path, bytes] : chain_files) write_file(path, bytes);
        }
        c.apply();
        const Watched watched = run_watched(
            [&] {
                auto handle = Repository::open(repo)->working_handle();
                if (!handle) return 10;
                const std::uint64_t from_graph_before = commits_read_from_graph();
                auto n = count_commits(*handle, head);
                if (!n) return 11;
                if (std::to_string(*n) != expected) return 12;
                if ((commits_read_from_graph() > from_graph_before) != c.used) return 13;
                if (CommitGraph::load(repo + "/.git/objects/").has_value() != c.used) return 14;
                return 0;
            },
            20, 256);
        EXPECT_FALSE(watched.out_of_time);
        EXPECT_FALSE(watched.out_of_memory);
        EXPECT_EQ(watched.exit_code, 0);
    }
}

// The other files the walk and the submodule list read from the repository
// (the shallow file, the worktree's .gitmodules) with a FIFO, a link to
// /dev/zero or a file past its size bound in their place (64 MiB for the
// shallow file, 16 MiB for .gitmodules; a sparse one costs nothing to make):
// each fails with the reader's error at once, neither waiting for a writer
// nor reading without end nor taking the memory its size claims. A link to a
// regular file is still read.
TEST_F(CommitGraphTest, RepositoryFilesThatAreNoRegularFilesOrTooLargeFailAtOnce) {
    ScratchDir dir;
    const std::string repo = dir / "repo";
    make_history(repo);
    const ObjectId head = oid(git_line(repo, {"rev-parse", "HEAD"}));
    const std::string shallow = repo + "/.git/shallow";
    const std::string gitmodules = repo + "/.gitmodules";
    write_file(dir / "empty", "");

    enum class Reads { Count, Submodules };
    struct Case {
        const char* name;
        std::string path;
        Reads reads;
        std::function<void(const std::string&)> place;
        bool fails;
        // A file at its bound is read whole: its bytes, and under a
        // sanitizer their shadow, count against the watch.
        std::uint64_t max_growth_mb = 256;
    };
    const auto fifo = [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; };
    const auto zero = [](const std::string& path) { fs::create_symlink("/dev/zero", path); };
    const auto link_to_empty = [&](const std::string& path) { fs::create_symlink(dir / "empty", path); };
    const auto sparse = [](std::uint64_t size) {
        return [size](const std::string& path) {
            write_file(path, "");
            ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0) << path;
        };
    };
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20, k100GB = std::uint64_t{100} << 30;
    // A file of exactly `size` bytes, real ones, that reads as `line` again
    // and again and then blank lines: what a file at its bound may hold.
    const auto filled = [](std::uint64_t size, const std::string& line) {
        return [size, line](const std::string& path) {
            std::string bytes;
            bytes.reserve(size);
            while (bytes.size() + line.size() <= size) bytes += line;
            bytes.resize(size, '\n');
            write_file(path, bytes);
        };
    };
    const std::string head_line = head.to_hex() + "\n";
    const std::vector<Case> cases = {
        {"shallow: a FIFO", shallow, Reads::Count, fifo, true},
        {"shallow: a link to /dev/zero", shallow, Reads::Count, zero, true},
        {"shallow: a link to an empty file", shallow, Reads::Count, link_to_empty, false},
        {"shallow: 100 GB, a hole", shallow, Reads::Count, sparse(k100GB), true},
        {"shallow: one byte over 64 MiB", shallow, Reads::Count, sparse(64 * kMiB + 1), true},
        {"shallow: 64 MiB of ids", shallow, Reads::Count, filled(64 * kMiB, head_line), false, 1024},
        {".gitmodules: a FIFO", gitmodules, Reads::Submodules, fifo, true},
        {".gitmodules: a link to /dev/zero", gitmodules, Reads::Submodules, zero, true},
        {".gitmodules: a link to an empty file", gitmodules, Reads::Submodules, link_to_empty, false},
        {".gitmodules: 100 GB, a hole", gitmodules, Reads::Submodules, sparse(k100GB), true},
        {".gitmodules: one byte over 16 MiB", gitmodules, Reads::Submodules, sparse(16 * kMiB + 1), true},
        {".gitmodules: 16 MiB of comments", gitmodules, Reads::Submodules, filled(16 * kMiB, "# a comment\n"), false,
         1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.place(c.path);
        const Watched watched = run_watched(
            [&] {
                auto handle = Repository::open(repo)->working_handle();
                if (!handle) return 10;
                std::optional<Error> error;
                if (c.reads == Reads::Count) {
                    if (auto n = count_commits(*handle, head); !n) error = n.error();
                } else {
                    if (auto list = list_submodules(*handle); !list) error = list.error();
                }
                if (error.has_value() != c.fails) return 11;
                if (error && error->message() != "failed to read " + c.path) return 12;
                return 0;
            },
            20, c.max_growth_mb);
        fs::remove(c.path);
        EXPECT_FALSE(watched.out_of_time);
        EXPECT_FALSE(watched.out_of_memory);
        EXPECT_EQ(watched.exit_code, 0);
    }
}

// The ids that a file names are anyone's choice, and 160,000 of them that
// share all but their last bytes are taken as fast as any others: in the
// shallow file, and as the parent lines of one commit (parents that are not
// there, each counted once and not followed). Set apart by their first
// bytes alone they would all fall into one bucket of the walk's sets and
// take minutes.
TEST_F(CommitGraphTest, IdsThatShareTheirFirstBytesAreTakenAsFastAsAnyOthers) {
    constexpr std::uint32_t kIds = 160000;
    std::string ids;
    for (std::uint32_t i = 1; i <= kIds; ++i) ids += fmt::format("{:040x}\n", i);
    ScratchDir dir;
    const std::string repo = dir / "repo";
    const std::vector<std::string> history = linear_history(repo, 3);
    ASSERT_EQ(history.size(), 3u);
    const std::string empty_tree = git_fed(repo, "", "mktree");

    struct Case {
        const char* name;
        std::function<std::string()> prepare;  // gives the commit to count from
        std::uint64_t count;
    };
    const std::vector<Case> cases = {
        {"shallow file",
         [&] {
             write_file(repo + "/.git/shallow", ids + history[1] + "\n");
             return history[2];
         },
         2},
        {"parent lines of one commit",
         [&] {
             fs::remove(repo + "/.git/shallow");
             std::string commit = "tree " + empty_tree + "\nparent " + history[2] + "\n";
             for (std::size_t at = 0; at < ids.size(); at += 41) commit += "parent " + ids.substr(at, 41);
             commit += "author A <a@example.com> 1700000000 +0000\ncommitter A <a@example.com> 1700000000 +0000\n\nm\n";
             return git_fed(repo, commit, "hash-object -t commit -w --literally --stdin");
         },
         1 + 3 + kIds},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ObjectId from = oid(c.prepare());
        const Watched watched = run_watched(
            [&] {
                auto handle = Repository::open(repo)->working_handle();
                if (!handle) return 10;
                auto n = count_commits(*handle, from);
                if (!n) return 11;
                return *n == c.count ? 0 : 12;
            },
            30, 256);
        EXPECT_FALSE(watched.out_of_time);
        EXPECT_FALSE(watched.out_of_memory);
        EXPECT_EQ(watched.exit_code, 0);
    }
}

// A graph file written by hand, its checksum right: the commits `ids`
// (ascending) with their two parent words each, the extra edge list `edges`
// and the checksums of the layers below, `bases`; the last two as chunks of
// their own only when not empty.
std::string graph_file(const std::vector<ObjectId>& ids,
                       const std::vector<std::pair<std::uint32_t, std::uint32_t>>& parents,
                       const std::vector<std::uint32_t>& edges, const std::vector<ObjectId>& bases) {
    std::vector<std::pair<const char*, std::size_t>> table;  // chunk ids and sizes, in the file's order
    table.emplace_back("OIDF", 1024);
    table.emplace_back("OIDL", ids.size() * 20);
    table.emplace_back("CDAT", ids.size() * 36);
    if (!edges.empty()) table.emplace_back("EDGE", edges.size() * 4);
    if (!bases.empty()) table.emplace_back("BASE", bases.size() * 20);
    std::map<std::string, std::size_t> at;
    std::size_t end = 8 + (table.size() + 1) * 12;
    for (const auto& [id, size] : table) {
        at[id] = end;
        end += size;
    }
    table.emplace_back("\0\0\0\0", 0);
    std::string b(end + 20, '\0');
    b.replace(0, 8, std::string("CGPH\x01\x01", 6) + static_cast<char>(table.size() - 1) +
                        static_cast<char>(bases.size()));
    for (std::size_t i = 0; i < table.size(); ++i) {
        b.replace(8 + i * 12, 4, table[i].first, 4);
        put32(b, 8 + i * 12 + 8, static_cast<std::uint32_t>(i + 1 < table.size() ? at[table[i].first] : end));
    }
    std::uint32_t by_first_byte[256] = {};
    for (std::size_t i = 0; i < ids.size(); ++i) {
        ++by_first_byte[ids[i].bytes[0]];
        std::memcpy(b.data() + at["OIDL"] + i * 20, ids[i].bytes.data(), 20);
        put32(b, at["CDAT"] + i * 36 + 20, parents[i].first);
        put32(b, at["CDAT"] + i * 36 + 24, parents[i].second);
    }
    std::uint32_t total = 0;
    for (std::size_t first = 0; first < 256; ++first) put32(b, at["OIDF"] + first * 4, total += by_first_byte[first]);
    for (std::size_t e = 0; e < edges.size(); ++e) put32(b, at["EDGE"] + e * 4, edges[e]);
    for (std::size_t i = 0; i < bases.size(); ++i) std::memcpy(b.data() + at["BASE"] + i * 20, bases[i].bytes.data(), 20);
    reseal(b);
    return b;
}

// A graph of the commits `ids` (ascending) whose extra parents all start at
// edge 0 of one extra edge list of `edges` edges, which only its last edge
// ends: every commit has parent 0 and then every edge as its parents.
// Positions run through the commits again and again along the list.
std::string graph_sharing_one_run(const std::vector<ObjectId>& ids, std::uint32_t edges) {
    const auto commits = static_cast<std::uint32_t>(ids.size());
    std::vector<std::uint32_t> list(edges);
    for (std::uint32_t e = 0; e < edges; ++e) list[e] = (e % commits) | (e + 1 == edges ? 0x80000000 : 0);
    return graph_file(ids, std::vector<std::pair<std::uint32_t, std::uint32_t>>(commits, {0, 0x80000000}), list, {});
}

// The same with made-up ids: a first byte that never falls, then the position.
std::string graph_sharing_one_run(std::uint32_t commits, std::uint32_t edges) {
    std::vector<ObjectId> ids(commits);
    for (std::uint32_t i = 0; i < commits; ++i) {
        ids[i].bytes[0] = static_cast<std::uint8_t>(std::uint64_t{i} * 256 / commits);
        for (int k = 0; k < 4; ++k) ids[i].bytes[1 + k] = static_cast<std::uint8_t>(i >> (24 - 8 * k));
    }
    return graph_sharing_one_run(ids, edges);
}

// Extra edge runs may share their tails; each edge is checked once, however
// many commits start their run before it, and the checks stay as strict.
TEST_F(CommitGraphTest, ExtraEdgeRunsThatShareOneTailAreCheckedOnce) {
    const std::string small = graph_sharing_one_run(3, 5);
    {
        auto graph = CommitGraph::from_bytes(small);
        ASSERT_TRUE(graph.has_value());
        std::vector<std::uint32_t> parents;
        graph->parents(2, parents);
        EXPECT_EQ(parents, (std::vector<std::uint32_t>{0, 0, 1, 2, 0, 1}));
    }
    const std::size_t data = chunk_offset(small, "CDAT");
    const std::size_t edges = chunk_offset(small, "EDGE");
    struct Damage {
        const char* name;
        bool loads;
        std::function<void(std::string&)> apply;
    };
    const std::vector<Damage> damages = {
        {"one run starts at the last edge", true, [&](std::string& b) { put32(b, data + 36 + 24, 0x80000004); }},
        {"one run starts in the middle", true, [&](std::string& b) { put32(b, data + 24, 0x80000002); }},
        {"no edge ends the run", false, [&](std::string& b) { put32(b, edges + 16, 1); }},
        {"an edge in the shared tail out of range", false, [&](std::string& b) { put32(b, edges + 12, 3); }},
        {"the last edge out of range", false, [&](std::string& b) { put32(b, edges + 16, 0x80000003); }},
        {"a run that starts past the list", false, [&](std::string& b) { put32(b, data + 36 + 24, 0x80000005); }},
        {"a run that starts after the end", false,
         [&](std::string& b) {
             put32(b, edges + 8, 0x80000002);
             put32(b, edges + 16, 1);
             put32(b, data + 24, 0x80000003);
         }},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        std::string bytes = small;
        damage.apply(bytes);
        reseal(bytes);
        EXPECT_EQ(CommitGraph::from_bytes(bytes).has_value(), damage.loads);
    }

    // 30,000 commits that each start at the head of 3,000,000 edges. Walking
    // each run to its end would take 9e10 steps.
    constexpr std::uint32_t kCommits = 30000, kEdges = 3000000;
    const std::string big = graph_sharing_one_run(kCommits, kEdges);
    const Watched watched = run_watched(
        [&] {
            auto graph = CommitGraph::from_bytes(big);
            if (!graph || graph->size() != kCommits) return 10;
            std::vector<std::uint32_t> parents;
            graph->parents(kCommits - 1, parents);
            return parents.size() == kEdges + 1 ? 0 : 11;
        },
        20, 1024);
    EXPECT_FALSE(watched.out_of_time);
    EXPECT_EQ(watched.exit_code, 0);
}

// The walk takes each extra edge once, however many commits start their run
// at its head: 3,000 commits of a real history that each list every edge of
// 3,000,000 as their parents would take 9e9 steps if each run were followed
// to its end. Every commit is then reached from the newest.
TEST_F(CommitGraphTest, WalkTakesEachSharedExtraEdgeOnce) {
    constexpr std::uint32_t kCommits = 3000, kEdges = 3000000;
    ScratchDir dir;
    const std::string repo = dir / "repo";
    const std::vector<std::string> history = linear_history(repo, kCommits);
    ASSERT_EQ(history.size(), kCommits);
    std::vector<ObjectId> ids;
    for (const std::string& id : history) ids.push_back(oid(id));
    std::sort(ids.begin(), ids.end());
    write_file(repo + "/.git/objects/info/commit-graph", graph_sharing_one_run(ids, kEdges));
    ASSERT_TRUE(CommitGraph::load(repo + "/.git/objects/").has_value());
    const Watched watched = run_watched(
        [&] {
            auto handle = Repository::open(repo)->working_handle();
            if (!handle) return 10;
            const std::uint64_t from_graph_before = commits_read_from_graph();
            auto n = count_commits(*handle, oid(history.back()));
            if (!n || *n != kCommits) return 11;
            return commits_read_from_graph() - from_graph_before == kCommits ? 0 : 12;
        },
        20, 512);
    EXPECT_FALSE(watched.out_of_time);
    EXPECT_EQ(watched.exit_code, 0);
}

// A layer names the layers below it in one byte, so Git writes chains of up
// to 256 layers, and all of them are used. A chain of 257 cannot be valid
// and is not used; the count stays the same.
TEST_F(CommitGraphTest, ChainOfAsManyLayersAsGitWritesIsUsed) {
    ScratchDir dir;
    const std::string repo = dir / "repo";
    const std::vector<std::string> history = linear_history(repo, 257);
    ASSERT_EQ(history.size(), 257u);
    for (std::size_t i = 0; i < 256; ++i) write_layer(repo, {history[i]});
    const std::string chain_file = repo + "/.git/objects/info/commit-graphs/commit-graph-chain";
    ASSERT_EQ(lines(read_file(chain_file)).size(), 256u);
    auto graph = CommitGraph::load(repo + "/.git/objects/");
    ASSERT_TRUE(graph.has_value());
    EXPECT_EQ(graph->size(), 256u);
    // From the newest commit in the graph, and from the one above it.
    Counted counted = expect_counts_like_rev_list(repo, {history[255], history[256]});
    EXPECT_EQ(counted.commits, 256u + 257u);
    EXPECT_EQ(counted.from_graph, 256u + 256u);

    write_layer(repo, {history[256]});
    ASSERT_EQ(lines(read_file(chain_file)).size(), 257u);
    EXPECT_FALSE(CommitGraph::load(repo + "/.git/objects/").has_value());
    counted = expect_counts_like_rev_list(repo, {history[256]});
    EXPECT_EQ(counted.from_graph, 0u);
}

// A traced child of the test, run on from one system call stop (the entry or
// the exit of a call) to the next, so that the test can act at an exact
// point of its run.
class SyscallTracer {
public:
    explicit SyscallTracer(pid_t pid) : pid_(pid) {
        if (::ptrace(PTRACE_SEIZE, pid_, nullptr, PTRACE_O_TRACESYSGOOD) != 0) return;
        int status = 0;
        attached_ = ::ptrace(PTRACE_INTERRUPT, pid_, nullptr, nullptr) == 0 &&
                    ::waitpid(pid_, &status, __WALL) == pid_ && WIFSTOPPED(status);
    }
    ~SyscallTracer() { detach(); }
    SyscallTracer(const SyscallTracer&) = delete;
    SyscallTracer& operator=(const SyscallTracer&) = delete;

    bool attached() const { return attached_; }

    // On to the next stop; false once the child has ended.
    bool next(__ptrace_syscall_info& info) {
        int pass_on = 0;
        while (attached_) {
            if (::ptrace(PTRACE_SYSCALL, pid_, nullptr, pass_on) != 0) break;
            int status = 0;
            if (::waitpid(pid_, &status, __WALL) != pid_ || !WIFSTOPPED(status)) break;
            pass_on = 0;
            if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
                info = {};
                if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid_, sizeof info, &info) > 0) return true;
            } else if ((status >> 16) == 0) {
                pass_on = WSTOPSIG(status);  // a signal of its own
            }
        }
        attached_ = false;
        return false;
    }

    // Lets the child go on untraced.
    void detach() {
        if (attached_) ::ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
        attached_ = false;
    }

private:
    pid_t pid_;
    bool attached_ = false;
};

// A layer of a chain is trusted only under its own name, even when its file
// changes while it is loaded: here the base layer is rewritten in place, with
// the layer of other commits that has the same size, right after its last 20
// bytes were read and compared with its name. The count must not follow the
// other commits: with the base refused, it is made without the graph.
TEST_F(CommitGraphTest, LayerRewrittenWhileItIsLoadedIsNotTrusted) {
    ScratchDir dir;
    const std::string repo = dir / "repo";
    const std::vector<std::string> history = linear_history(repo, 16);
    const std::string graphs = repo + "/.git/objects/info/commit-graphs/";
    const std::string chain_file = graphs + "commit-graph-chain";

    // Ten roots on no branch, in a layer of their own as large as the base
    // of the history's chain; it is kept aside.
    const std::string empty_tree = git_fed(repo, "", "mktree");
    std::vector<std::string> roots;
    for (int i = 0; i < 10; ++i) {
        roots.push_back(git_line(repo, {"commit-tree", empty_tree, "-m", fmt::format("root {}", i)}));
    }
    write_layer(repo, roots);
    const std::string other_layer = read_file(graphs + "graph-" + lines(read_file(chain_file)).at(0) + ".graph");
    fs::remove_all(graphs);

    // The history's chain: its first ten commits, then the six above them.
    write_layer(repo, {history[9]});
    write_layer(repo, {history[15]});
    const auto chain = lines(read_file(chain_file));
    ASSERT_EQ(chain.size(), 2u);
    const std::string base = graphs + "graph-" + chain[0] + ".graph";
    ASSERT_EQ(fs::file_size(base), other_layer.size());
    fs::permissions(base, fs::perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(expect_counts_like_rev_list(repo, {history[15]}).from_graph, 16u);

    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(go[1]);
        char byte = 0;
        if (::read(go[0], &byte, 1) != 1) std::_Exit(100);
        auto handle = Repository::open(repo)->working_handle();
        if (!handle) std::_Exit(101);
        auto n = count_commits(*handle, oid(history[15]));
        std::_Exit(n ? static_cast<int>(std::min<std::uint64_t>(*n, 99)) : 102);
    }
    ::close(go[0]);
    bool rewritten = false;
    {
        SyscallTracer tracer(pid);
        EXPECT_TRUE(tracer.attached());
        EXPECT_EQ(::write(go[1], "x", 1), 1);
        const auto checksum_at = static_cast<std::uint64_t>(other_layer.size() - 20);
        __ptrace_syscall_info info{};
        while (!rewritten && tracer.next(info)) {
            if (info.op != PTRACE_SYSCALL_INFO_ENTRY || info.entry.nr != SYS_pread64 || info.entry.args[2] != 20 ||
                info.entry.args[3] != checksum_at)
                continue;
            if (!tracer.next(info)) break;  // the read's exit
            const int fd = ::open(base.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(::pwrite(fd, other_layer.data(), other_layer.size(), 0),
                      static_cast<ssize_t>(other_layer.size()));
            ::close(fd);
            rewritten = true;
        }
    }
    ::close(go[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(rewritten);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 16);
}

// The walk tells the commits of a graph apart by position, so a commit that
// two layers of a chain hold would count twice. Git never writes such a
// chain. Here the base holds A and its parent B, and a layer on it, right in
// every checksum, holds A again and C, whose parents are the base's A and
// its own. The chain is not used: C's history counts 3, as Git counts it.
// The same layer without A is used.
TEST_F(CommitGraphTest, ChainThatHoldsACommitInTwoLayersIsNotUsed) {
    ScratchDir dir;
    const std::string repo = dir / "repo";
    const std::vector<std::string> history = linear_history(repo, 3);
    ASSERT_EQ(history.size(), 3u);
    const ObjectId b = oid(history[0]), a = oid(history[1]), c = oid(history[2]);
    write_layer(repo, {history[1]});
    const std::string graphs = repo + "/.git/objects/info/commit-graphs/";
    const ObjectId base = oid(lines(read_file(graphs + "commit-graph-chain")).at(0));
    auto graph = CommitGraph::load(repo + "/.git/objects/");
    ASSERT_TRUE(graph.has_value());
    ASSERT_EQ(graph->size(), 2u);
    // Puts a layer of `ids` (ascending) with their parent words on the base.
    auto put_layer = [&](const std::vector<ObjectId>& ids,
                         const std::vector<std::pair<std::uint32_t, std::uint32_t>>& parents) {
        const std::string layer = graph_file(ids, parents, {}, {base});
        ObjectId checksum;
        std::memcpy(checksum.bytes.data(), layer.data() + layer.size() - 20, 20);
        write_file(graphs + "graph-" + checksum.to_hex() + ".graph", layer);
        replace_file(graphs + "commit-graph-chain", base.to_hex() + "\n" + checksum.to_hex() + "\n");
    };

    // Positions: the base's ids in order, then the layer's.
    constexpr std::uint32_t kNoParent = 0x70000000;
    const std::uint32_t a_below = a < b ? 0 : 1, b_below = 1 - a_below;
    put_layer({c}, {{a_below, kNoParent}});
    Counted counted = expect_counts_like_rev_list(repo, {history[2]});
    EXPECT_EQ(counted.commits, 3u);
    EXPECT_EQ(counted.from_graph, 3u);

    const std::uint32_t a_above = a < c ? 2 : 3;
    std::vector<ObjectId> ids = {a, c};
    std::vector<std::pair<std::uint32_t, std::uint32_t>> parents = {{b_below, kNoParent}, {a_below, a_above}};
    if (c < a) {
        std::swap(ids[0], ids[1]);
        std::swap(parents[0], parents[1]);
    }
    put_layer(ids, parents);
    EXPECT_FALSE(CommitGraph::load(repo + "/.git/objects/").has_value());
    counted = expect_counts_like_rev_list(repo, {history[2]});
    EXPECT_EQ(counted.commits, 3u);
    EXPECT_EQ(counted.from_graph, 0u);
}

// A .gitmodules taken from the index (or HEAD's tree) is a blob that the
// object store may hold compressed to almost nothing; past the same bound as
// the worktree's file (16 MiB) it is not read.
TEST_F(CommitGraphTest, GitmodulesBlobPastItsBoundIsNotRead) {
    ScratchDir dir;
    const std::string repo = dir / "repo";
    make_history(repo);
    write_file(dir / "big", std::string((std::size_t{16} << 20) + 1, '#'));
    const std::string blob = git_line(repo, {"hash-object", "-w", dir / "big"});
    git(repo, {"update-index", "--add", "--cacheinfo", "100644," + blob + ",.gitmodules"});
    ASSERT_FALSE(fs::exists(repo + "/.gitmodules"));
    auto handle = Repository::open(repo)->working_handle();
    ASSERT_TRUE(handle.has_value());
    auto list = list_submodules(*handle);
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().message(), "failed to read .gitmodules blob " + blob);
    EXPECT_EQ(list.error().chain().back(), "File too large (os error 27)");
}

}  // namespace
}  // namespace pindle::git
