#include "network/forward.h"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "network/answers.h"
#include "network/outbound_connect.h"
#include "network/util.h"

namespace sandbox {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace {

// Bodies are streamed, never held, so their size is not limited. (An empty
// limit is not used: some library versions compare it wrongly.)
constexpr std::uint64_t kNoBodyLimit = std::numeric_limits<std::uint64_t>::max();

}  // namespace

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
  // The authority form has no path; an absolute form without one asks for "/".
  const bool authority_form = !request.uri.scheme && request.uri.authority && !request.uri.authority->empty();
  const std::string_view path = request.uri.path_and_query;
  target.path_and_query = std::string(authority_form || path.empty() ? std::string_view("/") : path);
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
    std::string key = ascii_lower(name);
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
  bool finished() const override { return ex_->parser->is_done(); }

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
      b.data = n == 0 ? nullptr : buf.data();
      b.size = n;
      b.more = n != 0 && !body->finished();
      boost::system::error_code ec;
      co_await http::async_write(ex->socket, *ex->serializer, asio::redirect_error(use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
      if (ec || !b.more) break;
    }
  } catch (...) {
    // The answer (or its absence) tells the client what happened.
  }
}

}  // namespace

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
  ex->serializer.emplace(req);

  // The head goes out together with the first bytes of the body (one write
  // per piece, so that no small write waits for an acknowledgement).
  boost::system::error_code ec;
  if (up.body) {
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

}  // namespace sandbox
