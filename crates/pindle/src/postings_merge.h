// The k-way merge of the spill segments and the postings left in memory at
// the end of a build: one posting list per hash, in ascending hash order.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "error.h"
#include "index_build_config.h"
#include "postings_map.h"

namespace pindle {

// One posting list of the merge: a hash and its ids, sorted and without repeats.
struct MergedPostings {
    NgramHash hash = 0;
    std::vector<DocumentId> ids;
};

class PostingsMerge;

// Takes the spill-file list, the postings map and the spill directory out of
// the configuration (after all workers have ended) and builds the merge; the
// postings left in memory are sorted by `threads`. On failure everything
// built so far is released and the spill directory deleted.
Result<PostingsMerge> finalize_postings(IndexBuildConfig&& config, const OnEveryThread& threads = {});

// The k-way merge of the spill segments and the in-memory postings. Yields
// every hash once, in strictly ascending order, with the union of its lists.
// Owns the spill directory and deletes it when released.
class PostingsMerge {
public:
    PostingsMerge();
    ~PostingsMerge();
    PostingsMerge(PostingsMerge&&) noexcept;
    PostingsMerge& operator=(PostingsMerge&&) noexcept;

    // The next list, the end (empty optional), or an error.
    Result<std::optional<MergedPostings>> next();
    // Like next(), reusing `out`'s storage; gives false at the end.
    Result<bool> next_into(MergedPostings& out);
    // Like next(), without copying the list: `ids` shows it until the next
    // call on the merge. Gives false at the end.
    Result<bool> next_view(NgramHash& hash, std::span<const DocumentId>& ids);
    // At most this many lists remain (the records still held by all sources;
    // a hash found in several sources is counted once per source).
    std::size_t remaining_upper_bound() const;

    // When no segment takes part and no list has been taken yet, the whole
    // output is the postings left in memory: in ascending hash order, each
    // list sorted and free of repeats, in parts that can be encoded side by
    // side. Gives them, and the merge yields nothing more; otherwise gives
    // nothing.
    std::optional<PostingsRun> take_memory_run();

    struct State;

private:
    friend Result<PostingsMerge> finalize_postings(IndexBuildConfig&& config, const OnEveryThread& threads);
    explicit PostingsMerge(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The merge's next item: a list, the end (empty optional), or an error.
inline Result<std::optional<MergedPostings>> merge_next(PostingsMerge& merge) { return merge.next(); }

}  // namespace pindle
