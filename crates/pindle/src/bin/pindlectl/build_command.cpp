#include "build_command.h"

namespace pindlectl {

BuildOutcome run_build(const BuildArgs&) { return pindle::fail("index builder not available yet"); }

}  // namespace pindlectl
