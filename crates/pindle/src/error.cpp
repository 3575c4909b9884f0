/*
 * Builds error values and ends the program on a broken invariant. Each added context goes to the
 * front of the chain, while the system code set by from_os stays with the error through later
 * wrapping.
 */
#include "error.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace pindle {

Error::Error(std::string message) { chain_.push_back(std::move(message)); }

std::string os_error_text(int code) {
    char buffer[256];
    // The GNU variant returns a pointer that may or may not be the buffer.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return text ? std::string(text) : fmt::format("Unknown error {}", code);
}

Error Error::from_os(int code) {
    Error e(fmt::format("{} (os error {})", os_error_text(code), code));
    e.os_code_ = code;
    return e;
}

Error Error::last_os_error() { return from_os(errno); }

Error Error::context(std::string message) && {
    chain_.insert(chain_.begin(), std::move(message));
    return std::move(*this);
}

Error Error::context(std::string message) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(message));
}

void broken_invariant(std::string_view message) {
    std::fflush(stdout);
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    // _Exit runs no destructors or atexit handlers and may leave stdio buffers unwritten, so both
    // streams are flushed by hand first.
    std::_Exit(101);
}

}  // namespace pindle
