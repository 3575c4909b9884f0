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
        lock_ = std::move(other.lock_);
    }
    return *this;
}

void TempDir::reset() noexcept {
    if (!path_.empty() && !keep_) (void)platform::remove_all(path_);
    path_.clear();
    lock_.release();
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

namespace {

// Sorts a posting list ascending. Lists usually arrive sorted or short, so
// the general sort runs only for long unsorted ones.
void sort_ids(std::span<DocumentId> ids) {
    if (std::is_sorted(ids.begin(), ids.end())) return;
    if (ids.size() <= 16) {
        for (std::size_t i = 1; i < ids.size(); ++i) {
            DocumentId v = ids[i];
            std::size_t j = i;
            for (; j > 0 && ids[j - 1] > v; --j) ids[j] = ids[j - 1];
            ids[j] = v;
        }
        return;
    }
    std::sort(ids.begin(), ids.end());
}

}  // namespace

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
        sort_ids(ids);
        std::uint32_t head[2] = {entry.hash, entry.list.size()};
        const std::size_t record = sizeof head + ids.size_bytes();
        if (record <= writer->buffer_size()) {
            // The usual case: the record goes straight into the writer's buffer.
            auto room = writer->room(record);
            if (!room) return fail(std::move(room.error()));
            std::memcpy(*room, head, sizeof head);
            std::memcpy(*room + sizeof head, ids.data(), ids.size_bytes());
            writer->commit(record);
            continue;
        }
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
    // Look-ahead record: its hash and ids. The ids lie in the reader's
    // buffer (valid until the next read), or in `large` for a record longer
    // than the buffer.
    NgramHash hash = 0;
    std::uint32_t count = 0;
    const std::uint8_t* ids = nullptr;
    std::vector<DocumentId> large;
};

// Reads the next record of a segment into its look-ahead; false at the end.
Result<bool> read_spill_record(SegmentSource& source) {
    if (source.remaining == 0) return false;
    auto head = source.reader.peek(8);
    if (!head) return fail(std::move(head.error()));
    std::uint32_t fields[2];
    std::memcpy(fields, *head, sizeof fields);
    const std::uint32_t n = fields[1];
    const std::size_t bytes = 8 + static_cast<std::size_t>(n) * sizeof(DocumentId);
    if (bytes <= source.reader.buffer_size()) {
        auto record = source.reader.peek(bytes);
        if (!record) return fail(std::move(record.error()));
        source.reader.consume(bytes);
        source.ids = *record + 8;
    } else {
        source.reader.consume(8);
        // Grow in steps so that a damaged count cannot ask for a huge buffer
        // before the file has shown that it holds the ids.
        constexpr std::uint32_t kStep = 1u << 16;
        source.large.clear();
        std::uint32_t done = 0;
        while (done < n) {
            std::uint32_t chunk = std::min(n - done, kStep);
            source.large.resize(static_cast<std::size_t>(done) + chunk);
            if (auto s = source.reader.read_exact(source.large.data() + done, chunk * sizeof(DocumentId)); !s)
                return fail(std::move(s.error()));
            done += chunk;
        }
        source.ids = reinterpret_cast<const std::uint8_t*>(source.large.data());
    }
    source.hash = fields[0];
    source.count = n;
    --source.remaining;
    return true;
}

// Reads the next record of a segment when it lies whole in the reader's
// buffer; false when read_spill_record has to do it (or the segment ends).
inline bool read_buffered_record(SegmentSource& source) {
    const std::size_t available = source.reader.buffered_size();
    if (source.remaining == 0 || available < 8) return false;
    const std::uint8_t* p = source.reader.buffered();
    std::uint32_t fields[2];
    std::memcpy(fields, p, sizeof fields);
    const std::size_t bytes = 8 + static_cast<std::size_t>(fields[1]) * sizeof(DocumentId);
    if (bytes > available) return false;
    source.reader.consume(bytes);
    source.hash = fields[0];
    source.count = fields[1];
    source.ids = p + 8;
    --source.remaining;
    // Many segments are read side by side, more streams than the processor
    // follows on its own: fetch this one's bytes a little ahead.
    __builtin_prefetch(p + bytes + 512);
    return true;
}

