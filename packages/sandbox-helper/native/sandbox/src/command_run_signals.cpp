#include "command_run_signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>

#include <pthread.h>
#include <unistd.h>

#include "win32.h"

namespace sandbox {

namespace {

// The signals that end a process by default and are sent to it from outside
// (by a user, a terminal, a timer or a resource limit). Left out: the faults
// that the program's own code raises (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT, SIGSYS, SIGTRAP), whose default tells more than a tidy end;
// SIGPIPE and SIGXFSZ, which the program ignores so that a failed write is
// an error it handles; SIGKILL, which nothing catches. The real-time signals are
// added at run time: their range is known only then.
constexpr int kFixedTerminationSignals[] = {SIGTERM,   SIGHUP,  SIGINT, SIGQUIT, SIGUSR1, SIGUSR2,  SIGALRM,
                                            SIGVTALRM, SIGPROF, SIGIO,  SIGXCPU, SIGPWR,  SIGSTKFLT};

// Set before the handlers are installed; cleared once the run's own end
// holds the signals back.
std::atomic<const PolicyEntry*> g_policy{nullptr};
static_assert(std::atomic<const PolicyEntry*>::is_always_lock_free);

// The signals the main thread held back before the run's end held the rest:
// those the launcher's caller blocked (the mask is inherited), which the
// handlers never saw during the run either.
sigset_t g_held_before_the_end;

extern "C" void end_run_on_signal(int sig) {
    const int saved_errno = errno;
    win32::terminate_started_processes();
    if (const PolicyEntry* policy = g_policy.load()) policy->remove();
    // Dies of the same signal once the handler returns (the signal is held
    // back until then).
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(sig, &fallback, nullptr);
    ::raise(sig);
    errno = saved_errno;
}

template <class F>
void for_each_termination_signal(F&& f) {
    for (int sig : kFixedTerminationSignals) f(sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) f(sig);
}

sigset_t termination_set() {
    sigset_t set;
    sigemptyset(&set);
    for_each_termination_signal([&](int sig) { sigaddset(&set, sig); });
    return set;
}

}  // namespace

void end_run_on_termination_signals(const PolicyEntry* policy) {
    win32::keep_children_until_waited();
    g_policy.store(policy);

    struct sigaction handler {};
    handler.sa_handler = end_run_on_signal;
    // While one of them is handled the others wait: the first one decides.
    handler.sa_mask = termination_set();
    for_each_termination_signal([&](int sig) {
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) != 0) return;
        if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN) return;
        ::sigaction(sig, &handler, nullptr);
    });
}

void hold_termination_signals() {
    const sigset_t set = termination_set();
    ::pthread_sigmask(SIG_BLOCK, &set, &g_held_before_the_end);
    g_policy.store(nullptr);
}

void die_of_held_signal() {
    sigset_t pending;
    if (::sigpending(&pending) != 0) return;
    for_each_termination_signal([&](int sig) {
        if (sigismember(&pending, sig) != 1) return;
        // Blocked by the caller: pending since whenever it came, it would
        // not have ended the run at any other moment either.
        if (sigismember(&g_held_before_the_end, sig) == 1) return;
        // A held signal is kept pending even when it is ignored: only one the
        // run ends on counts.
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) != 0) return;
        if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != end_run_on_signal) return;
        // The children are ended and the file is gone: what is left is the
        // signal's own action.
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        ::sigaction(sig, &fallback, nullptr);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    });
}

}  // namespace sandbox
