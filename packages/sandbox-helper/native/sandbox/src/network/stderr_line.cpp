#include "network/stderr_line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "win32.h"

namespace sandbox {

namespace {

// Standard error as the proxy's lines go to it, settled at the first line. A
// pipe or a terminal is written through a non-blocking description of its
// own, opened anew on the same object: the description the process inherited
// is shared with other processes and keeps its flags. A socket takes sends
// that do not wait. A regular file is written as it is: writing to it never
// waits for a reader. When no description of its own can be had, a line is
// written only when poll says there is room for it.
class StderrSink {
public:
    StderrSink() {
        struct stat st {};
        if (::fstat(STDERR_FILENO, &st) != 0) {
            kind_ = Kind::Closed;
        } else if (S_ISSOCK(st.st_mode)) {
            kind_ = Kind::Socket;
        } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
            own_ = win32::UniqueFd(::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            kind_ = own_ ? Kind::Own : Kind::Polled;
        } else {
            kind_ = Kind::File;
        }
    }

    // A failed or refused write (no reader, no room, full disk) is dropped:
    // nothing else could report it.
    void write(std::string_view line) {
        switch (kind_) {
            case Kind::Closed: return;
            case Kind::File: (void)win32::write_all(STDERR_FILENO, line); return;
            case Kind::Own: (void)win32::write_all(own_.get(), line); return;
            case Kind::Socket:
                while (!line.empty()) {
                    const ssize_t n = ::send(STDERR_FILENO, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) return;
                    line.remove_prefix(static_cast<std::size_t>(n));
                }
                return;
            case Kind::Polled: {
                // One line at a time, so that no other thread of the process takes
                // the room that poll saw.
                std::lock_guard lock(polled_mutex_);
                pollfd ready{STDERR_FILENO, POLLOUT, 0};
                if (::poll(&ready, 1, 0) == 1 && (ready.revents & POLLOUT) != 0) {
                    (void)win32::write_all(STDERR_FILENO, line);
                }
                return;
            }
        }
    }

private:
    enum class Kind { Closed, File, Socket, Own, Polled };
    Kind kind_ = Kind::Closed;
    win32::UniqueFd own_;
    std::mutex polled_mutex_;
};

}  // namespace

std::string escape_control_characters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // A C1 control (U+0080 to U+009F) in UTF-8.
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
            ++i;
            continue;
        }
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    return out;
}

void write_stderr_line(const std::string& line) {
    std::string_view text = line;
    const bool ends_line = text.ends_with('\n');
    if (ends_line) text.remove_suffix(1);
    std::string escaped = escape_control_characters(text);
    if (ends_line) escaped.push_back('\n');
    // Never destroyed: worker threads may still write while the process exits.
    static StderrSink& sink = *new StderrSink;
    sink.write(escaped);
}

}  // namespace sandbox
