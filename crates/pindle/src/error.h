// The index tool's error value: a chain of context messages, the outermost
// first. Adding context wraps the error; what the user sees is the outermost
// message. System errors read as the system's message followed by
// " (os error {code})". Also holds the broken-invariant exit (code 101).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace pindle {

class Error {
public:
    explicit Error(std::string message);

    // An error from a system error code (errno): "<strerror> (os error N)".
    static Error from_os(int code);
    // Like from_os, using the current errno.
    static Error last_os_error();

    // Wraps this error in an outer context message.
    Error context(std::string message) &&;
    Error context(std::string message) const&;

    // The outermost message.
    const std::string& message() const { return chain_.front(); }
    // Every message, outermost first.
    const std::vector<std::string>& chain() const { return chain_; }
    // The system error code when the innermost cause came from the system.
    int os_code() const { return os_code_; }

private:
    std::vector<std::string> chain_;
    int os_code_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

// Shorthand for returning an error.
inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> fail_os(int code) { return std::unexpected<Error>(Error::from_os(code)); }

// Adds a context message to the error of a failed result; a success passes.
template <class T>
std::expected<T, Error> with_context(std::expected<T, Error> result, std::string_view message) {
    if (!result) return std::unexpected<Error>(std::move(result.error()).context(std::string(message)));
    return result;
}

// The text of a system error code, without the " (os error N)" suffix.
std::string os_error_text(int code);

// A broken internal invariant: writes the message to standard error and exits
// with code 101.
[[noreturn]] void broken_invariant(std::string_view message);

}  // namespace pindle
