// The `build` command of pindlectl: prepares everything the index builder
// needs (canonical worktree, cache directory, path filter, thread pool,
// commit id, repository, extractor, spill directory, memory limit), runs the
// build once and releases what it created.
#pragma once

#include "cli.h"
#include "result_line.h"

namespace pindlectl {

BuildOutcome run_build(const BuildArgs& args);

}  // namespace pindlectl
