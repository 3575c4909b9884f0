// The proxy process: its entry (`run_proxy_mode`: the policy text read and
// checked, both pattern lists compiled, then the server run) and its server,
// which settles the session id and debug mode, builds the shared matcher and
// decision log, binds the SOCKS5 and then the HTTP listener, writes the ready
// line and serves until the runtime stops.
#pragma once

#include <expected>
#include <string_view>

#include "network/policy.h"

namespace sandbox {

// Runs the proxy server on a multi-threaded runtime until it ends; blocks the
// calling thread. Writes "OK {http_port} {socks_port}" once both listeners are
// bound.
std::expected<void, ProxyError> run_proxy_server(const NetworkPolicy& policy);

// Reads and checks the policy text and compiles both pattern lists (deny
// first). On success the returned policy carries version 1, the default and
// logging as read, and as deny/allow the normalised pattern texts of the
// compiled rules, in order.
std::expected<NetworkPolicy, PolicyError> prepare_proxy_policy(std::string_view policy_json);

// The proxy process's entry: prepares the policy, then runs the proxy server
// until it ends. A refused policy ends it before any port is bound.
std::expected<void, ProxyError> run_proxy_mode(std::string_view policy_json);

}  // namespace sandbox
