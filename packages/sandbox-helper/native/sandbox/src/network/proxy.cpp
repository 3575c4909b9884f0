/*
 * Accepts HTTP/1.1 and HTTP/2 connections on a loopback port and tunnels, forwards or refuses what
 * they ask for, as the policy decides. Both protocol front ends turn their wire format into a
 * `ProxyRequest`, await one shared `ConnectionService` and write its `ProxyResponse` back, so the
 * policy and upstream steps exist once. One `Resolution` feeds the decision, the log line and the
 * connection. Bodies are pulled piece by piece through `ByteSource`, and a CONNECT hands its
 * client side to the tunnel through `UpgradeHandOff` once the 200 is written or queued. Start-up
 * opens both listeners before it prints the ready line.
 */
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
#include <ctime>
#include <deque>
#include <map>
#include <sstream>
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
#include <nghttp2/nghttp2.h>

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

// The cast to unsigned char is required: std::tolower is undefined for a negative value, which a
// plain char above 0x7F can be.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// Takes the sequence length from the lead byte, gathers the code point six bits at a time, then
// refuses what decodes but is not legal: overlong forms, surrogates and values above 0x10FFFF. For
// example the bytes C0 80 give length 2 and code point 0, which is below 0x80 and so overlong.
bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // Length 0 marks a continuation byte in lead position or a byte from 0xF8 up. The second test
    // stops a sequence cut off at the end of the text before the loop below reads past it.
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

