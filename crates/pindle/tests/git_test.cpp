/*
 * Checks the Git layer against repositories made by the real git command, mostly by comparing ids,
 * sizes, listings and counts with what git itself prints. The repository tests build a history,
 * open it with Repository::open, take a working_handle and put their questions through that
 * handle. Object lookups answer on two levels: the outer result tells whether the lookup failed,
 * the inner one whether the object exists, so a missing blob is a success with nothing inside. The
 * tests share the process environment, which the fixture isolates before each test body runs.
 */
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "git.h"
#include "test_support.h"

namespace pindle::git {
namespace {

using pindle::testing::commit_all;
using pindle::testing::git;
using pindle::testing::git_line;
using pindle::testing::init_repo;
using pindle::testing::ScratchDir;
using pindle::testing::write_file;

// Bad text marks the test failed but does not stop it; the caller then goes on with a default id.
ObjectId oid(const std::string& hex) {
    auto id = ObjectId::from_hex(hex);
    EXPECT_TRUE(id.has_value()) << hex;
    return id.value_or(ObjectId{});
}

class GitTest : public ::testing::Test {
protected:
    // The git helper would isolate the environment as well, but doing it here covers library calls
    // made inside this process before any git command. Repeated calls do nothing.
    void SetUp() override { pindle::testing::isolate_git_environment(); }
};

// ---------------------------------------------------------------- object ids

TEST(ObjectIdTest, ParsesHexAndRejectsBadText) {
    struct Case {
        std::string text;
        std::string error;  // empty: accepted
    };
    // The last case has 40 bytes but 39 characters, so it passes the length check and fails on its
    // first byte. Its literal is split because the digits after \xA9 would otherwise be read as
    // part of the escape.
    const std::vector<Case> cases = {
        {"0123456789abcdef0123456789abcdef01234567", ""},
        {"0123456789ABCDEF0123456789ABCDEF01234567", ""},
        {"0123456789abcdef0123456789abcdef0123456", "A hash sized 39 hexadecimal characters is invalid"},
        {"", "A hash sized 0 hexadecimal characters is invalid"},
        {"0123456789abcdef0123456789abcdef012345678", "A hash sized 41 hexadecimal characters is invalid"},
        {"g123456789abcdef0123456789abcdef01234567", "Invalid character encountered"},
        {"0123456789abcdef0123456789abcdef0123456 ", "Invalid character encountered"},
        // Two bytes of one character: the length counts bytes.
        {"\xC3\xA9"
         "23456789abcdef0123456789abcdef01234567",
         "Invalid character encountered"},
    };
    for (const auto& c : cases) {
        auto id = ObjectId::from_hex(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(id.has_value()) << c.text;
            // The accepted cases differ only in letter case, and both must print in lower case.
            EXPECT_EQ(id->to_hex(), "0123456789abcdef0123456789abcdef01234567");
        } else {
            ASSERT_FALSE(id.has_value()) << c.text;
            EXPECT_EQ(id.error().message(), c.error);
        }
    }
    EXPECT_EQ(oid("0123456789ABCDEF0123456789ABCDEF01234567"), oid("0123456789abcdef0123456789abcdef01234567"));
    EXPECT_TRUE(empty_tree_id().is_empty_tree());
    // This is the fixed SHA-1 id Git gives a tree without entries, so it is the same in every
    // SHA-1 repository.
    EXPECT_EQ(empty_tree_id().to_hex(), "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
}

// ---------------------------------------------------------------- opening

TEST_F(GitTest, OpensWorktreeButNeverSearchesUpward) {
    ScratchDir dir;
    const std::string repo = dir / "repo";
    init_repo(repo);
    write_file(repo + "/sub/file.txt", "hello\n");
    const std::string head = commit_all(repo, "first");

    auto opened = Repository::open(repo);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    // The folders are reported with a trailing slash. In a main worktree the Git directory and the
    // common directory are the same; the linked worktree test covers the case where they differ.
    EXPECT_EQ(opened->work_dir(), repo + "/");
    EXPECT_EQ(opened->git_dir(), repo + "/.git/");
    EXPECT_EQ(opened->common_dir(), repo + "/.git/");

    // The Git directory itself opens too.
    EXPECT_TRUE(Repository::open(repo + "/.git").has_value());

    // A subfolder is not a repository of its own.
    auto sub = Repository::open(repo + "/sub");
    ASSERT_FALSE(sub.has_value());
    // Only the presence of a message is checked here, not its wording.
    EXPECT_FALSE(sub.error().message().empty());
    EXPECT_FALSE(Repository::open(dir / "missing").has_value());

    // Discovery does search upward, and finds HEAD's commit.
    auto discovered = discover_head_commit(repo + "/sub");
    ASSERT_TRUE(discovered.has_value()) << discovered.error().message();
    EXPECT_EQ(discovered->to_hex(), head);
}

TEST_F(GitTest, UnbornBranchAndHeadErrors) {
    ScratchDir dir;
    init_repo(dir.path());
    // Points HEAD at a branch that has no commit yet. The slash in its name checks that the
    // message shows the full reference, not just the last part.
    git(dir.path(), {"symbolic-ref", "HEAD", "refs/heads/feature/x"});
    auto head = discover_head_commit(dir.path());
    ASSERT_FALSE(head.has_value());
    EXPECT_EQ(head.error().message(), "Branch 'refs/heads/feature/x' does not have any commits");

    auto repo = Repository::open(dir.path());
    ASSERT_TRUE(repo.has_value());
    // An unborn branch does not prevent opening the repository or taking a handle; only the
    // question for HEAD's commit fails.
    auto handle = repo->working_handle();
    ASSERT_TRUE(handle.has_value());
    EXPECT_EQ(handle->head_commit().error().message(), "Branch 'refs/heads/feature/x' does not have any commits");

    ScratchDir empty;
    EXPECT_FALSE(discover_head_commit(empty.path()).has_value());
}

TEST_F(GitTest, LinkedWorktreeSharesTheCommonDirectory) {
    ScratchDir dir;
    const std::string repo = dir / "repo";
    init_repo(repo);
    write_file(repo + "/a.txt", "a\n");
    commit_all(repo, "first");
    // The option -b gives the second worktree a branch of its own, because Git does not normally
    // let two worktrees check out the same one.
    git(repo, {"worktree", "add", "-q", dir / "linked", "-b", "other"});
    auto linked = Repository::open(dir / "linked");
    ASSERT_TRUE(linked.has_value()) << linked.error().message();
    EXPECT_EQ(linked->common_dir(), repo + "/.git/");
    EXPECT_EQ(linked->work_dir(), dir / "linked/");
    // A linked worktree keeps its own HEAD and index in a folder below the common directory, so
    // its Git directory must differ while the objects are shared.
    EXPECT_NE(linked->git_dir(), linked->common_dir());
}

TEST_F(GitTest, EnvironmentCanNameAnotherObjectDirectory) {
    ScratchDir dir;
    const std::string repo = dir / "repo";
    init_repo(repo);
    write_file(repo + "/a.txt", "a\n");
    const std::string head = commit_all(repo, "first");
    // Move the objects away; only GIT_OBJECT_DIRECTORY finds them.
    std::filesystem::rename(repo + "/.git/objects", dir / "elsewhere");
    // An empty objects folder is put back because Git does not recognise a directory without one
    // as a repository.
    std::filesystem::create_directories(repo + "/.git/objects");
    // hash-object computes the id from the file's bytes alone, so it works while the stored
    // objects are out of reach.
    const ObjectId blob = oid(git_line(repo, {"hash-object", "a.txt"}));
    {
        auto repository = Repository::open(repo);
        ASSERT_TRUE(repository.has_value());
        auto handle = repository->working_handle();
        ASSERT_TRUE(handle.has_value());
        // The two calls report a missing object differently: commit_tree fails, while read_blob
        // succeeds with an empty inner value.
        EXPECT_FALSE(handle->commit_tree(oid(head)).has_value());
        auto read = handle->read_blob(blob);
        ASSERT_TRUE(read.has_value());
        EXPECT_FALSE(read->has_value());
    }
    ::setenv("GIT_OBJECT_DIRECTORY", (dir / "elsewhere").c_str(), 1);
    // The variable is set only around the two open calls and is gone before a handle is taken. The
    // reads below therefore pass only if open itself picked up the object directory. Leaving it
    // set would also redirect later git commands in this process.
    auto repository = Repository::open(repo);
    auto plain = Repository::open(repo, /*repository_environment=*/false);
    ::unsetenv("GIT_OBJECT_DIRECTORY");
    ASSERT_TRUE(repository.has_value()) << repository.error().message();
    auto handle = repository->working_handle();
    ASSERT_TRUE(handle.has_value()) << handle.error().message();
    EXPECT_TRUE(handle->commit_tree(oid(head)).has_value());
    auto read = handle->read_blob(blob);
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_EQ((*read)->bytes(), "a\n");
    // Opened for a submodule, the variable does not apply.
    ASSERT_TRUE(plain.has_value());
    // The blob exists only in the moved folder, so finding nothing here shows that the variable
    // was ignored.
    auto plain_read = plain->working_handle()->read_blob(blob);
    ASSERT_TRUE(plain_read.has_value());
    EXPECT_FALSE(plain_read->has_value());
}

// ---------------------------------------------------------------- objects

TEST_F(GitTest, ObjectsMatchWhatGitReports) {
    ScratchDir dir;
    init_repo(dir.path());
    write_file(dir / "top.txt", "top\n");
    write_file(dir / "a/b/deep.c", "int main() { return 0; }\n");
    // An empty file covers a blob of size 0, which must be told apart from a missing one.
    write_file(dir / "empty", "");
    const std::string head = commit_all(dir.path(), "first");
    // An annotated tag is an object with its own id, so rev-parse on v1 gives the tag's id and not
    // the commit's. The check on commit_tree below depends on this.
    git(dir.path(), {"tag", "-a", "-m", "annotated", "v1"});

    auto repo = Repository::open(dir.path());
    ASSERT_TRUE(repo.has_value());
    auto handle = repo->working_handle();
    ASSERT_TRUE(handle.has_value());

    auto tree = handle->commit_tree(oid(head));
    ASSERT_TRUE(tree.has_value()) << tree.error().message();
    EXPECT_EQ(tree->to_hex(), git_line(dir.path(), {"rev-parse", "HEAD^{tree}"}));

    // Top-level entries in stored order, as `git ls-tree` lists them.
    std::string listed;
    auto walked = handle->for_each_tree_entry(*tree, [&](const TreeEntry& e) -> Status {
        // The padding to six octal digits matters for directories: their mode 40000 is printed by
        // ls-tree as 040000.
        listed += fmt::format("{:06o} {}\t{}\n", e.mode, e.id.to_hex(), e.name);
        return {};
    });
    ASSERT_TRUE(walked.has_value());
    std::string from_git = git(dir.path(), {"ls-tree", "HEAD"});
    // ls-tree writes the kind between mode and id; drop it for the comparison.
    std::string normalised;
    // A line such as "100644 blob <id>\ttop.txt" is cut at its first two spaces: the part before
    // s1 and the part from s2 on are kept, giving "100644 <id>\ttop.txt". The loop relies on each
    // line ending in a line feed, as ls-tree writes them.
    for (std::size_t pos = 0; pos < from_git.size();) {
        std::size_t nl = from_git.find('\n', pos);
        std::string line = from_git.substr(pos, nl - pos);
        std::size_t s1 = line.find(' '), s2 = line.find(' ', s1 + 1);
        normalised += line.substr(0, s1) + line.substr(s2) + "\n";
        pos = nl + 1;
    }
    EXPECT_EQ(listed, normalised);

    // Headers and contents of every blob.
    for (const std::string path : {"top.txt", "a/b/deep.c", "empty"}) {
        const std::string id_hex = git_line(dir.path(), {"rev-parse", "HEAD:" + path});
        auto header = handle->object_header(oid(id_hex));
        ASSERT_TRUE(header.has_value() && header->has_value()) << path;
        EXPECT_EQ((*header)->kind, ObjectKind::Blob);
        EXPECT_EQ(std::to_string((*header)->size), git_line(dir.path(), {"cat-file", "-s", id_hex}));
        auto blob = handle->read_blob(oid(id_hex));
        ASSERT_TRUE(blob.has_value() && blob->has_value()) << path;
        // Uses git and not git_line, because the final line feed belongs to the content: "top\n"
        // is four bytes.
        EXPECT_EQ(std::string((*blob)->bytes()), git(dir.path(), {"cat-file", "blob", id_hex}));
    }

    // By path inside a tree.
    auto deep = handle->tree_entry_by_path(*tree, "a/b/deep.c");
    ASSERT_TRUE(deep.has_value() && deep->has_value());
    EXPECT_EQ((*deep)->second.to_hex(), git_line(dir.path(), {"rev-parse", "HEAD:a/b/deep.c"}));
    // The pair holds the mode first and the id second. 0100644 is octal for a regular file that is
    // not executable.
    EXPECT_EQ((*deep)->first, 0100644u);
    // The folder "a" exists and only the last part is missing, which counts as a successful lookup
    // without an entry.
    auto none = handle->tree_entry_by_path(*tree, "a/nothing");
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());

    // A missing object: the header and the read say "not there".
    const ObjectId missing = oid("1111111111111111111111111111111111111111");
    auto h = handle->object_header(missing);
    ASSERT_TRUE(h.has_value());
    EXPECT_FALSE(h->has_value());
    auto b = handle->read_blob(missing);
    ASSERT_TRUE(b.has_value());
    EXPECT_FALSE(b->has_value());

    // A tree read as a blob is an error.
    EXPECT_FALSE(handle->read_blob(*tree).has_value());

    // Only commits have a commit tree: tags are not followed.
    for (const std::string rev : {"v1", "HEAD^{tree}", "HEAD:top.txt"}) {
        // rev-parse yields the ids of a tag, a tree and a blob here, so these objects exist and
        // are refused for their kind.
        auto r = handle->commit_tree(oid(git_line(dir.path(), {"rev-parse", rev})));
        ASSERT_FALSE(r.has_value()) << rev;
        EXPECT_NE(r.error().message().find("not a commit"), std::string::npos) << r.error().message();
    }
    EXPECT_FALSE(handle->commit_tree(missing).has_value());
    // The empty tree is known without being stored, but it is still a tree and not a commit.
    EXPECT_FALSE(handle->commit_tree(empty_tree_id()).has_value());

    // The empty tree needs no object.
    int visits = 0;
    EXPECT_TRUE(handle->for_each_tree_entry(empty_tree_id(), [&](const TreeEntry&) -> Status {
        ++visits;
        return {};
    }));
    // The walk must succeed and yet make no visit; success alone would not show that the tree has
    // no entries.
    EXPECT_EQ(visits, 0);
}

// ---------------------------------------------------------------- submodules

struct SubmoduleRepos {
    // Must stay the first member: super and lib are initialised from it, in declaration order.
    ScratchDir dir;
    std::string super = dir / "super";
    std::string lib = dir / "lib";
    // The only commit of lib, and so the id that an added submodule is pinned to.
    std::string lib_head;

