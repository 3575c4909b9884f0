// The reader of a repository's `.gitmodules` file: Git's configuration syntax
// (sections, subsections in both forms, quoting, escapes, continued lines and
// comments), of which only the `path` of each `submodule` section is kept;
// and the check that a configured submodule path stays inside the worktree.
// The Git reader (git.h) uses it to list the submodules to index.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace pindle::git {

// One section of `.gitmodules`: the submodule's name and its `path` value
// (the last one given for that name), in the order of each name's first
// occurrence.
struct GitmodulesEntry {
    std::string name;
    std::optional<std::string> path;
};

// Reads the text of a `.gitmodules` file. Only `submodule` sections are kept;
// a syntax error anywhere is the error "bad config line {n} in file
// .gitmodules".
Result<std::vector<GitmodulesEntry>> parse_gitmodules(std::string_view text);

// True when a configured submodule path may be used: not empty, not
// absolute, and not reaching outside the worktree through "..".
bool is_acceptable_submodule_path(std::string_view path);

}  // namespace pindle::git
