// The `build` command of pindlectl: prepares everything the index builder
// needs (canonical worktree, cache directory, path filter, thread pool,
// commit id, repository, extractor, spill directory, memory limit), writes
// the notice lines, runs the build once and releases what it created.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli.h"
#include "error.h"
#include "git.h"
#include "result_line.h"
#include "index_build_config.h"
#include "temp_dir.h"

namespace pindlectl {

// The cache directory used when none is given: `velmora/pindle` inside the
// worktree's `.git` directory when that is a directory, else inside the
// repository's common Git directory (made canonical). Created with its parents.
pindle::Result<std::string> default_cache_dir(const std::string& canonical_worktree);

// The commit to index: the given 40 hexadecimal digits, else HEAD's commit of
// the repository that holds the worktree.
pindle::Result<pindle::git::ObjectId> resolve_commit(const std::optional<std::string>& commit,
                                                     const std::string& canonical_worktree);

// Creates a fresh "pindle-spill-XXXXXX" directory inside the cache directory
// (made absolute) and locks it; it is deleted when the handle is released.
pindle::Result<pindle::TempDir> create_spill_dir(const std::string& cache_dir);

// True for the names create_spill_dir gives.
bool is_spill_dir_name(std::string_view name);

// Removes the spill, staging and moved-aside (stale) directories inside the
// cache directory that no running build holds: those of killed builds and of
// failed writes.
void remove_abandoned_build_dirs(const std::string& cache_dir);

// The limit in bytes for a request in megabytes: the request raised to
// MIN_MEMORY_LIMIT_MB, times 1,048,576, saturating at the largest 64-bit value.
std::uint64_t memory_limit_bytes(std::uint64_t request_mb);

// Runs the whole build. Every failure is the outcome's error.
BuildOutcome run_build(const BuildArgs& args);

}  // namespace pindlectl
