/*
 * Visits descriptors 0 to 2 in ascending order, so that each gap is filled before the next is
 * tested, and then changes the SIGPIPE disposition for the whole process.
 */
#include "stdio_guard.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "error.h"

namespace pindlectl {

void prepare_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        // EBADF alone means closed; any other result leaves the descriptor untouched.
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is `fd` itself, since it is closed.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened < 0) pindle::broken_invariant("failed to open /dev/null for a closed standard stream");
        if (opened != fd) {
            if (::dup2(opened, fd) < 0) pindle::broken_invariant("failed to reopen a closed standard stream");
            ::close(opened);
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace pindlectl
