// Process start-up guards of pindlectl: standard input, output and error are
// opened on /dev/null when the process starts with one of them closed (so no
// file opened later can take their place), and SIGPIPE is ignored so that a
// write to a closed pipe fails with an error instead of ending the process.
#pragma once

namespace pindlectl {

void prepare_standard_streams();

}  // namespace pindlectl
