// Resolving a destination: the addresses a host text stands for, each once.
// An address literal answers itself; a name is looked up by the system
// resolver on the runtime's blocking pool, so no worker thread waits for it,
// and a client that leaves meanwhile is not kept waiting for its lookup.
#pragma once

#include <utility>  // before the asio headers, which use std::exchange
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "network/http_message.h"

namespace sandbox {

namespace asio = boost::asio;

struct Resolution {
    // Each address once, in the order the host literal and then the system
    // resolver gave them.
    std::vector<asio::ip::address> addresses;
    // The resolver's error text when the lookup itself failed.
    std::optional<std::string> lookup_error;
    // The client left before the lookup ended: the addresses are unknown.
    bool abandoned = false;
};

// Blocking lookup of (host, port) with the system resolver; literals answer
// themselves. A host containing a zero byte resolves to nothing.
Resolution lookup_host_blocking(const std::string& host, std::uint16_t port);

// Resolves on the blocking pool; never fails (a failed lookup adds nothing).
// When `cancel` is given, it watches the client from now on: a client that
// leaves ends the wait at once with an abandoned resolution, and a lookup
// that has not begun by then is never made (one under way runs to its end on
// its thread, unseen).
asio::awaitable<Resolution> resolve_host(std::string host, std::uint16_t port, RequestCancel* cancel = nullptr);
asio::awaitable<std::vector<asio::ip::address>> resolve_target(std::string host, std::uint16_t port);

}  // namespace sandbox
