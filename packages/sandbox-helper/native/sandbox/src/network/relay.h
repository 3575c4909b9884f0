// The byte relay of a tunnel: both directions between two streams, each with
// one buffer of 8192 bytes, the end of either side's stream passed on as a
// half-close of the other.
#pragma once

#include <utility>  // before the asio headers, which use std::exchange
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "network/byte_stream.h"

namespace sandbox {

// Copies bytes both ways between two streams until both directions have
// ended. The first failure of either direction aborts both (a direction never
// waits on, or holds, a side whose partner has failed) and is returned. Both
// streams must outlive the returned awaitable.
asio::awaitable<std::optional<std::string>> relay_bytes(std::shared_ptr<ByteStream> a, std::shared_ptr<ByteStream> b);

}  // namespace sandbox