// The ids of the list being merged: a buffer that only grows, filled
// without per-append checks beyond its size.
class IdGather {
public:
    void clear() { size_ = 0; }
    std::size_t size() const { return size_; }
    DocumentId* data() { return buffer_.data(); }
    // Appends `n` ids stored at `bytes` (any alignment).
    void append(const void* bytes, std::size_t n) {
        if (size_ + n > buffer_.size()) buffer_.resize(std::max<std::size_t>(2 * buffer_.size(), size_ + n) + 64);
        DocumentId* out = buffer_.data() + size_;
        if (n <= 8) {
            const auto* in = static_cast<const std::uint8_t*>(bytes);
            for (std::size_t i = 0; i < n; ++i) std::memcpy(out + i, in + i * sizeof(DocumentId), sizeof(DocumentId));
        } else {
            std::memcpy(out, bytes, n * sizeof(DocumentId));
        }
        size_ += n;
    }

private:
    std::vector<DocumentId> buffer_;
    std::size_t size_ = 0;
};

// The key of a source's look-ahead in the tournament: the hash above the
// source index, so that equal hashes order by source. An exhausted source
// has kExhausted, which no live key reaches (source indices stay below 2^32 - 1).
constexpr std::uint64_t kExhausted = std::numeric_limits<std::uint64_t>::max();

std::uint64_t source_key(NgramHash hash, std::size_t source) {
    return static_cast<std::uint64_t>(hash) << 32 | static_cast<std::uint64_t>(source);
}

}  // namespace

// The merge picks the smallest look-ahead with a tournament (loser) tree over
// all sources: each inner node keeps the source that lost the match played
// there, the root's winner is the smallest key, and replacing the winner's
// key replays only the matches on its path. While a single source is left,
// its records pass straight through.
//
// Members are released in reverse order of declaration: the tree first, then
// the segment readers (closing their files), the in-memory run, and last the
// spill directory with every segment file.
struct PostingsMerge::State {
    TempDir spill_dir;
    PostingsRun run;
    std::size_t run_pos = 0;
    std::vector<SegmentSource> segments;
    // keys[s] for each source s (segments, then the in-memory run), padded
    // with exhausted keys to a power of two.
    std::vector<std::uint64_t> keys;
    // losers[1..leaves-1]: the loser of each inner node; losers[0]: the winner.
    std::vector<std::uint32_t> losers;
    std::size_t leaves = 0;
    std::size_t live = 0;
    IdGather gather;

    std::size_t memory_source() const { return segments.size(); }

    // Builds the tree once every source has its first key.
    void build() {
        const std::size_t sources = segments.size() + 1;
        if (sources >= std::numeric_limits<std::uint32_t>::max()) broken_invariant("too many spill segments");
        leaves = std::bit_ceil(sources);
        keys.resize(leaves, kExhausted);
        losers.assign(leaves, 0);
        live = 0;
        for (std::uint64_t key : keys)
            if (key != kExhausted) ++live;
        // winners[n]: the winner below inner node n; leaves are leaves + s.
        std::vector<std::uint32_t> winners(2 * leaves);
        for (std::size_t s = 0; s < leaves; ++s) winners[leaves + s] = static_cast<std::uint32_t>(s);
        for (std::size_t node = leaves - 1; node >= 1; --node) {
            std::uint32_t a = winners[2 * node];
            std::uint32_t b = winners[2 * node + 1];
            if (keys[b] < keys[a]) std::swap(a, b);
            winners[node] = a;
            losers[node] = b;
        }
        losers[0] = winners[1];
    }

    // Plays the matches from source `s`'s leaf to the root after its key changed.
    void replay(std::uint32_t s) {
        for (std::size_t node = (leaves + s) / 2; node >= 1; node /= 2) {
            std::uint32_t other = losers[node];
            if (keys[other] < keys[s]) {
                losers[node] = s;
                s = other;
            }
        }
        losers[0] = s;
    }

    // The ids of the first source of the list being merged are only pointed
    // at (`pending`): they stay in place until that source reads past the
    // records in its buffer. Ids of further sources go into `gather`, behind
    // the pending ones.
    const DocumentId* pending = nullptr;
    std::size_t pending_size = 0;
    bool has_pending = false;

    void start_list() {
        gather.clear();
        has_pending = false;
    }
    void flush_pending() {
        if (!has_pending) return;
        gather.append(pending, pending_size);
        has_pending = false;
    }
    void collect(const void* ids, std::size_t n) {
        if (gather.size() == 0 && !has_pending &&
            reinterpret_cast<std::uintptr_t>(ids) % alignof(DocumentId) == 0) {
            pending = static_cast<const DocumentId*>(ids);
            pending_size = n;
            has_pending = true;
            return;
        }
        flush_pending();
        gather.append(ids, n);
    }

