/*
 * Edits header lists and raw heads so that a message can be passed on, splits request targets, and
 * runs the one-shot callbacks of a request. Connection fields are collected first and erased
 * afterwards; framing fields are rewritten in place to agree with what the parser read. The cancel
 * and hand-over classes move their stored callback out before calling it, so a second or nested
 * call finds nothing to run.
 */
#include "network/http_message.h"

#include "text.h"

namespace sandbox {

// The result points into `headers`, so it holds only until the list is changed.
const std::string* find_header(const HeaderList& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (ascii_iequals(key, name)) return &value;
    }
    return nullptr;
}

// Splits every "connection" line at its commas and trims blanks: "close, , X-Foo" yields "close"
// and "x-foo". The names are copied, so the object outlives changes to the list.
ConnectionFields::ConnectionFields(const HeaderList& headers) {
    for (const auto& [name, value] : headers) {
        if (!ascii_iequals(name, "connection")) continue;
        std::string_view list = value;
        while (!list.empty()) {
            const std::size_t comma = list.find(',');
            std::string_view token = list.substr(0, comma);
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            const auto first = token.find_first_not_of(" \t");
            if (first == std::string_view::npos) continue;
            token = token.substr(first, token.find_last_not_of(" \t") - first + 1);
            if (ascii_iequals(token, "content-length") || ascii_iequals(token, "transfer-encoding")) continue;
            named_.push_back(ascii_lower(token));
        }
    }
}

bool ConnectionFields::contains(std::string_view name) const {
    static constexpr std::string_view kAlways[] = {"connection", "keep-alive", "te", "upgrade", "proxy-connection"};
    for (std::string_view always : kAlways) {
        if (ascii_iequals(name, always)) return true;
    }
    for (const auto& named : named_) {
        if (ascii_iequals(name, named)) return true;
    }
    return false;
}

void remove_connection_fields(HeaderList& headers) {
    // Built before anything is erased, because the "connection" line that names further fields is
    // itself removed below.
    const ConnectionFields fields(headers);
    std::erase_if(headers, [&](const auto& field) { return fields.contains(field.first); });
}

void frame_fields_as_parsed(HeaderList& headers, std::optional<std::uint64_t> content_length) {
    // Most messages have at most one line of each, already as the parser
    // read it: they are left as they are, with no copy.
    std::size_t codings = 0;
    std::size_t lengths = 0;
    // Turns false for a value such as "5, 5" or "05" when the parser took 5; such a line has to be
    // rewritten.
    bool length_as_read = true;
    for (const auto& [name, value] : headers) {
        if (ascii_iequals(name, "transfer-encoding")) {
            ++codings;
        } else if (ascii_iequals(name, "content-length")) {
            ++lengths;
            if (content_length && value != std::to_string(*content_length)) length_as_read = false;
        }
    }
    if (codings <= 1 && lengths <= 1 && length_as_read) return;
    HeaderList out;
    out.reserve(headers.size());
    // The size of `headers` stands for "none yet": `out` is always shorter than that when a field
    // is about to be added, so no real index equals it.
    std::size_t coding_at = headers.size();  // where the joined list stands in `out`
    bool length_set = false;
    for (auto& field : headers) {
        if (ascii_iequals(field.first, "transfer-encoding")) {
            if (coding_at == headers.size()) {
                coding_at = out.size();
                out.push_back(std::move(field));
            } else {
                // Lines "gzip" and "chunked" become "gzip, chunked"; the order decides which
                // coding is the last.
                out[coding_at].second += ", ";
                out[coding_at].second += field.second;
            }
            continue;
        }
        if (content_length && ascii_iequals(field.first, "content-length")) {
            if (length_set) continue;
            length_set = true;
            field.second = std::to_string(*content_length);
        }
        out.push_back(std::move(field));
    }
    headers = std::move(out);
}

