/*
 * Holds the special members of the shared build state, kept here where the extractor's full type
 * is available for its unique_ptr to delete.
 */
#include "index_build_config.h"

#include "ngrams.h"

namespace pindle {

IndexBuildConfig::IndexBuildConfig(std::unique_ptr<NgramExtractor> ex, std::uint64_t limit, TempDir dir)
    : extractor(std::move(ex)), memory_limit(limit), spill_dir(std::move(dir)) {}

IndexBuildConfig::~IndexBuildConfig() = default;

// Atomics cannot be moved, so their values are exchanged out. The mutex starts fresh, so move only
// while no worker uses the source.
IndexBuildConfig::IndexBuildConfig(IndexBuildConfig&& other) noexcept
    : documents(std::move(other.documents)),
      spill_files(std::move(other.spill_files)),
      extractor(std::move(other.extractor)),
      postings(std::move(other.postings)),
      memory_used(other.memory_used.exchange(0)),
      memory_limit(other.memory_limit),
      next_segment(other.next_segment.exchange(0)),
      spill_dir(std::move(other.spill_dir)) {}

}  // namespace pindle