// Builds the text from its own name tables, so the process locale cannot change it, and uses
// gmtime_r because several threads may ask for the date at once. `tm_year` counts from 1900 and
// `tm_mon` from 0, hence the addition for one and the direct index for the other.
std::string http_date_now() {
  static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[static_cast<std::size_t>(tm.tm_wday)],
                     tm.tm_mday, kMonths[static_cast<std::size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

void write_stderr_line(const std::string& line) {
  // One write per line, so that lines of concurrent tasks never interleave.
  std::size_t off = 0;
  // A short write goes on from `off` and an interrupted one is repeated. Any other failure drops
  // the rest of the line without telling the caller.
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
  // The request target's authority wins over the Host field, which is read only when the target
  // has none. With authority a.test and Host b.test the policy is asked about a.test, and
  // `build_upstream_request` then sends a.test as Host.
  RequestTarget target;
  target.scheme = request.uri.scheme.value_or("http");
  std::string authority;
  if (request.uri.authority && !request.uri.authority->empty()) {
    authority = *request.uri.authority;
  } else {
    const std::string* host = find_header(request.headers, "host");
    if (host == nullptr) return std::unexpected(ProxyError{ProxyErrorKind::Request, "missing host header"});
    // Only tab and printable ASCII pass. Other bytes end the request here, before the value is
    // parsed as an authority.
    for (char c : *host) {
      const auto b = static_cast<unsigned char>(c);
      if (b != '\t' && (b < 0x20 || b > 0x7E)) {
        return std::unexpected(ProxyError{ProxyErrorKind::Request, "failed to convert header to a str"});
      }
    }
    authority = *host;
  }
  // Used when the authority names no port. The 443 shows up only in the log line and block page of
  // a refusal, as `handle_http` forwards nothing but "http".
  const std::uint16_t default_port = target.scheme == "https" ? 443 : 80;
  auto hp = parse_authority(authority, default_port);
  if (!hp) return std::unexpected(hp.error());
  target.host = std::move(hp->host);
  target.port = hp->port;
  // An authority without a scheme, as in the bare host:port form, carries no path of its own, so
  // "/" is asked for. An empty path in the other forms becomes "/" as well, because an HTTP/1.1
  // request line needs a target.
  if (!request.uri.scheme && request.uri.authority && !request.uri.authority->empty()) {
    target.path_and_query = "/";
  } else {
    target.path_and_query = request.uri.path_and_query.empty() ? "/" : request.uri.path_and_query;
  }
  return target;
}

// Checks in two passes: first the character set, then the structure, which allows one bracket
// pair, "%" only inside it and at most eight colons. The return value is the error text, so a
// caller finds failure by the presence of a value. "[::1]:80" passes with one pair and three
// colons; "a%b" passes the first pass and fails the second.
std::optional<std::string> check_uri_authority(std::string_view authority) {
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:@[]%";
  for (char c : authority) {
    const auto b = static_cast<unsigned char>(c);
    // std::isalnum may accept bytes above 0x7F in some locales; the second test keeps the set to
    // ASCII.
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
  // A fully written-out IPv6 address with a port needs eight colons: seven between its groups and
  // one before the port. A bracket that was opened and not closed is also caught here.
  if (in_brackets || colons > 8) return std::string("invalid authority");
  return std::nullopt;
}

// Consumes the request: method, header values and body are moved out of it. Host is written from
// `target`, the record the policy decision was made on, and not from the client's own field, so
// the destination is told the same host that was checked.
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
    // Names are folded before they are compared and are sent in that form, so "Accept" and
    // "accept" count as one name.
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
  // An HTTP/2 request may name its host only in ":authority", which `on_header` keeps out of the
  // header list, while HTTP/1.1 requires a Host field.
  if (!host_set) up.headers.emplace_back("host", authority);
  up.body = std::move(request.body);
  return up;
}

// ---------------------------------------------------------------------------
// Plain-HTTP forwarding over a new HTTP/1.1 connection per request

namespace {

using UpstreamParser = http::response_parser<http::buffer_body>;

// One connection to a destination with the state of both directions. The upload task,
// `forward_upstream` and the body source share it, and it is destroyed when the last of them lets
// go. The serializer refers to `request`, so the object must not be moved once the serializer
// exists. `buffer` keeps bytes that were read along with the head and belong to the body.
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
  // Early ends are tested first because they come from the HTTP and asio error categories, not the
  // system one; further down they would be reported as an invalid response.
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
  // Runs also when the client leaves in the middle of the body. Closing the socket makes an
  // upload's next write fail, so that task ends too.
  ~UpstreamBodySource() override { ex_->close(); }
  // Lets `write_http1_response` send the last piece together with the end of the message instead
  // of pulling once more for an empty one.
  bool finished() const override { return ex_->parser->is_done(); }

  // Points the parser at the caller's memory, so decoded bytes land there directly, and the parser
  // lowers `body.size` to the space left. With 16384 bytes offered and 15384 left, 1000 are
  // returned. A read may consume only chunk framing and yield nothing, so the loop goes on until
  // there are bytes, the end or an error; a result of 0 therefore means the end.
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
      // This code reports that the offered space is full, which is a normal result here and not a
      // failure.
      if (ec == http::error::need_buffer) ec = {};
      const std::size_t n = buffer.size() - body.size;
      // An error throws even if the same read delivered bytes. The writer on the client's side
      // must then break its message off rather than end it as if the body were whole.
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

// Runs as its own task beside the reading of the answer, so a destination that answers before it
// has the whole body is still heard. It ends after the last piece, at a write error, or when
// `read_some` throws because the connection has taken the request body back.
asio::awaitable<void> upload_body(std::shared_ptr<UpstreamExchange> ex, std::shared_ptr<ByteSource> body) {
  try {
    std::array<char, 16384> buf;
    for (;;) {
      const std::size_t n = co_await body->read_some(asio::buffer(buf));
      auto& b = ex->request.body();
      // An empty read is the end: null data with `more` false lets the serializer finish the
      // message. Taking `more` from `finished()` joins the end to the last piece, so a 100-byte
      // body that arrives in one read goes out in one round with `more` already false.
      b.data = n == 0 ? nullptr : buf.data();
      b.size = n;
      b.more = n != 0 && !body->finished();
      boost::system::error_code ec;
      co_await http::async_write(ex->socket, *ex->serializer, asio::redirect_error(use_awaitable, ec));
      // The serializer has sent this piece and asks for the next one; only other codes are errors.
      if (ec == http::error::need_buffer) ec = {};
      if (ec || !b.more) break;
    }
  } catch (...) {
    // The answer (or its absence) tells the client what happened.
  }
}

// Sends one request over one new connection and returns as soon as the final head is in; the body
// stays a source that the front end pulls later. Failures to connect, send or read the head become
// an answer instead of an exception. `resolution` is a reference into the awaiting `handle_http`
// frame, which lives until this coroutine has returned.
asio::awaitable<ProxyResponse> forward_upstream(UpstreamRequest up, const Resolution& resolution,
                                                std::uint16_t port) {
  auto connected = co_await connect_resolved(resolution, port);
  if (!connected) {
    // No address together with a lookup error means that the name did not resolve, so the answer
    // carries the lookup's text instead of the connection's.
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
  // `serve_stream` marks HTTP/2 requests with version 20. The upstream side speaks HTTP/1 only, so
  // 20 becomes 11, while 10 and 11 pass unchanged.
  req.version(up.version == 20 ? 11 : up.version);
  for (auto& [name, value] : up.headers) req.insert(name, value);
  if (up.version == 20 && up.body && find_header(up.headers, "content-length") == nullptr &&
      find_header(up.headers, "transfer-encoding") == nullptr) {
    // An HTTP/2 body of unknown length needs HTTP/1.1 framing of its own.
    req.chunked(true);
  }
  const bool is_head = up.method == "HEAD";
  if (!up.body) {
    req.body().data = nullptr;
    req.body().more = false;
  }
  // Must exist before the upload task is started, since that task uses it without a check. The
  // body fields are set before it as well, so a request without a body is complete after its head.
  ex->serializer.emplace(req);

  // The head goes out together with the first bytes of the body (one write
  // per piece, so that no small write waits for an acknowledgement).
  boost::system::error_code ec;
  if (up.body) {
    // From here the upload task alone writes to the socket and this coroutine alone reads from it,
    // which lets both run at once. The task holds its own reference to `ex`, because it may
    // outlast this function.
    asio::co_spawn(co_await asio::this_coro::executor, upload_body(ex, std::move(up.body)), asio::detached);
  } else {
    co_await http::async_write(ex->socket, *ex->serializer, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      ex->close();
      co_return bad_request_response(client_error_text(ec));
    }
  }

  // Interim answers (100 Continue and the like) are skipped.
  for (;;) {
    // A parser takes one message only, so each interim head needs a fresh one, with its limit and
    // HEAD setting applied again. `ex->buffer` is kept across turns because it may already hold
    // the start of the next head.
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
    // A 101 is not followed by a final answer, so it must leave the loop. Below it counts as
    // having no body, and the upstream connection is closed.
    if (status >= 100 && status < 200 && status != 101) continue;
    break;
  }

  const auto& head = ex->parser->get();
  ProxyResponse out;
  out.forwarded = true;
  out.status = head.result_int();
  out.reason = std::string(head.reason());
  for (const auto& field : head) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  // These answers have no body whatever their headers say; a HEAD answer may well state a
  // content-length. There is nothing to pull, so the connection is closed at once.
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
      // Both sides are released (and closed) when the task ends.
      failure = co_await relay_bytes(*client, target, /*stop_on_error=*/true);
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Reached on every way through the block above, including a hand-off that failed before any
  // relay began, so the destination's connection does not stay open.
  target->abort();
  if (failure) {
    write_stderr_line(fmt::format("sandbox: CONNECT tunnel error (session={}): {}\n", session_id,
                                  format_proxy_error(ProxyError{ProxyErrorKind::Request, *failure})));
  }
}

// Resolves, decides, logs and connects in that order, and returns the 200 only when the
// destination's connection stands. Until then a refusal or failure can still be told to the client
// as an HTTP answer; afterwards the stream carries raw bytes and errors can only go to stderr.
asio::awaitable<ProxyResponse> handle_connect(ProxyRequest request, ProxyContext context) {
  if (!request.uri.authority || request.uri.authority->empty()) {
    co_return bad_request_response("Missing CONNECT authority");
  }
  auto hp = parse_authority(*request.uri.authority, 443);
  if (!hp) co_return bad_request_response(format_proxy_error(hp.error()));

  const Resolution resolution = co_await resolve_host(hp->host, hp->port);
  PolicyDecision d = decide(context, hp->host, resolution.addresses);
  // Logged before the branch, so allowed requests leave a line as well, even when the connection
  // then fails.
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
  // The tunnel cannot start here, because the client's side still belongs to the front end, which
  // has to send this 200 first. The front end then passes the client's stream, or a reason why
  // there is none, to `complete`. The callback moves its captures out, so it may run only once.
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

  // Decided before any lookup or rule: another scheme is refused even if the host is on the allow
  // list. The log line carries an empty address list because nothing was resolved.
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

  // Done only after the decision, as it takes the request apart. The host text can still be
  // refused here, by `check_uri_authority`.
  auto upstream = build_upstream_request(std::move(request), *target);
  if (!upstream) co_return bad_request_response(format_proxy_error(upstream.error()));
  co_return co_await forward_upstream(std::move(*upstream), resolution, target->port);
}

// Turns a standard exception from either handler into an answer, so that the client's connection
// survives it. Methods are case-sensitive in HTTP: "connect" in lower case goes to `handle_http`.
asio::awaitable<ProxyResponse> handle_proxy_request(ProxyRequest request, ProxyContext context) {
  try {
    if (request.method == "CONNECT") co_return co_await handle_connect(std::move(request), std::move(context));
    co_return co_await handle_http(std::move(request), std::move(context));
  } catch (const std::exception& e) {
    co_return bad_request_response(e.what());
  }
}

// The lambda keeps the context for the life of the connection and hands each request a copy. It is
// not a coroutine itself; the handler takes its arguments by value, so a running request does not
// depend on the lambda's captures.
ConnectionService new_connection_service(ProxyContext context) {
  return [context = std::move(context)](ProxyRequest request) -> asio::awaitable<ProxyResponse> {
    return handle_proxy_request(std::move(request), context);
  };
}

// ---------------------------------------------------------------------------
// HTTP/1.1 connections

namespace {

using RequestParser = http::request_parser<http::buffer_body>;

// Held by shared pointer because a body source, and through it an upload task, may outlive the
// request loop. `buffer` carries bytes read past the end of one message over to the next parser,
// so requests sent ahead are not lost.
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
    // Only the handler's reads are stopped by `closed_`. `drain` goes straight to `read_internal`,
    // so the connection can still empty the body after `reclaim`.
    if (closed_) throw boost::system::system_error(asio::error::operation_aborted);
    co_return co_await read_internal(buffer);
  }

  // Stops further reads by the request's handler and waits for a read in
  // progress to end.
  asio::awaitable<void> reclaim() {
    // Set before the wait, so that no new read can begin while the old one is running out. The
    // timer is set to a time that does not come; `Done` in `read_internal` cancels it when the
    // read ends, and the loop then checks the mark again. Returning earlier would let two readers
    // use one parser.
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
      // The limit is tested before a read, so the total may pass it by one scratch buffer: with a
      // limit of 1048576, at most 1056768 bytes are taken.
      if (total > limit) co_return false;
      total += co_await read_internal(asio::buffer(scratch));
    }
    co_return true;
  }

  bool done() const { return parser_->is_done(); }
  bool finished() const override { return parser_->is_done(); }
  // True while nothing has asked for the body of a client that announced it would wait, so the
  // body may not be on its way at all.
  bool continue_pending() const { return expect_continue_ && !continue_sent_; }

 private:
  asio::awaitable<std::size_t> read_internal(asio::mutable_buffer buffer) {
    if (parser_->is_done()) co_return 0;
    // The interim answer goes out at the first read, that is, only when something wants the body.
    // A request refused by the policy gets its final answer without the client being invited to
    // send. The flag is set before the write, so a write that throws is not repeated by a later
    // read.
    if (expect_continue_ && !continue_sent_) {
      continue_sent_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::write(conn_->socket, asio::buffer(kContinue));
    }
    in_flight_ = true;
    // A destructor clears the mark and wakes `reclaim` on every way out, exceptions included.
    // Without that, a failed read would leave `reclaim` waiting for good.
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
      // Zero is returned only when the message ended without further bytes, as with the closing
      // chunk of a chunked body; framing alone sends the loop round again.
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

// Field names go out in lower case, whatever case they were set or received
// in; values and order are kept.
void lower_case_field_names(http::fields& fields) {
  // The entries are copied first because the views taken from `fields` point into storage that
  // `clear()` frees. `insert` adds a field rather than replacing one, so repeated names such as
  // Set-Cookie all survive.
  HeaderList copy;
  for (const auto& field : fields) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    copy.emplace_back(std::move(name), std::string(field.value()));
  }
  fields.clear();
  for (const auto& [name, value] : copy) fields.insert(name, value);
}

// Writes an answer; returns whether the connection may carry another request.
// The answer to a HEAD request carries the head only.
asio::awaitable<bool> write_http1_response(Http1Conn& conn, ProxyResponse& response, unsigned version,
                                           bool request_keep_alive, bool head_request) {
  // There are three kinds of answer: a forwarded one, streamed under the destination's own framing
  // fields; an accepted CONNECT, head only; and the proxy's own page, held whole in memory.
  if (response.forwarded) {
    http::response<http::buffer_body> res;
    res.result(response.status);
    res.reason(response.reason);
    res.version(version);
    for (const auto& [name, value] : response.headers) res.insert(name, value);
    // The body source yields decoded bytes. A copied Transfer-Encoding field makes the serializer
    // chunk them again, and a copied Content-Length still matches their number.
    const bool framed = res.chunked() || res.has_content_length();
    lower_case_field_names(res.base());
    http::response_serializer<http::buffer_body> sr{res};
    if (response.no_body || !response.body_stream) {
      res.body().data = nullptr;
      res.body().more = false;
      co_await http::async_write_header(conn.socket, sr, use_awaitable);
      co_return request_keep_alive && res.keep_alive();
    }
    // The head goes out with the first piece of the body, and the last piece
    // with the end of the message.
    std::array<char, 16384> buf;
    for (;;) {
      // If this throws, the message stays unfinished and `serve_http1` closes the connection, so
      // the client sees a body cut short and not a complete shorter one.
      const std::size_t n = co_await response.body_stream->read_some(asio::buffer(buf));
      auto& b = res.body();
      b.data = n == 0 ? nullptr : buf.data();
      b.size = n;
      b.more = n != 0 && !response.body_stream->finished();
      boost::system::error_code ec;
      co_await http::async_write(conn.socket, sr, asio::redirect_error(use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
      if (ec) throw boost::system::system_error(ec);
      if (!b.more) break;
    }
    // A body that ends with the upstream connection ends this one too.
    co_return request_keep_alive && res.keep_alive() && framed;
  }

  if (response.upgrade && response.status / 100 == 2) {
    // The answer to a CONNECT: no framing headers, no body.
    http::response<http::empty_body> res{static_cast<http::status>(response.status), version};
    for (const auto& [name, value] : response.headers) res.insert(name, value);
    lower_case_field_names(res.base());
    http::response_serializer<http::empty_body> sr{res};
    co_await http::async_write_header(conn.socket, sr, use_awaitable);
    // The socket is about to go to the tunnel and will carry no further HTTP request.
    co_return false;
  }

  http::response<http::string_body> res{static_cast<http::status>(response.status), version};
  for (const auto& [name, value] : response.headers) res.insert(name, value);
  res.body() = std::move(response.body);
  // Sets Content-Length from the body, so the answer to a HEAD request also states the length,
  // although only its head is written below.
  res.prepare_payload();
  res.set(http::field::date, http_date_now());
  lower_case_field_names(res.base());
  if (head_request) {
    http::response_serializer<http::string_body> sr{res};
    co_await http::async_write_header(conn.socket, sr, use_awaitable);
  } else {
    co_await http::async_write(conn.socket, res, use_awaitable);
  }
  co_return request_keep_alive;
}

// Ends the sending side before closing. Errors are ignored, as the peer may already be gone and
// the socket is closed in either case.
void shutdown_connection(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

// Best-effort answer to a request the parser refused.
asio::awaitable<void> answer_malformed(tcp::socket& socket, const boost::system::error_code& ec) {
  // Sent as plain text because there is no parsed request to build an answer from. The caller
  // closes the connection afterwards, so a failed write changes nothing.
  std::string_view text = ec == http::error::header_limit
                              ? "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\n\r\n"
                              : "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\n\r\n";
  boost::system::error_code wec;
  co_await asio::async_write(socket, asio::buffer(text), asio::redirect_error(use_awaitable, wec));
}

// Separates a peer that went away from one that sent something unreadable; only the latter is
// worth an answer. `end_of_stream` is the ordinary end of a kept-alive connection between two
// requests.
bool is_connection_error(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::operation_aborted || ec == asio::error::broken_pipe ||
         ec == asio::error::bad_descriptor || ec == http::error::partial_message;
}

// Serves one request per turn, strictly in order: read the head, await the service, write the
// answer, take the body back, then decide whether to go on. A request sent ahead waits in
// `conn->buffer`. The parser is new for each turn and shared, because the body source reads
// through it and may be held by an upload task.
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
    const bool head_request = request.method == "HEAD";
    bool expect_continue = false;
    // Ignored for HTTP/1.0, whose clients do not know interim answers.
    if (version >= 11) {
      if (const auto* expect = find_header(request.headers, "expect")) expect_continue = iequals(*expect, "100-continue");
    }
    std::shared_ptr<Http1BodySource> body;
    // A parser that is done after the head means there is no body. `request.body` then stays null,
    // and `forward_upstream` sends a head only.
    if (!parser->is_done()) {
      body = std::make_shared<Http1BodySource>(conn, parser, expect_continue);
      request.body = body;
    }

    ProxyResponse response = co_await service(std::move(request));
    bool again = false;
    try {
      again = co_await write_http1_response(*conn, response, version, keep_alive, head_request);
    } catch (const std::exception&) {
      shutdown_connection(conn->socket);
      co_return;
    }

    if (response.upgrade) {
      if (response.status / 100 == 2) {
        // What the client sent right behind its CONNECT head is already in the buffer. It goes
        // along with the stream, or the tunnel would miss its first bytes. The socket is moved
        // away here, so this path returns without shutting it down.
        std::string ahead(static_cast<const char*>(conn->buffer.data().data()), conn->buffer.size());
        conn->buffer.consume(conn->buffer.size());
        response.upgrade->complete(std::make_shared<TcpByteStream>(std::move(conn->socket), std::move(ahead)));
        co_return;
      }
      // The waiting side holds a connection to the destination; it is told that no client stream
      // will come, so that it can let go of it.
      response.upgrade->complete(std::unexpected(std::string("connection was not upgraded")));
      response.upgrade.reset();
    }

    if (body) {
      // Must come before the parser or the buffer is used again: an upload task may still be in
      // the middle of a read on both.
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
            // 1 << 20 is 1048576 bytes. A larger rest, or a read error, costs the client the
            // connection.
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

// ---------------------------------------------------------------------------
// HTTP/2 by prior knowledge

namespace {

// The 24 bytes an HTTP/2 client sends first on every connection.
constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Bytes a stream may hold on its way out before its writer waits.
constexpr std::size_t kStreamOutboxLimit = 64 * 1024;

// Reads until the first bytes either are the HTTP/2 preface or cannot be;
// every byte read stays in `buffer`. False also when the client sent nothing.
asio::awaitable<bool> starts_with_http2_preface(tcp::socket& socket, beast::flat_buffer& buffer) {
  for (;;) {
    // Compares what has arrived with as much of the preface, so an HTTP/1 request is told apart
    // early: "GET" differs at its first byte, "POST" at its second. With nothing read yet the
    // empty comparison matches, which leads to the first read. An error gives false, and
    // `serve_http1` then meets the connection's state itself.
    const std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
    const std::size_t n = std::min(seen.size(), kHttp2Preface.size());
    if (seen.substr(0, n) != kHttp2Preface.substr(0, n)) co_return false;
    if (n == kHttp2Preface.size()) co_return true;
    boost::system::error_code ec;
    const std::size_t got =
        co_await socket.async_read_some(buffer.prepare(4096), asio::redirect_error(use_awaitable, ec));
    buffer.commit(got);
    if (ec) co_return false;
  }
}

// Wakes one waiting task; a wake-up that comes before the wait is kept.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : timer_(ex) {}
  // The flag is set before the cancel, so a task that has not begun to wait sees it and does not
  // sleep. Several calls before one wait count as one wake-up; a waiter must therefore test its
  // own condition again in a loop.
  void notify() {
    pending_ = true;
    timer_.cancel();
  }
  asio::awaitable<void> wait() {
    // The timer only serves as something to cancel: its time never comes, and the flag alone
    // decides whether the wait is over.
    while (!pending_) {
      timer_.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(use_awaitable, ec));
    }
    pending_ = false;
  }

 private:
  asio::steady_timer timer_;
  bool pending_ = false;
};

// Meeting point of the session callbacks, which fill `inbox` and empty `outbox`, and the stream's
// task, which does the reverse. The connection's map and the task each hold a reference, so it
// outlives whichever lets go first.
struct H2Stream {
  H2Stream(std::int32_t stream_id, const asio::any_io_executor& ex) : id(stream_id), in_ready(ex), out_ready(ex) {}
  std::int32_t id;
  // Request head.
  std::string method, scheme, authority, path;
  HeaderList headers;
  bool started = false;
  bool has_body = false;  // the request's HEADERS did not end the stream
  // Bytes received from the client, not yet taken; bounded by the stream's
  // flow-control window, which grows only as they are taken.
  std::deque<std::string> inbox;
  // Bytes of the first chunk in `inbox` that were already taken, and 0 when `inbox` is empty. The
  // unread total is the sum of the chunk sizes less this number.
  std::size_t inbox_offset = 0;
  bool in_eof = false;
  // Bytes to send to the client.
  std::string outbox;
  // Where the unsent part of `outbox` begins; `outbox.size() - out_pos` bytes are still queued.
  std::size_t out_pos = 0;
  bool out_eof = false;
  bool closed = false;   // the stream ended (normally or by a reset)
  bool discard = false;  // the answer is complete: what the client still sends is dropped
  Signal in_ready;
  Signal out_ready;
};

// Drives one nghttp2 server session. `run` feeds it what the client sends, the session calls the
// static callbacks, and `write_loop` alone takes its output to the socket. Code that makes the
// session want to send only wakes `write_ready_`. A session must not be used from two threads at
// once, so the writer and the stream tasks are all spawned on the socket's executor.
class H2Connection : public std::enable_shared_from_this<H2Connection> {
 public:
  H2Connection(tcp::socket socket, ConnectionService service)
      : socket_(std::move(socket)), service_(std::move(service)), write_ready_(socket_.get_executor()) {}

  ~H2Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  // `initial` holds the bytes read to recognise the protocol. They include the preface, which the
  // session expects to see itself.
  asio::awaitable<void> run(std::string initial) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &H2Connection::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &H2Connection::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &H2Connection::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &H2Connection::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &H2Connection::on_stream_close);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    // Window updates follow what the request's consumer has taken.
    nghttp2_option_set_no_auto_window_update(option, 1);
    const int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
    // The session keeps its own copy of the options and callbacks, so both can be freed whether or
    // not it was created.
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) co_return;
    // A server must open with a SETTINGS frame. Without entries it leaves the protocol defaults in
    // force, such as a window of 65535 bytes per stream, which bounds what `inbox` can hold.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);

    auto self = shared_from_this();
    // The writer owns a reference of its own, because it may still have to send after `run` has
    // returned.
    asio::co_spawn(socket_.get_executor(), write_loop(self), [](std::exception_ptr) {});
    try {
      if (!receive(initial.data(), initial.size())) co_return finish();
      std::array<char, 16384> buf;
      while (!dead_ && nghttp2_session_want_read(session_)) {
        boost::system::error_code ec;
        const std::size_t n = co_await socket_.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
        if (ec) break;
        if (!receive(buf.data(), n)) break;
      }
    } catch (...) {
    }
    // Let the writer send what is queued (a GOAWAY, answers in flight).
    if (!dead_ && nghttp2_session_want_write(session_)) {
      read_done_ = true;
      write_ready_.notify();
      co_return;
    }
    finish();
  }

  // --- used by stream tasks -------------------------------------------------
  void consume(std::int32_t id, std::size_t n) {
    if (dead_) return;
    // Lets the session queue window updates for the stream and the connection, which is why the
    // writer is woken. As in the other helpers here, the test above keeps a task that outlives the
    // connection from touching the session.
    nghttp2_session_consume(session_, id, n);
    write_ready_.notify();
  }
  void resume(std::int32_t id) {
    if (dead_) return;
    // Ends the state that `NGHTTP2_ERR_DEFERRED` from `read_outbox` put the stream in. Without
    // this call the session would not ask for its data again, however much was queued since.
    nghttp2_session_resume_data(session_, id);
    write_ready_.notify();
  }
  void reset(std::int32_t id, std::uint32_t code) {
    if (dead_) return;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
    write_ready_.notify();
  }
  bool dead() const { return dead_; }

  void submit_response(const std::shared_ptr<H2Stream>& stream, unsigned status, const HeaderList& headers,
                       bool with_body) {
    if (dead_ || stream->closed) return;
    // HTTP/2 wants ":status" ahead of the ordinary fields and all names in lower case.
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(status));
    for (const auto& [name, value] : headers) fields.emplace_back(lower(name), value);
    // Built only after `fields` has stopped growing: the entries point into its strings, which a
    // reallocation would move. The session copies names and values when the response is submitted,
    // so both lists may go afterwards.
    std::vector<nghttp2_nv> nva;
    for (auto& [name, value] : fields) {
      nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(name.data()),
                               reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                               NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    // A bare pointer. The stream stays alive for it because `streams_` keeps a reference until
    // `on_stream_close`; `finish` empties the map too, but the writer takes nothing from the
    // session after that.
    provider.source.ptr = stream.get();
    provider.read_callback = &H2Connection::read_outbox;
    nghttp2_submit_response(session_, stream->id, nva.data(), nva.size(), with_body ? &provider : nullptr);
    write_ready_.notify();
  }

 private:
  bool receive(const char* data, std::size_t n) {
    // The callbacks run inside this call, so streams may be made, filled and closed before it
    // returns. The writer is woken because the input may have queued frames, such as
    // acknowledgements. A negative result is fatal for the session.
    const auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), n);
    write_ready_.notify();
    return rv >= 0;
  }

  void finish() {
    // Several paths end here, and only the first does the work. `dead_` is set before anyone is
    // woken, so that woken tasks see it. Both signals of each stream are raised because its task
    // may be waiting in `stream_read` or `stream_write`, and would otherwise wait for good.
    if (dead_) return;
    dead_ = true;
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    for (auto& [id, stream] : streams_) {
      stream->closed = true;
      stream->in_ready.notify();
      stream->out_ready.notify();
    }
    streams_.clear();
    write_ready_.notify();
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<H2Connection> self) {
    try {
      for (;;) {
        co_await self->write_ready_.wait();
        if (self->dead_) co_return;
        std::string out;
        for (;;) {
          // `data` belongs to the session and holds only until the next call, so it is copied.
          // Collecting frames this way joins small ones into one write; a batch stops once it has
          // reached 65536 bytes.
          const std::uint8_t* data = nullptr;
          const auto n = nghttp2_session_mem_send(self->session_, &data);
          if (n < 0) {
            self->finish();
            co_return;
          }
          if (n == 0) break;
          out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
          if (out.size() >= 65536) break;
        }
        if (!out.empty()) {
          co_await asio::async_write(self->socket_, asio::buffer(out), use_awaitable);
          // A batch that stopped at the size limit leaves output behind, and frames may have been
          // queued during the write. The writer wakes itself so that they do not wait for an
          // unrelated event.
          if (nghttp2_session_want_write(self->session_)) self->write_ready_.notify();
        }
        if (!nghttp2_session_want_read(self->session_) && !nghttp2_session_want_write(self->session_)) {
          self->finish();
          co_return;
        }
        // Input has ended and `run` has returned, so closing is up to the writer once its queue is
        // empty.
        if (self->read_done_ && !nghttp2_session_want_write(self->session_)) {
          self->finish();
          co_return;
        }
      }
    } catch (...) {
      self->finish();
    }
  }

  static H2Connection& of(void* user_data) { return *static_cast<H2Connection*>(user_data); }

  // Null for a stream that was already erased and for frames of the connection itself, whose id is
  // 0. The callbacks then have no stream to update.
  std::shared_ptr<H2Stream> find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& self = of(user_data);
    // Trailers arrive as HEADERS too, but under another category, so they do not replace the
    // stream they belong to.
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      self.streams_[frame->hd.stream_id] = std::make_shared<H2Stream>(frame->hd.stream_id, self.socket_.get_executor());
    }
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
    auto stream = of(user_data).find(frame->hd.stream_id);
    // Once the request's head is complete the task has been started from it. Fields that come
    // later, as trailers do, are dropped.
    if (!stream || stream->started) return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      stream->method = std::move(v);
    } else if (n == ":scheme") {
      stream->scheme = std::move(v);
    } else if (n == ":authority") {
      stream->authority = std::move(v);
    } else if (n == ":path") {
      stream->path = std::move(v);
    } else if (!n.starts_with(':')) {
      stream->headers.emplace_back(std::string(n), std::move(v));
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& self = of(user_data);
    auto stream = self.find(frame->hd.stream_id);
    if (!stream) return 0;
    // The end of the request may come with its HEADERS, with the last DATA frame or with trailers.
    // Bytes still in `inbox` are not affected: `stream_read` hands them out before it reports the
    // end.
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      stream->in_eof = true;
      stream->in_ready.notify();
    }
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST && !stream->started) {
      // This callback runs after the whole header block, so method, path and fields are complete
      // when the task starts. The task holds the connection as well as the stream, which keeps the
      // session's owner alive until its last stream task has ended.
      stream->started = true;
      stream->has_body = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0;
      asio::co_spawn(self.socket_.get_executor(), serve_stream(self.shared_from_this(), stream),
                     [](std::exception_ptr) {});
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                           std::size_t len, void* user_data) {
    auto& self = of(user_data);
    auto stream = self.find(stream_id);
    if (!stream) {
      // Nobody takes these bytes: give the window back at once.
      nghttp2_session_consume(self.session_, stream_id, len);
      return 0;
    }
    if (stream->discard) {
      nghttp2_session_consume(self.session_, stream_id, len);
      return 0;
    }
    // Copied because `data` lies in the session's input. The bytes are not reported as consumed
    // yet; `stream_read` does that when they are taken, and so a slow consumer holds the client
    // back.
    stream->inbox.emplace_back(reinterpret_cast<const char*>(data), len);
    stream->in_ready.notify();
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
    auto& self = of(user_data);
    auto stream = self.find(stream_id);
    if (!stream) return 0;
    stream->closed = true;
    // Bytes nobody took still count against the connection's window.
    std::size_t unread = 0;
    // With chunks of 1000 and 500 bytes and an offset of 200, 1300 bytes are given back. Only the
    // connection's window is credited, as the stream's own ends with it.
    for (const auto& chunk : stream->inbox) unread += chunk.size();
    unread -= stream->inbox_offset;
    if (unread > 0) nghttp2_session_consume_connection(self.session_, unread);
    stream->inbox.clear();
    stream->inbox_offset = 0;
    stream->in_ready.notify();
    stream->out_ready.notify();
    self.streams_.erase(stream_id);
    return 0;
  }

  static ssize_t read_outbox(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
    // The session calls this when it may send DATA on the stream. Queued bytes are handed over up
    // to `length`; an empty queue gives either the end or `NGHTTP2_ERR_DEFERRED`, after which
    // `resume` has to be called. Setting the end flag along with the last bytes saves an empty
    // frame.
    auto* stream = static_cast<H2Stream*>(source->ptr);
    const std::size_t available = stream->outbox.size() - stream->out_pos;
    if (available == 0) {
      if (stream->out_eof) {
        *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      return NGHTTP2_ERR_DEFERRED;
    }
    const std::size_t n = std::min(length, available);
    std::memcpy(buf, stream->outbox.data() + stream->out_pos, n);
    stream->out_pos += n;
    if (stream->out_pos == stream->outbox.size()) {
      stream->outbox.clear();
      stream->out_pos = 0;
      if (stream->out_eof) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    stream->out_ready.notify();
    return static_cast<ssize_t>(n);
  }

  static asio::awaitable<void> serve_stream(std::shared_ptr<H2Connection> conn, std::shared_ptr<H2Stream> stream);

  tcp::socket socket_;
  ConnectionService service_;
  // Null until `run` has created it. It is freed by the destructor, not by `finish`, since tasks
  // and the writer may still hold the connection then.
  nghttp2_session* session_ = nullptr;
  // Streams from the start of their request head until they close.
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  Signal write_ready_;
  bool dead_ = false;
  // Set when input has ended while output is still queued; it passes the duty to call `finish` to
  // the writer.
  bool read_done_ = false;
};

// Takes the bytes the client sent on a stream.
asio::awaitable<std::size_t> stream_read(H2Connection& conn, H2Stream& stream, asio::mutable_buffer buffer) {
  for (;;) {
    // The order of the tests matters: queued bytes come first, then the end, and only then
    // failure, so an end that was seen is reported as one even if the stream has closed since. A
    // 10000-byte chunk read with a 4096-byte buffer stays at the front with an offset of 4096.
    if (!stream.inbox.empty()) {
      std::string& front = stream.inbox.front();
      const std::size_t n = std::min(buffer.size(), front.size() - stream.inbox_offset);
      std::memcpy(buffer.data(), front.data() + stream.inbox_offset, n);
      stream.inbox_offset += n;
      if (stream.inbox_offset == front.size()) {
        stream.inbox.pop_front();
        stream.inbox_offset = 0;
      }
      // Reported only once the bytes have left the queue; this is what opens the client's window
      // again.
      conn.consume(stream.id, n);
      co_return n;
    }
    if (stream.in_eof) co_return 0;
    if (stream.closed || stream.discard || conn.dead()) {
      throw boost::system::system_error(asio::error::connection_reset);
    }
    co_await stream.in_ready.wait();
  }
}

// Queues bytes for the client, waiting while too many are still queued.
asio::awaitable<void> stream_write(H2Connection& conn, H2Stream& stream, asio::const_buffer buffer) {
  // The limit is tested before the append, and a piece is taken whole. With 65535 bytes queued, a
  // piece of 16384 is still accepted and brings the queue to 81919; the next one waits until
  // `read_outbox` has sent enough.
  while (stream.outbox.size() - stream.out_pos >= kStreamOutboxLimit) {
    if (stream.closed || conn.dead()) throw boost::system::system_error(asio::error::connection_reset);
    co_await stream.out_ready.wait();
  }
  if (stream.closed || conn.dead()) throw boost::system::system_error(asio::error::connection_reset);
  stream.outbox.append(static_cast<const char*>(buffer.data()), buffer.size());
  conn.resume(stream.id);
}

void stream_end(H2Connection& conn, H2Stream& stream) {
  // The flag comes before the wake-up. With an empty queue the session has put the stream aside,
  // and it must ask once more to learn of the end.
  stream.out_eof = true;
  conn.resume(stream.id);
}

// After the answer: the rest of the request body is taken and dropped, so
// that the client can finish sending and the windows do not shrink for good.
void discard_input(H2Connection& conn, H2Stream& stream) {
  if (stream.discard) return;
  // Set first, so that `on_data_chunk` gives back later bytes by itself and `inbox` stays empty.
  stream.discard = true;
  std::size_t unread = 0;
  for (const auto& chunk : stream.inbox) unread += chunk.size();
  unread -= stream.inbox_offset;
  stream.inbox.clear();
  stream.inbox_offset = 0;
  // For a closed stream `on_stream_close` has already given the unread bytes back.
  if (unread > 0 && !stream.closed) conn.consume(stream.id, unread);
  // A reader that waits in `stream_read`, such as an upload still running, wakes up and ends.
  stream.in_ready.notify();
}

class H2BodySource final : public ByteSource {
 public:
  H2BodySource(std::shared_ptr<H2Connection> conn, std::shared_ptr<H2Stream> stream)
      : conn_(std::move(conn)), stream_(std::move(stream)) {}
  asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer) override {
    co_return co_await stream_read(*conn_, *stream_, buffer);
  }
  // Both tests are needed: the end of the stream can arrive while its last bytes are still queued.
  bool finished() const override { return stream_->in_eof && stream_->inbox.empty(); }

 private:
  std::shared_ptr<H2Connection> conn_;
  std::shared_ptr<H2Stream> stream_;
};

