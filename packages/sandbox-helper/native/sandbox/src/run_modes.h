// The body of velmorasandbox once its command line is parsed: picks the mode
// (proxy process, socket forwarder, command run, tested in that order) and
// returns the exit code. Proxy mode reports a failed start as an "ERR" line on
// standard output; the socket forwarder is refused on this platform.
#pragma once

#include "cli.h"

namespace sandbox {

// Runs the mode the command line asks for; returns the process's exit code.
int run_modes(const Cli& cli);

// Proxy mode: runs the proxy for the --policy-json text.
int run_proxy_entry(const Cli& cli);

// Socket-forwarder mode: checks its options, then refuses.
int run_socket_forwarder_entry(const Cli& cli);

}  // namespace sandbox
