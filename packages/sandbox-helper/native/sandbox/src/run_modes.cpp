#include "run_modes.h"

#include <unistd.h>

#include <string>

#include <fmt/format.h>

#include "command_run.h"
#include "network/logging.h"
#include "network/server.h"
#include "win32.h"

namespace sandbox {

namespace {

// Standard output may already be closed by the launcher that reads it; a
// failed write is ignored.
void write_stdout(const std::string& text) { (void)win32::write_all(STDOUT_FILENO, text); }
void write_stderr(const std::string& text) { (void)win32::write_all(STDERR_FILENO, text); }

}  // namespace

int run_proxy_entry(const Cli& cli) {
    // A closed standard handle is put on the null device first, so that neither
    // the decision log nor a listener takes its place and receives the ready or
    // ERR line.
    win32::ensure_standard_handles();
    if (!cli.policy_json) {
        write_stdout("ERR missing_policy\n");
        write_stderr("Error: --policy-json is required in proxy mode\n");
        return 1;
    }
    auto result = run_proxy_mode(*cli.policy_json);
    if (result) return 0;
    const std::string text = format_proxy_error(result.error());
    write_stdout(fmt::format("ERR {}\n", sanitize_log_token(text)));
    write_stderr(fmt::format("Error: Failed to start proxy: {}\n", text));
    return 1;
}

int run_socket_forwarder_entry(const Cli& cli) {
    if (!cli.forwarder_socket) {
        write_stderr("Error: --forwarder-socket is required in socket forwarder mode\n");
        return 1;
    }
    if (!cli.forwarder_http_port) {
        write_stderr("Error: --forwarder-http-port is required in socket forwarder mode\n");
        return 1;
    }
    write_stderr("Error: Socket forwarder failed: Socket forwarder is only supported on Unix platforms\n");
    return 1;
}

int run_modes(const Cli& cli) {
    if (cli.run_proxy) return run_proxy_entry(cli);
    if (cli.run_socket_forwarder) return run_socket_forwarder_entry(cli);
    return run_command(cli);
}

}  // namespace sandbox
