/*
 * Collects document ids per hash while a build runs, then gives them up in ascending order. A pair
 * goes to the shard named by its hash's top byte, where it waits in a pending list or goes
 * straight into that shard's hash table; the table appends the id to the hash's list and reports
 * the bytes for the estimate. Taking the sorted contents settles the waiting pairs, packs and
 * sorts the table's entries by hash, sorts their lists, and hands over the entries with the memory
 * resource their lists point into, which has to live as long as they do.
 */
#include "postings_map.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <mutex>

#include "error.h"
#include "list_memory.h"
#include "platform.h"

namespace pindle {

// The room is not stored but follows from the size: 5 to 8 ids give 8, 9 ids give 16. This holds
// because buffers start at 8 and grow only by doubling.
std::uint32_t PostingList::capacity() const {
    if (size_ <= kInline) return kInline;
    return std::max<std::uint32_t>(8, std::bit_ceil(size_));
}

DocumentId* PostingList::data() { return size_ <= kInline ? inline_ : heap(); }
const DocumentId* PostingList::data() const { return size_ <= kInline ? inline_ : heap(); }

void sort_ascending_runs(std::span<DocumentId> ids, std::vector<std::size_t>& run_starts,
                         std::vector<DocumentId>& scratch) {
    if (run_starts.size() <= 1) return;
    scratch.resize(ids.size());
    DocumentId* from = ids.data();
    DocumentId* to = scratch.data();
    // The end of the ids serves as a closing bound. Starts 0, 3, 5 over 9 ids become 0, 3, 5, 9;
    // one pass leaves 0, 5, 9, the next 0, 9, and two bounds mean one run.
    run_starts.push_back(ids.size());
    while (run_starts.size() > 2) {
        // Merge runs 0 and 1, 2 and 3, ...; an odd last run is copied over.
        std::size_t kept = 0;
        for (std::size_t r = 0; r + 1 < run_starts.size(); r += 2) {
            const std::size_t a = run_starts[r], b = run_starts[r + 1];
            // Without a partner the second range is empty (c equals b), so the merge just copies
            // the run; it must reach `to`, since the buffers swap roles after the pass.
            const std::size_t c = r + 2 < run_starts.size() ? run_starts[r + 2] : b;
            std::merge(from + a, from + b, from + b, from + c, to + a);
            run_starts[kept++] = a;
        }
        run_starts[kept++] = ids.size();
        run_starts.resize(kept);
        std::swap(from, to);
    }
    // After an odd number of passes the result lies in `scratch` and has to be brought back.
    if (from != ids.data()) std::copy(from, from + ids.size(), ids.data());
    run_starts.clear();
}

void PostingList::sort() {
    std::span<DocumentId> list = ids();
    if (list.size() <= 16) {
        for (std::size_t i = 1; i < list.size(); ++i) {
            DocumentId v = list[i];
            std::size_t j = i;
            for (; j > 0 && list[j - 1] > v; --j) list[j] = list[j - 1];
            list[j] = v;
        }
        return;
    }
    // A list holds the ids of each batch handed over in ascending order, so
    // it is a few ascending runs; a list of many runs (one that the batches
    // of many workers have met often) is sorted by radix instead.
    thread_local std::vector<std::size_t> runs;
    // Kept per thread because shards may be sorted on several threads at once, and reused so that
    // not every long list allocates.
    thread_local std::vector<DocumentId> scratch;
    runs.assign(1, 0);
    DocumentId largest = list[0];
    for (std::size_t i = 1; i < list.size(); ++i) {
        largest = std::max(largest, list[i]);
        // Equal neighbours stay in one run; repeated ids are kept here, not dropped.
        if (list[i] >= list[i - 1]) continue;
        runs.push_back(i);
    }
    // Each merge pass halves the runs, so 64 runs take 6 passes; the radix sort needs at most 3,
    // however many runs there are.
    if (runs.size() <= 64) {
        sort_ascending_runs(list, runs, scratch);
        return;
    }
    // Least significant digit first, 11 bits at a time, as many digits as
    // the largest id has.
    constexpr unsigned kBits = 11;
    constexpr std::size_t kBuckets = std::size_t{1} << kBits;
    scratch.resize(list.size());
    DocumentId* from = list.data();
    DocumentId* to = scratch.data();
    for (unsigned shift = 0; shift < 32 && (largest >> shift) != 0; shift += kBits) {
        std::size_t count[kBuckets] = {};
        for (std::size_t i = 0; i < list.size(); ++i) ++count[(from[i] >> shift) & (kBuckets - 1)];
        std::size_t at = 0;
        // Turns counts into start positions: 3, 0, 2 become 0, 3, 3.
        for (std::size_t& c : count) at += std::exchange(c, at);
        // Going front to back keeps ids with an equal digit in their order, which preserves the
        // work of the earlier, lower digits.
        for (std::size_t i = 0; i < list.size(); ++i) to[count[(from[i] >> shift) & (kBuckets - 1)]++] = from[i];
        std::swap(from, to);
    }
    if (from != list.data()) std::copy(from, from + list.size(), list.data());
}

std::uint32_t PostingList::push_back_growing(DocumentId id, std::pmr::memory_resource& memory) {
    if (size_ == kInline) {
        auto* buffer = static_cast<DocumentId*>(memory.allocate(8 * sizeof(DocumentId), alignof(DocumentId)));
        // The ids must be copied out before set_heap writes the buffer's address over the same
        // bytes.
        std::memcpy(buffer, inline_, sizeof inline_);
        buffer[kInline] = id;
        set_heap(buffer);
        size_ = kInline + 1;
        return 32;
    }
    // The buffer is full: it doubles, up to 2^31 ids.
    if (size_ > std::numeric_limits<std::uint32_t>::max() / 2) broken_invariant("posting list overflow");
    // The size equals the buffer's room here, because push_back comes this way only with a full
    // buffer; so it also gives the byte count to deallocate.
    const std::size_t old_bytes = static_cast<std::size_t>(size_) * sizeof(DocumentId);
    auto* grown = static_cast<DocumentId*>(memory.allocate(old_bytes * 2, alignof(DocumentId)));
    std::memcpy(grown, heap(), old_bytes);
    memory.deallocate(heap(), old_bytes, alignof(DocumentId));
    set_heap(grown);
    grown[size_++] = id;
    return 4;
}

namespace {

std::unique_ptr<std::pmr::memory_resource> new_list_memory() { return std::make_unique<ListMemory>(); }

}  // namespace

std::size_t PostingsRun::size() const {
    std::size_t n = 0;
    for (const auto& part : parts) n += part.size();
    return n;
}

// ---- PostingsTable ----

PostingsTable::PostingsTable(std::uint64_t key0, std::uint64_t key1)
    : key0_(key0), key1_(key1 | 1), memory_(new_list_memory()) {}

void PostingsTable::grow() {
    const std::size_t cap = slots_.empty() ? 16 : slots_.size() * 2;
    std::vector<PostingsEntry> old = std::exchange(slots_, std::vector<PostingsEntry>(cap));
    // Must be set before slot_of is used below: 16 slots give a shift of 60, 32 give 59. A table
    // that has never grown has a shift of 64, which is undefined for a 64-bit value, so callers
    // check for an empty slot array first.
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(cap));
    const std::size_t mask = cap - 1;
    // The old slots are in the order of their keys' mix values, so the new
    // ones are filled front to back as well.
    for (auto& entry : old) {
        if (entry.list.empty()) continue;
        std::size_t i = slot_of(entry.hash);
        while (!slots_[i].list.empty()) i = (i + 1) & mask;
        slots_[i] = std::move(entry);
    }
}

