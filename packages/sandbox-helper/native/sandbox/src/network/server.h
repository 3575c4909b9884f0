// The proxy process's server: settles the session id and debug mode, builds
// the shared matcher and decision log, binds the SOCKS5 and then the HTTP
// listener, writes the ready line and serves until the runtime stops. The
// proxy mode entry (`run_proxy_mode`, declared with the policy records) runs
// it once the policy is read and checked.
#pragma once

#include <expected>

#include "network/policy.h"

namespace sandbox {

// Runs the proxy server on a multi-threaded runtime until it ends; blocks the
// calling thread. Writes "OK {http_port} {socks_port}" once both listeners are
// bound.
std::expected<void, ProxyError> run_proxy_server(const NetworkPolicy& policy);

}  // namespace sandbox
