// The tunnel of an allowed CONNECT: waits for the client connection that the
// server hands over after the 200 answer, relays bytes both ways until both
// sides have ended, and reports a failure with one line on standard error.
#pragma once

#include <utility>  // before the asio headers, which use std::exchange
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "network/byte_stream.h"
#include "network/http_message.h"

namespace sandbox {

// Takes the client connection handed over after the 200 answer (or the
// hand-over's failure) and the target connection.
asio::awaitable<void> run_connect_tunnel(UpgradeHandOff::Result client, std::shared_ptr<ByteStream> target,
                                         std::string session_id);

}  // namespace sandbox
