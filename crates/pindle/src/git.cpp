/*
 * Reads Git repositories through libgit2 and turns its codes and owned pointers into results and
 * values that clean up after themselves. Repositories are opened through one helper, which sets up
 * the library first and then applies the environment overrides. A Repository keeps one object
 * database that its ordinary working handles borrow, while each handle has a git_repository of its
 * own for trees, references, index and configuration. The submodule list and the commit walk are
 * built on those handle reads. A walk must be started before it runs, and it shares no state with
 * other walks except a process-wide counter.
 */
#include "git.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <git2.h>
#include <git2/sys/repository.h>

#include "commit_graph.h"
#include "file_io.h"
#include "gitmodules.h"
#include "text.h"
#include "ignore/src/utf8.h"

namespace pindle::git {
namespace {

// The static local runs its initialiser once, and other threads arriving meanwhile wait for it, so
// the process-wide options are set before any of them opens a repository through open_raw.
void ensure_library() {
    static const int initialised = [] {
        git_libgit2_init();
        // Every object of a build is read once (trees by the walk, blobs by
        // the workers, commits by the history count): the library's object
        // cache would only hold memory.
        git_libgit2_opts(GIT_OPT_ENABLE_CACHING, 0);
        // An object read is not hashed again to compare with its id: Git's
        // own readers do not do it either (its zlib stream carries a
        // checksum of its own), and the collision-detecting SHA-1 costs
        // about as much CPU per byte as cutting the text into n-grams.
        git_libgit2_opts(GIT_OPT_ENABLE_STRICT_HASH_VERIFICATION, 0);
        // Pack files are read through mapped windows, and each page read
        // stays resident while its window is mapped. By default a whole pack
        // stays mapped (windows of 1 GiB, 8 GiB in all); windows of 8 MiB, at
        // most 32 MiB of them at once, keep that part of a build's memory
        // small whatever the size of the packs.
        git_libgit2_opts(GIT_OPT_SET_MWINDOW_SIZE, std::size_t{8} << 20);
        // These options travel through a variadic call that reads a size_t, so the value must have
        // exactly that type; a plain int literal would be read wrongly. The shift gives 32 *
        // 1,048,576 bytes, room for four 8 MiB windows.
        git_libgit2_opts(GIT_OPT_SET_MWINDOW_MAPPED_LIMIT, std::size_t{32} << 20);
        return 0;
    }();
    (void)initialised;
}

// The message of the last libgit2 failure on this thread.
Error library_error(int code) {
    // The message lives in library memory for this thread, so it is copied before git_error_clear
    // drops it. Clearing keeps an old message from being attached to a later failure that sets
    // none.
    const git_error* e = git_error_last();
    std::string message = (e && e->message) ? std::string(e->message) : fmt::format("libgit2 error {}", code);
    git_error_clear();
    return Error(std::move(message));
}

// Reinterprets the 20 raw id bytes in place, without a copy, so the pointer is good only as long
// as `id` is.
const git_oid* as_oid(const ObjectId& id) { return reinterpret_cast<const git_oid*>(id.bytes.data()); }

// Copies the bytes out, since the git_oid usually sits inside a library object that the caller
// frees right afterwards.
ObjectId from_oid(const git_oid* oid) {
    ObjectId id;
    std::memcpy(id.bytes.data(), oid->id, 20);
    return id;
}

// Null comes from libgit2 for a directory that does not exist, such as the worktree of a bare
// repository, and maps to an empty string rather than "/". "/a" becomes "/a/" and "/a/" stays as
// it is, so callers can append a file name directly.
std::string with_slash(const char* path) {
    if (!path || !*path) return {};
    std::string s(path);
    if (s.back() != '/') s.push_back('/');
    return s;
}

// Keeps an unset variable (nullopt) apart from one set to the empty string; from_process later
// folds the two together for the variables it reads.
std::optional<std::string> environment(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// The order matters: the object directory replaces the database first, so the alternates are then
// added to the replacement and not to the database that is being dropped. On failure the
// repository may be partly changed, and open_raw frees it.
Status apply_environment(git_repository* repo, const RepositoryEnvironment& env) {
    if (const auto& dir = env.object_directory) {
        git_odb* odb = nullptr;
        if (int rc = git_odb_open(&odb, dir->c_str()); rc < 0) return fail(library_error(rc));
        int rc = git_repository_set_odb(repo, odb);
        // The repository took its own reference in set_odb, so the local one is released whether
        // or not the call succeeded.
        git_odb_free(odb);
        if (rc < 0) return fail(library_error(rc));
    }
    if (const auto& alts = env.alternate_object_directories) {
        git_odb* odb = nullptr;
        if (int rc = git_repository_odb(&odb, repo); rc < 0) return fail(library_error(rc));
        std::string_view rest = *alts;
        // Takes one ":"-separated directory per round and skips empty ones. "/a::/b" gives "/a",
        // then an empty piece that is skipped, then "/b", where no colon is left and `rest`
        // becomes empty, which ends the loop.
        while (!rest.empty()) {
            std::size_t colon = rest.find(':');
            std::string one(rest.substr(0, colon));
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
            if (one.empty()) continue;
            if (int rc = git_odb_add_disk_alternate(odb, one.c_str()); rc < 0) {
                git_odb_free(odb);
                return fail(library_error(rc));
            }
        }
        git_odb_free(odb);
    }
    if (const auto& index_file = env.index_file) {
        git_index* index = nullptr;
        if (int rc = git_index_open(&index, index_file->c_str()); rc < 0) return fail(library_error(rc));
        git_repository_set_index(repo, index);
        // As with the database, the repository holds a reference of its own, so this drops just
        // the local one.
        git_index_free(index);
    }
    if (const auto& ns = env.name_space) {
        if (int rc = git_repository_set_namespace(repo, ns->c_str()); rc < 0) return fail(library_error(rc));
    }
    return {};
}

// On success the caller owns the returned pointer and must free it or hand it to an owner; here
// that is a SharedObjects or a WorkingHandle. On failure nothing is left open.
Result<git_repository*> open_raw(const std::string& path, unsigned flags, const char* ceiling,
                                 const RepositoryEnvironment& env) {
    ensure_library();
    git_repository* repo = nullptr;
    if (int rc = git_repository_open_ext(&repo, path.c_str(), flags, ceiling); rc < 0) return fail(library_error(rc));
    if (auto applied = apply_environment(repo, env); !applied) {
        git_repository_free(repo);
        return fail(std::move(applied.error()));
    }
    return repo;
}

// The word used in error messages that say what an object is when another kind was expected.
const char* kind_name(git_object_t type) {
    switch (type) {
        case GIT_OBJECT_COMMIT: return "commit";
        case GIT_OBJECT_TREE: return "tree";
        case GIT_OBJECT_BLOB: return "blob";
        case GIT_OBJECT_TAG: return "tag";
        default: return "object";
    }
}

ObjectKind kind_of(git_object_t type) {
    switch (type) {
        case GIT_OBJECT_COMMIT: return ObjectKind::Commit;
        case GIT_OBJECT_TREE: return ObjectKind::Tree;
        case GIT_OBJECT_BLOB: return ObjectKind::Blob;
        case GIT_OBJECT_TAG: return ObjectKind::Tag;
        default: return ObjectKind::Other;
    }
}

// Reads a whole file of the repository; empty when it does not exist. Only
// a regular file is read, up to the size it had when opened: a FIFO or a
// device in its place (a link to /dev/zero) is an error, not a wait or a
// read without end, and so is a file larger than `max_size`.
Result<std::optional<std::string>> read_file_if_present(const std::string& path, std::uint64_t max_size) {
    auto file = RegularFile::open(path);
    if (!file) {
        // ENOTDIR counts as absent too: it means that a parent component of the path is not a
        // directory, so the file cannot exist. Other errors are reported, so that an unreadable
        // file is not taken for a missing one.
        const int err = file.error().os_code();
        if (err == ENOENT || err == ENOTDIR) return std::optional<std::string>();
        return fail(std::move(file.error()).context(fmt::format("failed to read {}", path)));
    }
    // Checked before the string is allocated, because the buffer is sized from what the file
    // claims to hold. A file of exactly `max_size` bytes is still read.
    if (file->size() > max_size) return fail(Error::from_os(EFBIG).context(fmt::format("failed to read {}", path)));
    std::string text(static_cast<std::size_t>(file->size()), '\0');
    if (auto read = file->read_at(0, text.data(), text.size()); !read) {
        return fail(std::move(read.error()).context(fmt::format("failed to read {}", path)));
    }
    return std::optional<std::string>(std::move(text));
}

// The text of a .gitmodules blob of the index or of a tree, which must
// exist; a blob larger than the bound is not read.
Result<std::string> read_gitmodules_blob(WorkingHandle& handle, const ObjectId& id) {
    const auto not_found = [&] { return fail(fmt::format("object not found - no match for id ({})", id.to_hex())); };
    // The header gives the size without handing over the contents, so the bound is applied before
    // the blob is loaded.
    auto header = handle.object_header(id);
    if (!header) return fail(std::move(header.error()));
    if (!*header) return not_found();
    if ((*header)->size > kMaxGitmodulesSize)
        return fail(Error::from_os(EFBIG).context(fmt::format("failed to read .gitmodules blob {}", id.to_hex())));
    auto blob = handle.read_blob(id);
    if (!blob) return fail(std::move(blob.error()));
    if (!*blob) return not_found();
    // Copies the bytes, because the view points into the blob object, which is freed on return.
    return std::string((*blob)->bytes());
}

}  // namespace

// ---------------------------------------------------------------- Repository

RepositoryEnvironment RepositoryEnvironment::from_process() {
    // A variable set to the empty string is treated as unset, so that it does not become an empty
    // path for the object directory or the index.
    auto non_empty = [](const char* name) -> std::optional<std::string> {
        auto v = environment(name);
        if (v && v->empty()) return std::nullopt;
        return v;
    };
    return RepositoryEnvironment{non_empty("GIT_OBJECT_DIRECTORY"), non_empty("GIT_ALTERNATE_OBJECT_DIRECTORIES"),
                                 non_empty("GIT_INDEX_FILE"), non_empty("GIT_NAMESPACE")};
}

// The object database of a repository, opened once and read by many threads
// (libgit2 locks inside the database). The repository it came from stays
// open beside it and is never used otherwise.
struct SharedObjects {
    git_repository* anchor = nullptr;
    git_odb* odb = nullptr;
    SharedObjects() = default;
    SharedObjects(const SharedObjects&) = delete;
    SharedObjects& operator=(const SharedObjects&) = delete;
    // Either pointer may still be null when Repository::open fails halfway. The database reference
    // goes before the repository it was taken from.
    ~SharedObjects() {
        if (odb) git_odb_free(odb);
        if (anchor) git_repository_free(anchor);
    }
};

Result<Repository> Repository::open(const std::string& path, bool repository_environment) {
    const RepositoryEnvironment env =
        repository_environment ? RepositoryEnvironment::from_process() : RepositoryEnvironment{};
    auto raw = open_raw(path, GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr, env);
    if (!raw) return fail(std::move(raw.error()));
    auto objects = std::make_shared<SharedObjects>();
    // The holder owns the repository from here on, so the early return below frees it without
    // further code.
    objects->anchor = *raw;
    if (int rc = git_repository_odb(&objects->odb, *raw); rc < 0) {
        // Makes sure the destructor finds null and not whatever the failed call may have left.
        objects->odb = nullptr;
        return fail(library_error(rc));
    }
    Repository repo;
    repo.objects_ = std::move(objects);
    repo.open_path_ = path;
    repo.environment_ = env;
    repo.git_dir_ = with_slash(git_repository_path(*raw));
    repo.common_dir_ = with_slash(git_repository_commondir(*raw));
    if (repo.common_dir_.empty()) repo.common_dir_ = repo.git_dir_;
    repo.work_dir_ = with_slash(git_repository_workdir(*raw));
    return repo;
}

// Opens a fresh git_repository with the path and environment recorded at open time, so a later
// change of the process environment has no effect on it. The shared_ptr passed along keeps the
// common database alive even if the Repository goes first.
Result<WorkingHandle> Repository::working_handle() const {
    auto raw = open_raw(open_path_, GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr, environment_);
    if (!raw) return fail(std::move(raw.error()));
    return WorkingHandle(*raw, objects_);
}

Result<WorkingHandle> Repository::separate_working_handle() const {
    auto raw = open_raw(open_path_, GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr, environment_);
    if (!raw) return fail(std::move(raw.error()));
    // With no shared database passed, the handle's odb() takes the database of its own newly
    // opened repository on first use.
    return WorkingHandle(*raw);
}

Result<ObjectId> discover_head_commit(const std::string& path) {
    // Zero flags let libgit2 search the parent directories, unlike the opens of Repository, which
    // pass NO_SEARCH.
    unsigned flags = 0;
    if (auto across = environment("GIT_DISCOVERY_ACROSS_FILESYSTEM")) {
        // The comparison ignores ASCII case, so "TRUE" and "On" count as well. Other values, such
        // as "0", leave the search within one file system.
        for (std::string_view yes : {"1", "true", "yes", "on"}) {
            if (text::ascii_iequals(*across, yes)) flags |= GIT_REPOSITORY_OPEN_CROSS_FS;
        }
    }
    // Kept in a local because open_raw receives a pointer into this string.
    auto ceiling = environment("GIT_CEILING_DIRECTORIES");
    auto raw = open_raw(path, flags, ceiling ? ceiling->c_str() : nullptr, RepositoryEnvironment::from_process());
    if (!raw) return fail(std::move(raw.error()));
    // Takes ownership of the raw repository, which is closed when the function returns with either
    // the id or an error.
    WorkingHandle handle(*raw);
    return handle.head_commit();
}

// ---------------------------------------------------------------- BlobData

BlobData::BlobData(BlobData&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}

// The self-move check comes first, since freeing the object and then taking it from `other` would
// leave a pointer to freed memory.
BlobData& BlobData::operator=(BlobData&& other) noexcept {
    if (this != &other) {
        if (object_) git_odb_object_free(object_);
        object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
}

BlobData::~BlobData() {
    if (object_) git_odb_object_free(object_);
}

// The view points into the library object, so it ends with this BlobData or when the object is
// moved over. A default-constructed or moved-from value gives an empty view.
std::string_view BlobData::bytes() const {
    if (!object_) return {};
    return std::string_view(static_cast<const char*>(git_odb_object_data(object_)), git_odb_object_size(object_));
}

// ---------------------------------------------------------------- WorkingHandle

WorkingHandle::WorkingHandle(git_repository* repo, std::shared_ptr<SharedObjects> shared)
    : repo_(repo), shared_(std::move(shared)) {
    git_dir_ = with_slash(git_repository_path(repo));
    common_dir_ = with_slash(git_repository_commondir(repo));
    if (common_dir_.empty()) common_dir_ = git_dir_;
    work_dir_ = with_slash(git_repository_workdir(repo));
}

// The raw pointers are exchanged with null so that the destructor of the moved-from handle frees
// nothing.
WorkingHandle::WorkingHandle(WorkingHandle&& other) noexcept
    : repo_(std::exchange(other.repo_, nullptr)),
      odb_(std::exchange(other.odb_, nullptr)),
      shared_(std::move(other.shared_)),
      git_dir_(std::move(other.git_dir_)),
      common_dir_(std::move(other.common_dir_)),
      work_dir_(std::move(other.work_dir_)) {}

// Releases what this handle owns before taking over the other's pointers, the database reference
// ahead of the repository as in the destructor.
WorkingHandle& WorkingHandle::operator=(WorkingHandle&& other) noexcept {
    if (this != &other) {
        if (odb_) git_odb_free(odb_);
        if (repo_) git_repository_free(repo_);
        repo_ = std::exchange(other.repo_, nullptr);
        odb_ = std::exchange(other.odb_, nullptr);
        shared_ = std::move(other.shared_);
        git_dir_ = std::move(other.git_dir_);
        common_dir_ = std::move(other.common_dir_);
        work_dir_ = std::move(other.work_dir_);
    }
    return *this;
}

WorkingHandle::~WorkingHandle() {
    if (odb_) git_odb_free(odb_);
    if (repo_) git_repository_free(repo_);
}

// A borrowed shared database is returned without being stored in `odb_`, so the destructor does
// not free what SharedObjects owns. Otherwise the handle's own database is fetched on the first
// call and kept; after a failure `odb_` is null again and the next call retries.
Result<git_odb*> WorkingHandle::odb() {
    if (shared_) return shared_->odb;
    if (!odb_) {
        if (int rc = git_repository_odb(&odb_, repo_); rc < 0) {
            odb_ = nullptr;
            return fail(library_error(rc));
        }
    }
    return odb_;
}

// Looks the object up as any type, so that a wrong kind can be named in the message instead of
// ending in a general lookup error.
Result<ObjectId> WorkingHandle::commit_tree(const ObjectId& commit) {
    git_object* object = nullptr;
    if (int rc = git_object_lookup(&object, repo_, as_oid(commit), GIT_OBJECT_ANY); rc < 0)
        return fail(library_error(rc));
    git_object_t type = git_object_type(object);
    if (type != GIT_OBJECT_COMMIT) {
        git_object_free(object);
        return fail(fmt::format("the object {} is a {}, not a commit", commit.to_hex(), kind_name(type)));
    }
    // The id belongs to the commit object, so it is copied out before the object is freed.
    ObjectId tree = from_oid(git_commit_tree_id(reinterpret_cast<git_commit*>(object)));
    git_object_free(object);
    return tree;
}

Status WorkingHandle::for_each_tree_entry(const ObjectId& tree_id,
                                          const std::function<Status(const TreeEntry&)>& visit) {
    if (tree_id.is_empty_tree()) return {};
    git_tree* tree = nullptr;
    if (int rc = git_tree_lookup(&tree, repo_, as_oid(tree_id)); rc < 0) return fail(library_error(rc));
    Status result;
    std::size_t count = git_tree_entrycount(tree);
    // The loop ends at the first entry whose visit fails, and that failure is returned unchanged.
    // The tree stays open throughout because each entry's name is a view into it.
    for (std::size_t i = 0; i < count && result; ++i) {
        const git_tree_entry* e = git_tree_entry_byindex(tree, i);
        TreeEntry entry{static_cast<std::uint32_t>(git_tree_entry_filemode_raw(e)), git_tree_entry_name(e),
                        from_oid(git_tree_entry_id(e))};
        result = visit(entry);
    }
    git_tree_free(tree);
    return result;
}

Result<std::optional<std::pair<std::uint32_t, ObjectId>>> WorkingHandle::tree_entry_by_path(const ObjectId& tree_id,
                                                                                            std::string_view path) {
    using Found = std::optional<std::pair<std::uint32_t, ObjectId>>;
    if (tree_id.is_empty_tree()) return Found();
    git_tree* tree = nullptr;
    if (int rc = git_tree_lookup(&tree, repo_, as_oid(tree_id)); rc < 0) return fail(library_error(rc));
    git_tree_entry* entry = nullptr;
    // The library needs a terminated string, which a string_view does not promise.
    std::string p(path);
    int rc = git_tree_entry_bypath(&entry, tree, p.c_str());
    // The entry found by path is a copy owned by the caller, so the tree can go before the entry
    // is used. That entry in turn needs its own free below.
    git_tree_free(tree);
    // A missing path is an ordinary answer here, so the thread's error message is cleared instead
    // of being left for a later failure to pick up.
    if (rc == GIT_ENOTFOUND) {
        git_error_clear();
        return Found();
    }
    if (rc < 0) return fail(library_error(rc));
    Found found(std::in_place, static_cast<std::uint32_t>(git_tree_entry_filemode_raw(entry)),
                from_oid(git_tree_entry_id(entry)));
    git_tree_entry_free(entry);
    return found;
}

// Three outcomes are kept apart: a failed read is an error, a missing object is an empty optional,
// and a found one gives its kind and size.
Result<std::optional<ObjectHeader>> WorkingHandle::object_header(const ObjectId& id) {
    auto db = odb();
    if (!db) return fail(std::move(db.error()));
    std::size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    int rc = git_odb_read_header(&size, &type, *db, as_oid(id));
    if (rc == GIT_ENOTFOUND) {
        git_error_clear();
        return std::optional<ObjectHeader>();
    }
    if (rc < 0) return fail(library_error(rc));
    return std::optional<ObjectHeader>(ObjectHeader{kind_of(type), size});
}

Result<std::optional<BlobData>> WorkingHandle::read_blob(const ObjectId& id) {
    auto db = odb();
    if (!db) return fail(std::move(db.error()));
    git_odb_object* object = nullptr;
    int rc = git_odb_read(&object, *db, as_oid(id));
    if (rc == GIT_ENOTFOUND) {
        git_error_clear();
        return std::optional<BlobData>();
    }
    if (rc < 0) return fail(library_error(rc));
    // Wrapped before the kind is checked, so the error return for a tree, commit or tag frees the
    // object too.
    BlobData data(object);
    if (git_odb_object_type(object) != GIT_OBJECT_BLOB)
        return fail(
            fmt::format("the object {} is a {}, not a blob", id.to_hex(), kind_name(git_odb_object_type(object))));
    return std::optional<BlobData>(std::move(data));
}

Result<ObjectId> WorkingHandle::head_commit() {
    git_reference* head = nullptr;
    int rc = git_repository_head(&head, repo_);
    // HEAD names a branch that has no commit yet. The symbolic target, for example
    // "refs/heads/main", is read for the message; plain "HEAD" stands in when it cannot be read.
    if (rc == GIT_EUNBORNBRANCH) {
        git_error_clear();
        std::string name = "HEAD";
        git_reference* symbolic = nullptr;
        if (git_reference_lookup(&symbolic, repo_, "HEAD") == 0) {
            if (const char* target = git_reference_symbolic_target(symbolic)) name = target;
            git_reference_free(symbolic);
        }
        // Drops what a failed lookup may have recorded, as the message returned is built here.
        git_error_clear();
        return fail(fmt::format("Branch '{}' does not have any commits", name));
    }
    if (rc < 0) return fail(library_error(rc));
    git_object* commit = nullptr;
    // Peeling follows the reference to a commit, through annotated tag objects if there are any,
    // and fails if no commit is reached.
    rc = git_reference_peel(&commit, head, GIT_OBJECT_COMMIT);
    git_reference_free(head);
    if (rc < 0) return fail(library_error(rc));
    ObjectId id = from_oid(git_object_id(commit));
    git_object_free(commit);
    return id;
}

Result<std::optional<ObjectId>> WorkingHandle::index_entry(std::string_view path) {
    git_index* index = nullptr;
    if (int rc = git_repository_index(&index, repo_); rc < 0) return fail(library_error(rc));
    std::string p(path);
    // Stage 0 is the merged entry. A path in conflict has entries at the higher stages alone, so
    // it is reported as not found.
    const git_index_entry* entry = git_index_get_bypath(index, p.c_str(), 0);
    std::optional<ObjectId> found;
    // The entry is owned by the index, so its id is copied before the index is freed.
    if (entry) found = from_oid(&entry->id);
    git_index_free(index);
    return found;
}

// Reads the header by hand instead of building a commit object. A root commit gives an empty list,
// while nullopt stands for an object that is absent, unreadable, of another kind or malformed, so
// the two must not be confused.
std::optional<std::vector<ObjectId>> WorkingHandle::commit_parents(const ObjectId& commit) {
    auto db = odb();
    if (!db) return std::nullopt;
    git_odb_object* object = nullptr;
    if (git_odb_read(&object, *db, as_oid(commit)) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    BlobData data(object);
    if (git_odb_object_type(object) != GIT_OBJECT_COMMIT) return std::nullopt;
    std::string_view text = data.bytes();
    // Header: "tree <hex>\n", then one "parent <hex>\n" per parent.
    constexpr std::string_view tree_prefix = "tree ";
    constexpr std::string_view parent_prefix = "parent ";
    // The first line takes 5 bytes for "tree ", 40 hex digits and a newline, 46 in all. The length
    // check must come before the prefix is cut off.
    if (!text.starts_with(tree_prefix) || text.size() < tree_prefix.size() + 41) return std::nullopt;
    text.remove_prefix(tree_prefix.size() + 41);
    std::vector<ObjectId> parents;
    // Each round consumes 7 + 41 = 48 bytes. The parent lines stand together right after the tree
    // line, so the first line of another kind, normally "author", ends the loop.
    while (text.starts_with(parent_prefix)) {
        text.remove_prefix(parent_prefix.size());
        if (text.size() < 41 || text[40] != '\n') return std::nullopt;
        auto id = ObjectId::from_hex(text.substr(0, 40));
        if (!id) return std::nullopt;
        parents.push_back(*id);
        text.remove_prefix(41);
    }
    return parents;
}

bool WorkingHandle::has_object(const ObjectId& id) {
    auto db = odb();
    if (!db) return false;
    // Compared with 1 so that no other return value counts as present.
    return git_odb_exists(*db, as_oid(id)) == 1;
}

bool WorkingHandle::config_bool(const char* name, bool fallback) {
    git_config* config = nullptr;
    // A snapshot gives one consistent view of the configuration for the lookup. Failing to get it
    // is treated like an unset value: the error is cleared and the fallback returned.
    if (git_repository_config_snapshot(&config, repo_) < 0) {
        git_error_clear();
        return fallback;
    }
    int value = 0;
    const int rc = git_config_get_bool(&value, config, name);
    git_config_free(config);
    if (rc < 0) {
        git_error_clear();
        return fallback;
    }
    return value != 0;
}

// The first source that exists wins, even when it is empty: an empty worktree file means no
// submodules and does not lead on to the index. The commit ids come from HEAD's tree in each case,
// whichever source gave the paths.
Result<std::vector<SubmoduleEntry>> list_submodules(WorkingHandle& handle) {
    // The configuration: the worktree's file, else the index's entry, else HEAD's tree.
    std::optional<std::string> text;
    // A bare repository has no worktree, so its search begins at the index.
    if (!handle.work_dir().empty()) {
        auto file = read_file_if_present(handle.work_dir() + ".gitmodules", kMaxGitmodulesSize);
        if (!file) return fail(std::move(file.error()));
        text = std::move(*file);
    }
    if (!text) {
        auto entry = handle.index_entry(".gitmodules");
        if (!entry) return fail(std::move(entry.error()));
        if (*entry) {
            auto blob = read_gitmodules_blob(handle, **entry);
            if (!blob) return fail(std::move(blob.error()));
            text = std::move(*blob);
        }
    }
    std::optional<Result<ObjectId>> head_tree;  // resolved once, on first need
    // Caches a failure as well as a success, so an unresolvable HEAD is not tried again for each
    // section. The reference it returns points into `head_tree`, which is why the error below is
    // copied and not moved out.
    auto resolve_head_tree = [&]() -> Result<ObjectId>& {
        if (!head_tree) {
            auto head = handle.head_commit();
            head_tree = head ? handle.commit_tree(*head) : Result<ObjectId>(fail(std::move(head.error())));
        }
        return *head_tree;
    };
    if (!text) {
        auto& tree = resolve_head_tree();
        if (!tree) return fail(tree.error());
        auto entry = handle.tree_entry_by_path(*tree, ".gitmodules");
        if (!entry) return fail(std::move(entry.error()));
        // None of the three places has a configuration, which means no submodules and is not an
        // error.
        if (!*entry) return std::vector<SubmoduleEntry>();
        auto blob = read_gitmodules_blob(handle, (*entry)->second);
        if (!blob) return fail(std::move(blob.error()));
        text = std::move(*blob);
    }

    auto sections = parse_gitmodules(*text);
    if (!sections) return fail(std::move(sections.error()));

    std::vector<SubmoduleEntry> list;
    std::unordered_set<std::string> seen_paths;
    for (auto& section : *sections) {
        if (!section.path || !is_acceptable_submodule_path(*section.path)) continue;
        if (!ignore::utf8::is_valid(*section.path)) continue;
        // Two sections naming one path would index the same files twice.
        if (seen_paths.contains(*section.path)) continue;
        auto& tree = resolve_head_tree();
        // When the configuration came from the worktree or the index, an unresolvable HEAD is not
        // an error: no section finds a gitlink and the list ends up empty.
        if (!tree) continue;
        auto entry = handle.tree_entry_by_path(*tree, *section.path);
        if (!entry || !*entry) continue;
        // Compares just the type bits. A regular file of mode 100644 is 0x81A4 and masks to
        // 0x8000, so it is skipped; a gitlink, 160000, masks to 0xE000 and passes.
        if (((*entry)->first & kModeTypeMask) != kModeGitlink) continue;
        // Must stay before the next line, which moves the path out of the section.
        seen_paths.insert(*section.path);
        list.push_back(SubmoduleEntry{std::move(*section.path), (*entry)->second});
    }
    return list;
}

// ---------------------------------------------------------------- ancestry

namespace {
// Atomic because walks on different threads may add to it.
std::atomic<std::uint64_t> commits_from_graph_total{0};
}  // namespace

CommitWalk::CommitWalk(WorkingHandle& handle, const ObjectId& commit) : handle_(&handle), commit_(commit) {}
// The moves and the destructor are defaulted here and not in the header, since the unique_ptr
// needs the full CommitGraph type, which the header merely declares.
CommitWalk::CommitWalk(CommitWalk&&) noexcept = default;
CommitWalk& CommitWalk::operator=(CommitWalk&&) noexcept = default;
CommitWalk::~CommitWalk() = default;

// Collects the shallow ids into a set and loads the graph. An unreadable or malformed shallow file
// is an error because it would change the count, whereas a graph that cannot be loaded is passed
// over and parents come from the commit objects.
Result<CommitWalk> CommitWalk::start(WorkingHandle& handle, const ObjectId& commit) {
    CommitWalk walk(handle, commit);
    // Both files are looked up in the common directory, so linked worktrees share them with the
    // main repository.
    const std::string shallow_path = handle.common_dir() + "shallow";
    auto file = read_file_if_present(shallow_path, kMaxShallowFileSize);
    if (!file) return fail(std::move(file.error()));
    if (*file) {
        std::string_view rest = **file;
        while (!rest.empty()) {
            std::size_t nl = rest.find('\n');
            std::string_view line = rest.substr(0, nl);
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
            // Trailing whitespace, such as a carriage return, is removed before the hex is parsed,
            // and lines left empty are skipped.
            line = text::trim_ascii_whitespace_end(line);
            if (line.empty()) continue;
            auto id = ObjectId::from_hex(line);
            if (!id)
                return fail(fmt::format("invalid entry in shallow file {}: {}", shallow_path, id.error().message()));
            walk.shallow_.insert(*id);
        }
    }
    if (handle.config_bool("core.commitGraph", true)) {
        if (auto graph = CommitGraph::load(handle.common_dir() + "objects/"))
            walk.graph_ = std::make_unique<CommitGraph>(std::move(*graph));
    }
    return walk;
}

// A commit is marked when it is put on a list and counted when it is taken off, so one reached
// through several children counts once. With a merge M of A and B that both descend from R, R is
// marked through one of them and ignored through the other, and the count is 4.
std::uint64_t CommitWalk::run() {
    WorkingHandle& handle = *handle_;
    const CommitGraph* graph = graph_.get();
    // Commits the graph holds are tracked by position, the others by id.
    // The count does not depend on the order of the walk, so each kind has a
    // list of its own.
    constexpr std::uint8_t kSeen = 1;
    constexpr std::uint8_t kShallow = 2;
    // One byte of flags per graph position, empty without a graph.
    std::vector<std::uint8_t> state(graph ? graph->size() : 0);
    if (graph) {
        for (const ObjectId& id : shallow_) {
            // Shallow commits the graph holds are flagged by position, which spares a hash lookup
            // per commit in the walk. Those outside the graph are caught by the set lookup further
            // down.
            if (auto position = graph->find(id)) state[*position] |= kShallow;
        }
    }
    std::vector<std::uint32_t> positions;
    std::unordered_set<ObjectId, ObjectIdHash> seen;
    std::deque<ObjectId> queue;
    // Sends an id to exactly one of the two lists. A commit the graph holds must not enter `seen`
    // as well, or it could be counted twice.
    auto reach = [&](const ObjectId& id) {
        if (graph) {
            if (auto position = graph->find(id)) {
                if (!(state[*position] & kSeen)) {
                    state[*position] |= kSeen;
                    positions.push_back(*position);
                }
                return;
            }
        }
        if (seen.insert(id).second) queue.push_back(id);
    };
    reach(commit_);

    std::uint64_t count = 0;
    std::uint64_t from_graph = 0;
    std::vector<std::uint32_t> parents;
    CommitGraph::EdgeMarks edge_marks = graph ? graph->edge_marks() : CommitGraph::EdgeMarks();
    while (!queue.empty() || !positions.empty()) {
        // Graph commits are drained first. The id queue moves on when no positions are left, and
        // its commits may lead back into the graph through `reach`.
        if (!positions.empty()) {
            const std::uint32_t current = positions.back();
            positions.pop_back();
            // Counted before the shallow and missing-object checks, so a commit at such a boundary
            // is part of the total and just its parents are left out.
            ++count;
            if (state[current] & kShallow) continue;
            // The graph gives parents without the object, yet a commit whose
            // object is gone is not followed, with or without a graph.
            if (!handle.has_object(graph->id_at(current))) continue;
            parents.clear();
            graph->parents_once(current, parents, edge_marks);
            ++from_graph;
            // These parents are already positions, so they are marked directly, without the id
            // lookup that `reach` would need.
            for (const std::uint32_t p : parents) {
                if (!(state[p] & kSeen)) {
                    state[p] |= kSeen;
                    positions.push_back(p);
                }
            }
            continue;
        }
        // Copied, because pop_front destroys the element that front() refers to.
        ObjectId current = queue.front();
        queue.pop_front();
        ++count;
        if (shallow_.contains(current)) continue;
        auto commit_parents = handle.commit_parents(current);
        if (!commit_parents) continue;  // unreadable: counted, not followed
        for (const auto& p : *commit_parents) reach(p);
    }
    // The graph's bytes are not needed any more while the build goes on.
    graph_.reset();
    // Relaxed order is enough: the counter guards no other data, and the sum is the same in
    // whatever order the walks add to it.
    commits_from_graph_total.fetch_add(from_graph, std::memory_order_relaxed);
    return count;
}

std::uint64_t commits_read_from_graph() { return commits_from_graph_total.load(std::memory_order_relaxed); }

// Runs both steps in one call, for callers that have no need to learn of a start failure before
// the walk itself.
Result<std::uint64_t> count_commits(WorkingHandle& handle, const ObjectId& commit) {
    auto walk = CommitWalk::start(handle, commit);
    if (!walk) return fail(std::move(walk.error()));
    return walk->run();
}

}  // namespace pindle::git
