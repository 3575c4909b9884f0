// The proxy's own answers: plain-text responses with one Content-Type field
// (the block page of a refused destination, 400 and 502 answers), and the
// HTTP Date value the servers add to them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "network/http_message.h"
#include "network/matcher.h"

namespace sandbox {

// The text after "Reason: " on the block page.
std::string_view decision_reason_text(DecisionReason reason);
std::string block_page_body(std::string_view host, std::uint16_t port, DecisionReason reason,
                            const std::optional<std::string>& matched_rule);
ProxyResponse text_response(unsigned status, std::string body);
ProxyResponse forbidden_response(std::string body);
ProxyResponse bad_request_response(std::string body);
ProxyResponse bad_gateway_response(std::string body);

// The current time as an HTTP Date value ("Thu, 17 Dec 2026 06:02:07 GMT").
std::string http_date_now();

}  // namespace sandbox
