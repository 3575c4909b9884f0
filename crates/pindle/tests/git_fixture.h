// Test helpers: temporary folders and real repositories made with the `git`
// command, with an isolated HOME so no user configuration leaks in.
#pragma once

#include <string>
#include <vector>

namespace pindle::testing {

// A fresh folder, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

// Points HOME at a private folder holding a .gitconfig with a user name,
// "main" as the default branch and file transport allowed for submodules.
// Called once per process (idempotent).
void isolate_git_environment();

struct CommandResult {
    int exit_code;
    std::string out;
    std::string err;
};

// Runs a program (searched in PATH) in `dir`; standard input is empty.
CommandResult run_command(const std::string& dir, const std::vector<std::string>& args);

// Runs `git <args>` in `dir`; fails the test (and returns "") when it fails.
std::string git(const std::string& dir, const std::vector<std::string>& args);

// git output with one trailing line feed removed.
std::string git_line(const std::string& dir, const std::vector<std::string>& args);

// Writes a file, creating its parent folders.
void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);

// Makes a repository at `dir` (created) with `git init`.
void init_repo(const std::string& dir);

// `git add -A` and a commit with the message; returns the new commit id.
std::string commit_all(const std::string& dir, const std::string& message);

}  // namespace pindle::testing
