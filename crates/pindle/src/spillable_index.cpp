#include "spillable_index.h"

#include <algorithm>
#include <bit>
#include <limits>

#include <fmt/format.h>

#include "ngrams.h"
#include "platform.h"

namespace pindle {

static_assert(std::endian::native == std::endian::little, "segment files are written in the host's byte order");

// ---- TempDir ----

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        reset();
        path_ = std::exchange(other.path_, std::string());
        keep_ = other.keep_;
    }
    return *this;
}

void TempDir::reset() noexcept {
    if (!path_.empty() && !keep_) (void)platform::remove_all(path_);
    path_.clear();
}

// ---- PostingList ----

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

PostingsRun PostingsMap::take_sorted_entries() && {
    std::size_t used = 0;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].list.empty()) continue;
        if (i != used) slots_[used] = std::move(slots_[i]);
        ++used;
    }
    slots_.resize(used);
    std::sort(slots_.begin(), slots_.end(),
              [](const PostingsEntry& a, const PostingsEntry& b) { return a.hash < b.hash; });
    size_ = 0;
    PostingsRun run{std::exchange(slots_, std::vector<PostingsEntry>()), std::move(memory_)};
    memory_ = new_list_memory();
    return run;
}

// ---- IndexBuildConfig ----

IndexBuildConfig::IndexBuildConfig(std::span<const std::uint8_t, 20> commit, std::unique_ptr<NgramExtractor> ex,
                                   std::uint64_t limit, TempDir dir)
    : commit_id(commit), extractor(std::move(ex)), memory_limit(std::max(limit, kMinMemoryLimit)),
      spill_dir(std::move(dir)) {}

IndexBuildConfig::~IndexBuildConfig() = default;

IndexBuildConfig::IndexBuildConfig(IndexBuildConfig&& other) noexcept
    : documents(std::move(other.documents)), commit_id(other.commit_id), spill_files(std::move(other.spill_files)),
      extractor(std::move(other.extractor)), postings(std::move(other.postings)),
      memory_used(other.memory_used.exchange(0)), memory_limit(other.memory_limit),
      next_segment(other.next_segment.exchange(0)), spill_dir(std::move(other.spill_dir)) {}

// ---- add_postings, spill, write_segment ----

Status add_postings(IndexBuildConfig& config, DocumentId doc, std::span<const NgramHash> hashes) {
    std::uint64_t added = 0;
    {
        // The slots of the hashes a few steps ahead are fetched while the
        // current ones are added.
        constexpr std::size_t kAhead = 8;
        auto map = config.postings.lock();
        const std::size_t n = hashes.size();
        for (std::size_t i = 0; i < std::min(n, kAhead); ++i) map->prefetch(hashes[i]);
        for (std::size_t i = 0; i < n; ++i) {
            if (i + kAhead < n) map->prefetch(hashes[i + kAhead]);
            added += map->add(hashes[i], doc);
        }
    }
    config.memory_used.fetch_add(added);
    if (config.memory_used.load() >= config.memory_limit) return spill(config);
    return {};
}

Status spill(IndexBuildConfig& config) {
    PostingsMap fresh;
    PostingsMap taken;
    {
        auto map = config.postings.lock();
        taken = std::exchange(*map, std::move(fresh));
        config.memory_used.store(0);
    }
    if (taken.empty()) return {};
    std::uint64_t n = config.next_segment.fetch_add(1);
    std::string path = join_path(config.spill_dir.path(), fmt::format("segment_{}.bin", n));
    if (auto s = write_segment(std::move(taken), path); !s) return s;
    config.spill_files.lock()->push_back(std::move(path));
    return {};
}

Status write_segment(PostingsMap map, const std::string& path) {
    PostingsRun run = std::move(map).take_sorted_entries();
    std::vector<PostingsEntry>& entries = run.entries;
    if (entries.size() > std::numeric_limits<std::uint32_t>::max()) broken_invariant("too many keys in one segment");
    auto writer = FileWriter::create(path, kSegmentBufferSize);
    if (!writer) return fail(fmt::format("failed to create spill file: {}", writer.error().message()));
    if (auto s = writer->write_u32_le(static_cast<std::uint32_t>(entries.size())); !s) return s;
    for (PostingsEntry& entry : entries) {
        std::span<DocumentId> ids = entry.list.ids();
        std::sort(ids.begin(), ids.end());
        std::uint32_t head[2] = {entry.hash, entry.list.size()};
        if (auto s = writer->write(head, sizeof head); !s) return s;
        if (auto s = writer->write(ids.data(), ids.size_bytes()); !s) return s;
    }
    return writer->close();
}

// ---- PostingsMerge ----

namespace {

struct SegmentSource {
    FileReader reader;
    std::uint32_t remaining = 0;
    // Look-ahead record.
    NgramHash hash = 0;
    std::vector<DocumentId> ids;
};

struct HeapItem {
    NgramHash hash;
    std::uint64_t source;
};

// std heap functions build a max-heap; this order makes the top the smallest
// (hash, source) pair.
struct HeapAfter {
    bool operator()(const HeapItem& a, const HeapItem& b) const {
        return a.hash != b.hash ? a.hash > b.hash : a.source > b.source;
    }
};

// Reads the next record of a segment into its look-ahead; false at the end.
Result<bool> read_spill_record(SegmentSource& source) {
    if (source.remaining == 0) return false;
    std::uint32_t head[2];
    if (auto s = source.reader.read_exact(head, sizeof head); !s) return fail(std::move(s.error()));
    source.hash = head[0];
    std::uint32_t n = head[1];
    source.ids.clear();
    // Grow in steps so that a damaged count cannot ask for a huge buffer
    // before the file has shown that it holds the ids.
    constexpr std::uint32_t kStep = 1u << 16;
    std::uint32_t done = 0;
    while (done < n) {
        std::uint32_t chunk = std::min(n - done, kStep);
        source.ids.resize(static_cast<std::size_t>(done) + chunk);
        if (auto s = source.reader.read_exact(source.ids.data() + done, chunk * sizeof(DocumentId)); !s)
            return fail(std::move(s.error()));
        done += chunk;
    }
    --source.remaining;
    return true;
}

}  // namespace