std::optional<std::string> head_without_overridden_length(std::string_view head) {
    // The name of a field line; a line that goes on the one before it (an
    // obsolete fold) has none.
    const auto field_name = [](std::string_view line) {
        if (line.empty() || line.front() == ' ' || line.front() == '\t') return std::string_view();
        return line.substr(0, line.find(':'));
    };
    bool has_coding = false;
    bool has_length = false;
    std::size_t start = head.find("\r\n");
    // The search starts at the end of the start line, so that line is never taken for a field.
    // Without a further line end, `end - start` is huge and substr cuts it to the rest.
    while (start != std::string_view::npos && start + 2 < head.size()) {
        start += 2;
        const std::size_t end = head.find("\r\n", start);
        const std::string_view name = field_name(head.substr(start, end - start));
        has_coding = has_coding || ascii_iequals(name, "transfer-encoding");
        has_length = has_length || ascii_iequals(name, "content-length");
        start = end;
    }
    if (!has_coding || !has_length) return std::nullopt;
    std::string out;
    out.reserve(head.size());
    bool dropping = false;  // the line belongs to a dropped field
    for (std::size_t at = 0; at < head.size();) {
        const std::size_t eol = head.find("\r\n", at);
        const std::size_t end = eol == std::string_view::npos ? head.size() : eol + 2;
        const std::string_view line = head.substr(at, end - at);
        const bool folded = line.starts_with(' ') || line.starts_with('\t');
        // A folded line keeps the decision made for the field it continues, so a dropped length
        // takes its continuation lines with it. The start line, at 0, is always kept.
        if (at > 0 && !folded) dropping = ascii_iequals(field_name(line.substr(0, eol - at)), "content-length");
        if (!dropping) out += line;
        at = end;
    }
    return out;
}

RequestUri parse_request_uri(std::string_view target) {
    RequestUri uri;
    if (target.empty() || target.front() == '/' || target == "*") {
        uri.path_and_query = std::string(target);
        return uri;
    }
    const auto sep = target.find("://");
    const auto first_delim = target.find_first_of("/?#");
    if (sep != std::string_view::npos && (first_delim == std::string_view::npos || first_delim > sep)) {
        std::string scheme(target.substr(0, sep));
        if (ascii_iequals(scheme, "http")) scheme = "http";
        if (ascii_iequals(scheme, "https")) scheme = "https";
        uri.scheme = std::move(scheme);
        std::string_view rest = target.substr(sep + 3);
        const auto end = rest.find_first_of("/?#");
        uri.authority = std::string(rest.substr(0, end));
        std::string_view pq = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        if (auto hash = pq.find('#'); hash != std::string_view::npos) pq = pq.substr(0, hash);
        uri.path_and_query = std::string(pq);
        return uri;
    }
    // Authority form, as a CONNECT request carries it.
    uri.authority = std::string(target);
    return uri;
}

void RequestCancel::on_cancel(std::function<void()> on_cancel) {
    if (cancelled_) {
        on_cancel();
        return;
    }
    // Stored before the watch starts, so that a cancel raised by the watch at once finds it.
    on_cancel_ = std::move(on_cancel);
    if (auto start_watch = std::move(start_watch_)) start_watch();
}

void RequestCancel::cancel() {
    if (cancelled_) return;
    // Set before the callback runs, so a cancel from within it returns at once.
    cancelled_ = true;
    auto fn = std::move(on_cancel_);
    on_cancel_ = nullptr;
    if (fn) fn();
}

UpgradeHandOff::UpgradeHandOff(std::function<void(Result)> on_complete) : on_complete_(std::move(on_complete)) {}

UpgradeHandOff::~UpgradeHandOff() {
    if (on_complete_) {
        // An exception that left a destructor would end the process, so a throwing callback is
        // silenced here.
        try {
            complete(std::unexpected(std::string("connection closed before upgrade")));
        } catch (...) {}
    }
}

// Clearing the callback first makes later calls, the destructor's included, do nothing.
void UpgradeHandOff::complete(Result result) {
    auto fn = std::move(on_complete_);
    on_complete_ = nullptr;
    if (fn) fn(std::move(result));
}

}  // namespace sandbox
