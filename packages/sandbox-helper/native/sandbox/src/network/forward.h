// Plain-HTTP forwarding: where a plain request goes (`target_from_request`),
// the request the proxy sends in its place (`build_upstream_request`), and the
// exchange with the destination over a new HTTP/1.1 connection per request,
// whose answer is handed back with its body streamed.
#pragma once

#include <utility>  // before the asio headers, which use std::exchange
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "network/destination.h"
#include "network/http_message.h"
#include "network/policy.h"

namespace sandbox {

// The destination of a plain-HTTP proxy request.
struct RequestTarget {
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;
    std::string path_and_query;
    friend bool operator==(const RequestTarget&, const RequestTarget&) = default;
};

// Where a plain-HTTP request goes.
std::expected<RequestTarget, ProxyError> target_from_request(const ProxyRequest& request);

// The request sent upstream: origin-form path, the client's method, version
// and body, every header name once with its first value, without
// proxy-authorization and the fields of the client's connection
// (ConnectionFields), "host" set to "{host}:{port}", and "connection: close"
// last.
struct UpstreamRequest {
    std::string method;
    std::string path_and_query;
    unsigned version = 11;
    HeaderList headers;
    std::shared_ptr<ByteSource> body;
    std::shared_ptr<RequestCancel> cancel;  // the client's request, when it can be cancelled
};
std::expected<UpstreamRequest, ProxyError> build_upstream_request(ProxyRequest request, const RequestTarget& target);

// Checks that a "host:port" text can stand as a URI authority; returns the
// URI reader's message otherwise.
std::optional<std::string> check_uri_authority(std::string_view authority);

// Sends the request to the allowed addresses of the decided destination and
// returns the answer, its body streamed, without the fields of the
// destination's connection; a failed exchange (a 101 answer among them: no
// switch of protocols was asked for) is a 400 answer with the client's error
// text. Once the answer has been read whole, the destination closes the
// connection first (close_after_destination). When the client's request is
// cancelled, the upstream connection (or the attempt to make it) is closed,
// which ends the exchange.
asio::awaitable<ProxyResponse> forward_upstream(UpstreamRequest up, const DestinationCheck& check, std::uint16_t port);

}  // namespace sandbox
