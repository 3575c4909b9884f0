// End-to-end runs of `pindlectl build` on repositories made with git in
// temporary folders: cache directory rules, commit ids, notices, errors, and
// that no spill or staging directory is left behind.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "build_command.h"
#include "result_line.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using pindle::testing::git;
using pindle::testing::git_line;
using pindle::testing::list_dir;
using pindle::testing::RunOptions;
using pindle::testing::RunResult;
using pindle::testing::ScratchDir;
using pindle::testing::strip_final_newline;
using pindle::testing::write_file;

std::string canonical(const std::string& path) { return fs::canonical(path).string(); }

std::string json_line_ok(std::uint64_t count, const std::string& dir) {
    return "{\"success\":[" + std::to_string(count) + "," + pindlectl::json_string(dir) + "],\"error\":null}\n";
}
std::string json_line_error(const std::string& message) {
    return "{\"success\":null,\"error\":" + pindlectl::json_string(message) + "}\n";
}

// A repository with a few files and one commit; gives HEAD's id.
std::string make_repo(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& files = {
                                                  {"src/main.rs", "fn main() {\n    println!(\"hello\");\n}\n"},
                                                  {"Makefile", "all:\n\tcc -o app main.c\n"},
                                                  {"README", "Pindle test repository\n"},
                                              }) {
    fs::create_directories(dir);
    git(dir, {"init", "-q"});
    for (const auto& [name, contents] : files) write_file(dir + "/" + name, contents);
    git(dir, {"add", "-A"});
    git(dir, {"commit", "-q", "-m", "first"});
    return git_line(dir, {"rev-parse", "HEAD"});
}

// make_repo's repository with a second commit on top; gives HEAD's id. A
// graph of it that is used counts 2 commits.
std::string make_repo_of_two_commits(const std::string& dir) {
    make_repo(dir);
    write_file(dir + "/second", "a second commit\n");
    git(dir, {"add", "-A"});
    git(dir, {"commit", "-q", "-m", "second"});
    return git_line(dir, {"rev-parse", "HEAD"});
}

// Runs pindlectl with a small pool and no upward repository search out of the
// temporary folder.
RunResult run(const std::vector<std::string>& args, const std::string& cwd = {}, std::vector<std::string> env = {}) {
    RunOptions options;
    options.cwd = cwd;
    options.env = {"PINDLE_NUM_THREADS=2", "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null",
                   "GIT_CEILING_DIRECTORIES=" + fs::temp_directory_path().string()};
    options.env.insert(options.env.end(), env.begin(), env.end());
    return pindle::testing::run_pindlectl(args, options);
}

// Entries of a cache directory that a finished run must not leave behind.
void expect_nothing_left(const std::string& cache_dir) {
    for (const auto& name : list_dir(cache_dir)) {
        EXPECT_EQ(name.find("pindle-spill-"), std::string::npos) << cache_dir << "/" << name;
        EXPECT_EQ(name.find(".staging."), std::string::npos) << cache_dir << "/" << name;
    }
}

void expect_index_dir(const std::string& dir) {
    EXPECT_TRUE(fs::is_regular_file(dir + "/index.bin")) << dir;
    EXPECT_TRUE(fs::is_regular_file(dir + "/postings.bin")) << dir;
    EXPECT_TRUE(fs::is_regular_file(dir + "/metadata.json")) << dir;
}

std::uint64_t default_mb() {
    struct sysinfo info {};
    if (::sysinfo(&info) != 0) return 64;
    std::uint64_t quarter = static_cast<std::uint64_t>(info.totalram) * info.mem_unit / 4;
    return std::max<std::uint64_t>(quarter, 67'108'864) / 1'048'576;
}

const std::regex kNoticeLine(
    R"(Using memory-bounded indexing with (\d+)MB limit \(spill dir: (.*)/pindle-spill-[A-Za-z0-9]{6}\))");

