/*
 * Turns one parsed proxy request into one response, branching on the method. Both branches first
 * extract the destination, then wait for check_destination, and go on to connect only if its
 * decision is not Deny. The same check result is then handed to the connecting step, so decision
 * and connection rest on one resolution. A CONNECT response also carries a callback that starts
 * the tunnel once the client connection is handed over.
 */
#include "network/request_handler.h"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "network/answers.h"
#include "network/connect_tunnel.h"
#include "network/forward.h"
#include "network/outbound_connect.h"
#include "network/stderr_line.h"
#include "network/util.h"

namespace sandbox {

// The target is connected before the 200 is built, so a failed connection can still be answered as
// a bad gateway.
asio::awaitable<ProxyResponse> handle_connect(ProxyRequest request, ProxyContext context) {
    if (!request.uri.authority || request.uri.authority->empty()) {
        co_return bad_request_response("Missing CONNECT authority");
    }
    auto hp = parse_authority(*request.uri.authority, 443);
    if (!hp) co_return bad_request_response(format_proxy_error(hp.error()));

    const DestinationCheck check =
        co_await check_destination(context, "connect", hp->host, hp->port, request.cancel.get());
    // The client left during the lookup: nobody reads an answer.
    if (check.resolution.abandoned) co_return bad_gateway_response("client left");
    // A reference into check, which stays in the coroutine frame across the later waits.
    const PolicyDecision& d = check.decision;
    if (d.decision == Decision::Deny) {
        co_return forbidden_response(block_page_body(hp->host, hp->port, d.reason, d.matched_rule));
    }

    auto connected = co_await connect_destination(check, hp->port, request.cancel.get());
    if (!connected) {
        // The attempt of a client that left was given up, not failed: nothing
        // is reported, and nobody reads the answer.
        if (!request.cancel || !request.cancel->cancelled()) {
            // A request without a cancel object counts as one whose client is still there, so its
            // failure is written.
            write_stderr_line(fmt::format("sandbox: CONNECT target connection failed (session={}): {}\n",
                                          context.session_id, connected.error().text));
        }
        co_return bad_gateway_response("Failed to connect to target: " + connected.error().text);
    }
    auto target = std::make_shared<TcpByteStream>(std::move(*connected));
    auto ex = co_await asio::this_coro::executor;
    ProxyResponse response;
    response.status = 200;
    // The callback runs after this coroutine has returned, so it owns its captures and takes the
    // executor along. Its moves empty them, so it can start one tunnel only.
    response.upgrade = std::make_unique<UpgradeHandOff>(
        [ex, target, session_id = context.session_id](UpgradeHandOff::Result client) mutable {
            asio::co_spawn(ex, run_connect_tunnel(std::move(client), std::move(target), std::move(session_id)),
                           [](std::exception_ptr) {});
        });
    co_return response;
}

asio::awaitable<ProxyResponse> handle_http(ProxyRequest request, ProxyContext context) {
    auto target = target_from_request(request);
    if (!target) co_return bad_request_response(format_proxy_error(target.error()));

    // This branch never reaches check_destination, so it logs its own Deny: a target with scheme
    // "https" gets the block page with UnsupportedProtocol.
    if (target->scheme != "http") {
        // Refused without a lookup: only plain http is forwarded.
        log_decision(*context.decision_logger, target->scheme, target->host, target->port, {}, Decision::Deny,
                     DecisionReason::UnsupportedProtocol, std::nullopt);
        co_return forbidden_response(
            block_page_body(target->host, target->port, DecisionReason::UnsupportedProtocol, std::nullopt));
    }

    const DestinationCheck check =
        co_await check_destination(context, target->scheme, target->host, target->port, request.cancel.get());
    if (check.resolution.abandoned) co_return bad_gateway_response("client left");
    const PolicyDecision& d = check.decision;
    if (d.decision == Decision::Deny) {
        co_return forbidden_response(block_page_body(target->host, target->port, d.reason, d.matched_rule));
    }

    // Gives the request away, so the check, which uses request.cancel, must come first.
    auto upstream = build_upstream_request(std::move(request), *target);
    if (!upstream) co_return bad_request_response(format_proxy_error(upstream.error()));
    co_return co_await forward_upstream(std::move(*upstream), check, target->port);
}

asio::awaitable<ProxyResponse> handle_proxy_request(ProxyRequest request, ProxyContext context) {
    try {
        // The match is exact: "connect" in lower case goes to handle_http. Awaiting inside the try
        // lets exceptions from either handler become a bad request answer.
        if (request.method == "CONNECT") co_return co_await handle_connect(std::move(request), std::move(context));
        co_return co_await handle_http(std::move(request), std::move(context));
    } catch (const std::exception& e) {
        co_return bad_request_response(e.what());
    }
}

}  // namespace sandbox
