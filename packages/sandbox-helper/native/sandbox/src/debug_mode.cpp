/*
 * Nothing is cached here: each call looks the variable up again.
 */
#include "debug_mode.h"

#include "win32.h"

namespace sandbox {

bool debug_mode() { return win32::environment_variable_exists("SBX_DEBUG"); }

}  // namespace sandbox