std::uint32_t PostingsTable::add(NgramHash hash, DocumentId doc) {
    // With 16 slots the 14th key still fits (112 of 112) and the next call grows the table, even
    // if its hash is already present. At least one slot thus stays free, which ends the probing
    // here and in find.
    if ((size_ + 1) * 8 > slots_.size() * 7) grow();
    const std::size_t mask = slots_.size() - 1;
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

std::uint64_t PostingsTable::add_all(std::span<const Posting> postings) {
    // Each pair lands in a slot of its own: the slots a few pairs ahead are
    // fetched while the current ones are added.
    constexpr std::size_t kAhead = 16;
    const std::size_t n = postings.size();
    std::uint64_t added = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // The slot is worked out anew for each pair because add may have replaced the array.
        if (i + kAhead < n && !slots_.empty()) __builtin_prefetch(&slots_[slot_of(postings[i + kAhead].hash)], 1);
        added += add(postings[i].hash, postings[i].doc);
    }
    return added;
}

// A free slot proves the hash absent, since keys are never removed one by one. The pointer is good
// only until the table grows or is emptied.
const PostingList* PostingsTable::find(NgramHash hash) const {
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
    // All in one bucket (a shard's hashes share their top byte): nothing to move.
    if (count[(first[0].hash >> shift) & 0xFF] == n) return sort_entries_by_hash(first, n, shift - 8);
    std::size_t next[256];
    std::size_t end[256];
    std::size_t at = 0;
    for (int b = 0; b < 256; ++b) {
        next[b] = at;
        at += count[b];
        end[b] = at;
    }
    for (int b = 0; b < 256; ++b) {
        // Buckets below b are already complete, so a misplaced entry belongs to a later one. Each
        // swap puts one entry into its final bucket, and next[b] stays put because the entry
        // swapped in has yet to be looked at.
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

std::vector<PostingsEntry> PostingsTable::take_sorted_entries(std::unique_ptr<std::pmr::memory_resource>& memory) && {
    std::size_t used = 0;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].list.empty()) continue;
        // Moving empties the source list, which marks its slot free; `used` never passes i, so no
        // unread entry is overwritten.
        if (i != used) slots_[used] = std::move(slots_[i]);
        ++used;
    }
    slots_.resize(used);
    sort_entries_by_hash(slots_.data(), slots_.size(), 24);
    for (PostingsEntry& entry : slots_) entry.list.sort();
    size_ = 0;
    // The lists' buffers belong to the old resource, so it leaves with the entries; a fresh one
    // keeps the table usable.
    memory = std::exchange(memory_, new_list_memory());
    return std::exchange(slots_, std::vector<PostingsEntry>());
}

