// The Git repository reader of the index tool, on libgit2: opening a
// repository (without searching upward, Git's environment variables and
// configuration honoured, the ownership check left on), discovering one for
// HEAD, per-thread working handles, commit and tree reads, object headers,
// blob reads, the submodule list (its configuration read by gitmodules.h)
// and the ancestry count stored as `git_revision`.
//
// A `Repository` is the shared handle: it can be used by many threads at
// once because it only describes how to open the repository. Every thread
// that reads objects makes its own `WorkingHandle` from it; a working handle
// must not be used by two threads at once.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "error.h"
#include "object_id.h"

struct git_repository;
struct git_odb;
struct git_odb_object;

namespace pindle::git {

enum class ObjectKind { Commit, Tree, Blob, Tag, Other };

struct ObjectHeader {
    ObjectKind kind;
    std::uint64_t size;
};

// Tree entry modes.
inline constexpr std::uint32_t kModeTypeMask = 0xF000;
inline constexpr std::uint32_t kModeTree = 0x4000;     // 040000
inline constexpr std::uint32_t kModeGitlink = 0xE000;  // 160000

// The repository files that the reader takes whole into memory have bounds
// of their own, far above what Git writes (the shallow file lists one
// commit a line; 64 MiB is 1.6 million of them): a size costs nothing to
// claim with a sparse file, and a larger file fails to be read
// ("File too large") instead of taking that much memory.
inline constexpr std::uint64_t kMaxShallowFileSize = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kMaxGitmodulesSize = std::uint64_t{16} << 20;

struct TreeEntry {
    std::uint32_t mode;
    std::string_view name;  // raw bytes, valid until the callback returns
    ObjectId id;
};

class WorkingHandle;
struct SharedObjects;

// The variables that describe the repository the user names, read once when
// it is opened: GIT_OBJECT_DIRECTORY, GIT_ALTERNATE_OBJECT_DIRECTORIES,
// GIT_INDEX_FILE, GIT_NAMESPACE.
struct RepositoryEnvironment {
    std::optional<std::string> object_directory;
    std::optional<std::string> alternate_object_directories;
    std::optional<std::string> index_file;
    std::optional<std::string> name_space;

    static RepositoryEnvironment from_process();
};

// The shared handle of an open repository. Its object database (thread-safe
// in libgit2) is shared by every working handle made from it, so that all
// threads read blobs through one set of pack mappings and caches.
class Repository {
public:
    // Opens the repository at `path` with the default options: `path/.git`
    // (a directory, or a file that points elsewhere) or `path` itself as the
    // Git directory, never a parent of `path`. Git's configuration files are
    // read as usual; GIT_OBJECT_DIRECTORY, GIT_ALTERNATE_OBJECT_DIRECTORIES,
    // GIT_INDEX_FILE and GIT_NAMESPACE apply unless `repository_environment`
    // is false (they describe the repository the user names, not its
    // submodules).
    static Result<Repository> open(const std::string& path, bool repository_environment = true);

    // Makes a working handle for the calling thread.
    Result<WorkingHandle> working_handle() const;

    // Makes a working handle with an object database of its own, for a
    // thread whose reads should not wait on the locks and caches that the
    // shared database's readers hold (the history count beside the workers).
    Result<WorkingHandle> separate_working_handle() const;

    // The Git directory, with a trailing "/".
    const std::string& git_dir() const { return git_dir_; }
    // The directory shared by all worktrees (the Git directory itself for a
    // repository without linked worktrees), with a trailing "/".
    const std::string& common_dir() const { return common_dir_; }
    // The worktree, with a trailing "/"; empty for a bare repository.
    const std::string& work_dir() const { return work_dir_; }

private:
    Repository() = default;
    std::string open_path_;
    RepositoryEnvironment environment_;
    std::shared_ptr<SharedObjects> objects_;
    std::string git_dir_;
    std::string common_dir_;
    std::string work_dir_;
};

// The commit id of HEAD of the repository that holds `path`, searching from
// `path` upward (bounded by GIT_CEILING_DIRECTORIES). A HEAD that names a
// branch without commits gives "Branch '{full name}' does not have any
// commits".
Result<ObjectId> discover_head_commit(const std::string& path);

// The contents of one blob, held without copying.
class BlobData {
public:
    BlobData() = default;
    BlobData(BlobData&& other) noexcept;
    BlobData& operator=(BlobData&& other) noexcept;
    BlobData(const BlobData&) = delete;
    BlobData& operator=(const BlobData&) = delete;
    ~BlobData();

    std::string_view bytes() const;

private:
    friend class WorkingHandle;
    explicit BlobData(git_odb_object* object) : object_(object) {}
    git_odb_object* object_ = nullptr;
};

// A repository opened for one thread.
class WorkingHandle {
public:
    WorkingHandle(WorkingHandle&& other) noexcept;
    WorkingHandle& operator=(WorkingHandle&& other) noexcept;
    WorkingHandle(const WorkingHandle&) = delete;
    WorkingHandle& operator=(const WorkingHandle&) = delete;
    ~WorkingHandle();

