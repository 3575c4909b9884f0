// Resolving a destination: the addresses a host text stands for, each once.
// An address literal answers itself; a name is looked up by the system
// resolver on the runtime's blocking pool, so no worker thread waits for it.
#pragma once

#include <utility>  // before the asio headers, which use std::exchange
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

namespace sandbox {

namespace asio = boost::asio;

struct Resolution {
    // Each address once, in the order the host literal and then the system
    // resolver gave them.
    std::vector<asio::ip::address> addresses;
    // The resolver's error text when the lookup itself failed.
    std::optional<std::string> lookup_error;
};

// Blocking lookup of (host, port) with the system resolver; literals answer
// themselves. A host containing a zero byte resolves to nothing.
Resolution lookup_host_blocking(const std::string& host, std::uint16_t port);

// Resolves on the blocking pool; never fails (a failed lookup adds nothing).
asio::awaitable<Resolution> resolve_host(std::string host, std::uint16_t port);
asio::awaitable<std::vector<asio::ip::address>> resolve_target(std::string host, std::uint16_t port);

}  // namespace sandbox
