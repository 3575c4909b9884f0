// The in-memory postings of a build: for every n-gram hash, the ids of the
// documents that contain it, with the memory estimate of each addition.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <memory_resource>
#include <span>
#include <utility>
#include <vector>

namespace pindle {

using NgramHash = std::uint32_t;
using DocumentId = std::uint32_t;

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

}  // namespace pindle
