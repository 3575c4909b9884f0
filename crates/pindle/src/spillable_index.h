// The shared state of one index build and its postings: the build
// configuration (document list, postings map, spill-file list, each behind its
// own lock, plus the atomic memory estimate and segment counter), the
// in-memory postings map with its memory estimate, the spill of the map into
// segment files when the estimate reaches the memory limit, and the k-way
// merge of the map and all segments into one stream of posting lists in
// ascending hash order.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "file_io.h"
#include "platform.h"

namespace pindle {

class NgramExtractor;

using NgramHash = std::uint32_t;
using DocumentId = std::uint32_t;

// The repository-relative paths of all documents; a document's id is its position.
using DocumentList = std::vector<std::string>;

// The smallest memory limit a build runs with: 64 MiB.
inline constexpr std::uint64_t kMinMemoryLimit = 64ull * 1024 * 1024;
// Buffer of a segment file's writer and of each segment reader: 1 MiB.
inline constexpr std::size_t kSegmentBufferSize = 1024 * 1024;

// A value behind its own mutex. lock() gives a guard through which the value
// is used; take() moves the value out under the lock and leaves an empty one.
template <class T>
class Locked {
public:
    class Guard {
    public:
        Guard(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Locked() = default;
    explicit Locked(T value) : value_(std::move(value)) {}
    Locked(Locked&& other) noexcept : value_(other.take()) {}
    Locked& operator=(Locked&& other) noexcept {
        if (this != &other) {
            T taken = other.take();
            std::lock_guard<std::mutex> guard(mutex_);
            value_ = std::move(taken);
        }
        return *this;
    }

    Guard lock() { return Guard(mutex_, value_); }
    T take() {
        std::lock_guard<std::mutex> guard(mutex_);
        return std::exchange(value_, T{});
    }

private:
    std::mutex mutex_;
    T value_{};
};

// A temporary directory that is deleted with everything in it when the handle
// is released (errors of the deletion are ignored), unless its keep flag is
// set. An empty handle owns nothing. A directory made with its lock keeps the
// lock until it is deleted, so that no other build's sweep takes it.
class TempDir {
public:
    TempDir() = default;
    // Takes over an existing directory given by its absolute path.
    explicit TempDir(std::string path, bool keep = false) : path_(std::move(path)), keep_(keep) {}
    // Takes over a directory together with the lock this process holds on it.
    TempDir(std::string path, platform::DirectoryLock lock) : path_(std::move(path)), lock_(std::move(lock)) {}
    ~TempDir() { reset(); }
    TempDir(TempDir&& other) noexcept
        : path_(std::exchange(other.path_, std::string())), keep_(other.keep_), lock_(std::move(other.lock_)) {}
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    bool empty() const { return path_.empty(); }
    bool keep() const { return keep_; }
    void set_keep(bool keep) { keep_ = keep; }
    // Deletes the directory now (unless kept) and leaves the handle empty.
    void reset() noexcept;

private:
    std::string path_;
    bool keep_ = false;
    platform::DirectoryLock lock_;
};

// The document ids of one n-gram hash, in the order they were added. The
// first 4 ids live inside the list itself; the fifth moves them into a
// separate buffer with room for 8, and a full buffer doubles. Buffers come
// from the memory resource of the map that holds the list and go back with
// it as a whole, so a list never frees its buffer itself.
class PostingList {
public:
    static constexpr std::uint32_t kInline = 4;

    PostingList() noexcept = default;
    explicit PostingList(DocumentId first) noexcept : size_(1) { inline_[0] = first; }
    PostingList(PostingList&& other) noexcept : size_(other.size_) {
        std::memcpy(inline_, other.inline_, sizeof inline_);
        other.size_ = 0;
    }
    PostingList& operator=(PostingList&& other) noexcept {
        if (this != &other) {
            size_ = other.size_;
            std::memcpy(inline_, other.inline_, sizeof inline_);
            other.size_ = 0;
        }
        return *this;
    }
    PostingList(const PostingList&) = delete;
    PostingList& operator=(const PostingList&) = delete;

    std::uint32_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Room for ids before the next growth.
    std::uint32_t capacity() const;

    // Appends an id, taking a buffer from `memory` when the list outgrows
    // its room; gives the bytes this addition adds to the memory estimate
    // (0 while the list held fewer than 4 ids, 32 for the move into a
    // buffer, 4 afterwards).
    std::uint32_t push_back(DocumentId id, std::pmr::memory_resource& memory);

    friend void swap(PostingList& a, PostingList& b) noexcept {
        std::swap(a.size_, b.size_);
        std::swap(a.inline_, b.inline_);
    }

    std::span<DocumentId> ids() { return {data(), size_}; }
    std::span<const DocumentId> ids() const { return {data(), size_}; }

private:
    DocumentId* data();
    const DocumentId* data() const;
    DocumentId* heap() const {
        DocumentId* p;
        std::memcpy(&p, inline_, sizeof p);
        return p;
    }
    void set_heap(DocumentId* p) { std::memcpy(inline_, &p, sizeof p); }

