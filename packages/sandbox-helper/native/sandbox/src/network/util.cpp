/*
 * Splits an authority text into host and port, and writes such a pair back as one text. Reading
 * drops outer white space and everything up to the last '@', then takes the bracketed form or
 * splits at the last colon. A text that names no port gets the caller's default, and a port that
 * parse_port refuses ends in a Request error.
 */
#include "network/util.h"

#include <fmt/format.h>

#include "text.h"

namespace sandbox {

namespace {

ProxyError request_error(std::string message) { return ProxyError{ProxyErrorKind::Request, std::move(message)}; }

}  // namespace

std::expected<HostPort, ProxyError> parse_authority(std::string_view text, std::uint16_t default_port) {
    std::string_view rest = trim_white_space(text);
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    if (rest.empty()) return HostPort{std::string(), default_port};

    if (rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return std::unexpected(request_error("invalid IPv6 host"));
        // The brackets are dropped here and put back by format_host_port: "[::1]:8080" gives host
        // "::1" and port 8080.
        HostPort out{std::string(rest.substr(1, close - 1)), default_port};
        if (close + 1 < rest.size() && rest[close + 1] == ':') {
            auto port = parse_port(rest.substr(close + 2));
            if (!port) return std::unexpected(request_error(std::string(port_parse_error_text(port.error()))));
            out.port = *port;
        }
        return out;
    }

    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) return HostPort{std::string(rest), default_port};
    const auto port_text = rest.substr(colon + 1);
    // What follows the last colon counts as a port only when it is all digits: "host:http" stays
    // whole as the host, with the default port.
    if (!all_ascii_digits(port_text)) return HostPort{std::string(rest), default_port};
    auto port = parse_port(port_text);
    if (!port) return std::unexpected(request_error(std::string(port_parse_error_text(port.error()))));
    return HostPort{std::string(rest.substr(0, colon)), *port};
}

std::string format_host_port(std::string_view host, std::uint16_t port) {
    if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

}  // namespace sandbox
