#include "network/util.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "network/logging.h"

namespace sandbox {

namespace {

using asio::use_awaitable;
using tcp = asio::ip::tcp;

// Decodes one UTF-8 code point starting at `pos`; returns it and its length, or
// nothing for a malformed sequence.
std::optional<std::pair<char32_t, std::size_t>> decode_at(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || pos + len > s.size()) return std::nullopt;
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  return std::pair{cp, len};
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view s) {
  while (!s.empty()) {
    auto d = decode_at(s, 0);
    if (!d || !is_unicode_space(d->first)) break;
    s.remove_prefix(d->second);
  }
  while (!s.empty()) {
    // Find the start of the last code point.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) {
      --start;
    }
    auto d = decode_at(s, start);
    if (!d || start + d->second != s.size() || !is_unicode_space(d->first)) break;
    s.remove_suffix(d->second);
  }
  return s;
}

ProxyError request_error(std::string message) {
  return ProxyError{ProxyErrorKind::Request, std::move(message)};
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// ---------------------------------------------------------------------------

std::string_view port_parse_error_text(PortParseError error) {
  switch (error) {
    case PortParseError::Empty: return "cannot parse integer from empty string";
    case PortParseError::InvalidDigit: return "invalid digit found in string";
    case PortParseError::TooLarge: return "number too large to fit in target type";
  }
  return "invalid digit found in string";
}

std::expected<std::uint16_t, PortParseError> parse_port(std::string_view text, bool allow_plus) {
  if (text.empty()) return std::unexpected(PortParseError::Empty);
  if (allow_plus && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) return std::unexpected(PortParseError::InvalidDigit);
  }
  std::uint32_t value = 0;
  bool too_large = false;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(PortParseError::InvalidDigit);
    if (!too_large) {
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) too_large = true;
    }
  }
  if (too_large) return std::unexpected(PortParseError::TooLarge);
  return static_cast<std::uint16_t>(value);
}

std::expected<HostPort, ProxyError> parse_authority(std::string_view text,
                                                    std::uint16_t default_port) {
  std::string_view rest = trim_unicode_space(text);
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.empty()) return HostPort{std::string(), default_port};

  if (rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::unexpected(request_error("invalid IPv6 host"));
    HostPort out{std::string(rest.substr(1, close - 1)), default_port};
    if (close + 1 < rest.size() && rest[close + 1] == ':') {
      auto port = parse_port(rest.substr(close + 2), /*allow_plus=*/true);
      if (!port) return std::unexpected(request_error(std::string(port_parse_error_text(port.error()))));
      out.port = *port;
    }
    return out;
  }

  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return HostPort{std::string(rest), default_port};
  const auto port_text = rest.substr(colon + 1);
  const bool all_digits = std::all_of(port_text.begin(), port_text.end(),
                                      [](char c) { return c >= '0' && c <= '9'; });
  if (!all_digits) return HostPort{std::string(rest), default_port};
  auto port = parse_port(port_text, /*allow_plus=*/false);
  if (!port) return std::unexpected(request_error(std::string(port_parse_error_text(port.error()))));
  return HostPort{std::string(rest.substr(0, colon)), *port};
}

std::string format_host_port(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// ---------------------------------------------------------------------------

Runtime::Runtime(std::size_t threads) {
  threads = std::max<std::size_t>(threads, 1);
  for (std::size_t i = 0; i < threads; ++i) {
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    guards_.push_back(asio::make_work_guard(*contexts_.back()));
  }
}

asio::io_context& Runtime::next() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void Runtime::run() {
  auto run_one = [](asio::io_context& ioc) {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (...) {
        // A task's failure never takes a worker down.
      }
    }
  };
  std::vector<std::thread> workers;
  for (std::size_t i = 1; i < contexts_.size(); ++i) {
    workers.emplace_back([&run_one, &ioc = *contexts_[i]] { run_one(ioc); });
  }
  run_one(main());
  stop();
  for (auto& t : workers) t.join();
}

void Runtime::stop() {
  for (auto& ioc : contexts_) ioc->stop();
}

asio::thread_pool& blocking_pool() {
  // Lookups may block for as long as the system resolver takes; a generous
  // number of threads keeps slow names from holding up the others.
  static asio::thread_pool pool(64);
  return pool;
}