// Members are released in reverse order of declaration: the heap first, then
// the segment readers (closing their files), the in-memory run, and last the
// spill directory with every segment file.
struct PostingsMerge::State {
    TempDir spill_dir;
    PostingsRun run;
    std::size_t run_pos = 0;
    std::vector<SegmentSource> segments;
    std::vector<HeapItem> heap;

    void push(NgramHash hash, std::uint64_t source) {
        heap.push_back({hash, source});
        std::push_heap(heap.begin(), heap.end(), HeapAfter{});
    }
    HeapItem pop() {
        std::pop_heap(heap.begin(), heap.end(), HeapAfter{});
        HeapItem top = heap.back();
        heap.pop_back();
        return top;
    }

    // Appends the look-ahead of `source` to `out`, then refills it.
    Status take(std::uint64_t source, std::vector<DocumentId>& out) {
        if (source == segments.size()) {
            auto ids = run.entries[run_pos].list.ids();
            out.insert(out.end(), ids.begin(), ids.end());
            // The lists' buffers lie anywhere in memory; fetch one a few
            // entries ahead while these are merged.
            constexpr std::size_t kAhead = 8;
            if (run_pos + kAhead < run.entries.size()) __builtin_prefetch(run.entries[run_pos + kAhead].list.ids().data());
            if (++run_pos < run.entries.size()) push(run.entries[run_pos].hash, source);
            return {};
        }
        SegmentSource& segment = segments[source];
        out.insert(out.end(), segment.ids.begin(), segment.ids.end());
        auto more = read_spill_record(segment);
        if (!more) return fail(std::move(more.error()));
        if (*more) push(segment.hash, source);
        return {};
    }
};

PostingsMerge::PostingsMerge() : state_(std::make_unique<State>()) {}
PostingsMerge::PostingsMerge(std::unique_ptr<State> state) : state_(std::move(state)) {}
PostingsMerge::~PostingsMerge() = default;
PostingsMerge::PostingsMerge(PostingsMerge&&) noexcept = default;
PostingsMerge& PostingsMerge::operator=(PostingsMerge&&) noexcept = default;

Result<bool> PostingsMerge::next_into(MergedPostings& out) {
    out.ids.clear();
    if (!state_ || state_->heap.empty()) return false;
    HeapItem first = state_->pop();
    out.hash = first.hash;
    if (auto s = state_->take(first.source, out.ids); !s) {
        out.ids.clear();
        return fail(std::move(s.error()));
    }
    while (!state_->heap.empty() && state_->heap.front().hash == first.hash) {
        HeapItem next = state_->pop();
        if (auto s = state_->take(next.source, out.ids); !s) {
            out.ids.clear();
            return fail(std::move(s.error()));
        }
    }
    // Lists from segments arrive sorted and usually follow each other in id
    // order, so the sort is often skipped.
    if (!std::is_sorted(out.ids.begin(), out.ids.end())) std::sort(out.ids.begin(), out.ids.end());
    out.ids.erase(std::unique(out.ids.begin(), out.ids.end()), out.ids.end());
    return true;
}

std::size_t PostingsMerge::remaining_upper_bound() const {
    if (!state_) return 0;
    std::size_t total = state_->run.entries.size() - state_->run_pos;
    for (const auto& segment : state_->segments) total += segment.remaining;
    // Each look-ahead record in the heap is one more.
    for (const auto& item : state_->heap)
        if (item.source != state_->segments.size()) ++total;
    return total;
}

Result<std::optional<MergedPostings>> PostingsMerge::next() {
    MergedPostings item;
    auto got = next_into(item);
    if (!got) return fail(std::move(got.error()));
    if (!*got) return std::optional<MergedPostings>();
    return std::optional<MergedPostings>(std::move(item));
}

Result<PostingsMerge> finalize_postings(IndexBuildConfig&& config) {
    auto state = std::make_unique<PostingsMerge::State>();
    // Taken first, so that any failure below deletes it with the state.
    state->spill_dir = std::move(config.spill_dir);
    std::vector<std::string> files = config.spill_files.take();
    state->run = config.postings.take().take_sorted_entries();
    config.memory_used.store(0);

    state->segments.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto reader = FileReader::open(files[i], kSegmentBufferSize);
        if (!reader) return fail(fmt::format("failed to open spill file: {}", reader.error().message()));
        SegmentSource source;
        source.reader = std::move(*reader);
        auto count = source.reader.read_u32_le();
        if (!count) return fail(std::move(count.error()));
        source.remaining = *count;
        auto first = read_spill_record(source);
        if (!first) return fail(std::move(first.error()));
        if (*first) state->push(source.hash, i);
        state->segments.push_back(std::move(source));
    }
    if (!state->run.entries.empty()) state->push(state->run.entries.front().hash, state->segments.size());
    return PostingsMerge(std::move(state));
}

}  // namespace pindle
