// The index build: walks the tree of one commit of the main repository and
// of each of its submodules, turns every accepted text file into a document
// whose sparse n-gram hashes go into the shared postings, then merges the
// postings with the spill segments and has the index directory written.
//
// Per repository, the walk runs on the calling thread and sends every
// non-tree entry into a bounded channel of 256 entries, while every thread of
// the pool runs one worker that takes entries out of it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "channel.h"
#include "disk_index.h"
#include "error.h"
#include "filter.h"
#include "git.h"
#include "ngrams.h"
#include "index_build_config.h"
#include "postings_merge.h"
#include "postings_batch.h"
#include "spill_segment.h"
#include "thread_pool.h"

namespace pindle {

// Room of the blob channel.
inline constexpr std::size_t kBlobChannelCapacity = 256;
// Largest object the worker reads: 2 MiB.
inline constexpr std::uint64_t kMaxObjectSize = 2 * 1024 * 1024;
// Largest average line length of an indexed file.
inline constexpr std::uint64_t kMaxAverageLineLength = 1024;

// One non-tree entry of a walked tree: its object id and its full path in
// the walked repository, components joined with "/" (bytes, maybe not UTF-8).
struct BlobEntry {
    git::ObjectId object_id;
    std::string path;
};

// The first failure that makes the build's postings incomplete (a spill that
// failed inside a worker). Once one is recorded, the workers only drain the
// channel, and the build ends with that error.
class BuildFailure {
public:
    void record(Error error);
    bool failed() const { return failed_.load(std::memory_order_acquire); }
    std::optional<Error> error() const;

private:
    std::atomic<bool> failed_{false};
    mutable std::mutex mutex_;
    std::optional<Error> error_;
};

// What every worker of one repository shares.
struct WorkerContext {
    const git::Repository& repository;
    const Receiver<BlobEntry>& receiver;
    std::optional<std::string> prefix;  // the submodule's path; absent for the main repository
    const PathFilter& filter;
    std::atomic<std::uint64_t>& accepted_files;
    IndexBuildConfig& config;
    BuildFailure& failure;             // the whole build's
    BuildFailure& repository_failure;  // this repository's (a worker that cannot read it)
};

// The document path of an entry: the entry's path, or for a submodule its
// path joined with "\" (unless it already ends in "\" or "/") in front.
std::string join_document_path(const std::optional<std::string>& prefix, std::string_view path);

// Appends the document to the list and gives its id (its position).
DocumentId register_document(IndexBuildConfig& config, std::string_view path);

// Line statistics of one file's contents.
struct LineStats {
    std::uint64_t lines = 0;
    std::uint64_t total_length = 0;
};

// Cuts `contents` into lines (each ends after a "\n"; the text after the last
// "\n" is one more line when not empty; one "\n" is removed and then, only
// then, one "\r" before it) and appends the n-gram hashes of every line,
// empty lines included, to `hashes`.
LineStats collect_line_ngrams(const NgramExtractor& extractor, std::string_view contents,
                              std::vector<NgramHash>& hashes);

// Removes the repeated values of a file's hash list, keeping the first of
// each where it stands. A file's lines give several times as many hashes as
// it has distinct ones; a set in open addressing, sized by what it holds and
// kept between files, finds the repeats without sorting. A file may be given
// in parts: each part is checked against everything kept before it. The
// set's hash is keyed at random, so no file can make its values collide on
// purpose.
class HashDeduplicator {
public:
    HashDeduplicator();
    // Removes from hashes[from..] each value seen before, in the file's
    // earlier parts (which hashes[..from) holds) or earlier in this part.
    // A call with `from` 0 starts a new file.
    void apply(std::vector<NgramHash>& hashes, std::size_t from = 0);
    // Gives up the room of the set when it is larger than `entries`.
    void shrink(std::size_t entries);

private:
    std::size_t slot_of(NgramHash hash) const { return static_cast<std::size_t>(((hash ^ key0_) * key1_) >> shift_); }
    void start();

    std::uint64_t key0_;
    std::uint64_t key1_;
    unsigned shift_ = 64;
    // The set: the first size_ entries of table_, all 0 beyond; 0 marks a
    // free slot, and the value 0 itself is tracked apart.
    std::vector<NgramHash> table_;
    std::size_t size_ = 0;
    std::size_t used_ = 0;
    bool zero_ = false;
};

// A file's contents are cut into lines and hashed in parts of this many
// bytes (and up to the end of the line that passes it): the hash list then
// holds the distinct hashes of the parts before and the raw ones of one part
// only, however large the file.
inline constexpr std::size_t kFilePartBytes = 64 * 1024;

// Fills `hashes` (empty on entry) with the n-gram hashes of every line of
// `contents`, each value once, in the order first met; gives the line
// statistics of the whole file, as collect_line_ngrams would.
LineStats collect_file_ngrams(const NgramExtractor& extractor, std::string_view contents,
                              std::vector<NgramHash>& hashes, HashDeduplicator& deduplicator);

// Takes entries until the channel is empty and closed; indexes each file that
// passes every test, skipping the others silently.
void index_worker(const WorkerContext& context);

// Walks the commit's tree breadth-first and sends every non-tree entry. The
// sender is released before it returns, whatever the outcome.
Status walk_commit_tree(const git::Repository& repository, const git::ObjectId& commit, Sender<BlobEntry> sender);

// Indexes one repository at one commit: the walk on the calling thread (never
// a thread of `pool`), one worker on every pool thread. Gives the number of
// entries the filter accepted, or the failure recorded in `failure` during
// the call, or the walk's error, or the error of a worker that could not
// open the repository (its entries are lost, so the repository fails).
Result<std::uint64_t> index_repository(IndexBuildConfig& config, const git::Repository& repository,
                                       const git::ObjectId& commit, const std::optional<std::string>& prefix,
                                       const PathFilter& filter, ThreadPool& pool, BuildFailure& failure);

// The number of commits in a commit's history (git::CommitWalk), counted on
// a thread of its own from construction on, with an object database of its
// own so that its reads never wait on the locks of the workers' database.
// started() waits only for the walk's set-up (the one step that can fail);
// count() waits for the count. When no thread can be started, both run on
// the calling thread.
class HistoryCount {
public:
    HistoryCount(const git::Repository& repository, const git::ObjectId& commit);
    ~HistoryCount();
    HistoryCount(const HistoryCount&) = delete;
    HistoryCount& operator=(const HistoryCount&) = delete;

    Status started();
    // Only after started() has succeeded.
    std::uint64_t count();

private:
    void set_up();

    const git::Repository& repository_;
    const git::ObjectId commit_;
    std::optional<git::WorkingHandle> handle_;
    std::optional<git::CommitWalk> walk_;
    Status set_up_result_ = fail("the history count did not run");
    std::uint64_t count_ = 0;
    std::mutex mutex_;
    std::condition_variable set_up_done_;
    bool is_set_up_ = false;
    std::thread thread_;
};

// The whole build. Must not be called from a thread of `pool`. Gives the
// number of accepted files (main repository and every submodule indexed
// successfully) and the index directory. The spill directory is gone when it
// returns.
Result<std::pair<std::uint64_t, DiskIndex>> build_index(IndexBuildConfig config, const git::Repository& repository,
                                                        const std::string& worktree, const git::ObjectId& commit,
                                                        const std::string& cache_dir, const PathFilter& filter,
                                                        ThreadPool& pool);

}  // namespace pindle
