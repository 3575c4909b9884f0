// velmorasandbox: runs one command under a sandbox policy, or serves as the
// network policy proxy of another run.
#include "cli.h"
#include "run_modes.h"
#include "win32.h"

int main(int argc, char** argv) {
    sandbox::win32::ignore_sigpipe();
    const sandbox::Cli cli = sandbox::parse_cli(argc, argv);
    return sandbox::run_modes(cli);
}
