// The proxy's HTTP request and response, independent of the transport they
// came on (HTTP/1.1 or an HTTP/2 stream): the request target's parts, header
// fields, streamed bodies, and the hand-over of a client connection after a
// CONNECT was answered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "network/byte_stream.h"

namespace sandbox {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Forwarded bodies move in pieces of this size: each piece is copied once,
// from one socket into a buffer and from there into the other socket.
inline constexpr std::size_t kBodyPieceSize = 64 * 1024;
// What is left of a body after its first piece goes from socket to socket
// through a pipe, without a copy, when it is at least this long (or when its
// length is not known); a shorter rest is not worth setting up the pipe.
inline constexpr std::uint64_t kSpliceMinimum = kBodyPieceSize;
// The longest request head and answer head accepted (start line, field
// lines and the blank line): longer heads are refused, a request's with 431,
// an answer's as a failed exchange.
inline constexpr std::size_t kHeadLimit = 64 * 1024;
// The body limit given to the HTTP/1.1 parsers: bodies are streamed, never
// held, so their size is not limited. (An empty limit is not used: some
// library versions compare it wrongly.)
inline constexpr std::uint64_t kNoBodyLimit = std::numeric_limits<std::uint64_t>::max();

// First value of a header, names compared without letter case.
const std::string* find_header(const HeaderList& headers, std::string_view name);

// The fields of a message that belong to the one connection it came on and
// never travel past it (RFC 9110, section 7.6.1): "connection", every field
// that it names, and "keep-alive", "te", "upgrade" and "proxy-connection".
// The fields that frame the body ("content-length", "transfer-encoding") are
// not among them even when "connection" names them: whoever passes the
// message on frames its body by them.
class ConnectionFields {
public:
    explicit ConnectionFields(const HeaderList& headers);
    // Whether a field of this name (any letter case) is one of them.
    bool contains(std::string_view name) const;

private:
    std::vector<std::string> named_;  // named by "connection", in lower case
};

// Removes the fields of the connection (ConnectionFields) from `headers`.
void remove_connection_fields(HeaderList& headers);

// Makes the framing fields of a parsed HTTP/1 message say what its parser
// read, so that whoever receives the message next frames its body the same
// way: every "transfer-encoding" line becomes one comma-separated list in the
// place of the first (the parser decodes a chunked body by the last coding of
// all of them), and the "content-length" lines (or a list of equal values)
// become one line with `content_length`, the one length the parser took.
void frame_fields_as_parsed(HeaderList& headers, std::optional<std::uint64_t> content_length);

// The head of an answer (its start line, field lines and blank line, as
// received) without its "content-length" lines when it also has a
// "transfer-encoding" line: the transfer coding frames such an answer, and
// whoever forwards it must drop the length (RFC 9112, section 6.3). Nothing
// when the head has not both.
std::optional<std::string> head_without_overridden_length(std::string_view head);

// The header list of a message that the HTTP/1 parser read: its fields in
// order, names as received, framed as frame_fields_as_parsed says.
template <class Fields, class Length>
HeaderList header_list_as_parsed(const Fields& fields, const Length& content_length) {
    HeaderList headers;
    for (const auto& field : fields) headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    frame_fields_as_parsed(headers, content_length ? std::optional<std::uint64_t>(*content_length) : std::nullopt);
    return headers;
}

// The parts of a request target: scheme and authority are absent for the
// origin form; the authority form (CONNECT) has an authority only.
struct RequestUri {
    std::optional<std::string> scheme;
    std::optional<std::string> authority;
    std::string path_and_query;
};

// Splits an HTTP/1 request target into its parts.
RequestUri parse_request_uri(std::string_view target);

// The hand-over of a client connection after a CONNECT was answered with 200:
// completed exactly once, with the raw client stream or the failure text. When
// it is dropped without completion, it completes with a failure.
class UpgradeHandOff {
public:
    using Result = std::expected<std::shared_ptr<ByteStream>, std::string>;
    explicit UpgradeHandOff(std::function<void(Result)> on_complete);
    ~UpgradeHandOff();
    UpgradeHandOff(const UpgradeHandOff&) = delete;
    UpgradeHandOff& operator=(const UpgradeHandOff&) = delete;
    void complete(Result result);

private:
    std::function<void(Result)> on_complete_;
};

// Set off when the client of a request has gone (its connection ended, its
// stream was reset) or the request's body cannot be read: whatever waits on
// the request's behalf (an upstream exchange) stops and lets go of its
// connection. Used on the request's own thread only.
class RequestCancel {
public:
    // `on_cancel` runs once, when the request is cancelled; at once when it
    // already is. A later call replaces an earlier one. The first call starts
    // the transport's watch on the client, if it has one: a request nobody
    // waits for on the client's behalf needs none.
    void on_cancel(std::function<void()> on_cancel);
    void cancel();
    bool cancelled() const { return cancelled_; }
    // Set by the transport: starts watching the client.
    void set_watch(std::function<void()> start_watch) { start_watch_ = std::move(start_watch); }

private:
    bool cancelled_ = false;
    std::function<void()> on_cancel_;
    std::function<void()> start_watch_;
};

struct ProxyRequest {
    std::string method;
    RequestUri uri;
    unsigned version = 11;  // 10, 11 or 20
    HeaderList headers;     // in the order received; names as received
    // The request body; absent when the request has none.
    std::shared_ptr<ByteSource> body;
    // Absent when the transport never cancels a request.
    std::shared_ptr<RequestCancel> cancel;
};

struct ProxyResponse {
    unsigned status = 200;
    std::string reason;  // empty: the standard reason phrase
    HeaderList headers;
    std::string body;                         // used when body_stream is absent
    std::shared_ptr<ByteSource> body_stream;  // a streamed body (forwarded answers)
    bool forwarded = false;                   // headers and framing come from upstream
    bool no_body = false;                     // HEAD, 1xx, 204 and 304 answers
    // Set on the 200 answer of an allowed CONNECT.
    std::unique_ptr<UpgradeHandOff> upgrade;
};

// The service of one connection: answers one request (the request handler
// bound to the connection's context); never fails.
using ConnectionService = std::function<asio::awaitable<ProxyResponse>(ProxyRequest)>;

}  // namespace sandbox
