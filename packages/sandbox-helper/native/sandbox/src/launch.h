// The launch of the user's command: its environment for the network mode,
// its working directory from the sandbox policy, the launch log's start and
// result lines, the command line quoted by the Windows rules, the start with
// the launcher's standard handles, and the wait for its exit code.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "network/env.h"
#include "policy_file.h"

namespace sandbox {

// One argument as it must stand on a Windows command line.
std::string quote_command_arg(std::string_view arg);

// Every argument quoted, joined with one blank.
std::string build_command_line(std::span<const std::string> args);

// A one-line text for a system error code.
std::string format_win32_error(std::int32_t code);

// Runs the command under the policy: builds its environment, writes the
// launch log and, unless `preflight`, starts the command and waits for it.
// Result: the command's exit code (0 for a preflight) or an error message.
std::expected<std::uint32_t, std::string> run_sandboxed(const SandboxPolicy& policy,
                                                        std::span<const std::string> command, bool preflight,
                                                        NetworkMode mode, std::optional<ProxyPorts> ports);

}  // namespace sandbox
