#include "network/util.h"

#include <algorithm>

#include <fmt/format.h>

#include "network/env.h"

namespace sandbox {

namespace {

ProxyError request_error(std::string message) {
  return ProxyError{ProxyErrorKind::Request, std::move(message)};
}

}  // namespace

std::string_view port_parse_error_text(PortParseError error) {
  switch (error) {
    case PortParseError::Empty: return "cannot parse integer from empty string";
    case PortParseError::InvalidDigit: return "invalid digit found in string";
    case PortParseError::TooLarge: return "number too large to fit in target type";
  }
  return "invalid digit found in string";
}

std::expected<std::uint16_t, PortParseError> parse_port(std::string_view text, bool allow_plus) {
  if (text.empty()) return std::unexpected(PortParseError::Empty);
  if (allow_plus && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) return std::unexpected(PortParseError::InvalidDigit);
  }
  std::uint32_t value = 0;
  bool too_large = false;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(PortParseError::InvalidDigit);
    if (!too_large) {
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) too_large = true;
    }
  }
  if (too_large) return std::unexpected(PortParseError::TooLarge);
  return static_cast<std::uint16_t>(value);
}

std::expected<HostPort, ProxyError> parse_authority(std::string_view text,
                                                    std::uint16_t default_port) {
  std::string_view rest = trim_white_space(text);
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.empty()) return HostPort{std::string(), default_port};

  if (rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::unexpected(request_error("invalid IPv6 host"));
    HostPort out{std::string(rest.substr(1, close - 1)), default_port};
    if (close + 1 < rest.size() && rest[close + 1] == ':') {
      auto port = parse_port(rest.substr(close + 2), /*allow_plus=*/true);
      if (!port) return std::unexpected(request_error(std::string(port_parse_error_text(port.error()))));
      out.port = *port;
    }
    return out;
  }

  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return HostPort{std::string(rest), default_port};
  const auto port_text = rest.substr(colon + 1);
  const bool all_digits = std::all_of(port_text.begin(), port_text.end(),
                                      [](char c) { return c >= '0' && c <= '9'; });
  if (!all_digits) return HostPort{std::string(rest), default_port};
  auto port = parse_port(port_text, /*allow_plus=*/false);
  if (!port) return std::unexpected(request_error(std::string(port_parse_error_text(port.error()))));
  return HostPort{std::string(rest.substr(0, colon)), *port};
}

std::string format_host_port(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace sandbox