    // Collects the look-ahead of `source`, then refills it and sets its key
    // (kExhausted at its end or on a read error).
    Status take(std::uint32_t source) {
        if (source == memory_source()) {
            auto ids = run.entries[run_pos].list.ids();
            collect(ids.data(), ids.size());
            // The lists' buffers lie anywhere in memory; fetch one a few
            // entries ahead while these are merged.
            constexpr std::size_t kAhead = 8;
            if (run_pos + kAhead < run.entries.size()) __builtin_prefetch(run.entries[run_pos + kAhead].list.ids().data());
            if (++run_pos < run.entries.size()) {
                keys[source] = source_key(run.entries[run_pos].hash, source);
            } else {
                keys[source] = kExhausted;
                --live;
            }
            return {};
        }
        SegmentSource& segment = segments[source];
        collect(segment.ids, segment.count);
        if (read_buffered_record(segment)) {
            keys[source] = source_key(segment.hash, source);
            return {};
        }
        // The reader may now move or replace what its buffer holds.
        flush_pending();
        auto more = read_spill_record(segment);
        if (!more || !*more) {
            keys[source] = kExhausted;
            --live;
            if (!more) return fail(std::move(more.error()));
            return {};
        }
        keys[source] = source_key(segment.hash, source);
        return {};
    }
};

PostingsMerge::PostingsMerge() : state_(std::make_unique<State>()) { state_->build(); }
PostingsMerge::PostingsMerge(std::unique_ptr<State> state) : state_(std::move(state)) {}
PostingsMerge::~PostingsMerge() = default;
PostingsMerge::PostingsMerge(PostingsMerge&&) noexcept = default;
PostingsMerge& PostingsMerge::operator=(PostingsMerge&&) noexcept = default;

Result<bool> PostingsMerge::next_view(NgramHash& hash, std::span<const DocumentId>& ids) {
    ids = {};
    if (!state_ || state_->live == 0) return false;
    State& st = *state_;
    std::uint32_t winner = st.losers[0];
    hash = static_cast<NgramHash>(st.keys[winner] >> 32);
    st.start_list();
    for (;;) {
        const bool alone = st.live == 1;
        if (auto s = st.take(winner); !s) {
            if (!alone) st.replay(winner);
            st.start_list();
            return fail(std::move(s.error()));
        }
        // A single live source stays the winner: no match to play.
        if (!alone) {
            st.replay(winner);
            winner = st.losers[0];
        }
        const std::uint64_t next = st.keys[winner];
        if (next == kExhausted || static_cast<NgramHash>(next >> 32) != hash) break;
    }
    // Lists from segments arrive sorted and usually follow each other in id
    // order, so a list is mostly already strictly ascending: sorted and free
    // of repeats.
    const DocumentId* p = st.has_pending ? st.pending : st.gather.data();
    std::size_t n = st.has_pending ? st.pending_size : st.gather.size();
    std::size_t i = 1;
    while (i < n && p[i - 1] < p[i]) ++i;
    if (i < n) {
        st.flush_pending();
        DocumentId* q = st.gather.data();
        std::sort(q, q + n);
        n = static_cast<std::size_t>(std::unique(q, q + n) - q);
        p = q;
    }
    ids = {p, n};
    return true;
}

Result<bool> PostingsMerge::next_into(MergedPostings& out) {
    std::span<const DocumentId> ids;
    auto got = next_view(out.hash, ids);
    out.ids.assign(ids.begin(), ids.end());
    return got;
}

std::size_t PostingsMerge::remaining_upper_bound() const {
    if (!state_) return 0;
    std::size_t total = state_->run.entries.size() - state_->run_pos;
    for (std::size_t s = 0; s < state_->segments.size(); ++s) {
        total += state_->segments[s].remaining;
        // A look-ahead record not yet merged is one more.
        if (state_->keys[s] != kExhausted) ++total;
    }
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
    state->keys.reserve(files.size() + 1);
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
        state->keys.push_back(*first ? source_key(source.hash, i) : kExhausted);
        state->segments.push_back(std::move(source));
    }
    state->keys.push_back(state->run.entries.empty() ? kExhausted
                                                     : source_key(state->run.entries.front().hash, files.size()));
    state->build();
    return PostingsMerge(std::move(state));
}

}  // namespace pindle
