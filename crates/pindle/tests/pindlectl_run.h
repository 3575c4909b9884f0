// Test helpers for pindlectl: run the real binary (or git) as a child
// process with captured output, and temporary folders that clean up.
#pragma once

#include <optional>
#include <sys/types.h>
#include <string>
#include <vector>

namespace pindlectl_test {

struct RunResult {
    int exit_code = -1;  // -1 when ended by a signal
    int signal = 0;
    std::string out;
    std::string err;
};

struct RunOptions {
    std::string cwd;                       // empty: the test's own
    std::vector<std::string> env;          // extra "NAME=value" entries
    std::vector<int> close_fds;            // standard descriptors closed in the child
    bool close_stdout_reader = false;      // stdout is a pipe whose reading end is closed
    bool close_stderr_reader = false;      // the same for stderr
};

// Path of the pindlectl binary in the build tree.
std::string pindlectl_path();

// Starts `program` with `args` (argument 0 is added) without waiting for it:
// standard input on the null device, standard output and error on the given
// descriptors (the caller closes its own copies).
pid_t start_program(const std::string& program, const std::vector<std::string>& args, const RunOptions& options,
                    int out_fd, int err_fd);

// Waits for a child of start_program: its exit code or signal (no output).
RunResult wait_program(pid_t pid);

// Runs `program` with `args` (argument 0 is added) and waits for it.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options = {});

inline RunResult run_pindlectl(const std::vector<std::string>& args, const RunOptions& options = {}) {
    return run_program(pindlectl_path(), args, options);
}

// Runs git with a fixed identity and no global or system configuration;
// fails the current test when git fails.
std::string git(const std::string& cwd, const std::vector<std::string>& args);

// A fresh directory under the system's temporary folder, removed with its
// contents when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

void write_file(const std::string& path, const std::string& contents);
std::string read_file(const std::string& path);

// Names of the entries of a directory, sorted.
std::vector<std::string> list_dir(const std::string& path);

}  // namespace pindlectl_test
