#include "command_run_signals.h"

#include <csignal>
#include <cerrno>

#include <pthread.h>
#include <unistd.h>

#include "win32.h"

namespace sandbox {

namespace {

constexpr int kTerminationSignals[] = {SIGTERM, SIGHUP, SIGINT};

// Set once before the handlers are installed and never changed afterwards.
std::optional<std::string> g_policy_path;
const char* g_policy_path_text = nullptr;

extern "C" void end_run_on_signal(int sig) {
    const int saved_errno = errno;
    win32::terminate_started_processes();
    if (g_policy_path_text != nullptr) ::unlink(g_policy_path_text);
    // Dies of the same signal once the handler returns (the signal is held
    // back until then).
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(sig, &fallback, nullptr);
    ::raise(sig);
    errno = saved_errno;
}

sigset_t termination_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kTerminationSignals) sigaddset(&set, sig);
    return set;
}

}  // namespace

void end_run_on_termination_signals(std::optional<std::string> policy_path) {
    win32::keep_children_until_waited();
    g_policy_path = std::move(policy_path);
    g_policy_path_text = g_policy_path ? g_policy_path->c_str() : nullptr;

    struct sigaction handler {};
    handler.sa_handler = end_run_on_signal;
    // While one of them is handled the others wait: the first one decides.
    handler.sa_mask = termination_set();
    for (int sig : kTerminationSignals) {
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) != 0) continue;
        if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN) continue;
        ::sigaction(sig, &handler, nullptr);
    }
}

void hold_termination_signals() {
    const sigset_t set = termination_set();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace sandbox
