#include "network/server.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "debug_mode.h"
#include "network/listeners.h"
#include "network/logging.h"
#include "network/matcher.h"
#include "network/runtime.h"
#include "network/upstream_close.h"
#include "text.h"
#include "win32.h"

namespace sandbox {

namespace {

asio::awaitable<std::expected<void, ProxyError>> server_main(Runtime& runtime, NetworkPolicy policy) {
    const bool debug = debug_mode();
    std::string session_id;
    if (auto env = win32::get_environment_variable("VELMORA_SANDBOX_SESSION_ID"); env && is_valid_utf8(*env)) {
        session_id = std::move(*env);
    } else {
        session_id = generate_session_id();
    }

    auto matcher = build_policy_matcher(policy);
    if (!matcher) {
        co_return std::unexpected(ProxyError{ProxyErrorKind::Policy, "invalid pattern: " + matcher.error()});
    }
    auto shared_matcher = std::make_shared<const PolicyMatcher>(std::move(*matcher));
    std::shared_ptr<DecisionLogger> logger = open_decision_log(policy.logging, session_id, NoticeWriting::NeverWait);
    if (debug) {
        log_event(*logger, fmt::format("proxy server starting (session_id={}, allow_rules={}, deny_rules={})",
                                       session_id, policy.allow.size(), policy.deny.size()));
    }
    const ProxyContext context{session_id, shared_matcher, logger};

    auto socks_port = start_socks_listener(runtime, context);
    if (!socks_port) co_return std::unexpected(ProxyError{ProxyErrorKind::Io, socks_port.error().text()});

    auto acceptor = bind_loopback(runtime.main());
    if (!acceptor) co_return std::unexpected(ProxyError{ProxyErrorKind::Io, acceptor.error()});
    const std::uint16_t http_port = acceptor->local_endpoint().port();

    if (auto ready = write_ready_line(http_port, *socks_port); !ready) co_return std::unexpected(ready.error());
    if (debug) {
        log_event(*logger, fmt::format("proxy server ready (http_port={}, socks_port={})", http_port, *socks_port));
    }

    co_await run_http_listener(std::move(*acceptor), runtime, context);
    co_return std::expected<void, ProxyError>{};
}

}  // namespace

std::expected<void, ProxyError> run_proxy_server(const NetworkPolicy& policy) {
    win32::ignore_sigpipe();
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::optional<std::expected<void, ProxyError>> result;
    {
        Runtime runtime(threads);
        // Each context makes its reactor (and its descriptors) when its first
        // socket or timer is made. Made now, so that a connection accepted while
        // the process is out of descriptors never has to make one: that failure
        // would be thrown where nothing can catch it.
        auto prepare = [](asio::io_context& ioc) {
            asio::ip::tcp::socket socket(ioc);
            asio::steady_timer timer(ioc);
        };
        prepare(runtime.main());
        for (std::size_t i = 0; i < runtime.worker_count(); ++i) prepare(runtime.worker(i));
        // The threads, the workers' and the first of the lookup pool, start
        // before the ready line: a system that refuses them (a process limit)
        // fails the start-up with its error, and the launcher falls back by
        // its policy instead of handing the command a proxy that cannot
        // serve. A lookup that later finds the system refusing more threads
        // waits for a running one.
        std::expected<void, std::error_code> started = runtime.start_workers();
        if (started) started = blocking_pool().start();
        if (!started) {
            return std::unexpected(ProxyError{ProxyErrorKind::Io, win32::os_error_text(started.error().value())});
        }
        // Without it, forwarded connections close at once: nothing fails.
        start_close_watch();
        asio::co_spawn(runtime.main(), server_main(runtime, policy),
                       [&](std::exception_ptr error, std::expected<void, ProxyError> value) {
                           if (error) {
                               try {
                                   std::rethrow_exception(error);
                               } catch (const std::exception& e) {
                                   value = std::unexpected(ProxyError{ProxyErrorKind::Io, e.what()});
                               } catch (...) {
                                   value = std::unexpected(ProxyError{ProxyErrorKind::Io, "unknown failure"});
                               }
                           }
                           result = std::move(value);
                           runtime.stop();
                       });
        runtime.run();
        blocking_pool().stop();
        blocking_pool().join();
    }
    if (!result) return std::unexpected(ProxyError{ProxyErrorKind::Io, "proxy server stopped"});
    return *result;
}

std::expected<NetworkPolicy, PolicyError> prepare_proxy_policy(std::string_view policy_json) {
    auto policy = parse_network_policy(policy_json);
    if (!policy) return std::unexpected(PolicyError{PolicyError::Kind::Parse, policy.error().text()});
    if (policy->version != 1) {
        return std::unexpected(
            PolicyError{PolicyError::Kind::Validation, fmt::format("unsupported policy version {}", policy->version)});
    }
    auto deny = compile_rule_list("deny", policy->deny);
    if (!deny) return std::unexpected(PolicyError{PolicyError::Kind::Validation, deny.error()});
    auto allow = compile_rule_list("allow", policy->allow);
    if (!allow) return std::unexpected(PolicyError{PolicyError::Kind::Validation, allow.error()});

    // The server compiles the lists again, from their normalised texts.
    NetworkPolicy prepared;
    prepared.version = 1;
    prepared.default_decision = policy->default_decision;
    prepared.logging = std::move(policy->logging);
    for (auto& rule : *deny) prepared.deny.push_back(std::move(rule.pattern));
    for (auto& rule : *allow) prepared.allow.push_back(std::move(rule.pattern));
    return prepared;
}

std::expected<void, ProxyError> run_proxy_mode(std::string_view policy_json) {
    auto policy = prepare_proxy_policy(policy_json);
    if (!policy) return std::unexpected(ProxyError{ProxyErrorKind::Policy, policy.error().text()});
    return run_proxy_server(*policy);
}

}  // namespace sandbox