TEST(PindlectlBuild, DefaultCacheDirInsideGitDirectory) {
    ScratchDir tmp;
    const std::string repo = tmp.path() + "/repo";
    const std::string head = make_repo(repo);
    const std::string cache = canonical(repo) + "/.git/velmora/pindle";

    const RunResult r = run({"build", "-w", repo});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, json_line_ok(3, cache + "/" + head));
    std::smatch m;
    const std::string notice = strip_final_newline(r.err);
    ASSERT_TRUE(std::regex_match(notice, m, kNoticeLine)) << r.err;
    EXPECT_EQ(m[1].str(), std::to_string(default_mb()));
    EXPECT_EQ(m[2].str(), cache);
    expect_index_dir(cache + "/" + head);
    EXPECT_EQ(list_dir(cache), std::vector<std::string>{head});

    // The default worktree is the current directory; a second run returns the same directory.
    const RunResult again = run({"build"}, repo);
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.out, r.out);
    EXPECT_EQ(list_dir(cache), std::vector<std::string>{head});

    // A worktree reached through a link is made canonical first.
    fs::create_directory_symlink(repo, tmp.path() + "/link");
    const RunResult linked = run({"build", "-w", tmp.path() + "/link"});
    ASSERT_EQ(linked.exit_code, 0) << linked.err;
    EXPECT_EQ(linked.out, r.out);
}

TEST(PindlectlBuild, GivenAndRelativeCacheDirs) {
    ScratchDir tmp;
    const std::string repo = tmp.path() + "/repo";
    const std::string head = make_repo(repo);
    fs::create_directories(tmp.path() + "/abs-cache");
    fs::create_directories(tmp.path() + "/work/rel-cache");

    // Absolute: used as given; the default cache directory is not created.
    const std::string abs_cache = tmp.path() + "/abs-cache";
    RunResult r = run({"build", "-w", repo, "-C", abs_cache});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, json_line_ok(3, abs_cache + "/" + head));
    expect_index_dir(abs_cache + "/" + head);
    EXPECT_FALSE(fs::exists(repo + "/.git/velmora"));
    expect_nothing_left(abs_cache);

    // Relative: stays relative in the result; the spill directory is made absolute.
    r = run({"build", "--worktree", repo, "--cache-path", "rel-cache"}, tmp.path() + "/work");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, json_line_ok(3, "rel-cache/" + head));
    std::smatch m;
    const std::string notice = strip_final_newline(r.err);
    ASSERT_TRUE(std::regex_match(notice, m, kNoticeLine)) << r.err;
    EXPECT_EQ(m[2].str(), canonical(tmp.path() + "/work") + "/rel-cache");
    expect_index_dir(tmp.path() + "/work/rel-cache/" + head);
    expect_nothing_left(tmp.path() + "/work/rel-cache");
}

