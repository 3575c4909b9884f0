// The shared state of one index build: the document list, the postings map,
// the list of spill files, the memory estimate and limit, the segment counter
// and the spill directory. The build command fills it; the index workers use
// it through its locks and atomics; the build driver takes it apart at the end.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "locked.h"
#include "postings_map.h"
#include "temp_dir.h"

namespace pindle {

class NgramExtractor;

// The repository-relative paths of all documents; a document's id is its position.
using DocumentList = std::vector<std::string>;

// The smallest memory limit a build runs with, in megabytes of 1,048,576 bytes.
inline constexpr std::uint64_t MIN_MEMORY_LIMIT_MB = 64;

// A requested memory limit in megabytes, raised to the smallest one.
constexpr std::uint64_t effective_memory_limit_mb(std::uint64_t request_mb) {
    return std::max(request_mb, MIN_MEMORY_LIMIT_MB);
}

// A thread holds at most one of the locks at a time, except a spill, which
// holds `spilling` throughout and, while it takes the map out, every shard
// lock of the postings map as well.
struct IndexBuildConfig {
    // `memory_limit` is in bytes; the build command never passes less than
    // MIN_MEMORY_LIMIT_MB.
    IndexBuildConfig(std::unique_ptr<NgramExtractor> extractor, std::uint64_t memory_limit, TempDir spill_dir);
    ~IndexBuildConfig();
    IndexBuildConfig(IndexBuildConfig&& other) noexcept;
    IndexBuildConfig& operator=(IndexBuildConfig&&) = delete;
    IndexBuildConfig(const IndexBuildConfig&) = delete;
    IndexBuildConfig& operator=(const IndexBuildConfig&) = delete;

    Locked<DocumentList> documents;
    // Paths of the finished segment files, in the order they were finished.
    Locked<std::vector<std::string>> spill_files;
    std::unique_ptr<NgramExtractor> extractor;
    // Each shard of the map is used under its own lock.
    PostingsMap postings;
    // Memory estimate of `postings` since the last spill, in bytes.
    std::atomic<std::uint64_t> memory_used{0};
    // Spill threshold in bytes.
    std::uint64_t memory_limit;
    std::atomic<std::uint64_t> next_segment{0};
    TempDir spill_dir;
    // Held for the whole of a spill. While one generation of the map is
    // written, the next one fills; a worker that finds that one full too
    // waits here, so that at most two generations are in memory at once.
    std::mutex spilling;
};

}  // namespace pindle
