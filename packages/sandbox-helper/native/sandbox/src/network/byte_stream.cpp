#include "network/byte_stream.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace sandbox {

using tcp = asio::ip::tcp;

std::string io_error_text(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return "early eof";
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
  }
  return ec.message();
}

asio::awaitable<std::size_t> read_some_ready(tcp::socket& socket, asio::mutable_buffer buffer) {
  if (buffer.size() == 0) co_return 0;
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = socket.read_some(buffer, ec);
    if (!ec) co_return n;
    if (ec == asio::error::eof) co_return 0;
    if (ec != asio::error::would_block && ec != asio::error::try_again) throw boost::system::system_error(ec);
    co_await socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw boost::system::system_error(ec);
  }
}

asio::awaitable<void> write_all_ready(tcp::socket& socket, asio::const_buffer first, asio::const_buffer second) {
  while (first.size() + second.size() > 0) {
    boost::system::error_code ec;
    const std::array<asio::const_buffer, 2> buffers{first, second};
    std::size_t n = socket.write_some(buffers, ec);
    if (!ec) {
      if (n == 0) throw std::runtime_error("write zero byte into writer");
      const std::size_t from_first = std::min(n, first.size());
      first += from_first;
      second += n - from_first;
      continue;
    }
    if (ec != asio::error::would_block && ec != asio::error::try_again) throw boost::system::system_error(ec);
    co_await socket.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw boost::system::system_error(ec);
  }
}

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
  if (read_ahead_pos_ < read_ahead_.size()) {
    boost::system::error_code ec;
    co_return read_now(buffer, ec);
  }
  co_return co_await read_some_ready(socket_, buffer);
}

asio::awaitable<void> TcpByteStream::write_all(asio::const_buffer buffer) {
  co_await write_all_ready(socket_, buffer);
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

}  // namespace sandbox
