// The command line of velmorasandbox: the declared options, how an argument
// list is read into `Cli`, and the help and usage texts. A help request ends
// the program with 0 (help on standard output), a usage error with 2 (message
// and usage line on standard error). Missing pieces that a mode needs are not
// usage errors; the run modes report them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace sandbox {

struct Cli {
    std::optional<std::string> policy;                  // --policy POLICY (path)
    std::optional<std::string> policy_json;             // --policy-json POLICY_JSON (hidden)
    bool run_proxy = false;                             // --run-proxy (hidden)
    bool run_socket_forwarder = false;                  // --run-socket-forwarder (hidden)
    std::optional<std::string> forwarder_socket;        // --forwarder-socket (hidden, path)
    std::optional<std::string> forwarder_socks_socket;  // --forwarder-socks-socket (hidden, path)
    std::optional<std::uint16_t> forwarder_http_port;   // --forwarder-http-port (hidden)
    std::optional<std::uint16_t> forwarder_socks_port;  // --forwarder-socks-port (hidden)
    bool run_linux_inner = false;                       // --run-linux-inner (hidden)
    std::optional<std::string> linux_network_mode;      // --linux-network-mode (hidden)
    std::vector<std::string> command;                   // COMMAND...
    bool preflight_only = false;                        // --preflight-only

    friend bool operator==(const Cli&, const Cli&) = default;
};

// How a parse that does not yield a `Cli` ends the program.
struct CliExit {
    int code = 0;             // 0 after the help, 2 after a usage error
    std::string stdout_text;  // the help
    std::string stderr_text;  // the error message with the usage line
};

// Reads the argument list; args[0] is the path the program was started under.
std::variant<Cli, CliExit> parse_cli_args(std::span<const std::string> args);

// Reads the process's arguments; prints and exits on help or a usage error.
Cli parse_cli(int argc, char** argv);

}  // namespace sandbox
