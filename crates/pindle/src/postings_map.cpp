#include "postings_map.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "error.h"
#include "platform.h"

namespace pindle {

std::uint32_t PostingList::capacity() const {
    if (size_ <= kInline) return kInline;
    return std::max<std::uint32_t>(8, std::bit_ceil(size_));
}

DocumentId* PostingList::data() { return size_ <= kInline ? inline_ : heap(); }
const DocumentId* PostingList::data() const { return size_ <= kInline ? inline_ : heap(); }

std::uint32_t PostingList::push_back(DocumentId id, std::pmr::memory_resource& memory) {
    if (size_ < kInline) {
        inline_[size_++] = id;
        return 0;
    }
    if (size_ == kInline) {
        auto* buffer = static_cast<DocumentId*>(memory.allocate(8 * sizeof(DocumentId), alignof(DocumentId)));
        std::memcpy(buffer, inline_, sizeof inline_);
        buffer[kInline] = id;
        set_heap(buffer);
        size_ = kInline + 1;
        return 32;
    }
    if (size_ == std::numeric_limits<std::uint32_t>::max()) broken_invariant("posting list overflow");
    DocumentId* buffer = heap();
    std::uint32_t cap = capacity();
    if (size_ == cap) {
        const std::size_t old_bytes = static_cast<std::size_t>(cap) * sizeof(DocumentId);
        auto* grown = static_cast<DocumentId*>(memory.allocate(old_bytes * 2, alignof(DocumentId)));
        std::memcpy(grown, buffer, old_bytes);
        memory.deallocate(buffer, old_bytes, alignof(DocumentId));
        buffer = grown;
        set_heap(buffer);
    }
    buffer[size_++] = id;
    return 4;
}

// ---- PostingsMap ----

PostingsMap::PostingsMap() : PostingsMap(platform::system_random_u64(), platform::system_random_u64()) {}

namespace {

// Buffers of up to 64 KiB come from per-size pools; larger ones straight
// from the heap. Everything goes back when the map's memory is released.
std::unique_ptr<std::pmr::memory_resource> new_list_memory() {
    return std::make_unique<std::pmr::unsynchronized_pool_resource>(std::pmr::pool_options{0, 64 * 1024});
}

}  // namespace

PostingsMap::PostingsMap(std::uint64_t key0, std::uint64_t key1)
    : key0_(key0), key1_(key1 | 1), memory_(new_list_memory()) {}

std::size_t PostingsMap::slot_of(NgramHash hash) const {
    std::uint64_t x = (static_cast<std::uint64_t>(hash) ^ key0_) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 32;
    x *= key1_;
    x ^= x >> 29;
    return static_cast<std::size_t>(x) & (slots_.size() - 1);
}

void PostingsMap::grow() {
    std::size_t cap = slots_.empty() ? 16 : slots_.size() * 2;
    std::vector<PostingsEntry> old = std::exchange(slots_, std::vector<PostingsEntry>(cap));
    std::size_t mask = cap - 1;
    for (auto& entry : old) {
        if (entry.list.empty()) continue;
        std::size_t i = slot_of(entry.hash);
        while (!slots_[i].list.empty()) i = (i + 1) & mask;
        slots_[i] = std::move(entry);
    }
}

std::uint32_t PostingsMap::add(NgramHash hash, DocumentId doc) {
    // Keep the load at most 7/8.
    if ((size_ + 1) * 8 > slots_.size() * 7) grow();
    std::size_t mask = slots_.size() - 1;
    std::size_t i = slot_of(hash);
    for (;;) {
        PostingsEntry& entry = slots_[i];
        if (entry.list.empty()) {
            entry.hash = hash;
            entry.list = PostingList(doc);
            ++size_;
            return kNewKeyEstimate;
        }
        if (entry.hash == hash) return entry.list.push_back(doc, *memory_);
        i = (i + 1) & mask;
    }
}

const PostingList* PostingsMap::find(NgramHash hash) const {
    if (slots_.empty()) return nullptr;
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = slot_of(hash);; i = (i + 1) & mask) {
        const PostingsEntry& entry = slots_[i];
        if (entry.list.empty()) return nullptr;
        if (entry.hash == hash) return &entry.list;
    }
}

namespace {

void swap_entries(PostingsEntry& a, PostingsEntry& b) noexcept {
    std::swap(a.hash, b.hash);
    swap(a.list, b.list);
}

// Sorts entries by hash in place: most significant byte first, each byte
// spreading the entries over 256 buckets by swapping them into place; small
// buckets finish with insertion sort. Needs no memory beyond the entries.
void sort_entries_by_hash(PostingsEntry* first, std::size_t n, int shift) {
    constexpr std::size_t kSmall = 48;
    if (n <= kSmall || shift < 0) {
        for (std::size_t i = 1; i < n; ++i) {
            if (first[i - 1].hash <= first[i].hash) continue;
            PostingsEntry moving = std::move(first[i]);
            std::size_t j = i;
            for (; j > 0 && first[j - 1].hash > moving.hash; --j) first[j] = std::move(first[j - 1]);
            first[j] = std::move(moving);
        }
        return;
    }
    std::size_t count[256] = {};
    for (std::size_t i = 0; i < n; ++i) ++count[(first[i].hash >> shift) & 0xFF];
    std::size_t next[256];
    std::size_t end[256];
    std::size_t at = 0;
    for (int b = 0; b < 256; ++b) {
        next[b] = at;
        at += count[b];
        end[b] = at;
    }
    for (int b = 0; b < 256; ++b) {
        while (next[b] < end[b]) {
            PostingsEntry& here = first[next[b]];
            const unsigned d = (here.hash >> shift) & 0xFF;
            if (static_cast<int>(d) == b) {
                ++next[b];
            } else {
                swap_entries(here, first[next[d]++]);
            }
        }
    }
    std::size_t begin = 0;
    for (int b = 0; b < 256; ++b) {
        if (count[b] > 1) sort_entries_by_hash(first + begin, count[b], shift - 8);
        begin += count[b];
    }
}

}  // namespace

PostingsRun PostingsMap::take_sorted_entries() && {
    std::size_t used = 0;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].list.empty()) continue;
        if (i != used) slots_[used] = std::move(slots_[i]);
        ++used;
    }
    slots_.resize(used);
    sort_entries_by_hash(slots_.data(), slots_.size(), 24);
    size_ = 0;
    PostingsRun run{std::exchange(slots_, std::vector<PostingsEntry>()), std::move(memory_)};
    memory_ = new_list_memory();
    return run;
}

}  // namespace pindle
