// The in-memory postings of a build: for every n-gram hash, the ids of the
// documents that contain it, with the memory estimate of each addition.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace pindle {

using NgramHash = std::uint32_t;
using DocumentId = std::uint32_t;

// Sorts ids that consist of ascending runs, each starting at one of
// `run_starts` (ascending, the first 0), by merging the runs pairwise:
// lists gathered from several workers' batches or several segments are a
// few such runs. `scratch` is working room.
void sort_ascending_runs(std::span<DocumentId> ids, std::vector<std::size_t>& run_starts,
                         std::vector<DocumentId>& scratch);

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
    std::uint32_t push_back(DocumentId id, std::pmr::memory_resource& memory) {
        if (size_ < kInline) {
            inline_[size_++] = id;
            return 0;
        }
        // A buffer of a power of two ids is full when the list's size is one.
        if (size_ > kInline && (size_ & (size_ - 1)) != 0) {
            heap()[size_++] = id;
            return 4;
        }
        return push_back_growing(id, memory);
    }

    // Sorts the ids ascending.
    void sort();

    friend void swap(PostingList& a, PostingList& b) noexcept {
        std::swap(a.size_, b.size_);
        std::swap(a.inline_, b.inline_);
    }

    std::span<DocumentId> ids() { return {data(), size_}; }
    std::span<const DocumentId> ids() const { return {data(), size_}; }

private:
    // The slow path of push_back: the list moves into a buffer, or its full
    // buffer doubles.
    std::uint32_t push_back_growing(DocumentId id, std::pmr::memory_resource& memory);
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

// One (hash, document) pair on its way into the map.
struct Posting {
    NgramHash hash = 0;
    DocumentId doc = 0;
};

// Bytes a new key adds to the memory estimate.
inline constexpr std::uint32_t kNewKeyEstimate = 76;

// Runs a job once on each of the threads that serve a step and returns once
// all have returned. An empty one means the calling thread alone.
using OnEveryThread = std::function<void(const std::function<void()>&)>;

// The entries of a map sorted by ascending hash, each list sorted, in
// consecutive parts, with the memory their lists use.
struct PostingsRun {
    std::vector<std::vector<PostingsEntry>> parts;
    std::vector<std::unique_ptr<std::pmr::memory_resource>> memory;

    std::size_t size() const;
};

// A hash table from n-gram hash to posting list (open addressing, load at
// most 7/8), keyed with two 64-bit random keys. Not synchronized.
//
// A key's home slot is given by the top bits of its keyed mix, so slots
// follow the order of the mix values and doubling the table moves every
// entry forward in order.
class PostingsTable {
public:
    PostingsTable(std::uint64_t key0, std::uint64_t key1);
    PostingsTable(PostingsTable&&) noexcept = default;
    PostingsTable& operator=(PostingsTable&&) noexcept = default;

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::size_t capacity() const { return slots_.size(); }

    // Adds `doc` to the list of `hash`; gives the bytes this addition adds to
    // the memory estimate: 76 for a new key, else what PostingList::push_back gives.
    std::uint32_t add(NgramHash hash, DocumentId doc);
    // Adds every pair in order; gives the sum of their estimates.
    std::uint64_t add_all(std::span<const Posting> postings);

    const PostingList* find(NgramHash hash) const;

    // Empties the table into its entries sorted by ascending hash, each list
    // sorted, and the memory that holds the lists.
    std::vector<PostingsEntry> take_sorted_entries(std::unique_ptr<std::pmr::memory_resource>& memory) &&;

private:
    std::uint64_t mix(NgramHash hash) const {
        std::uint64_t x = (static_cast<std::uint64_t>(hash) ^ key0_) * 0x9E3779B97F4A7C15ull;
        x ^= x >> 32;
        x *= key1_;
        x ^= x >> 29;
        return x;
    }
    std::size_t slot_of(NgramHash hash) const { return static_cast<std::size_t>(mix(hash) >> shift_); }
    void grow();

    std::uint64_t key0_ = 0;
    std::uint64_t key1_ = 0;
    // Power-of-two slot array; a slot with an empty list is free.
    std::vector<PostingsEntry> slots_;
    // 64 - log2 of the slot count.
    unsigned shift_ = 64;
    // Where the lists' buffers come from; released as a whole with the table.
    std::unique_ptr<std::pmr::memory_resource> memory_;
    std::size_t size_ = 0;
};

// The in-memory postings: a hash map from n-gram hash to posting list, split
// by the hash's top bits into shards, each a table behind its own lock. The
// shards cover disjoint ranges of hashes in ascending order, so their sorted
// entries follow each other with no merge.
//
// Pairs handed to a shard wait in its pending list until they are as many as
// the table has slots (within a bound the caller sets); they then go in
// together, while the shard's table and lists stay in the processor's caches
// for all of them, instead of one batch's few pairs per shard fetching them
// each time. The memory estimate counts a pair when it goes into the table.
class PostingsMap {
public:
    static constexpr unsigned kShardBits = 8;
    static constexpr std::size_t kShards = std::size_t{1} << kShardBits;
    static constexpr std::size_t shard_of(NgramHash hash) { return hash >> (32 - kShardBits); }

    // Keys from the system random source.
    PostingsMap();
    PostingsMap(std::uint64_t key0, std::uint64_t key1);
    PostingsMap(PostingsMap&&) noexcept;
    PostingsMap& operator=(PostingsMap&&) noexcept;
    ~PostingsMap();

    // Each call locks the shard it uses, so any of them can run on many
    // threads at once. size() and empty() look at every shard in turn.
    std::size_t size() const;
    bool empty() const { return size() == 0; }
    std::array<std::uint64_t, 2> keys() const { return {key0_, key1_}; }

    // Adds `doc` to the list of `hash` at once; gives the bytes this addition
    // adds to the memory estimate.
    std::uint32_t add(NgramHash hash, DocumentId doc);
    // Hands over pairs whose hashes all lie in shard `shard`, under one lock;
    // gives the estimate of the pairs that went into the table (0 while they
    // wait). At most `max_pending` pairs wait in the shard. Gives nothing
    // when `wait` is false and the shard is busy.
    std::optional<std::uint64_t> add_to_shard(std::size_t shard, std::span<const Posting> postings,
                                              std::size_t max_pending, bool wait = true);

    // Takes every shard's contents out while all shards are locked at once,
    // so that no addition is split between the taken map and this one, and
    // leaves empty shards behind; `estimate` is set to 0 meanwhile.
    PostingsMap take(std::atomic<std::uint64_t>& estimate);

    // Not synchronized with additions; pairs still waiting are not found.
    const PostingList* find(NgramHash hash) const;

    // Empties the map, waiting pairs included, into its entries sorted by
    // ascending hash, each list sorted; the shards are shared out among
    // `threads`.
    PostingsRun take_sorted_entries(const OnEveryThread& threads = {}) &&;
    // The same for shard `shard` alone (a run of one part, or of none when
    // the shard is empty), so that a map can be written out and released
    // one shard after the other.
    PostingsRun take_sorted_shard(std::size_t shard);

private:
    struct Shard;

    std::uint64_t key0_ = 0;
    std::uint64_t key1_ = 0;
    std::unique_ptr<Shard[]> shards_;
};

}  // namespace pindle
