#include "network/stderr_line.h"

#include <unistd.h>

#include "win32.h"

namespace sandbox {

void write_stderr_line(const std::string& line) {
  // A failed write (no reader, full disk) is dropped: nothing else could
  // report it.
  (void)win32::write_all(STDERR_FILENO, line);
}

}  // namespace sandbox
