// The way postings reach the shared map: a worker gathers the (hash,
// document) pairs of several documents in its own batch and hands the whole
// batch over in one step, shard by shard, so that each shard's lock is
// taken once per batch and not once per document. Each hand-over adds to
// the memory estimate and spills when the estimate reaches the limit.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "error.h"
#include "index_build_config.h"
#include "postings_map.h"

namespace pindle {

// A worker hands its batch over once it holds this many pairs: 128 KiB.
inline constexpr std::size_t kBatchPostings = std::size_t{1} << 14;

// The pairs a worker has gathered and not yet handed over.
class PostingsBatch {
public:
    // Adds `doc` with each of its hashes (no value twice).
    void add(DocumentId doc, std::span<const NgramHash> hashes);
    std::size_t size() const { return pairs_.size(); }

private:
    friend Status add_postings(IndexBuildConfig& config, PostingsBatch& batch);

    // One shard's pairs in `grouped_`.
    struct Part {
        std::size_t shard;
        std::size_t begin;
        std::size_t end;
    };

    std::vector<Posting> pairs_;
    // The same pairs grouped by shard, in the order they were added.
    std::vector<Posting> grouped_;
    std::vector<Part> parts_;
};

// Hands the batch over to the postings map and empties it. After each
// shard's part the estimate is added to `memory_used`; when it reaches the
// limit, the map is spilled and the rest goes into the new map. Safe to call
// from many threads at once; reports the spill's failure.
Status add_postings(IndexBuildConfig& config, PostingsBatch& batch);

// Adds `doc` to the posting list of each hash (no value twice), as a batch
// of one document.
Status add_postings(IndexBuildConfig& config, DocumentId doc, std::span<const NgramHash> hashes);

}  // namespace pindle