namespace {

std::optional<asio::ip::address> parse_ip_literal(const std::string& host) {
  // No zones; and a zero byte would end the text early for the C parser.
  if (host.find('%') != std::string::npos || host.find('\0') != std::string::npos) return std::nullopt;
  boost::system::error_code ec;
  auto v4 = asio::ip::make_address_v4(host, ec);
  if (!ec) return asio::ip::address(v4);
  auto v6 = asio::ip::make_address_v6(host, ec);
  if (!ec) return asio::ip::address(v6);
  return std::nullopt;
}

void add_unique(std::vector<asio::ip::address>& list, const asio::ip::address& a) {
  if (std::find(list.begin(), list.end(), a) == list.end()) list.push_back(a);
}

}  // namespace

Resolution lookup_host_blocking(const std::string& host, std::uint16_t port) {
  Resolution out;
  // A C-string lookup would stop at a zero byte and resolve another name.
  if (host.find('\0') != std::string::npos) return out;
  if (auto literal = parse_ip_literal(host)) add_unique(out.addresses, *literal);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &result);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) {
      const int err = errno;
      out.lookup_error = fmt::format("{} (os error {})", std::strerror(err), err);
    } else {
      out.lookup_error = ::gai_strerror(rc);
    }
    return out;
  }
  for (addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &sin->sin_addr, 4);
      add_unique(out.addresses, asio::ip::address_v4(bytes));
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &sin6->sin6_addr, 16);
      add_unique(out.addresses, asio::ip::address_v6(bytes));
    }
  }
  ::freeaddrinfo(result);
  return out;
}

namespace {

// Runs a blocking lookup on the blocking pool and resumes the caller on its
// own executor.
template <typename Token>
auto async_lookup(std::string host, std::uint16_t port, Token&& token) {
  return asio::async_initiate<Token, void(Resolution)>(
      [](auto handler, std::string host, std::uint16_t port) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(blocking_pool(), [handler = std::move(handler), work = std::move(work),
                                     host = std::move(host), port]() mutable {
          Resolution r;
          try {
            r = lookup_host_blocking(host, port);
          } catch (const std::exception& e) {
            r.lookup_error = e.what();
          }
          auto ex = work.get_executor();
          asio::post(ex, [handler = std::move(handler), r = std::move(r)]() mutable {
            handler(std::move(r));
          });
        });
      },
      token, std::move(host), port);
}

}  // namespace

asio::awaitable<Resolution> resolve_host(std::string host, std::uint16_t port) {
  // An address literal answers itself; no thread of the pool is needed.
  if (auto literal = parse_ip_literal(host)) co_return Resolution{{*literal}, std::nullopt};
  co_return co_await async_lookup(std::move(host), port, use_awaitable);
}

asio::awaitable<std::vector<asio::ip::address>> resolve_target(std::string host,
                                                               std::uint16_t port) {
  Resolution r = co_await resolve_host(std::move(host), port);
  co_return std::move(r.addresses);
}

asio::awaitable<std::expected<tcp::socket, ConnectFailure>> connect_resolved(
    const Resolution& resolution, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  if (resolution.addresses.empty()) {
    if (resolution.lookup_error) co_return std::unexpected(ConnectFailure{{}, *resolution.lookup_error});
    co_return std::unexpected(ConnectFailure{{}, "could not resolve to any address"});
  }
  ConnectFailure last{{}, "could not resolve to any address"};
  for (const auto& address : resolution.addresses) {
    if (address.is_unspecified()) {
      // On this system the unspecified address reaches the local host.
      last = ConnectFailure{
          {}, fmt::format("refusing to connect to unspecified address {}", address.to_string())};
      continue;
    }
    tcp::socket socket(ex);
    boost::system::error_code ec;
    const tcp::endpoint endpoint(address, port);
    socket.open(endpoint.protocol(), ec);
    if (!ec && address.is_v6()) socket.set_option(asio::ip::v6_only(true), ec);
    if (!ec) co_await socket.async_connect(endpoint, asio::redirect_error(use_awaitable, ec));
    if (!ec) co_return std::move(socket);
    last = ConnectFailure{ec, io_error_text(ec)};
  }
  co_return std::unexpected(std::move(last));
}

std::string io_error_text(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return "early eof";
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
  }
  return ec.message();
}

// ---------------------------------------------------------------------------

TcpByteStream::TcpByteStream(tcp::socket socket, std::string read_ahead)
    : socket_(std::move(socket)), read_ahead_(std::move(read_ahead)) {
  // Reads and writes are tried at once; a socket that cannot be switched is
  // closed or broken, and its next operation reports that.
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
}

