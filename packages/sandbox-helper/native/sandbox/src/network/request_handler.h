// The answer to every request of the HTTP proxy port, over HTTP/1.1 or an
// HTTP/2 stream: CONNECT requests get a tunnel, other requests are forwarded
// as plain HTTP; each destination is decided by the policy and logged first,
// and every outcome is an HTTP answer.
#pragma once

#include <utility>  // before the asio headers, which use std::exchange
#include <boost/asio/awaitable.hpp>

#include "network/destination.h"
#include "network/http_message.h"

namespace sandbox {

// Answers one request; never fails.
asio::awaitable<ProxyResponse> handle_proxy_request(ProxyRequest request, ProxyContext context);
asio::awaitable<ProxyResponse> handle_connect(ProxyRequest request, ProxyContext context);
asio::awaitable<ProxyResponse> handle_http(ProxyRequest request, ProxyContext context);

}  // namespace sandbox