// ---- PostingsMap ----

namespace {

// Pairs wait in a shard until they are as many as the table has slots, or
// this many.
constexpr std::size_t kMinPending = 512;

}  // namespace

struct PostingsMap::Shard {
    std::mutex mutex;
    // These keys are placeholders: the map's constructor replaces the table, as array elements can
    // only be default-constructed there.
    PostingsTable table{0, 1};
    std::vector<Posting> pending;

    // Puts the waiting pairs into the table; gives their estimate.
    std::uint64_t settle() {
        if (pending.empty()) return 0;
        const std::uint64_t added = table.add_all(pending);
        pending.clear();
        return added;
    }
};

PostingsMap::PostingsMap() : PostingsMap(platform::system_random_u64(), platform::system_random_u64()) {}

PostingsMap::PostingsMap(std::uint64_t key0, std::uint64_t key1)
    : key0_(key0), key1_(key1), shards_(std::make_unique<Shard[]>(kShards)) {
    for (std::size_t s = 0; s < kShards; ++s) shards_[s].table = PostingsTable(key0_, key1_);
}

// Defaulted here, where Shard is complete, because destroying the shard array needs its
// definition.
PostingsMap::PostingsMap(PostingsMap&&) noexcept = default;
PostingsMap& PostingsMap::operator=(PostingsMap&&) noexcept = default;
PostingsMap::~PostingsMap() = default;

