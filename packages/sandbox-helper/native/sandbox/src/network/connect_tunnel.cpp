/*
 * Gathers the outcome of the hand-over and of the relay into one optional failure text, then
 * aborts the target and writes the error line if there is a text.
 */
#include "network/connect_tunnel.h"

#include <exception>
#include <optional>

#include <fmt/format.h>

#include "network/policy.h"
#include "network/relay.h"
#include "network/stderr_line.h"

namespace sandbox {

asio::awaitable<void> run_connect_tunnel(UpgradeHandOff::Result client, std::shared_ptr<ByteStream> target,
                                         std::string session_id) {
    // Stays empty when the tunnel ended well; relay_bytes gives its failure back as a value, and
    // an exception's text lands here too.
    std::optional<std::string> failure;
    try {
        if (!client) {
            failure = client.error();
        } else {
            // Both sides are released (and closed) when the task ends.
            failure = co_await relay_bytes(*client, target);
        }
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // A failed hand-over starts no relay, so the target is ended here for that path as well.
    target->abort();
    if (failure) {
        write_stderr_line(fmt::format("sandbox: CONNECT tunnel error (session={}): {}\n", session_id,
                                      format_proxy_error(ProxyError{ProxyErrorKind::Request, *failure})));
    }
}

}  // namespace sandbox