// A CONNECT stream after its 200 answer: DATA both ways, the end of the
// stream as the half-close, a failure as a reset.
class H2TunnelStream final : public ByteStream {
 public:
  H2TunnelStream(std::shared_ptr<H2Connection> conn, std::shared_ptr<H2Stream> stream)
      : conn_(std::move(conn)), stream_(std::move(stream)) {}
  asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer) override {
    co_return co_await stream_read(*conn_, *stream_, buffer);
  }
  asio::awaitable<void> write_all(asio::const_buffer buffer) override {
    co_await stream_write(*conn_, *stream_, buffer);
  }
  asio::awaitable<void> shutdown_send() override {
    stream_end(*conn_, *stream_);
    co_return;
  }
  void abort() override {
    // A stream that has already closed is left alone, so an abort after a normal end sends
    // nothing.
    if (!stream_->closed) conn_->reset(stream_->id, NGHTTP2_CANCEL);
  }

 private:
  std::shared_ptr<H2Connection> conn_;
  std::shared_ptr<H2Stream> stream_;
};

// Fields that belong to one HTTP/1 connection and never travel in HTTP/2.
HeaderList http2_response_headers(const HeaderList& headers) {
  // Names listed in the Connection field belong to that one connection as well: with "close,
  // X-Trace" an X-Trace field is dropped too. Blanks around a name are trimmed, and an empty item
  // is passed over.
  std::vector<std::string> listed;
  if (const auto* connection = find_header(headers, "connection")) {
    std::string token;
    std::istringstream in(*connection);
    while (std::getline(in, token, ',')) {
      const auto b = token.find_first_not_of(" \t");
      const auto e = token.find_last_not_of(" \t");
      if (b != std::string::npos) listed.push_back(lower(token.substr(b, e - b + 1)));
    }
  }
  HeaderList out;
  for (const auto& [name, value] : headers) {
    const std::string key = lower(name);
    if (key == "connection" || key == "keep-alive" || key == "proxy-connection" || key == "transfer-encoding" ||
        key == "upgrade" || key == "host" || key == "te" ||
        std::find(listed.begin(), listed.end(), key) != listed.end()) {
      continue;
    }
    out.emplace_back(key, value);
  }
  return out;
}