    // The tree of the commit `commit`. The object must be a commit (a tag,
    // tree or blob is an error; tags are not followed) and its tree must be
    // there and be a tree.
    Result<ObjectId> commit_tree(const ObjectId& commit);

    // Calls `visit` for every entry of the tree `tree` in stored order. The
    // empty tree needs no lookup. An object that is missing or not a tree is
    // an error.
    Status for_each_tree_entry(const ObjectId& tree, const std::function<Status(const TreeEntry&)>& visit);

    // The entry at `path` ("/"-separated components) below the tree `tree`;
    // empty when there is none.
    Result<std::optional<std::pair<std::uint32_t, ObjectId>>> tree_entry_by_path(const ObjectId& tree,
                                                                                 std::string_view path);

    // Kind and size of an object without reading it; empty when the object
    // is not there.
    Result<std::optional<ObjectHeader>> object_header(const ObjectId& id);

    // The contents of a blob; empty when the object is not there. An object
    // of another kind is an error.
    Result<std::optional<BlobData>> read_blob(const ObjectId& id);

    // The commit that HEAD names (the unborn-branch message as above).
    Result<ObjectId> head_commit();

    // The blob id of `path` in the repository's index; empty when the index
    // has no such entry.
    Result<std::optional<ObjectId>> index_entry(std::string_view path);

    // The parent ids of a commit object read raw; empty when the object is
    // not there or not a commit.
    std::optional<std::vector<ObjectId>> commit_parents(const ObjectId& commit);

    // True when the object database holds `id`; false also when it cannot
    // be asked.
    bool has_object(const ObjectId& id);

    // The boolean `name` of the repository's configuration; `fallback` when
    // it is not set or not a boolean.
    bool config_bool(const char* name, bool fallback);

    const std::string& git_dir() const { return git_dir_; }
    const std::string& common_dir() const { return common_dir_; }
    const std::string& work_dir() const { return work_dir_; }

private:
    friend class Repository;
    friend Result<ObjectId> discover_head_commit(const std::string& path);
    explicit WorkingHandle(git_repository* repo, std::shared_ptr<SharedObjects> shared = nullptr);
    Result<git_odb*> odb();

    git_repository* repo_ = nullptr;
    git_odb* odb_ = nullptr;
    std::shared_ptr<SharedObjects> shared_;
    std::string git_dir_;
    std::string common_dir_;
    std::string work_dir_;
};

// One submodule to index.
struct SubmoduleEntry {
    std::string path;    // as configured, valid UTF-8, "/"-separated
    ObjectId commit_id;  // the gitlink that HEAD's tree records at `path`
};

// The submodules of the repository of `handle`: configuration from the
// worktree's `.gitmodules`, else the index's entry, else HEAD's tree; names
// in order of first occurrence; a submodule is left out when its path is
// refused, not UTF-8, repeats an earlier submodule's path, or has no gitlink
// in HEAD's tree. Errors: the configuration cannot be read or parsed, the
// index cannot be read, HEAD cannot be resolved when the configuration has to
// come from its tree, the configuration is larger than kMaxGitmodulesSize.
Result<std::vector<SubmoduleEntry>> list_submodules(WorkingHandle& handle);

class CommitGraph;

// The walk behind count_commits, in two steps: `start` reads what the walk
// needs (the repository's `shallow` file, its commit-graph) and is the only
// step that can fail; `run` walks and gives the count. The handle must
// outlive the walk.
class CommitWalk {
public:
    // Fails when the shallow file cannot be read.
    static Result<CommitWalk> start(WorkingHandle& handle, const ObjectId& commit);
    CommitWalk(CommitWalk&&) noexcept;
    CommitWalk& operator=(CommitWalk&&) noexcept;
    ~CommitWalk();

    // Walks once; the commit-graph is released at the end.
    std::uint64_t run();

private:
    CommitWalk(WorkingHandle& handle, const ObjectId& commit);
    WorkingHandle* handle_;
    ObjectId commit_;
    std::unordered_set<ObjectId, ObjectIdHash> shallow_;
    std::unique_ptr<CommitGraph> graph_;
};

// The number of commits of a breadth-first walk over all parents starting at
// `commit` (included), each commit once, not following the parents of the
// commits listed in the repository's `shallow` file nor of commits that
// cannot be read (which still count). Parents come from the repository's
// commit-graph for the commits it holds, unless core.commitGraph is false or
// the graph cannot be used; the count is the same either way. Fails when the
// shallow file cannot be read or is larger than kMaxShallowFileSize.
Result<std::uint64_t> count_commits(WorkingHandle& handle, const ObjectId& commit);

// The number of commits whose parents the walks of this process have taken
// from a commit-graph so far, rather than from the commit objects; a walk
// adds its share when it ends. Lets a test tell that a graph was used.
std::uint64_t commits_read_from_graph();

}  // namespace pindle::git
