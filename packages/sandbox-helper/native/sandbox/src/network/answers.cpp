/*
 * Builds the proxy's answers as plain values and sends nothing itself. A refusal takes two steps:
 * block_page_body writes the text, and forbidden_response wraps it. The three status helpers go
 * through text_response, so the content type is set in one place.
 */
#include "network/answers.h"

#include <array>
#include <ctime>

#include <fmt/format.h>

#include "network/logging.h"

namespace sandbox {

std::string_view decision_reason_text(DecisionReason reason) {
    switch (reason) {
        case DecisionReason::DenyList: return "deny list";
        // Shares its text with DefaultDeny, so the page does not tell the two apart.
        case DecisionReason::AllowList: return "not on allow list";
        case DecisionReason::DefaultDeny: return "not on allow list";
        case DecisionReason::DefaultAllow: return "allowed by default";
        case DecisionReason::PolicyInvalid: return "policy invalid";
        case DecisionReason::UnsupportedProtocol: return "unsupported protocol";
    }
    // Reached only for a value outside the cases above.
    return "policy invalid";
}

std::string block_page_body(std::string_view host, std::uint16_t port, DecisionReason reason,
                            const std::optional<std::string>& matched_rule) {
    std::string page = "Blocked by sandbox network policy\n";
    // The host, like the rule below, passes through sanitize_log_token before it enters this
    // line-based text.
    page += fmt::format("Destination: {}:{}\n", sanitize_log_token(host), port);
    page += fmt::format("Reason: {}\n", decision_reason_text(reason));
    if (matched_rule) page += fmt::format("Matched rule: {}\n", sanitize_log_token(*matched_rule));
    return page;
}

ProxyResponse text_response(unsigned status, std::string body) {
    ProxyResponse r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "text/plain");
    r.body = std::move(body);
    return r;
}

ProxyResponse forbidden_response(std::string body) { return text_response(403, std::move(body)); }
ProxyResponse bad_request_response(std::string body) { return text_response(400, std::move(body)); }
ProxyResponse bad_gateway_response(std::string body) { return text_response(502, std::move(body)); }

std::string http_date_now() {
    // HTTP dates use English names whatever the locale, hence fixed tables; tm_wday counts from
    // Sunday as 0.
    static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 give Dec 2026.
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[static_cast<std::size_t>(tm.tm_wday)],
                       tm.tm_mday, kMonths[static_cast<std::size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

}  // namespace sandbox