// Makes a `ProxyRequest` from the stream's head, awaits the same service as HTTP/1 and answers in
// one of four ways: a tunnel, a forwarded head alone, a forwarded body, or the proxy's own page.
// An exception resets this stream only; the others on the connection go on.
asio::awaitable<void> H2Connection::serve_stream(std::shared_ptr<H2Connection> conn, std::shared_ptr<H2Stream> stream) {
  try {
    ProxyRequest request;
    request.method = stream->method;
    request.version = 20;
    if (!stream->scheme.empty()) {
      std::string scheme = stream->scheme;
      // Schemes are case-insensitive, but `target_from_request` and `handle_http` compare them
      // exactly. Folding "HTTP" here keeps it from being refused as unsupported; other schemes
      // pass as sent.
      if (iequals(scheme, "http")) scheme = "http";
      if (iequals(scheme, "https")) scheme = "https";
      request.uri.scheme = std::move(scheme);
    }
    // Left unset when empty, so that `target_from_request` falls back to the Host field.
    if (!stream->authority.empty()) request.uri.authority = stream->authority;
    request.uri.path_and_query = stream->path;
    request.headers = stream->headers;
    if (stream->has_body) request.body = std::make_shared<H2BodySource>(conn, stream);

    ProxyResponse response = co_await conn->service_(std::move(request));
    // The client may have reset the stream while the service was at work; there is then nobody to
    // answer.
    if (stream->closed || conn->dead()) co_return;

    if (response.upgrade) {
      if (response.status / 100 == 2) {
        // Submitted with a data source although nothing is queued: `read_outbox` defers until the
        // tunnel writes. The head has to be submitted before the hand-off, so that it precedes the
        // tunnel's bytes.
        conn->submit_response(stream, response.status, http2_response_headers(response.headers), true);
        response.upgrade->complete(std::make_shared<H2TunnelStream>(conn, stream));
        co_return;
      }
      response.upgrade->complete(std::unexpected(std::string("stream was not upgraded")));
    }
    if (response.forwarded) {
      const bool body = !response.no_body && response.body_stream;
      conn->submit_response(stream, response.status, http2_response_headers(response.headers), body);
      if (!body) {
        discard_input(*conn, *stream);
        co_return;
      }
      std::array<char, 16384> buf;
      try {
        for (;;) {
          // A failure while the body is under way leads to a reset in the inner handler. The head
          // is already queued by then, and a normal end would make a cut body look complete.
          const std::size_t n = co_await response.body_stream->read_some(asio::buffer(buf));
          if (n == 0) break;
          co_await stream_write(*conn, *stream, asio::buffer(buf.data(), n));
        }
        stream_end(*conn, *stream);
        discard_input(*conn, *stream);
      } catch (...) {
        if (!stream->closed) conn->reset(stream->id, NGHTTP2_INTERNAL_ERROR);
      }
      co_return;
    }
    HeaderList headers = response.headers;
    // Stated for HEAD too, where it gives the length of the page that is not sent.
    headers.emplace_back("content-length", std::to_string(response.body.size()));
    headers.emplace_back("date", http_date_now());
    // The answer to a HEAD request carries no DATA.
    const bool with_body = stream->method != "HEAD";
    conn->submit_response(stream, response.status, headers, with_body);
    if (with_body) {
      // The page goes in whole, past the limit of `stream_write`, because it is already in memory.
      // Filling the queue after the submit is early enough: `submit_response` only wakes the
      // writer, and this task does not suspend in between.
      stream->outbox = std::move(response.body);
      stream_end(*conn, *stream);
    }
    discard_input(*conn, *stream);
  } catch (...) {
    if (!stream->closed) conn->reset(stream->id, NGHTTP2_INTERNAL_ERROR);
  }
}

