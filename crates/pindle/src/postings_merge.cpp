#include "postings_merge.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "spill_segment.h"

namespace pindle {

namespace {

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
    // The in-memory run's look-ahead: entry run_pos of part run_part.
    std::size_t run_part = 0;
    std::size_t run_pos = 0;
    std::size_t run_taken = 0;
    std::size_t run_size = 0;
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

    // The parts of the in-memory run before `released` have been given back:
    // once the merge is past a part, its entries and lists are released, so
    // that memory shrinks while the index is written.
    std::size_t released = 0;
    void release_passed_parts() {
        for (; released < run_part && released < run.parts.size(); ++released) {
            std::vector<PostingsEntry>().swap(run.parts[released]);
            run.memory[released].reset();
        }
    }

    // Where each source's ids begin in `gather`: every source's list is
    // sorted, so the list being merged is that many ascending runs.
    std::vector<std::size_t> run_starts;
    std::vector<DocumentId> scratch;

    void start_list() {
        gather.clear();
        run_starts.clear();
        has_pending = false;
    }
    void flush_pending() {
        if (!has_pending) return;
        run_starts.push_back(gather.size());
        gather.append(pending, pending_size);
        has_pending = false;
    }
    void collect(const void* ids, std::size_t n) {
        if (gather.size() == 0 && !has_pending && reinterpret_cast<std::uintptr_t>(ids) % alignof(DocumentId) == 0) {
            pending = static_cast<const DocumentId*>(ids);
            pending_size = n;
            has_pending = true;
            return;
        }
        flush_pending();
        run_starts.push_back(gather.size());
        gather.append(ids, n);
    }

    // Collects the look-ahead of `source`, then refills it and sets its key
    // (kExhausted at its end or on a read error).
    Status take(std::uint32_t source) {
        if (source == memory_source()) {
            const std::vector<PostingsEntry>& part = run.parts[run_part];
            auto ids = part[run_pos].list.ids();
            collect(ids.data(), ids.size());
            // The lists' buffers lie anywhere in memory; fetch one a few
            // entries ahead while these are merged.
            constexpr std::size_t kAhead = 8;
            if (run_pos + kAhead < part.size()) __builtin_prefetch(part[run_pos + kAhead].list.ids().data());
            ++run_taken;
            if (++run_pos == part.size()) {
                ++run_part;
                run_pos = 0;
            }
            if (run_part < run.parts.size()) {
                keys[source] = source_key(run.parts[run_part][run_pos].hash, source);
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
    if (!state_) return false;
    State& st = *state_;
    // The list handed out last may lie in a part the merge has passed; it is
    // not used any more now.
    st.release_passed_parts();
    if (st.live == 0) return false;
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
        sort_ascending_runs(std::span<DocumentId>(q, n), st.run_starts, st.scratch);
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
    std::size_t total = state_->run_size - state_->run_taken;
    for (std::size_t s = 0; s < state_->segments.size(); ++s) {
        total += state_->segments[s].remaining;
        // A look-ahead record not yet merged is one more.
        if (state_->keys[s] != kExhausted) ++total;
    }
    return total;
}

std::optional<PostingsRun> PostingsMerge::take_memory_run() {
    if (!state_ || !state_->segments.empty() || state_->run_taken != 0) return std::nullopt;
    State& st = *state_;
    PostingsRun run = std::move(st.run);
    st.run = PostingsRun();
    st.run_size = 0;
    st.keys[st.memory_source()] = kExhausted;
    st.live = 0;
    return run;
}

Result<std::optional<MergedPostings>> PostingsMerge::next() {
    MergedPostings item;
    auto got = next_into(item);
    if (!got) return fail(std::move(got.error()));
    if (!*got) return std::optional<MergedPostings>();
    return std::optional<MergedPostings>(std::move(item));
}

Result<PostingsMerge> finalize_postings(IndexBuildConfig&& config, const OnEveryThread& threads) {
    auto state = std::make_unique<PostingsMerge::State>();
    // Taken first, so that any failure below deletes it with the state.
    state->spill_dir = std::move(config.spill_dir);
    std::vector<std::string> files = config.spill_files.take();
    state->run = config.postings.take(config.memory_used).take_sorted_entries(threads);
    state->run_size = state->run.size();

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
    // Every part of the run holds at least one entry.
    state->keys.push_back(state->run.parts.empty() ? kExhausted
                                                   : source_key(state->run.parts.front().front().hash, files.size()));
    state->build();
    return PostingsMerge(std::move(state));
}

}  // namespace pindle
