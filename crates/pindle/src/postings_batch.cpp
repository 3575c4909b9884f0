#include "postings_batch.h"

#include <algorithm>
#include <array>
#include <bitset>

#include "spill_segment.h"

namespace pindle {

void PostingsBatch::add(DocumentId doc, std::span<const NgramHash> hashes) {
    const std::size_t at = pairs_.size();
    pairs_.resize(at + hashes.size());
    Posting* out = pairs_.data() + at;
    for (std::size_t i = 0; i < hashes.size(); ++i) out[i] = Posting{hashes[i], doc};
}

void PostingsBatch::release() {
    std::vector<Posting>().swap(pairs_);
    std::vector<Posting>().swap(grouped_);
}

namespace {

// At most this many pairs wait in each shard: what the estimate has not yet
// counted stays under an eighth of the limit, even were every waiting pair a
// new key.
std::size_t max_pending(std::uint64_t memory_limit) {
    return std::max<std::uint64_t>(1, memory_limit / (8 * kNewKeyEstimate * PostingsMap::kShards));
}

}  // namespace

Status add_postings(IndexBuildConfig& config, PostingsBatch& batch) {
    const std::size_t n = batch.pairs_.size();
    if (n == 0) return {};
    // Counting sort by shard; stable, so a worker's ids stay in the order it
    // registered them.
    std::array<std::size_t, PostingsMap::kShards + 1> start{};
    for (const Posting& p : batch.pairs_) ++start[PostingsMap::shard_of(p.hash) + 1];
    for (std::size_t s = 0; s < PostingsMap::kShards; ++s) start[s + 1] += start[s];
    batch.grouped_.resize(n);
    {
        std::array<std::size_t, PostingsMap::kShards> next;
        std::copy(start.begin(), start.end() - 1, next.begin());
        for (const Posting& p : batch.pairs_) batch.grouped_[next[PostingsMap::shard_of(p.hash)]++] = p;
    }
    batch.pairs_.clear();

    // Shards that another worker holds are passed over at first and served
    // once the others are done, so that workers do not queue behind each
    // other shard after shard.
    const std::span<const Posting> grouped(batch.grouped_);
    std::bitset<PostingsMap::kShards> done;
    for (bool wait : {false, true}) {
        for (std::size_t s = 0; s < PostingsMap::kShards; ++s) {
            if (done[s] || start[s] == start[s + 1]) continue;
            const auto added = config.postings.add_to_shard(s, grouped.subspan(start[s], start[s + 1] - start[s]),
                                                            max_pending(config.memory_limit), wait);
            if (!added) continue;
            done[s] = true;
            if (*added == 0) continue;
            config.memory_used.fetch_add(*added);
            if (config.memory_used.load() >= config.memory_limit) {
                if (auto spilled = spill_when_full(config); !spilled) return spilled;
            }
        }
    }
    return {};
}

Status add_postings(IndexBuildConfig& config, DocumentId doc, std::span<const NgramHash> hashes) {
    PostingsBatch batch;
    batch.add(doc, hashes);
    return add_postings(config, batch);
}

}  // namespace pindle