asio::awaitable<void> serve_http2(tcp::socket socket, beast::flat_buffer& buffer, ConnectionService service) {
  // Copied out, preface included, because the session has to parse these bytes from the very
  // start. `buffer` is a reference into the caller's `Http1Conn`, which no longer owns the socket
  // by now.
  std::string initial(static_cast<const char*>(buffer.data().data()), buffer.size());
  buffer.consume(buffer.size());
  auto conn = std::make_shared<H2Connection>(std::move(socket), std::move(service));
  co_await conn->run(std::move(initial));
}

}  // namespace

asio::awaitable<void> serve_http_connection(tcp::socket socket, ConnectionService service) {
  try {
    // The socket starts out in an `Http1Conn` before the protocol is known; for HTTP/2 only its
    // socket and buffer are used further.
    auto conn = std::make_shared<Http1Conn>(std::move(socket));
    // A connection that opens with the HTTP/2 preface is served as HTTP/2; the
    // bytes read to tell the two apart stay in the buffer either way.
    if (co_await starts_with_http2_preface(conn->socket, conn->buffer)) {
      co_await serve_http2(std::move(conn->socket), conn->buffer, std::move(service));
      co_return;
    }
    co_await serve_http1(conn, service);
  } catch (...) {
    // A failed connection ends alone and quietly.
  }
}