    std::uint32_t size_ = 0;
    // The ids themselves while size_ <= 4, else the buffer's address.
    DocumentId inline_[kInline] = {};
};

// One (hash, posting list) pair of the map.
struct PostingsEntry {
    NgramHash hash = 0;
    PostingList list;
};

// Entries sorted by ascending hash, together with the memory their lists use.
struct PostingsRun {
    std::vector<PostingsEntry> entries;
    std::unique_ptr<std::pmr::memory_resource> memory;
};

// Hash map from n-gram hash to posting list (open addressing). Its hasher is
// keyed with two 64-bit random keys; nothing depends on its iteration order.
class PostingsMap {
public:
    // Keys from the system random source.
    PostingsMap();
    PostingsMap(std::uint64_t key0, std::uint64_t key1);
    PostingsMap(PostingsMap&&) noexcept = default;
    PostingsMap& operator=(PostingsMap&&) noexcept = default;

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::array<std::uint64_t, 2> keys() const { return {key0_, key1_}; }

    // Adds `doc` to the list of `hash`; gives the bytes this addition adds to
    // the memory estimate: 76 for a new key, else what PostingList::push_back gives.
    std::uint32_t add(NgramHash hash, DocumentId doc);

    const PostingList* find(NgramHash hash) const;

    // Asks the processor to bring the slot where `hash` starts its probe
    // into the cache; a hint only, for adding many hashes in a row.
    void prefetch(NgramHash hash) const {
        if (!slots_.empty()) __builtin_prefetch(&slots_[slot_of(hash)], 1);
    }

    // Empties the map into its entries sorted by ascending hash (lists as they are).
    PostingsRun take_sorted_entries() &&;

private:
    std::size_t slot_of(NgramHash hash) const;
    void grow();

    std::uint64_t key0_ = 0;
    std::uint64_t key1_ = 0;
    // Power-of-two slot array; a slot with an empty list is free.
    std::vector<PostingsEntry> slots_;
    // Where the lists' buffers come from; released as a whole with the map.
    std::unique_ptr<std::pmr::memory_resource> memory_;
    std::size_t size_ = 0;
};

// Bytes a new key adds to the memory estimate.
inline constexpr std::uint32_t kNewKeyEstimate = 76;

// The shared state of one index build. Workers use it through its locks and
// atomics; no thread holds two of the locks at once.
struct IndexBuildConfig {
    // The memory limit is raised to kMinMemoryLimit when below it. The commit
    // id is lent: the caller keeps the 20 bytes alive for the whole build.
    IndexBuildConfig(std::span<const std::uint8_t, 20> commit_id, std::unique_ptr<NgramExtractor> extractor,
                     std::uint64_t memory_limit, TempDir spill_dir);
    ~IndexBuildConfig();
    IndexBuildConfig(IndexBuildConfig&& other) noexcept;
    IndexBuildConfig& operator=(IndexBuildConfig&&) = delete;
    IndexBuildConfig(const IndexBuildConfig&) = delete;
    IndexBuildConfig& operator=(const IndexBuildConfig&) = delete;

    Locked<DocumentList> documents;
    std::span<const std::uint8_t, 20> commit_id;
    // Paths of the finished segment files, in the order they were finished.
    Locked<std::vector<std::string>> spill_files;
    std::unique_ptr<NgramExtractor> extractor;
    Locked<PostingsMap> postings;
    // Memory estimate of `postings` since the last spill, in bytes.
    std::atomic<std::uint64_t> memory_used{0};
    // Spill threshold in bytes.
    std::uint64_t memory_limit;
    std::atomic<std::uint64_t> next_segment{0};
    TempDir spill_dir;
};

// Adds `doc` to the posting list of each hash (sorted ascending, no value
// twice) and spills when the estimate reaches the limit. Safe to call from
// many threads at once; reports the spill's failure.
Status add_postings(IndexBuildConfig& config, DocumentId doc, std::span<const NgramHash> hashes);

// Moves the current map into a new segment file "segment_<n>.bin" in the spill
// directory; an empty map writes nothing and uses no number.
Status spill(IndexBuildConfig& config);

// Writes a taken map as a segment file (a count, then per hash in ascending
// order the hash, the list length and the sorted ids; all u32 little-endian).
Status write_segment(PostingsMap map, const std::string& path);

// One posting list of the merge: a hash and its ids, sorted and without repeats.
struct MergedPostings {
    NgramHash hash = 0;
    std::vector<DocumentId> ids;
};

// The k-way merge of the spill segments and the in-memory postings. Yields
// every hash once, in strictly ascending order, with the union of its lists.
// Owns the spill directory and deletes it when released.
class PostingsMerge {
public:
    PostingsMerge();
    ~PostingsMerge();
    PostingsMerge(PostingsMerge&&) noexcept;
    PostingsMerge& operator=(PostingsMerge&&) noexcept;

    // The next list, the end (empty optional), or an error.
    Result<std::optional<MergedPostings>> next();
    // Like next(), reusing `out`'s storage; gives false at the end.
    Result<bool> next_into(MergedPostings& out);
    // Like next(), without copying the list: `ids` shows it until the next
    // call on the merge. Gives false at the end.
    Result<bool> next_view(NgramHash& hash, std::span<const DocumentId>& ids);
    // At most this many lists remain (the records still held by all sources;
    // a hash found in several sources is counted once per source).
    std::size_t remaining_upper_bound() const;

    struct State;

private:
    friend Result<PostingsMerge> finalize_postings(IndexBuildConfig&& config);
    explicit PostingsMerge(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Takes the spill-file list, the postings map and the spill directory out of
// the configuration (after all workers have ended) and builds the merge. On
// failure everything built so far is released and the spill directory deleted.
Result<PostingsMerge> finalize_postings(IndexBuildConfig&& config);

// The merge's next item: a list, the end (empty optional), or an error.
inline Result<std::optional<MergedPostings>> merge_next(PostingsMerge& merge) { return merge.next(); }

}  // namespace pindle