std::size_t TcpByteStream::read_now(asio::mutable_buffer buffer, boost::system::error_code& ec) {
  ec.clear();
  if (buffer.size() == 0) return 0;
  if (read_ahead_pos_ < read_ahead_.size()) {
    const std::size_t n = std::min(buffer.size(), read_ahead_.size() - read_ahead_pos_);
    std::memcpy(buffer.data(), read_ahead_.data() + read_ahead_pos_, n);
    read_ahead_pos_ += n;
    if (read_ahead_pos_ == read_ahead_.size()) {
      read_ahead_.clear();
      read_ahead_.shrink_to_fit();
      read_ahead_pos_ = 0;
    }
    return n;
  }
  const std::size_t n = socket_.read_some(buffer, ec);
  if (ec == asio::error::try_again) ec = asio::error::would_block;
  return ec ? 0 : n;
}

std::size_t TcpByteStream::write_now(asio::const_buffer buffer, boost::system::error_code& ec) {
  ec.clear();
  if (buffer.size() == 0) return 0;
  const std::size_t n = socket_.write_some(buffer, ec);
  if (ec == asio::error::try_again) ec = asio::error::would_block;
  return ec ? 0 : n;
}

asio::awaitable<std::size_t> TcpByteStream::read_some(asio::mutable_buffer buffer) {
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = read_now(buffer, ec);
    if (!ec) co_return n;
    if (ec == asio::error::eof) co_return 0;
    if (ec != asio::error::would_block) throw boost::system::system_error(ec);
    co_await socket_.async_wait(tcp::socket::wait_read, asio::redirect_error(use_awaitable, ec));
    if (ec) throw boost::system::system_error(ec);
  }
}

asio::awaitable<void> TcpByteStream::write_all(asio::const_buffer buffer) {
  while (buffer.size() > 0) {
    boost::system::error_code ec;
    const std::size_t n = write_now(buffer, ec);
    if (!ec) {
      if (n == 0) throw std::runtime_error("write zero byte into writer");
      buffer += n;
      continue;
    }
    if (ec != asio::error::would_block) throw boost::system::system_error(ec);
    co_await socket_.async_wait(tcp::socket::wait_write, asio::redirect_error(use_awaitable, ec));
    if (ec) throw boost::system::system_error(ec);
  }
}

asio::awaitable<void> TcpByteStream::shutdown_send() {
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec && ec != asio::error::not_connected) throw boost::system::system_error(ec);
  co_return;
}

void TcpByteStream::abort() {
  boost::system::error_code ec;
  socket_.close(ec);
}

// ---------------------------------------------------------------------------

asio::awaitable<void> run_both(asio::awaitable<void> first, asio::awaitable<void> second) {
  auto ex = co_await asio::this_coro::executor;
  struct State {
    explicit State(const asio::any_io_executor& ex) : timer(ex) {}
    int remaining = 2;
    asio::steady_timer timer;
  };
  auto state = std::make_shared<State>(ex);
  state->timer.expires_at(asio::steady_timer::time_point::max());
  auto done = [state](std::exception_ptr) {
    if (--state->remaining == 0) state->timer.cancel();
  };
  asio::co_spawn(ex, std::move(first), done);
  asio::co_spawn(ex, std::move(second), done);
  while (state->remaining > 0) {
    boost::system::error_code ec;
    co_await state->timer.async_wait(asio::redirect_error(use_awaitable, ec));
  }
}

