// pindlectl: builds the code-search index of one commit of a Git repository
// and prints one JSON result line.
#include <string>
#include <vector>
#include <unistd.h>

#include "build_command.h"
#include "cli.h"
#include "file_io.h"
#include "platform.h"
#include "result_line.h"
#include "stdio_guard.h"

int main(int argc, char** argv) {
    pindlectl::prepare_standard_streams();
    // An interrupted build removes its spill and staging directories before it ends.
    pindle::platform::remove_locked_directories_on_termination();

    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);

    auto parsed = pindlectl::parse_command_line(args);
    if (!parsed) {
        const auto& exit = parsed.error();
        // Help and usage texts are best effort: a closed stream does not change the exit code.
        (void)pindle::write_all(exit.to_stdout ? STDOUT_FILENO : STDERR_FILENO, exit.text);
        return exit.code;
    }
    pindlectl::print_result_line(pindlectl::run_build(*parsed));
    return 0;
}
