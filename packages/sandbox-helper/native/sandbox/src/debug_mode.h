// Debug mode, one setting for both processes of a run: on whenever the
// variable SBX_DEBUG exists, with any value (an empty one included), its name
// looked up the Windows way. It turns on the debug events of the decision log
// (launcher and proxy process), the launch log's debug lines and the proxy
// process's standard error, and keeps the policy file after the run.
#pragma once

namespace sandbox {

bool debug_mode();

}  // namespace sandbox