// Files of the repository whose size claims far more than they hold (sparse
// files, made with truncate): a commit-graph that claims 1,800,000,000
// commits in 100 GB is not used and the count is exact; a shallow file or a
// worktree .gitmodules of 100 GB fails the build with the reader's error.
// Either way the run ends with its result line and exit code 0 and leaves
// no spill folder.
TEST(PindlectlBuild, RepositoryFilesThatClaimMoreThanTheyHold) {
    constexpr std::uint64_t k100GB = std::uint64_t{100} << 30;
    auto sparse = [](const std::string& path, const std::string& head, std::uint64_t size) {
        write_file(path, head);
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0) << path;
    };
    struct Case {
        const char* name;
        std::string file;  // inside the repository
        std::string head;  // what the file begins with
        std::uint64_t size;
        std::string error;  // empty: the build succeeds
    };
    const std::vector<Case> cases = {
        {"commit-graph", ".git/objects/info/commit-graph", pindle::testing::graph_head_claiming(1'800'000'000),
         pindle::testing::claimed_graph_size(1'800'000'000), ""},
        {"shallow", ".git/shallow", "", k100GB, "failed to read {repo}/.git/shallow"},
        {".gitmodules", ".gitmodules", "", k100GB, "failed to read {repo}/.gitmodules"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir tmp;
        const std::string repo = tmp.path() + "/repo";
        const std::string head = make_repo_of_two_commits(repo);
        sparse(repo + "/" + c.file, c.head, c.size);
        const std::string cache = tmp.path() + "/cache";
        fs::create_directories(cache);

        const RunResult r = run({"build", "-w", repo, "-C", cache, "-M", "64"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        if (c.error.empty()) {
            EXPECT_EQ(r.out, json_line_ok(4, cache + "/" + head));
            EXPECT_EQ(pindle::testing::read_file(cache + "/" + head + "/metadata.json"),
                      R"({"version":4,"git_revision":2})");
        } else {
            std::string error = c.error;
            error.replace(error.find("{repo}"), 6, canonical(repo));
            EXPECT_EQ(r.out, json_line_error(error));
        }
        expect_nothing_left(cache);
    }
}

// A commit-graph, or a layer of a chain, made with fallocate: all its storage
// is allocated, so it is not mostly holes, yet nothing was ever written past
// its head, which claims commits that fill the file. The build's peak memory
// must not follow the size claimed: a file of 1 GiB takes no more than one of
// 128 MiB, the count is exact (the graph is not used), the result line comes
// and no spill folder is left. Allocated storage is memory on tmpfs, so the
// files are made only on a file system on disk.
TEST(PindlectlBuild, GraphAllocatedButNeverWrittenTakesNoMemoryForWhatItClaims) {
    ScratchDir tmp;
    struct statfs where {};
    ASSERT_EQ(::statfs(tmp.path().c_str(), &where), 0);
    if (where.f_type == TMPFS_MAGIC || where.f_type == RAMFS_MAGIC)
        GTEST_SKIP() << tmp.path() << " is in memory: its allocated files would take it";
    const std::string repo = tmp.path() + "/repo";
    const std::string head = make_repo_of_two_commits(repo);
    const std::string info = repo + "/.git/objects/info/";
    const std::string zeros(40, '0');
    // Writes the head of a graph claiming `commits` commits at `path` and
    // allocates the rest of the size it claims.
    auto allocate = [](const std::string& path, std::uint32_t commits) {
        write_file(path, pindle::testing::graph_head_claiming(commits));
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << path;
        const int rc = ::fallocate(fd, 0, 0, static_cast<off_t>(pindle::testing::claimed_graph_size(commits)));
        const int error = errno;
        ::close(fd);
        ASSERT_EQ(rc, 0) << path << ": " << std::strerror(error);
    };
    struct Case {
        const char* name;
        std::function<void(std::uint32_t commits)> place;
    };
    const std::vector<Case> cases = {
        {"commit-graph", [&](std::uint32_t commits) { allocate(info + "commit-graph", commits); }},
        {"a chain's layer named by 40 zeros",
         [&](std::uint32_t commits) {
             write_file(info + "commit-graphs/commit-graph-chain", zeros + "\n");
             allocate(info + "commit-graphs/graph-" + zeros + ".graph", commits);
         }},
    };
    // Commits whose ids and data take 128 MiB and 1 GiB.
    constexpr std::uint32_t kSmall = (128u << 20) / 56, kLarge = (1024u << 20) / 56;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint64_t peak[2] = {};
        for (int large = 0; large < 2; ++large) {
            c.place(large ? kLarge : kSmall);
            const std::string cache = tmp.path() + fmt::format("/cache-{}", large);
            fs::create_directories(cache);
            const RunResult r = run({"build", "-w", repo, "-C", cache, "-M", "64"});
            fs::remove_all(info);
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(r.out, json_line_ok(4, cache + "/" + head));
            EXPECT_EQ(pindle::testing::read_file(cache + "/" + head + "/metadata.json"),
                      R"({"version":4,"git_revision":2})");
            expect_nothing_left(cache);
            peak[large] = r.peak_rss_bytes;
        }
        EXPECT_LT(peak[1], peak[0] + (std::uint64_t{64} << 20))
            << "peak resident memory " << (peak[0] >> 20) << " MB with 128 MiB claimed, " << (peak[1] >> 20)
            << " MB with 1 GiB claimed";
    }
}

TEST(PindlectlBuild, MissingCacheDirIsNotCreated) {
    ScratchDir tmp;
    const std::string repo = tmp.path() + "/repo";
    make_repo(repo);
    const std::string missing = tmp.path() + "/no/such/cache";
    const RunResult r = run({"build", "-w", repo, "-C", missing});
    ASSERT_EQ(r.exit_code, 0);
    const std::regex expected(
        "\\{\"success\":null,\"error\":\"No such file or directory \\(os error 2\\) at path "
        "\\\\\"" +
        missing + "/pindle-spill-[A-Za-z0-9]{6}\\\\\"\"\\}\n");
    EXPECT_TRUE(std::regex_match(r.out, expected)) << r.out;
    EXPECT_EQ(r.err, "");  // fails before the notices
    EXPECT_FALSE(fs::exists(tmp.path() + "/no"));
}

TEST(PindlectlBuild, CommitIds) {
    ScratchDir tmp;
    const std::string repo = tmp.path() + "/repo";
    const std::string head = make_repo(repo);
    const std::string cache = canonical(repo) + "/.git/velmora/pindle";

    struct Case {
        std::string commit;
        std::string error;
    };
    const std::string e_acute = "\xc3\xa9";
    std::string twenty_accents;
    for (int i = 0; i < 20; ++i) twenty_accents += e_acute;
    const std::vector<Case> cases = {
        {"", "A hash sized 0 hexadecimal characters is invalid"},
        {head.substr(0, 39), "A hash sized 39 hexadecimal characters is invalid"},
        {head + "0", "A hash sized 41 hexadecimal characters is invalid"},
        {head.substr(0, 39) + "g", "Invalid character encountered"},
        {std::string(1, ' ').append(head, 1), "Invalid character encountered"},
        {twenty_accents, "Invalid character encountered"},                                    // 40 bytes
        {twenty_accents.substr(0, 20), "A hash sized 20 hexadecimal characters is invalid"},  // 20 bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.commit);
        const RunResult r = run({"build", "-w", repo, "-c", c.commit});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, json_line_error(c.error));
        EXPECT_EQ(r.err, "");
        expect_nothing_left(cache);
    }

    // Upper-case digits name the same commit.
    std::string upper = head;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const RunResult r = run({"build", "-w", repo, "--commit", upper});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, json_line_ok(3, cache + "/" + head));

    // A well-formed id of a commit that is not there fails in the build, leaving nothing behind.
    const RunResult absent = run({"build", "-w", repo, "-c", std::string(40, '0')});
    EXPECT_EQ(absent.exit_code, 0);
    EXPECT_TRUE(absent.out.starts_with("{\"success\":null,\"error\":\"")) << absent.out;
    expect_nothing_left(cache);
}

TEST(PindlectlBuild, OlderCommitIsIndexedByItsId) {
    ScratchDir tmp;
    const std::string repo = tmp.path() + "/repo";
    const std::string first = make_repo(repo);
    write_file(repo + "/extra.c", "int extra(void) { return 1; }\n");
    git(repo, {"add", "-A"});
    git(repo, {"commit", "-q", "-m", "second"});
    const std::string cache = canonical(repo) + "/.git/velmora/pindle";

    const RunResult head = run({"build", "-w", repo});
    ASSERT_EQ(head.exit_code, 0) << head.err;
    EXPECT_EQ(head.out, json_line_ok(4, cache + "/" + git_line(repo, {"rev-parse", "HEAD"})));
    const RunResult older = run({"build", "-w", repo, "-c", first});
    ASSERT_EQ(older.exit_code, 0) << older.err;
    EXPECT_EQ(older.out, json_line_ok(3, cache + "/" + first));
}

TEST(PindlectlBuild, UnbornBranch) {
    ScratchDir tmp;
    const std::string repo = tmp.path() + "/repo";
    fs::create_directories(repo);
    git(repo, {"init", "-q", "-b", "trunk"});
    const RunResult r = run({"build", "-w", repo});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, json_line_error("Branch 'refs/heads/trunk' does not have any commits"));
    EXPECT_EQ(r.err, "");

    // With a commit id the run gets past the commit step (and then fails: the object is missing).
    const RunResult given = run({"build", "-w", repo, "-c", std::string(40, 'a')});
    EXPECT_EQ(given.exit_code, 0);
    EXPECT_EQ(given.out.find("does not have any commits"), std::string::npos) << given.out;
    EXPECT_NE(given.err.find("Using memory-bounded indexing"), std::string::npos) << given.err;
    expect_nothing_left(canonical(repo) + "/.git/velmora/pindle");
}

TEST(PindlectlBuild, LinkedWorktreeUsesMainRepositoryGitDir) {
    ScratchDir tmp;
    const std::string repo = tmp.path() + "/repo";
    make_repo(repo);
    git(repo, {"worktree", "add", "-q", "-b", "side", tmp.path() + "/linked"});
    write_file(tmp.path() + "/linked/side.c", "int side(void) { return 2; }\n");
    git(tmp.path() + "/linked", {"add", "-A"});
    git(tmp.path() + "/linked", {"commit", "-q", "-m", "side"});
    const std::string side_head = git_line(tmp.path() + "/linked", {"rev-parse", "HEAD"});

    const RunResult r = run({"build", "-w", tmp.path() + "/linked"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string cache = canonical(repo) + "/.git/velmora/pindle";
    EXPECT_EQ(r.out, json_line_ok(4, cache + "/" + side_head));
    EXPECT_FALSE(fs::exists(tmp.path() + "/linked/.git/velmora"));
    expect_nothing_left(cache);
}

TEST(PindlectlBuild, SubmoduleFilesAreCounted) {
    ScratchDir tmp;
    make_repo(tmp.path() + "/lib", {{"a.c", "int a(void) { return 1; }\n"}, {"b.h", "int a(void);\n"}});
    const std::string repo = tmp.path() + "/repo";
    make_repo(repo);
    git(repo, {"submodule", "add", "-q", tmp.path() + "/lib", "libs/lib"});
    git(repo, {"commit", "-q", "-m", "add submodule"});
    const std::string head = git_line(repo, {"rev-parse", "HEAD"});

    const RunResult r = run({"build", "-w", repo});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Three files, .gitmodules and the submodule link of the main tree, and the two files inside it.
    EXPECT_EQ(r.out, json_line_ok(7, canonical(repo) + "/.git/velmora/pindle/" + head));
}

TEST(PindlectlBuild, WorktreeThatIsNoRepository) {
    ScratchDir tmp;
    const std::string plain = tmp.path() + "/plain";
    fs::create_directories(plain);
    fs::create_directories(tmp.path() + "/cache");

    // Without a cache directory the default one needs the repository.
    RunResult r = run({"build", "-w", plain});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.out.starts_with("{\"success\":null,\"error\":\"failed to open Git repository: ")) << r.out;
    EXPECT_EQ(r.err, "");

    // With one, discovery of HEAD fails with the reader's own message.
    r = run({"build", "-w", plain, "-C", tmp.path() + "/cache"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.out.starts_with("{\"success\":null,\"error\":\"")) << r.out;
    EXPECT_EQ(r.out.find("failed to open Git repository"), std::string::npos) << r.out;
    EXPECT_EQ(list_dir(tmp.path() + "/cache"), std::vector<std::string>{});

    // A missing worktree: the system's error.
    r = run({"build", "-w", tmp.path() + "/absent"});
    EXPECT_EQ(r.out, json_line_error("No such file or directory (os error 2)"));
}

TEST(PindlectlBuild, SubdirectoryOfRepositoryIsNotSearchedUpward) {
    ScratchDir tmp;
    const std::string repo = tmp.path() + "/repo";
    make_repo(repo);
    fs::create_directories(tmp.path() + "/cache");

    RunResult r = run({"build", "-w", repo + "/src"});
    EXPECT_TRUE(r.out.starts_with("{\"success\":null,\"error\":\"failed to open Git repository: ")) << r.out;

    // Given a cache directory, the commit is found upward, but the build's repository is not.
    r = run({"build", "-w", repo + "/src", "-C", tmp.path() + "/cache"});
    EXPECT_TRUE(r.out.starts_with("{\"success\":null,\"error\":\"")) << r.out;
    EXPECT_EQ(r.out.find("failed to open Git repository"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(list_dir(tmp.path() + "/cache"), std::vector<std::string>{});
}

TEST(PindlectlBuild, GitDirectoryUsedWithoutOpeningTheRepository) {
    ScratchDir tmp;
    const std::string repo = tmp.path() + "/repo";
    make_repo(repo);
    // Damage the repository: the default cache directory is still chosen from `.git`.
    fs::remove(repo + "/.git/HEAD");
    const RunResult r = run({"build", "-w", repo});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.find("failed to open Git repository"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::is_directory(repo + "/.git/velmora/pindle"));
}

TEST(PindlectlBuild, DefaultCacheDirThroughLinks) {
    ScratchDir tmp;
    const std::string head = make_repo(tmp.path() + "/repo");
    fs::create_directories(tmp.path() + "/store");

    // `.git` a link to a directory: the test follows the link, and the cache
    // directory is named through it (the link itself is not resolved).
    const std::string linked = tmp.path() + "/linked-git";
    fs::create_directories(linked);
    git(tmp.path(), {"clone", "-q", tmp.path() + "/repo", linked});
    fs::rename(linked + "/.git", tmp.path() + "/store/moved.git");
    fs::create_directory_symlink(tmp.path() + "/store/moved.git", linked + "/.git");
    RunResult r = run({"build", "-w", linked});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, json_line_ok(3, canonical(linked) + "/.git/velmora/pindle/" + head));
    expect_index_dir(tmp.path() + "/store/moved.git/velmora/pindle/" + head);
    expect_nothing_left(tmp.path() + "/store/moved.git/velmora/pindle");

    // `.git` a file naming a Git directory through a link: the common
    // directory is made canonical before the cache directory is joined to it.
    const std::string separate = tmp.path() + "/separate";
    git(tmp.path(), {"clone", "-q", tmp.path() + "/repo", separate});
    fs::create_directories(tmp.path() + "/real");
    fs::rename(separate + "/.git", tmp.path() + "/real/sep.git");
    fs::create_directory_symlink(tmp.path() + "/real", tmp.path() + "/via");
    write_file(separate + "/.git", "gitdir: " + tmp.path() + "/via/sep.git\n");
    r = run({"build", "-w", separate});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string cache = canonical(tmp.path() + "/real/sep.git") + "/velmora/pindle";
    EXPECT_EQ(r.out, json_line_ok(3, cache + "/" + head));
    std::smatch m;
    const std::string notice = strip_final_newline(r.err);
    ASSERT_TRUE(std::regex_match(notice, m, kNoticeLine)) << r.err;
    EXPECT_EQ(m[2].str(), cache);
    EXPECT_FALSE(fs::exists(separate + "/velmora"));
}

TEST(PindlectlBuild, WorktreeThatIsAFile) {
    ScratchDir tmp;
    write_file(tmp.path() + "/file", "x\n");
    const RunResult r = run({"build", "-w", tmp.path() + "/file"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.out.starts_with("{\"success\":null,\"error\":\"failed to open Git repository: ")) << r.out;
    EXPECT_EQ(r.err, "");
}

TEST(PindlectlBuild, MemoryLimitNotices) {
    ScratchDir tmp;
    const std::string repo = tmp.path() + "/repo";
    make_repo(repo);
    struct Case {
        std::string limit;
        std::string warning;  // empty: none
        std::string effective;
    };
    const std::vector<Case> cases = {
        {"0", "Warning: memory limit 0MB is below minimum (64MB), using 64MB instead", "64"},
        {"63", "Warning: memory limit 63MB is below minimum (64MB), using 64MB instead", "64"},
        {"64", "", "64"},
        {"100", "", "100"},
        {"18446744073709551615", "", "18446744073709551615"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        const RunResult r = run({"build", "-w", repo, "-M", c.limit});
        ASSERT_EQ(r.exit_code, 0);
        EXPECT_TRUE(r.out.starts_with("{\"success\":[3,")) << r.out;
        std::string err = r.err;
        if (!c.warning.empty()) {
            ASSERT_TRUE(err.starts_with(c.warning + "\n")) << err;
            err = err.substr(c.warning.size() + 1);
        }
        std::smatch m;
        const std::string notice = strip_final_newline(err);
        ASSERT_TRUE(std::regex_match(notice, m, kNoticeLine)) << r.err;
        EXPECT_EQ(m[1].str(), c.effective);
    }
}

TEST(PindlectlBuild, MemoryLimitInBytes) {
    EXPECT_EQ(pindlectl::memory_limit_bytes(0), 67'108'864u);
    EXPECT_EQ(pindlectl::memory_limit_bytes(63), 67'108'864u);
    EXPECT_EQ(pindlectl::memory_limit_bytes(64), 67'108'864u);
    EXPECT_EQ(pindlectl::memory_limit_bytes(100), 104'857'600u);
    // Requests whose byte count does not fit 64 bits saturate instead of wrapping.
    EXPECT_EQ(pindlectl::memory_limit_bytes((1ull << 44) - 1), ((1ull << 44) - 1) << 20);
    EXPECT_EQ(pindlectl::memory_limit_bytes(1ull << 44), ~0ull);
    EXPECT_EQ(pindlectl::memory_limit_bytes((1ull << 44) + 64), ~0ull);
    EXPECT_EQ(pindlectl::memory_limit_bytes(~0ull), ~0ull);
}

TEST(PindlectlBuild, SpillDirectoryNamesAndErrors) {
    ScratchDir tmp;
    const std::regex name("pindle-spill-[A-Za-z0-9]{6}");

    // Absolute base: created directly inside it; deleted with the handle.
    std::string made;
    {
        auto spill = pindlectl::create_spill_dir(tmp.path());
        ASSERT_TRUE(spill.has_value()) << spill.error().message();
        made = spill->path();
        EXPECT_EQ(fs::path(made).parent_path().string(), tmp.path());
        EXPECT_TRUE(std::regex_match(fs::path(made).filename().string(), name)) << made;
        EXPECT_TRUE(pindlectl::is_spill_dir_name(fs::path(made).filename().string())) << made;
        EXPECT_TRUE(fs::is_directory(made));
        write_file(made + "/segment_0.bin", "x");
    }
    EXPECT_FALSE(fs::exists(made));

    // Many in a row all differ.
    std::vector<pindle::TempDir> dirs;
    for (int i = 0; i < 50; ++i) {
        auto spill = pindlectl::create_spill_dir(tmp.path());
        ASSERT_TRUE(spill.has_value());
        dirs.push_back(std::move(*spill));
    }
    EXPECT_EQ(list_dir(tmp.path()).size(), 50u);
    dirs.clear();
    EXPECT_TRUE(list_dir(tmp.path()).empty());

    // Only that form counts as a spill directory of a build.
    for (const char* other : {"pindle-spill-", "pindle-spill-abc", "pindle-spill-abcdefg", "pindle-spill-ab.def",
                              "pindle-spill-ab/def", "xpindle-spill-abcdef", "Pindle-spill-abcdef"}) {
        EXPECT_FALSE(pindlectl::is_spill_dir_name(other)) << other;
    }

    // A base that is a file: the system's error, " at path " and the quoted path
    // (as a regular expression); an unpaired surrogate is quoted by its code.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"file's", "file\\\\'s"},
        {"file\xed\xa0\x80", "file\\\\u\\{d800\\}"},
    };
    for (const auto& [file, quoted] : files) {
        write_file(tmp.path() + "/" + file, "");
        auto failed = pindlectl::create_spill_dir(tmp.path() + "/" + file);
        ASSERT_FALSE(failed.has_value());
        const std::regex expected("Not a directory \\(os error 20\\) at path \"" + tmp.path() + "/" + quoted +
                                  "/pindle-spill-[A-Za-z0-9]{6}\"");
        EXPECT_TRUE(std::regex_match(failed.error().message(), expected)) << failed.error().message();
    }
}

TEST(PindlectlBuild, Filters) {
    ScratchDir tmp;
    const std::string repo = tmp.path() + "/repo";
    make_repo(repo, {{"src/main.rs", "fn main() {}\n"},
                     {"Makefile", "all:\n\ttrue\n"},
                     {"image.png", "not really an image\n"},
                     {".hidden/x.rs", "fn hidden() {}\n"}});
    struct Case {
        std::vector<std::string> filter;
        int count;
    };
    const std::vector<Case> cases = {
        {{}, 4},
        {{"-f", "no-filter"}, 4},
        {{"-f", "hidden-file-filter"}, 3},
        {{"--filter", "ripgrep-default-filter"}, 2},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"build", "-w", repo};
        args.insert(args.end(), c.filter.begin(), c.filter.end());
        const RunResult r = run(args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(r.out.starts_with("{\"success\":[" + std::to_string(c.count) + ",")) << r.out;
    }
}

TEST(PindlectlBuild, ResultLineEscapesRealPaths) {
    ScratchDir tmp;
    const std::string repo = tmp.path() + "/repo";
    const std::string head = make_repo(repo);
    const std::string odd = tmp.path() + "/we\"ird\\ d\xc3\xafr\ttab\x01";
    fs::create_directories(odd);
    const RunResult r = run({"build", "-w", repo, "-C", odd});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string escaped_dir = pindlectl::json_string(odd + "/" + head);
    EXPECT_NE(escaped_dir.find("we\\\"ird\\\\ d\xc3\xafr\\ttab\\u0001/"), std::string::npos) << escaped_dir;
    EXPECT_EQ(r.out, "{\"success\":[3," + escaped_dir + "],\"error\":null}\n");
    expect_nothing_left(odd);
}

TEST(PindlectlBuild, IndexDirThatIsNotUtf8IsABrokenInvariant) {
    ScratchDir tmp;
    const std::string repo = tmp.path() + "/repo";
    make_repo(repo);
    // The notice shows the spill directory with each fault as one U+FFFD; an
    // unpaired surrogate (three bytes) is one fault.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"cache\xff", "cache\xef\xbf\xbd"},
        {"cache\xed\xa0\x80", "cache\xef\xbf\xbd"},
    };
    for (const auto& [name, shown] : cases) {
        const std::string bad = tmp.path() + "/" + name;
        fs::create_directories(bad);
        const RunResult r = run({"build", "-w", repo, "-C", bad});
        EXPECT_EQ(r.exit_code, 101);
        EXPECT_EQ(r.out, "");
        std::smatch m;
        const std::string notice = r.err.substr(0, r.err.find('\n'));
        ASSERT_TRUE(std::regex_match(notice, m, kNoticeLine)) << r.err;
        EXPECT_EQ(m[2].str(), tmp.path() + "/" + shown);
        EXPECT_NE(r.err.find("cannot serialize disk index path to JSON\n"), std::string::npos) << r.err;
        expect_nothing_left(bad);
    }
}

TEST(PindlectlBuild, NoticeToClosedPipeEndsWithExit101AndLeavesNothing) {
    ScratchDir tmp;
    const std::string repo = tmp.path() + "/repo";
    make_repo(repo);
    fs::create_directories(tmp.path() + "/cache");
    RunOptions options;
    options.close_stderr_reader = true;
    options.env = {"PINDLE_NUM_THREADS=2"};
    const RunResult r = pindle::testing::run_pindlectl({"build", "-w", repo, "-C", tmp.path() + "/cache"}, options);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_code, 101);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(list_dir(tmp.path() + "/cache"), std::vector<std::string>{});
}

TEST(PindlectlBuild, ClosedStandardErrorStillGivesTheResultLine) {
    ScratchDir tmp;
    const std::string repo = tmp.path() + "/repo";
    const std::string head = make_repo(repo);
    RunOptions options;
    options.close_fds = {2};
    options.env = {"PINDLE_NUM_THREADS=2"};
    const RunResult r = pindle::testing::run_pindlectl({"build", "-w", repo, "-M", "1"}, options);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, json_line_ok(3, canonical(repo) + "/.git/velmora/pindle/" + head));
}

TEST(PindlectlBuild, ClosedStandardOutputTakesNoFileOfTheBuild) {
    ScratchDir tmp;
    const std::string repo = tmp.path() + "/repo";
    const std::string head = make_repo(repo);
    RunOptions options;
    options.close_fds = {0, 1};
    options.env = {"PINDLE_NUM_THREADS=2"};
    const RunResult r = pindle::testing::run_pindlectl({"build", "-w", repo}, options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string dir = canonical(repo) + "/.git/velmora/pindle/" + head;
    expect_index_dir(dir);
    for (const char* name : {"/index.bin", "/postings.bin", "/metadata.json"}) {
        EXPECT_EQ(pindle::testing::read_file(dir + name).find("{\"success\""), std::string::npos) << name;
    }
}

}  // namespace
