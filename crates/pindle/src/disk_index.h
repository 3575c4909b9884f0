// The index directory of a commit on disk: returns an existing finished
// directory for the commit, or writes the three index files into a fresh
// staging directory beside it and moves that into place with one rename.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "index_build_config.h"
#include "postings_merge.h"
#include "thread_pool.h"

namespace pindle {

// Buffer sizes of the two index files' writers.
inline constexpr std::size_t kPostingsBufferSize = 4 * 1024 * 1024;
inline constexpr std::size_t kIndexBufferSize = 1024 * 1024;

// The result of writing an index.
struct DiskIndex {
    std::string index_dir;
    // Present only while the files are being written.
    std::optional<std::string> staging_dir;

    // The directory to write into: the staging directory when present.
    const std::string& write_dir() const { return staging_dir ? *staging_dir : index_dir; }
};

// Writes (or reuses) the index directory of `commit_id` (20 bytes) inside
// `cache_dir`. The documents, the merge (and with it the spill directory) and
// the numbers are taken over and released whatever the outcome.
// The posting lists are encoded on `pool`'s threads when there is one.
Result<DiskIndex> write_disk_index(const std::string& cache_dir, std::span<const std::uint8_t> commit_id,
                                   std::uint64_t git_revision, DocumentList documents, PostingsMerge merge,
                                   std::string_view extractor_name, std::vector<std::uint32_t> numbers,
                                   ThreadPool* pool = nullptr);

// The same with `git_revision` asked for only when metadata.json is due
// (after postings.bin and index.bin), so that it can still be computed while
// they are written; never asked for when an existing index is returned or
// writing fails before.
Result<DiskIndex> write_disk_index(const std::string& cache_dir, std::span<const std::uint8_t> commit_id,
                                   const std::function<std::uint64_t()>& git_revision, DocumentList documents,
                                   PostingsMerge merge, std::string_view extractor_name,
                                   std::vector<std::uint32_t> numbers, ThreadPool* pool = nullptr);

// Moves the staging directory into place as the index directory.
Result<DiskIndex> finalize_staging(DiskIndex index);

// True when `dir` holds index.bin, postings.bin and a metadata.json of the
// current version: a finished index directory that can be returned as it is.
bool is_reusable_index_dir(const std::string& dir);

// Lower-case hexadecimal form of bytes.
std::string to_hex(std::span<const std::uint8_t> bytes);

// "<hex>.staging.<pid>.<random>".
std::string staging_dir_name(std::string_view commit_hex);

// True for the names staging_dir_name gives for a 40-digit commit.
bool is_staging_dir_name(std::string_view name);

// True for "<hex>.stale.<pid>.<random>": the name under which a broken index
// directory in the way of a new one is moved aside and then deleted.
bool is_stale_dir_name(std::string_view name);

}  // namespace pindle