namespace {

constexpr std::size_t kRelayBufferSize = 8192;
// Buffers a direction may pass on in a row before it lets the other work of
// its thread run.
constexpr int kRelayBurst = 32;

struct RelayState {
  bool failed = false;
  std::optional<std::string> error;
};

// Ends a direction after a failure: with `stop_on_error`, the first failure
// of either direction is kept and both streams are aborted.
void relay_failed(ByteStream& from, ByteStream& to, RelayState& state, bool stop_on_error,
                  std::string failure) {
  if (!stop_on_error || state.failed) return;
  state.failed = true;
  state.error = std::move(failure);
  from.abort();
  to.abort();
}

// One direction between any two streams.
asio::awaitable<void> pump(std::shared_ptr<ByteStream> from, std::shared_ptr<ByteStream> to,
                           std::shared_ptr<RelayState> state, bool stop_on_error) {
  std::array<char, kRelayBufferSize> buffer;
  std::string failure;
  try {
    for (;;) {
      const std::size_t n = co_await from->read_some(asio::buffer(buffer));
      if (n == 0) break;
      co_await to->write_all(asio::buffer(buffer.data(), n));
    }
    co_await to->shutdown_send();
    co_return;
  } catch (const boost::system::system_error& e) {
    failure = io_error_text(e.code());
  } catch (const std::exception& e) {
    failure = e.what();
  }
  relay_failed(*from, *to, *state, stop_on_error, std::move(failure));
}

// One direction between two TCP sockets: each read and write is a single
// system call made at once; the task suspends only when a socket would block,
// and after a burst of buffers, so that other connections of the thread are
// served too.
asio::awaitable<void> pump_tcp(std::shared_ptr<TcpByteStream> from, std::shared_ptr<TcpByteStream> to,
                               std::shared_ptr<RelayState> state, bool stop_on_error) {
  std::array<char, kRelayBufferSize> buffer;
  std::string failure;
  try {
    const auto executor = co_await asio::this_coro::executor;
    boost::system::error_code ec;
    bool ended = false;
    int burst = 0;
    for (;;) {
      const std::size_t n = from->read_now(asio::buffer(buffer), ec);
      if (ec == asio::error::would_block) {
        co_await from->socket().async_wait(tcp::socket::wait_read, asio::redirect_error(use_awaitable, ec));
        if (ec) break;
        burst = 0;
        continue;
      }
      if (ec) {
        ended = ec == asio::error::eof;
        break;
      }
      std::size_t written = 0;
      while (written < n) {
        const std::size_t m = to->write_now(asio::buffer(buffer.data() + written, n - written), ec);
        if (ec == asio::error::would_block) {
          co_await to->socket().async_wait(tcp::socket::wait_write, asio::redirect_error(use_awaitable, ec));
          if (ec) break;
          burst = 0;
          continue;
        }
        if (ec) break;
        if (m == 0) {
          failure = "write zero byte into writer";
          break;
        }
        written += m;
      }
      if (written < n) break;
      if (++burst == kRelayBurst) {
        burst = 0;
        co_await asio::post(executor, use_awaitable);
      }
    }
    if (ended) {
      co_await to->shutdown_send();
      co_return;
    }
    if (failure.empty()) failure = io_error_text(ec);
  } catch (const boost::system::system_error& e) {
    failure = io_error_text(e.code());
  } catch (const std::exception& e) {
    failure = e.what();
  }
  relay_failed(*from, *to, *state, stop_on_error, std::move(failure));
}

}  // namespace

asio::awaitable<std::optional<std::string>> relay_bytes(std::shared_ptr<ByteStream> a,
                                                        std::shared_ptr<ByteStream> b,
                                                        bool stop_on_error) {
  auto state = std::make_shared<RelayState>();
  auto tcp_a = std::dynamic_pointer_cast<TcpByteStream>(a);
  auto tcp_b = std::dynamic_pointer_cast<TcpByteStream>(b);
  if (tcp_a && tcp_b) {
    co_await run_both(pump_tcp(tcp_a, tcp_b, state, stop_on_error), pump_tcp(tcp_b, tcp_a, state, stop_on_error));
  } else {
    co_await run_both(pump(a, b, state, stop_on_error), pump(b, a, state, stop_on_error));
  }
  co_return state->error;
}

// ---------------------------------------------------------------------------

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
    if (iequals(scheme, "http")) scheme = "http";
    if (iequals(scheme, "https")) scheme = "https";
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

UpgradeHandOff::UpgradeHandOff(std::function<void(Result)> on_complete)
    : on_complete_(std::move(on_complete)) {}

UpgradeHandOff::~UpgradeHandOff() {
  if (on_complete_) {
    try {
      complete(std::unexpected(std::string("connection closed before upgrade")));
    } catch (...) {
    }
  }
}

void UpgradeHandOff::complete(Result result) {
  auto fn = std::move(on_complete_);
  on_complete_ = nullptr;
  if (fn) fn(std::move(result));
}

const std::string* find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return &value;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------

std::string_view decision_reason_text(DecisionReason reason) {
  switch (reason) {
    case DecisionReason::DenyList: return "deny list";
    case DecisionReason::AllowList: return "not on allow list";
    case DecisionReason::DefaultDeny: return "not on allow list";
    case DecisionReason::DefaultAllow: return "allowed by default";
    case DecisionReason::PolicyInvalid: return "policy invalid";
    case DecisionReason::UnsupportedProtocol: return "unsupported protocol";
  }
  return "policy invalid";
}

std::string block_page_body(std::string_view host, std::uint16_t port, DecisionReason reason,
                            const std::optional<std::string>& matched_rule) {
  std::string page = "Blocked by sandbox network policy\n";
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

}  // namespace sandbox
