// How a command run ends when a signal ends the launcher: every signal whose
// default is to end the process and that comes from outside it (SIGTERM,
// SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, the timer and CPU-limit
// signals, the real-time signals and the rest) ends the proxy process and the
// command, deletes the policy file as the run's own end would (outside debug
// mode), and then the launcher dies of that signal, so that its caller sees
// why it ended. A launcher killed outright (SIGKILL) takes its children along
// too: each child is started to end with it (see win32::create_process),
// except a set-user-ID or set-group-ID program, for which the system drops
// that request.
#pragma once

#include "policy_deletion.h"

namespace sandbox {

// From now on those signals end the run as above, removing the policy's
// entry when one is given (it must stay alive until
// hold_termination_signals). A signal that the launcher was started
// with ignored (a run under nohup, a background job) stays ignored, and so
// do SIGPIPE and SIGXFSZ, which the program ignores itself (a failed write is
// an error value, not the end). Faults of the program's own (SIGSEGV, SIGBUS,
// SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP) keep their default. Also keeps
// the run's children from being reaped by anyone but the run itself. Called once per process, on the main thread.
void end_run_on_termination_signals(const PolicyEntry* policy);

// Holds those signals back: the run's own end is under way, and nothing
// interrupts it; from here on the run's end removes the policy's entry
// itself.
void hold_termination_signals();

// Once that end is done: when one of those signals came while they were held
// back, and the run ends on it (it was not ignored at the start), the
// launcher dies of it now, at its default action, as it would have had it
// come earlier. A signal that the launcher's caller blocked (the launcher
// starts with the caller's mask) is not one of them, whenever it came: it
// stays pending, as it did while the command ran, and the run ends with its
// own code. Returns when none came.
void die_of_held_signal();

}  // namespace sandbox
