// Helpers of the proxy's serving side: reading host and port out of an
// authority text, resolving a destination on the blocking pool and connecting
// to exactly the addresses that were resolved, byte streams that hide the
// transport (a TCP socket, an HTTP/2 stream), the transport-independent HTTP
// request and response, and the proxy's own plain-text answers.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <atomic>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "network/matcher.h"
#include "network/policy.h"

namespace sandbox {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------
// Authorities and connect addresses

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const HostPort&, const HostPort&) = default;
};

// Host and port of an authority text ("user@host:port", "[v6]:port", ...).
std::expected<HostPort, ProxyError> parse_authority(std::string_view text,
                                                    std::uint16_t default_port);

// "host:port", or "[host]:port" when the host contains a colon.
std::string format_host_port(std::string_view host, std::uint16_t port);

// Port numbers are read strictly, with the number reader's standard texts.
enum class PortParseError { Empty, InvalidDigit, TooLarge };
std::string_view port_parse_error_text(PortParseError error);
// Reads a decimal port; `allow_plus` accepts one leading '+'.
std::expected<std::uint16_t, PortParseError> parse_port(std::string_view text, bool allow_plus);

// ---------------------------------------------------------------------------
// Runtime

// The multi-threaded runtime: one I/O context per worker thread. Every
// connection (with the tunnel or session that grows out of it) stays on the
// context it was accepted on, so its steps never hop between threads.
class Runtime {
 public:
  explicit Runtime(std::size_t threads);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // The context driven by the thread that calls run().
  asio::io_context& main() { return *contexts_.front(); }
  // The contexts in turn, for new connections.
  asio::io_context& next();
  // Runs every context, the main one on the calling thread, until stop().
  void run();
  void stop();

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::atomic<std::size_t> next_{0};
};

// ---------------------------------------------------------------------------
// Resolution and connecting

// The process-wide pool of threads for blocking work (host-name lookups).
asio::thread_pool& blocking_pool();

struct Resolution {
  // Each address once, in the order the host literal and then the system
  // resolver gave them.
  std::vector<asio::ip::address> addresses;
  // The resolver's error text when the lookup itself failed.
  std::optional<std::string> lookup_error;
};

// Blocking lookup of (host, port) with the system resolver; literals answer
// themselves. A host containing a zero byte resolves to nothing.
Resolution lookup_host_blocking(const std::string& host, std::uint16_t port);

// Resolves on the blocking pool; never fails (a failed lookup adds nothing).
asio::awaitable<Resolution> resolve_host(std::string host, std::uint16_t port);
asio::awaitable<std::vector<asio::ip::address>> resolve_target(std::string host,
                                                               std::uint16_t port);

struct ConnectFailure {
  boost::system::error_code code;  // empty for failures without a system code
  std::string text;
};

// Connects to the resolved addresses themselves, one after another in order,
// never looking the name up again. IPv6 sockets are IPv6-only, and the
// unspecified addresses (0.0.0.0, ::) are never connected to. The failure is
// the last attempt's error, the lookup's error, or "could not resolve to any
// address".
asio::awaitable<std::expected<asio::ip::tcp::socket, ConnectFailure>> connect_resolved(
    const Resolution& resolution, std::uint16_t port);

// The system's text of an I/O error ("early eof" for an end of stream).
std::string io_error_text(const boost::system::error_code& ec);

// ---------------------------------------------------------------------------
// Byte streams

// A source of bytes: read_some returns 0 at the end of the stream and throws
// boost::system::system_error on failure.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer) = 0;
  // True when the stream is known to have ended, so that a writer can send
  // its last bytes together with the end of the message.
  virtual bool finished() const { return false; }
};

// A two-way byte stream with a half-close.
class ByteStream : public ByteSource {
 public:
  virtual asio::awaitable<void> write_all(asio::const_buffer buffer) = 0;
  // Ends the sending direction; the receiving one goes on.
  virtual asio::awaitable<void> shutdown_send() = 0;
  // Aborts both directions at once (pending operations fail).
  virtual void abort() = 0;
};

// A TCP socket as a ByteStream; bytes already read ahead come first. The
// socket is put in non-blocking mode: every read and write is tried at once
// and waits for readiness only when the socket would block.
class TcpByteStream final : public ByteStream {
 public:
  explicit TcpByteStream(asio::ip::tcp::socket socket, std::string read_ahead = {});
  asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer) override;
  asio::awaitable<void> write_all(asio::const_buffer buffer) override;
  asio::awaitable<void> shutdown_send() override;
  void abort() override;
  asio::ip::tcp::socket& socket() { return socket_; }

  // One read without waiting: the bytes read (the read-ahead bytes first),
  // or 0 with `ec` set: asio::error::would_block when nothing is there yet,
  // asio::error::eof at the end of the stream, or the failure.
  std::size_t read_now(asio::mutable_buffer buffer, boost::system::error_code& ec);
  // One write without waiting: the bytes the socket took, or 0 with `ec` set
  // (asio::error::would_block when its send buffer is full).
  std::size_t write_now(asio::const_buffer buffer, boost::system::error_code& ec);

 private:
  asio::ip::tcp::socket socket_;
  std::string read_ahead_;
  std::size_t read_ahead_pos_ = 0;
};

// Copies bytes both ways between two streams with one 8192-byte buffer per
// direction. The end of either side's stream is passed on as a half-close of
// the other. With `stop_on_error`, the first failure aborts both directions and
// is returned; otherwise a failed direction stops by itself and failures are
// dropped. Both streams must outlive the returned awaitable.
asio::awaitable<std::optional<std::string>> relay_bytes(std::shared_ptr<ByteStream> a,
                                                        std::shared_ptr<ByteStream> b,
                                                        bool stop_on_error);

// Runs two tasks on the calling task's executor and waits for both.
asio::awaitable<void> run_both(asio::awaitable<void> first, asio::awaitable<void> second);

// ---------------------------------------------------------------------------
// Transport-independent HTTP messages

using HeaderList = std::vector<std::pair<std::string, std::string>>;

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

struct ProxyRequest {
  std::string method;
  RequestUri uri;
  unsigned version = 11;  // 10, 11 or 20
  HeaderList headers;     // in the order received; names as received
  // The request body; absent when the request has none.
  std::shared_ptr<ByteSource> body;
};

struct ProxyResponse {
  unsigned status = 200;
  std::string reason;  // empty: the standard reason phrase
  HeaderList headers;
  std::string body;                          // used when body_stream is absent
  std::shared_ptr<ByteSource> body_stream;   // a streamed body (forwarded answers)
  bool forwarded = false;                    // headers and framing come from upstream
  bool no_body = false;                      // HEAD, 1xx, 204 and 304 answers
  // Set on the 200 answer of an allowed CONNECT.
  std::unique_ptr<UpgradeHandOff> upgrade;
};

// First value of a header, names compared without letter case.
const std::string* find_header(const HeaderList& headers, std::string_view name);

// ---------------------------------------------------------------------------
// The proxy's own answers

std::string_view decision_reason_text(DecisionReason reason);
std::string block_page_body(std::string_view host, std::uint16_t port, DecisionReason reason,
                            const std::optional<std::string>& matched_rule);
ProxyResponse text_response(unsigned status, std::string body);
ProxyResponse forbidden_response(std::string body);
ProxyResponse bad_request_response(std::string body);
ProxyResponse bad_gateway_response(std::string body);

}  // namespace sandbox
