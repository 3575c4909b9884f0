#include "postings_batch.h"

#include <algorithm>
#include <array>

#include "spill_segment.h"

namespace pindle {

void PostingsBatch::add(DocumentId doc, std::span<const NgramHash> hashes) {
    const std::size_t at = pairs_.size();
    pairs_.resize(at + hashes.size());
    Posting* out = pairs_.data() + at;
    for (std::size_t i = 0; i < hashes.size(); ++i) out[i] = Posting{hashes[i], doc};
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
    // The pairs grouped by shard, stably, so that a worker's ids stay in the
    // order it registered them: a few by insertion, many by counting.
    std::vector<Posting>& grouped = batch.grouped_;
    if (n <= 64) {
        grouped.assign(batch.pairs_.begin(), batch.pairs_.end());
        for (std::size_t i = 1; i < n; ++i) {
            const Posting p = grouped[i];
            std::size_t j = i;
            for (; j > 0 && PostingsMap::shard_of(grouped[j - 1].hash) > PostingsMap::shard_of(p.hash); --j)
                grouped[j] = grouped[j - 1];
            grouped[j] = p;
        }
    } else {
        std::array<std::size_t, PostingsMap::kShards> next{};
        for (const Posting& p : batch.pairs_) ++next[PostingsMap::shard_of(p.hash)];
        std::size_t at = 0;
        for (std::size_t& c : next) at += std::exchange(c, at);
        grouped.resize(n);
        for (const Posting& p : batch.pairs_) grouped[next[PostingsMap::shard_of(p.hash)]++] = p;
    }
    batch.pairs_.clear();
    batch.parts_.clear();
    for (std::size_t begin = 0; begin < n;) {
        const std::size_t shard = PostingsMap::shard_of(grouped[begin].hash);
        std::size_t end = begin + 1;
        while (end < n && PostingsMap::shard_of(grouped[end].hash) == shard) ++end;
        batch.parts_.push_back({shard, begin, end});
        begin = end;
    }

    // Shards that another worker holds are passed over at first and served
    // once the others are done, so that workers do not queue behind each
    // other shard after shard.
    const std::size_t most_pending = max_pending(config.memory_limit);
    for (bool wait : {false, true}) {
        for (PostingsBatch::Part& part : batch.parts_) {
            if (part.begin == part.end) continue;
            const auto added = config.postings.add_to_shard(
                part.shard, std::span<const Posting>(grouped).subspan(part.begin, part.end - part.begin), most_pending,
                wait);
            if (!added) continue;
            part.end = part.begin;  // handed over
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
