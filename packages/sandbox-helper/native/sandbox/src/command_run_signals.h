// How a command run ends when it is told to stop: SIGTERM, SIGHUP or SIGINT
// end the proxy process and the command, delete the policy file as the run's
// own end would (outside debug mode), and then the launcher dies of that
// signal, so that its caller sees why it ended. A launcher killed outright
// (SIGKILL) takes its children along too: each child is started to end with
// it (see win32::create_process).
#pragma once

#include <optional>
#include <string>

namespace sandbox {

// From now on the three signals end the run as above, deleting the file at
// `policy_path` when one is given. A signal that the launcher was started
// with ignored (a run under nohup, a background job) stays ignored. Also
// keeps the run's children from being reaped by anyone but the run itself.
// Called once per process, on the main thread.
void end_run_on_termination_signals(std::optional<std::string> policy_path);

// Holds the three signals back for the rest of the process: the run's own
// end is under way and finishes with the command's exit code.
void hold_termination_signals();

}  // namespace sandbox
