// Authority parsing of the proxy's serving side: host and port read out of an
// authority text (its port read with the number reader's standard texts), and
// a host and port written as a connect address.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "network/policy.h"

namespace sandbox {

struct HostPort {
    std::string host;
    std::uint16_t port = 0;
    friend bool operator==(const HostPort&, const HostPort&) = default;
};

// Host and port of an authority text ("user@host:port", "[v6]:port", ...).
std::expected<HostPort, ProxyError> parse_authority(std::string_view text, std::uint16_t default_port);

// "host:port", or "[host]:port" when the host contains a colon.
std::string format_host_port(std::string_view host, std::uint16_t port);

}  // namespace sandbox
