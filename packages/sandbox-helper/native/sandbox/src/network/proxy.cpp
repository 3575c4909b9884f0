#include "network/proxy.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "network/socks.h"

namespace sandbox {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace {

// Bodies are streamed, never held, so their size is not limited. (An empty
// limit is not used: some library versions compare it wrongly.)
constexpr std::uint64_t kNoBodyLimit = std::numeric_limits<std::uint64_t>::max();

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

PolicyDecision decide(const ProxyContext& ctx, std::string_view host,
                      const std::vector<asio::ip::address>& addresses) {
  return decide_host(*ctx.policy_matcher, host, addresses);
}

void log_request_decision(const ProxyContext& ctx, std::string_view protocol, std::string_view host,
                          std::uint16_t port, const std::vector<asio::ip::address>& addresses,
                          const PolicyDecision& d) {
  log_decision(*ctx.decision_logger, protocol, host, port, addresses, d.decision, d.reason,
               d.matched_rule);
}

}  // namespace

void write_stderr_line(const std::string& line) {
  // One write per line, so that lines of concurrent tasks never interleave.
  std::size_t off = 0;
  while (off < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// ---------------------------------------------------------------------------
// Request target and upstream request

std::expected<RequestTarget, ProxyError> target_from_request(const ProxyRequest& request) {
  RequestTarget target;
  target.scheme = request.uri.scheme.value_or("http");
  std::string authority;
  if (request.uri.authority && !request.uri.authority->empty()) {
    authority = *request.uri.authority;
  } else {
    const std::string* host = find_header(request.headers, "host");
    if (host == nullptr) return std::unexpected(ProxyError{ProxyErrorKind::Request, "missing host header"});
    for (char c : *host) {
      const auto b = static_cast<unsigned char>(c);
      if (b != '\t' && (b < 0x20 || b > 0x7E)) {
        return std::unexpected(ProxyError{ProxyErrorKind::Request, "failed to convert header to a str"});
      }
    }
    authority = *host;
  }
  const std::uint16_t default_port = target.scheme == "https" ? 443 : 80;
  auto hp = parse_authority(authority, default_port);
  if (!hp) return std::unexpected(hp.error());
  target.host = std::move(hp->host);
  target.port = hp->port;
  if (!request.uri.scheme && request.uri.authority && !request.uri.authority->empty()) {
    target.path_and_query = "/";
  } else {
    target.path_and_query = request.uri.path_and_query.empty() ? "/" : request.uri.path_and_query;
  }
  return target;
}

std::optional<std::string> check_uri_authority(std::string_view authority) {
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:@[]%";
  for (char c : authority) {
    const auto b = static_cast<unsigned char>(c);
    if (!(std::isalnum(b) && b < 0x80) && kAllowed.find(c) == std::string_view::npos) {
      return std::string("invalid uri character");
    }
  }
  int colons = 0;
  bool in_brackets = false;
  bool had_brackets = false;
  for (char c : authority) {
    if (c == '[') {
      if (in_brackets || had_brackets) return std::string("invalid authority");
      in_brackets = true;
    } else if (c == ']') {
      if (!in_brackets) return std::string("invalid authority");
      in_brackets = false;
      had_brackets = true;
    } else if (c == '%' && !in_brackets) {
      return std::string("invalid authority");
    } else if (c == ':') {
      ++colons;
    }
  }
  if (in_brackets || colons > 8) return std::string("invalid authority");
  return std::nullopt;
}

std::expected<UpstreamRequest, ProxyError> build_upstream_request(ProxyRequest request,
                                                                  const RequestTarget& target) {
  const std::string authority = format_host_port(target.host, target.port);
  if (auto error = check_uri_authority(authority)) {
    return std::unexpected(ProxyError{ProxyErrorKind::Request, std::move(*error)});
  }
  UpstreamRequest up;
  up.method = std::move(request.method);
  up.path_and_query = target.path_and_query;
  up.version = request.version;
  std::vector<std::string> seen;
  bool host_set = false;
  for (auto& [name, value] : request.headers) {
    std::string key = lower(name);
    if (key == "proxy-authorization" || key == "proxy-connection") continue;
    // Each name goes on once, with its first value: a second Host field (or
    // any other repeated field) never reaches the destination.
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    if (key == "host") {
      up.headers.emplace_back(std::move(key), authority);
      host_set = true;
    } else {
      up.headers.emplace_back(std::move(key), std::move(value));
    }
  }
  if (!host_set) up.headers.emplace_back("host", authority);
  up.body = std::move(request.body);
  return up;
}

// ---------------------------------------------------------------------------
// Plain-HTTP forwarding over a new HTTP/1.1 connection per request

namespace {

using UpstreamParser = http::response_parser<http::buffer_body>;

struct UpstreamExchange {
  explicit UpstreamExchange(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  beast::flat_buffer buffer;
  http::request<http::buffer_body> request;
  std::optional<http::request_serializer<http::buffer_body>> serializer;
  std::optional<UpstreamParser> parser;
  void close() {
    boost::system::error_code ec;
    socket.close(ec);
  }
};

std::string client_error_text(const boost::system::error_code& ec) {
  if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == http::error::partial_message) {
    return "connection closed before message completed";
  }
  if (ec.category() == asio::error::get_system_category() ||
      ec.category() == boost::system::generic_category()) {
    return fmt::format("connection error: {}", io_error_text(ec));
  }
  return fmt::format("invalid HTTP response: {}", ec.message());
}

// The upstream answer's body, decoded; ends by closing the upstream
// connection.
class UpstreamBodySource final : public ByteSource {
 public:
  explicit UpstreamBodySource(std::shared_ptr<UpstreamExchange> ex) : ex_(std::move(ex)) {}
  ~UpstreamBodySource() override { ex_->close(); }

  asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer) override {
    auto& parser = *ex_->parser;
    for (;;) {
      if (parser.is_done()) {
        ex_->close();
        co_return 0;
      }
      auto& body = parser.get().body();
      body.data = buffer.data();
      body.size = buffer.size();
      boost::system::error_code ec;
      co_await http::async_read_some(ex_->socket, ex_->buffer, parser,
                                     asio::redirect_error(use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
      const std::size_t n = buffer.size() - body.size;
      if (ec) {
        ex_->close();
        throw boost::system::system_error(ec);
      }
      if (n > 0) co_return n;
    }
  }

 private:
  std::shared_ptr<UpstreamExchange> ex_;
};

asio::awaitable<void> upload_body(std::shared_ptr<UpstreamExchange> ex, std::shared_ptr<ByteSource> body) {
  try {
    std::array<char, 16384> buf;
    for (;;) {
      const std::size_t n = co_await body->read_some(asio::buffer(buf));
      auto& b = ex->request.body();
      if (n == 0) {
        b.data = nullptr;
        b.size = 0;
        b.more = false;
      } else {
        b.data = buf.data();
        b.size = n;
        b.more = true;
      }
      boost::system::error_code ec;
      co_await http::async_write(ex->socket, *ex->serializer, asio::redirect_error(use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
      if (ec || n == 0) break;
    }
  } catch (...) {
    // The answer (or its absence) tells the client what happened.
  }
}

asio::awaitable<ProxyResponse> forward_upstream(UpstreamRequest up, const Resolution& resolution,
                                                std::uint16_t port) {
  auto connected = co_await connect_resolved(resolution, port);
  if (!connected) {
    if (resolution.addresses.empty() && resolution.lookup_error) {
      co_return bad_request_response(
          fmt::format("error trying to connect: dns error: {}", *resolution.lookup_error));
    }
    co_return bad_request_response(fmt::format("error trying to connect: {}", connected.error().text));
  }
  auto ex = std::make_shared<UpstreamExchange>(std::move(*connected));
  auto& req = ex->request;
  req.method_string(up.method);
  req.target(up.path_and_query);
  req.version(up.version == 20 ? 11 : up.version);
  for (auto& [name, value] : up.headers) req.insert(name, value);
  const bool is_head = up.method == "HEAD";
  if (!up.body) {
    req.body().data = nullptr;
    req.body().more = false;
  }
  ex->serializer.emplace(req);

  boost::system::error_code ec;
  co_await http::async_write_header(ex->socket, *ex->serializer, asio::redirect_error(use_awaitable, ec));
  if (ec) {
    ex->close();
    co_return bad_request_response(client_error_text(ec));
  }
  if (up.body) {
    asio::co_spawn(co_await asio::this_coro::executor, upload_body(ex, std::move(up.body)), asio::detached);
  } else if (!ex->serializer->is_done()) {
    co_await http::async_write(ex->socket, *ex->serializer, asio::redirect_error(use_awaitable, ec));
  }

  // Interim answers (100 Continue and the like) are skipped.
  for (;;) {
    ex->parser.emplace();
    ex->parser->body_limit(kNoBodyLimit);
    if (is_head) ex->parser->skip(true);
    co_await http::async_read_header(ex->socket, ex->buffer, *ex->parser,
                                     asio::redirect_error(use_awaitable, ec));
    if (ec) {
      ex->close();
      co_return bad_request_response(client_error_text(ec));
    }
    const unsigned status = ex->parser->get().result_int();
    if (status >= 100 && status < 200 && status != 101) continue;
    break;
  }

  const auto& head = ex->parser->get();
  ProxyResponse out;
  out.forwarded = true;
  out.status = head.result_int();
  out.reason = std::string(head.reason());
  for (const auto& field : head) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  out.no_body = is_head || out.status < 200 || out.status == 204 || out.status == 304;
  if (out.no_body) {
    ex->close();
  } else {
    out.body_stream = std::make_shared<UpstreamBodySource>(ex);
  }
  co_return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Request handling

asio::awaitable<void> run_connect_tunnel(UpgradeHandOff::Result client,
                                         std::shared_ptr<ByteStream> target,
                                         std::string session_id) {
  std::optional<std::string> failure;
  try {
    if (!client) {
      failure = client.error();
    } else {
      failure = co_await relay_bytes(*client, target, /*stop_on_error=*/true);
      (*client)->abort();
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  target->abort();
  if (failure) {
    write_stderr_line(fmt::format("sandbox: CONNECT tunnel error (session={}): {}\n", session_id,
                                  format_proxy_error(ProxyError{ProxyErrorKind::Request, *failure})));
  }
}

asio::awaitable<ProxyResponse> handle_connect(ProxyRequest request, ProxyContext context) {
  if (!request.uri.authority || request.uri.authority->empty()) {
    co_return bad_request_response("Missing CONNECT authority");
  }
  auto hp = parse_authority(*request.uri.authority, 443);
  if (!hp) co_return bad_request_response(format_proxy_error(hp.error()));

  const Resolution resolution = co_await resolve_host(hp->host, hp->port);
  PolicyDecision d = decide(context, hp->host, resolution.addresses);
  log_request_decision(context, "connect", hp->host, hp->port, resolution.addresses, d);
  if (d.decision == Decision::Deny) {
    co_return forbidden_response(block_page_body(hp->host, hp->port, d.reason, d.matched_rule));
  }

  // The addresses that decided are the ones connected to.
  auto connected = co_await connect_resolved(resolution, hp->port);
  if (!connected) {
    write_stderr_line(fmt::format("sandbox: CONNECT target connection failed (session={}): {}\n",
                                  context.session_id, connected.error().text));
    co_return bad_gateway_response("Failed to connect to target: " + connected.error().text);
  }
  auto target = std::make_shared<TcpByteStream>(std::move(*connected));
  auto ex = co_await asio::this_coro::executor;
  ProxyResponse response;
  response.status = 200;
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

  if (target->scheme != "http") {
    PolicyDecision d{std::nullopt, Decision::Deny, DecisionReason::UnsupportedProtocol};
    log_request_decision(context, target->scheme, target->host, target->port, {}, d);
    co_return forbidden_response(
        block_page_body(target->host, target->port, DecisionReason::UnsupportedProtocol, std::nullopt));
  }

  const Resolution resolution = co_await resolve_host(target->host, target->port);
  PolicyDecision d = decide(context, target->host, resolution.addresses);
  log_request_decision(context, target->scheme, target->host, target->port, resolution.addresses, d);
  if (d.decision == Decision::Deny) {
    co_return forbidden_response(block_page_body(target->host, target->port, d.reason, d.matched_rule));
  }

  auto upstream = build_upstream_request(std::move(request), *target);
  if (!upstream) co_return bad_request_response(format_proxy_error(upstream.error()));
  co_return co_await forward_upstream(std::move(*upstream), resolution, target->port);
}

asio::awaitable<ProxyResponse> handle_proxy_request(ProxyRequest request, ProxyContext context) {
  try {
    if (request.method == "CONNECT") co_return co_await handle_connect(std::move(request), std::move(context));
    co_return co_await handle_http(std::move(request), std::move(context));
  } catch (const std::exception& e) {
    co_return bad_request_response(e.what());
  }
}

ConnectionService new_connection_service(ProxyContext context) {
  return [context = std::move(context)](ProxyRequest request) -> asio::awaitable<ProxyResponse> {
    return handle_proxy_request(std::move(request), context);
  };
}

// ---------------------------------------------------------------------------
// HTTP/1.1 connections

namespace {

using RequestParser = http::request_parser<http::buffer_body>;

struct Http1Conn {
  explicit Http1Conn(tcp::socket s) : socket(std::move(s)), idle(socket.get_executor()) {}
  tcp::socket socket;
  beast::flat_buffer buffer;
  asio::steady_timer idle;  // wakes the connection when a body read ends
};

// The body of a request on an HTTP/1 connection. Reads go through the
// connection's parser; once the answer is written the connection takes the
// body back (`reclaim`) to drain or drop what is left of it.
class Http1BodySource final : public ByteSource {
 public:
  Http1BodySource(std::shared_ptr<Http1Conn> conn, std::shared_ptr<RequestParser> parser, bool expect_continue)
      : conn_(std::move(conn)), parser_(std::move(parser)), expect_continue_(expect_continue) {}

  asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer) override {
    if (closed_) throw boost::system::system_error(asio::error::operation_aborted);
    co_return co_await read_internal(buffer);
  }

  // Stops further reads by the request's handler and waits for a read in
  // progress to end.
  asio::awaitable<void> reclaim() {
    closed_ = true;
    while (in_flight_) {
      conn_->idle.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await conn_->idle.async_wait(asio::redirect_error(use_awaitable, ec));
    }
  }

  // Reads and drops the rest of the body, up to `limit` bytes; true when the
  // body ended within it.
  asio::awaitable<bool> drain(std::size_t limit) {
    std::array<char, 8192> scratch;
    std::size_t total = 0;
    while (!parser_->is_done()) {
      if (total > limit) co_return false;
      total += co_await read_internal(asio::buffer(scratch));
    }
    co_return true;
  }

  bool done() const { return parser_->is_done(); }
  bool continue_pending() const { return expect_continue_ && !continue_sent_; }

 private:
  asio::awaitable<std::size_t> read_internal(asio::mutable_buffer buffer) {
    if (parser_->is_done()) co_return 0;
    if (expect_continue_ && !continue_sent_) {
      continue_sent_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::write(conn_->socket, asio::buffer(kContinue));
    }
    in_flight_ = true;
    struct Done {
      Http1BodySource* self;
      ~Done() {
        self->in_flight_ = false;
        self->conn_->idle.cancel();
      }
    } done{this};
    auto& body = parser_->get().body();
    for (;;) {
      body.data = buffer.data();
      body.size = buffer.size();
      boost::system::error_code ec;
      co_await http::async_read_some(conn_->socket, conn_->buffer, *parser_,
                                     asio::redirect_error(use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
      const std::size_t n = buffer.size() - body.size;
      if (ec) throw boost::system::system_error(ec);
      if (n > 0 || parser_->is_done()) co_return n;
    }
  }

  std::shared_ptr<Http1Conn> conn_;
  std::shared_ptr<RequestParser> parser_;
  bool expect_continue_;
  bool continue_sent_ = false;
  bool closed_ = false;
  bool in_flight_ = false;
};

// Writes an answer; returns whether the connection may carry another request.
asio::awaitable<bool> write_http1_response(Http1Conn& conn, ProxyResponse& response, unsigned version,
                                           bool request_keep_alive) {
  if (response.forwarded) {
    http::response<http::buffer_body> res;
    res.result(response.status);
    res.reason(response.reason);
    res.version(version);
    for (const auto& [name, value] : response.headers) res.insert(name, value);
    const bool framed = res.chunked() || res.has_content_length();
    http::response_serializer<http::buffer_body> sr{res};
    if (response.no_body || !response.body_stream) {
      res.body().data = nullptr;
      res.body().more = false;
      co_await http::async_write_header(conn.socket, sr, use_awaitable);
      co_return request_keep_alive && res.keep_alive();
    }
    co_await http::async_write_header(conn.socket, sr, use_awaitable);
    std::array<char, 16384> buf;
    for (;;) {
      const std::size_t n = co_await response.body_stream->read_some(asio::buffer(buf));
      auto& b = res.body();
      if (n == 0) {
        b.data = nullptr;
        b.size = 0;
        b.more = false;
      } else {
        b.data = buf.data();
        b.size = n;
        b.more = true;
      }
      boost::system::error_code ec;
      co_await http::async_write(conn.socket, sr, asio::redirect_error(use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
      if (ec) throw boost::system::system_error(ec);
      if (n == 0) break;
    }
    // A body that ends with the upstream connection ends this one too.
    co_return request_keep_alive && res.keep_alive() && framed;
  }

  if (response.upgrade && response.status / 100 == 2) {
    // The answer to a CONNECT: no framing headers, no body.
    http::response<http::empty_body> res{static_cast<http::status>(response.status), version};
    for (const auto& [name, value] : response.headers) res.insert(name, value);
    http::response_serializer<http::empty_body> sr{res};
    co_await http::async_write_header(conn.socket, sr, use_awaitable);
    co_return false;
  }

  http::response<http::string_body> res{static_cast<http::status>(response.status), version};
  for (const auto& [name, value] : response.headers) res.insert(name, value);
  res.body() = std::move(response.body);
  res.prepare_payload();
  co_await http::async_write(conn.socket, res, use_awaitable);
  co_return request_keep_alive;
}

void shutdown_connection(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

// Best-effort answer to a request the parser refused.
asio::awaitable<void> answer_malformed(tcp::socket& socket, const boost::system::error_code& ec) {
  std::string_view text = ec == http::error::header_limit
                              ? "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\n\r\n"
                              : "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\n\r\n";
  boost::system::error_code wec;
  co_await asio::async_write(socket, asio::buffer(text), asio::redirect_error(use_awaitable, wec));
}

bool is_connection_error(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::operation_aborted || ec == asio::error::broken_pipe ||
         ec == asio::error::bad_descriptor || ec == http::error::partial_message;
}

asio::awaitable<void> serve_http1(std::shared_ptr<Http1Conn> conn, ConnectionService& service) {
  for (;;) {
    auto parser = std::make_shared<RequestParser>();
    parser->body_limit(kNoBodyLimit);
    boost::system::error_code ec;
    co_await http::async_read_header(conn->socket, conn->buffer, *parser, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      if (!is_connection_error(ec)) co_await answer_malformed(conn->socket, ec);
      shutdown_connection(conn->socket);
      co_return;
    }
    auto& head = parser->get();
    ProxyRequest request;
    request.method = std::string(head.method_string());
    request.uri = parse_request_uri(std::string_view(head.target().data(), head.target().size()));
    request.version = head.version();
    for (const auto& field : head) request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    const bool keep_alive = head.keep_alive();
    const unsigned version = head.version();
    bool expect_continue = false;
    if (version >= 11) {
      if (const auto* expect = find_header(request.headers, "expect")) expect_continue = iequals(*expect, "100-continue");
    }
    std::shared_ptr<Http1BodySource> body;
    if (!parser->is_done()) {
      body = std::make_shared<Http1BodySource>(conn, parser, expect_continue);
      request.body = body;
    }

    ProxyResponse response = co_await service(std::move(request));
    bool again = false;
    try {
      again = co_await write_http1_response(*conn, response, version, keep_alive);
    } catch (const std::exception&) {
      shutdown_connection(conn->socket);
      co_return;
    }

    if (response.upgrade) {
      if (response.status / 100 == 2) {
        std::string ahead(static_cast<const char*>(conn->buffer.data().data()), conn->buffer.size());
        conn->buffer.consume(conn->buffer.size());
        response.upgrade->complete(std::make_shared<TcpByteStream>(std::move(conn->socket), std::move(ahead)));
        co_return;
      }
      response.upgrade->complete(std::unexpected(std::string("connection was not upgraded")));
      response.upgrade.reset();
    }

    if (body) {
      co_await body->reclaim();
      if (!body->done()) {
        // What is left of the body must never be read as the next request:
        // drain a modest amount, otherwise close. A client still waiting for
        // "100 Continue" never sends it.
        if (body->continue_pending()) {
          again = false;
        } else {
          bool drained = false;
          try {
            drained = co_await body->drain(1 << 20);
          } catch (const std::exception&) {
          }
          if (!drained) again = false;
        }
      }
    }
    if (!again) {
      shutdown_connection(conn->socket);
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<void> serve_http_connection(tcp::socket socket, ConnectionService service) {
  try {
    auto conn = std::make_shared<Http1Conn>(std::move(socket));
    co_await serve_http1(conn, service);
  } catch (...) {
    // A failed connection ends alone and quietly.
  }
}

// ---------------------------------------------------------------------------
// Server

std::expected<void, ProxyError> write_ready_line(std::uint16_t http_port, std::uint16_t socks_port) {
  const std::string line = fmt::format("OK {} {}\n", http_port, socks_port);
  errno = 0;
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    const int err = errno == 0 ? EIO : errno;
    return std::unexpected(ProxyError{ProxyErrorKind::Io, fmt::format("{} (os error {})", std::strerror(err), err)});
  }
  return {};
}

namespace {

std::expected<tcp::acceptor, std::string> bind_loopback(asio::io_context& ioc) {
  tcp::acceptor acceptor(ioc);
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(128, ec);
  if (!ec) acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(io_error_text(ec));
  return acceptor;
}

asio::awaitable<std::expected<void, ProxyError>> server_main(Runtime& runtime, NetworkPolicy policy) {
  asio::io_context& ioc = runtime.main();
  const bool debug = std::getenv("SBX_DEBUG") != nullptr;
  std::string session_id;
  if (const char* env = std::getenv("VELMORA_SANDBOX_SESSION_ID"); env != nullptr && is_valid_utf8(env)) {
    session_id = env;
  } else {
    session_id = generate_session_id();
  }

  auto matcher = build_policy_matcher(policy);
  if (!matcher) {
    co_return std::unexpected(ProxyError{ProxyErrorKind::Policy, "invalid pattern: " + matcher.error()});
  }
  auto shared_matcher = std::make_shared<const PolicyMatcher>(std::move(*matcher));
  std::shared_ptr<DecisionLogger> logger = open_decision_log(policy.logging, session_id);
  if (debug) {
    log_event(*logger, fmt::format("proxy server starting (session_id={}, allow_rules={}, deny_rules={})",
                                   session_id, policy.allow.size(), policy.deny.size()));
  }

  auto socks_port = start_socks_listener(runtime, shared_matcher, logger, session_id);
  if (!socks_port) co_return std::unexpected(ProxyError{ProxyErrorKind::Io, socks_port.error().text()});

  auto acceptor = bind_loopback(ioc);
  if (!acceptor) co_return std::unexpected(ProxyError{ProxyErrorKind::Io, acceptor.error()});
  const std::uint16_t http_port = acceptor->local_endpoint().port();

  if (auto ready = write_ready_line(http_port, *socks_port); !ready) co_return std::unexpected(ready.error());
  if (debug) {
    log_event(*logger, fmt::format("proxy server ready (http_port={}, socks_port={})", http_port, *socks_port));
  }

  const ProxyContext context{session_id, shared_matcher, logger};
  asio::steady_timer pause(ioc);
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor->async_accept(runtime.next(),
                                                         asio::redirect_error(use_awaitable, ec));
    if (ec) {
      if (is_per_connection_accept_error(ec)) continue;
      // Out of descriptors and the like: wait before the next attempt.
      pause.expires_after(std::chrono::seconds(1));
      co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve_http_connection(std::move(socket), new_connection_service(context)),
                   [](std::exception_ptr) {});
  }
}

}  // namespace

std::expected<void, ProxyError> run_proxy_server(const NetworkPolicy& policy) {
  std::signal(SIGPIPE, SIG_IGN);
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::optional<std::expected<void, ProxyError>> result;
  {
    Runtime runtime(threads);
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

}  // namespace sandbox