// ---------------------------------------------------------------------------
// Server

std::expected<void, ProxyError> write_ready_line(std::uint16_t http_port, std::uint16_t socks_port) {
  // The HTTP port comes first and the SOCKS port second: ports 40001 and 40002 give "OK 40001
  // 40002".
  const std::string line = fmt::format("OK {} {}\n", http_port, socks_port);
  // Cleared so that an old value is not reported as the cause; if it is still 0 after a failure,
  // EIO stands in. The flush matters because stdout is fully buffered when it is a pipe, and the
  // reader would go on waiting for the line.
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
  // Port 0 lets the system pick a free port, and the loopback address keeps the listener off
  // outside interfaces.
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(128, ec);
  // Asked here with an error code, so a failure becomes a returned text; `server_main` later uses
  // the overload that throws.
  if (!ec) acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(io_error_text(ec));
  return acceptor;
}

// Compiles the policy, opens the log, starts the SOCKS listener, binds the HTTP port and then
// prints the ready line. Errors returned by these steps end the server, and the line comes last so
// that its reader can connect to both ports at once. From there on the function stays in the
// accept loop. `policy` is taken by value, so it lives in the coroutine's own frame.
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
  // Constant from here on, which lets connections on several threads share one matcher without a
  // lock.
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
    // The new socket belongs to the context that `next()` gives, not to the one that accepts. The
    // tasks for this connection are spawned on the socket's executor and so stay with it.
    tcp::socket socket = co_await acceptor->async_accept(runtime.next(),
                                                         asio::redirect_error(use_awaitable, ec));
    if (ec) {
      // Such an error concerns the one connection that failed, so the next accept may follow at
      // once. Other errors tend to last, and repeating without a pause would keep this thread
      // busy.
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
  // Without this, writing to a socket or pipe whose other end is closed would kill the process;
  // with it the write fails with EPIPE and ends only its own task.
  std::signal(SIGPIPE, SIG_IGN);
  // hardware_concurrency may return 0 when the number is not known.
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  // Declared outside the block, so it outlives the runtime and the completion handler that writes
  // to it. It stays empty if the runtime returns before `server_main` has ended.
  std::optional<std::expected<void, ProxyError>> result;
  {
    Runtime runtime(threads);
    // Each context makes its reactor (and its descriptors) when its first
    // socket or timer is made. Made now, so that a connection accepted while
    // the process is out of descriptors never has to make one: that failure
    // would be thrown where nothing can catch it.
    for (unsigned i = 0; i < threads; ++i) {
      asio::io_context& ioc = runtime.next();
      tcp::socket socket(ioc);
      asio::steady_timer timer(ioc);
    }
    // Likewise the lookup threads, which a request would otherwise start.
    blocking_pool();
    asio::co_spawn(runtime.main(), server_main(runtime, policy),
                   [&](std::exception_ptr error, std::expected<void, ProxyError> value) {
                     // An exception that leaves `server_main` is turned into an Io error here, so
                     // the caller sees one kind of result. Stopping the runtime is what lets `run`
                     // below return.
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
    // Stopped and joined inside the block, so the lookup threads have ended before the runtime is
    // destroyed.
    blocking_pool().stop();
    blocking_pool().join();
  }
  if (!result) return std::unexpected(ProxyError{ProxyErrorKind::Io, "proxy server stopped"});
  return *result;
}

}  // namespace sandbox
