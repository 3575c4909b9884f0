// Support for the index tool's tests: scratch folders, whole-file reading and
// writing, child processes with captured output (the pindlectl binary, git),
// and real repositories made with `git` under an isolated HOME so that no
// user configuration leaks in.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pindle::testing {

// A fresh folder under the system's temporary folder (TMPDIR, else /tmp),
// given by its canonical path, removed with everything in it on destruction
// (read-only entries included).
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

// Writes a file, creating its parent folders; fails the test when it cannot.
void write_file(const std::string& path, const std::string& bytes);
// The bytes of a file; empty when it cannot be read.
std::string read_file(const std::string& path);
std::vector<std::uint8_t> read_bytes(const std::string& path);

// Names of the entries of a folder, sorted.
std::vector<std::string> list_dir(const std::string& path);

// `text` without one final line feed.
std::string strip_final_newline(std::string text);

struct RunResult {
    int exit_code = -1;  // -1 when ended by a signal
    int signal = 0;
    std::uint64_t peak_rss_bytes = 0;  // the most resident memory the program took
    std::string out;
    std::string err;
};

struct RunOptions {
    std::string cwd;                   // empty: the test's own
    std::vector<std::string> env;      // extra "NAME=value" entries
    std::vector<int> close_fds;        // standard descriptors closed in the child
    bool close_stdout_reader = false;  // stdout is a pipe whose reading end is closed
    bool close_stderr_reader = false;  // the same for stderr
};

// Starts `program` (searched in PATH when it holds no "/") with `args`
// (argument 0 is added) without waiting for it: standard input on the null
// device, standard output and error on the given descriptors (the caller
// closes its own copies).
pid_t start_program(const std::string& program, const std::vector<std::string>& args, const RunOptions& options,
                    int out_fd, int err_fd);

// Waits for a child of start_program: its exit code or signal and its peak
// resident memory (no output).
RunResult wait_program(pid_t pid);

// Runs `program` with `args` and waits for it, capturing both outputs.
RunResult run_program(const std::string& program, const std::vector<std::string>& args, const RunOptions& options = {});

// Path of the pindlectl binary in the build tree.
std::string pindlectl_path();

inline RunResult run_pindlectl(const std::vector<std::string>& args, const RunOptions& options = {}) {
    return run_program(pindlectl_path(), args, options);
}

// Points HOME at a private folder holding a .gitconfig with a user name,
// "main" as the default branch and file transport allowed for submodules, and
// clears the variables that would point git elsewhere. Called once per
// process (idempotent).
void isolate_git_environment();

// Runs `git <args>` in `dir` in the isolated environment; fails the test (and
// returns "") when git fails.
std::string git(const std::string& dir, const std::vector<std::string>& args);

// git output with one trailing line feed removed.
std::string git_line(const std::string& dir, const std::vector<std::string>& args);

// Makes a repository at `dir` (created) with `git init`.
void init_repo(const std::string& dir);

// `git add -A` and a commit with the message; returns the new commit id.
std::string commit_all(const std::string& dir, const std::string& message);

// The size of a commit-graph file of `commits` commits with only the chunks
// the history count needs and no extra edges.
std::uint64_t claimed_graph_size(std::uint32_t commits);

// The header, table of contents and fan-out of such a graph, claiming
// `commits` commits (ids all beginning with byte 0): what a file of
// claimed_graph_size(commits) bytes begins with when the rest is a hole.
std::string graph_head_claiming(std::uint32_t commits);

}  // namespace pindle::testing