    // The library is committed first because adding a submodule clones it and needs a commit to
    // pin. The commit in super gives it a HEAD and an ordinary file, main.c, which a later test
    // names as a false submodule path.
    SubmoduleRepos() {
        init_repo(lib);
        write_file(lib + "/src/a.c", "int a;\n");
        lib_head = commit_all(lib, "lib");
        init_repo(super);
        write_file(super + "/main.c", "int main;\n");
        commit_all(super, "super");
    }
    // Stages the link and .gitmodules but does not commit them, so callers follow up with
    // commit_all. Cloning from a local path works because the isolated configuration allows the
    // file protocol.
    void add(const std::string& path) { git(super, {"submodule", "add", "-q", lib, path}); }
};

// Reduces each entry to its path and commit id, in the order returned. On an error it marks the
// test failed and returns an empty list, so an expected error has to be checked on list_submodules
// directly.
std::vector<std::pair<std::string, std::string>> listing(WorkingHandle& handle) {
    auto list = list_submodules(handle);
    EXPECT_TRUE(list.has_value()) << list.error().message();
    std::vector<std::pair<std::string, std::string>> out;
    if (list)
        for (auto& e : *list) out.emplace_back(e.path, e.commit_id.to_hex());
    return out;
}

TEST_F(GitTest, SubmodulesFromWorktreeIndexAndHead) {
    SubmoduleRepos r;
    r.add("libs/zlib");
    r.add("second");
    commit_all(r.super, "with submodules");
    auto repo = Repository::open(r.super);
    ASSERT_TRUE(repo.has_value());
    auto handle = repo->working_handle();
    ASSERT_TRUE(handle.has_value());
    const std::vector<std::pair<std::string, std::string>> both = {{"libs/zlib", r.lib_head}, {"second", r.lib_head}};
    EXPECT_EQ(listing(*handle), both);

    // Without the worktree file the index's entry serves.
    const std::string saved = pindle::testing::read_file(r.super + "/.gitmodules");
    // Deletes only the copy in the worktree; the index and HEAD still hold the committed one.
    std::filesystem::remove(r.super + "/.gitmodules");
    EXPECT_EQ(listing(*handle), both);

    // Without the index entry either, HEAD's tree serves.
    git(r.super, {"rm", "-q", "--cached", ".gitmodules"});
    EXPECT_EQ(listing(*handle), both);

    // The worktree file wins over the others, even with fewer sections.
    write_file(r.super + "/.gitmodules", "[submodule \"only\"]\n\tpath = second\n");
    // HEAD's copy still lists both submodules, so a single result shows that the sources are not
    // merged. The section name "only" plays no part; the entry is found by its path.
    EXPECT_EQ(listing(*handle), (std::vector<std::pair<std::string, std::string>>{{"second", r.lib_head}}));

    // An unparsable worktree file is an error.
    write_file(r.super + "/.gitmodules", "[submodule \"x\"\n");
    // The section header lacks its closing bracket. HEAD's copy would still parse, so an error
    // here shows that there is no silent fallback to it.
    EXPECT_FALSE(list_submodules(*handle).has_value());
    write_file(r.super + "/.gitmodules", saved);
}

TEST_F(GitTest, SubmodulesLeftOutOrDeduplicated) {
    SubmoduleRepos r;
    r.add("libs/zlib");
    // Makes "plain" a real, committed directory, so its section below is dropped for its kind and
    // not because the path is missing.
    write_file(r.super + "/plain/file.txt", "x\n");
    commit_all(r.super, "with submodule");
    // Written after the commit, so only the worktree copy has these sections. The last one repeats
    // the name "zlib" without a path and must neither add an entry nor hide the first.
    write_file(r.super + "/.gitmodules",
               "[submodule \"zlib\"]\n\tpath = libs/zlib\n"
               "[submodule \"again\"]\n\tpath = libs/zlib\n"    // same path: skipped
               "[submodule \"notlink\"]\n\tpath = main.c\n"     // an ordinary file
               "[submodule \"dir\"]\n\tpath = plain\n"          // a directory
               "[submodule \"nowhere\"]\n\tpath = not/there\n"  // no entry
               "[submodule \"escape\"]\n\tpath = ../lib\n"      // outside the worktree
               "[submodule \"abs\"]\n\tpath = /etc\n"
               "[submodule \"nopath\"]\n\turl = x\n"
               "[submodule \"badutf8\"]\n\tpath = \xFF\xFE\n"
               "[submodule \"zlib\"]\n\turl = y\n");
    auto repo = Repository::open(r.super);
    auto handle = repo->working_handle();
    ASSERT_TRUE(handle.has_value());
    EXPECT_EQ(listing(*handle), (std::vector<std::pair<std::string, std::string>>{{"libs/zlib", r.lib_head}}));
}

TEST_F(GitTest, NoSubmoduleConfigurationAnywhere) {
    ScratchDir dir;
    init_repo(dir.path());
    write_file(dir / "a", "a\n");
    commit_all(dir.path(), "first");
    auto handle = Repository::open(dir.path())->working_handle();
    ASSERT_TRUE(handle.has_value());
    // With a commit present, finding no configuration in the worktree, the index or HEAD is a
    // success with an empty list; listing itself fails the test on an error.
    EXPECT_TRUE(listing(*handle).empty());

    // With no configuration in the worktree or index, an unborn HEAD is an error.
    ScratchDir unborn;
    init_repo(unborn.path());
    auto h2 = Repository::open(unborn.path())->working_handle();
    // The handle still opens on the unborn repository, so the error below comes from the listing.
    ASSERT_TRUE(h2.has_value());
    EXPECT_FALSE(list_submodules(*h2).has_value());
}

// ---------------------------------------------------------------- ancestry

TEST_F(GitTest, CountsCommitsLikeRevList) {
    ScratchDir dir;
    const std::string repo = dir / "repo";
    init_repo(repo);
    write_file(repo + "/f", "0\n");
    const std::string root = commit_all(repo, "root");
    for (int i = 1; i <= 3; ++i) {
        write_file(repo + "/f", std::to_string(i) + "\n");
        commit_all(repo, "main " + std::to_string(i));
    }
    // The side branch starts at the root and changes only g, while main changes only f, so the
    // merge below has no conflict.
    git(repo, {"checkout", "-q", "-b", "side", root});
    for (int i = 1; i <= 4; ++i) {
        write_file(repo + "/g", std::to_string(i) + "\n");
        commit_all(repo, "side " + std::to_string(i));
    }
    // This name exists because the isolated configuration makes main the default branch.
    git(repo, {"checkout", "-q", "main"});
    git(repo, {"merge", "-q", "--no-edit", "-m", "merge", "side"});
    write_file(repo + "/f", "after\n");
    const std::string head = commit_all(repo, "after merge");

    auto handle = Repository::open(repo)->working_handle();
    ASSERT_TRUE(handle.has_value());
    // The expected counts come from the history above. The root counts 1 and side 1 + 4 = 5.
    // HEAD~1 is the merge with 1 + 3 + 4 + 1 = 9, where the shared root counts once, and head adds
    // one more to make 10.
    for (const std::string& rev :
         {head, root, git_line(repo, {"rev-parse", "side"}), git_line(repo, {"rev-parse", "HEAD~1"})}) {
        auto n = count_commits(*handle, oid(rev));
        ASSERT_TRUE(n.has_value()) << n.error().message();
        EXPECT_EQ(std::to_string(*n), git_line(repo, {"rev-list", "--count", rev})) << rev;
    }
    EXPECT_EQ(*count_commits(*handle, oid(root)), 1u);

    // A shallow clone stops at its boundary.
    const std::string shallow = dir / "shallow";
    git(dir.path(), {"clone", "-q", "--depth", "2", "file://" + repo, shallow});
    auto sh = Repository::open(shallow)->working_handle();
    ASSERT_TRUE(sh.has_value());
    auto n = count_commits(*sh, oid(head));
    ASSERT_TRUE(n.has_value()) << n.error().message();
    // The count here is 2. The merge still names two parents that were not fetched; a walk that
    // ignored the boundary would count each of them once, as the next test shows for unreadable
    // commits, and reach 4.
    EXPECT_EQ(std::to_string(*n), git_line(shallow, {"rev-list", "--count", "HEAD"}));
    // Makes sure the clone really is shallow, since the comparison above would also pass on a full
    // one.
    EXPECT_TRUE(std::filesystem::exists(shallow + "/.git/shallow"));

    // A broken shallow file makes the walk fail to start.
    write_file(shallow + "/.git/shallow", "not an id\n");
    // The same handle has already counted once, so this fails only if the shallow file is read
    // again for each walk.
    EXPECT_FALSE(count_commits(*sh, oid(head)).has_value());
}

TEST_F(GitTest, UnreadableCommitCountsOnceAndStopsThere) {
    ScratchDir dir;
    init_repo(dir.path());
    std::vector<std::string> commits;
    for (int i = 0; i < 4; ++i) {
        write_file(dir / "f", fmt::format("{}\n", i));
        commits.push_back(commit_all(dir.path(), fmt::format("c{}", i)));
    }
    // Remove the loose object of the second commit: it still counts, its parent does not.
    const std::string& victim = commits[1];
    // A loose object lies in a folder named by the first two digits of its id, in a file named by
    // the other 38. This needs the commit to be still loose and not packed.
    std::filesystem::remove(dir / (".git/objects/" + victim.substr(0, 2) + "/" + victim.substr(2)));
    // Opened after the removal, so the handle cannot have seen the commit earlier.
    auto handle = Repository::open(dir.path())->working_handle();
    ASSERT_TRUE(handle.has_value());
    auto n = count_commits(*handle, oid(commits[3]));
    ASSERT_TRUE(n.has_value());
    // The walk counts c3, c2 and the missing c1. The id of c0 is recorded only inside c1, so it is
    // never reached.
    EXPECT_EQ(*n, 3u);
    // A start that is not there counts itself.
    EXPECT_EQ(*count_commits(*handle, oid("2222222222222222222222222222222222222222")), 1u);
}

}  // namespace
}  // namespace pindle::git
