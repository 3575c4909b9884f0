// A command run of velmorasandbox, start to end: the policy file read and
// parsed, the session id, the launcher's decision log, the network mode
// (direct, deny, or proxy with a started proxy process), the command run
// under the policy, and the orderly exit that stops the proxy process and
// deletes the policy file.
#pragma once

#include <cstdint>
#include <optional>

#include "cli.h"
#include "policy_deletion.h"
#include "proxy_start.h"

namespace sandbox {

// Runs the command of `cli` and returns the process's exit code: the
// command's, or 1 after the launcher's own errors.
int run_command(const Cli& cli);

// Terminates the proxy process when there is one and, outside debug mode,
// removes the policy's entry when one is given (a run gives the one it took
// when it read the policy; see PolicyEntry); returns `code` for the process
// to exit with. Stop signals that come from here on are held back until the
// end, and the launcher then dies of the first of them instead (one that the
// launcher's caller blocked excepted).
int exit_with_cleanup(std::optional<ProxyChild>& proxy, const PolicyEntry* policy, std::uint32_t code);

}  // namespace sandbox