// Counts table keys plus waiting pairs, so three waiting pairs of one hash count as three. Shards
// are locked in turn, so concurrent additions can make the sum a mix of moments.
std::size_t PostingsMap::size() const {
    std::size_t n = 0;
    for (std::size_t s = 0; s < kShards; ++s) {
        std::lock_guard lock(shards_[s].mutex);
        n += shards_[s].table.size() + shards_[s].pending.size();
    }
    return n;
}

// Bypasses the pending list, so this id can enter a list ahead of pairs handed over earlier; the
// final sort restores the order.
std::uint32_t PostingsMap::add(NgramHash hash, DocumentId doc) {
    Shard& shard = shards_[shard_of(hash)];
    std::lock_guard lock(shard.mutex);
    return shard.table.add(hash, doc);
}

std::optional<std::uint64_t> PostingsMap::add_to_shard(std::size_t s, std::span<const Posting> postings,
                                                       std::size_t max_pending, bool wait) {
    Shard& shard = shards_[s];
    std::unique_lock lock(shard.mutex, std::defer_lock);
    if (wait) {
        lock.lock();
    } else if (!lock.try_lock()) {
        // Differs from a result of 0: no pair was accepted, so the caller still has to hand them
        // over.
        return std::nullopt;
    }
    shard.pending.insert(shard.pending.end(), postings.begin(), postings.end());
    // A table of 16 slots waits for 512 pairs; one of 4096 slots with a bound of 2048 settles at
    // 2048. A bound of 0 settles at once.
    if (shard.pending.size() < std::min(std::max(kMinPending, shard.table.capacity()), max_pending)) return 0;
    return shard.settle();
}

PostingsMap PostingsMap::take(std::atomic<std::uint64_t>& estimate) {
    PostingsMap taken(key0_, key1_);
    // Locks are taken in shard order; a worker holds at most one at a time.
    for (std::size_t s = 0; s < kShards; ++s) shards_[s].mutex.lock();
    for (std::size_t s = 0; s < kShards; ++s) {
        std::swap(shards_[s].table, taken.shards_[s].table);
        // Waiting pairs move along uncounted, as their estimate arises only when they are settled.
        std::swap(shards_[s].pending, taken.shards_[s].pending);
    }
    estimate.store(0);
    for (std::size_t s = kShards; s-- > 0;) shards_[s].mutex.unlock();
    return taken;
}

const PostingList* PostingsMap::find(NgramHash hash) const { return shards_[shard_of(hash)].table.find(hash); }

PostingsRun PostingsMap::take_sorted_shard(std::size_t s) {
    Shard& shard = shards_[s];
    std::lock_guard lock(shard.mutex);
    shard.settle();
    // Swapping with a temporary releases the buffer, which clear would keep.
    std::vector<Posting>().swap(shard.pending);
    PostingsRun run;
    // No part is made for an empty shard, so each part of a run has a first entry.
    if (shard.table.empty()) return run;
    run.memory.emplace_back();
    run.parts.push_back(std::move(shard.table).take_sorted_entries(run.memory.back()));
    return run;
}

PostingsRun PostingsMap::take_sorted_entries(const OnEveryThread& threads) && {
    std::vector<PostingsRun> shards(kShards);
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        // The counter gives each shard to one thread, and results go to separate, preallocated
        // elements, so they need no lock.
        for (std::size_t s; (s = next.fetch_add(1)) < kShards;) shards[s] = take_sorted_shard(s);
    };
    if (threads) {
        threads(work);
    } else {
        work();
    }
    PostingsRun run;
    // Shard order is hash order, whichever thread finished first. Parts and memory stay paired by
    // index, so a part can be released together with its own resource.
    for (PostingsRun& shard : shards) {
        if (shard.parts.empty()) continue;
        run.parts.push_back(std::move(shard.parts.front()));
        run.memory.push_back(std::move(shard.memory.front()));
    }
    return run;
}

}  // namespace pindle
