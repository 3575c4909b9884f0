// The pindlectl command line: the declared commands and options, a small
// parser that turns the process arguments into parsed values (writing help
// and usage errors itself), the parsed `build` command as `BuildArgs`, and
// the default memory limit shown in help and used when none is given.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pindlectl {

// The value of `--filter`, in the order its names are matched and listed.
enum class FilterKind { NoFilter, HiddenFileFilter, RipgrepDefaultFilter };

// The parsed `build` command.
struct BuildArgs {
    std::string worktree;                   // "." when not given
    std::optional<std::string> commit;      // absent when not given; may be empty
    std::optional<std::string> cache_path;  // absent when not given
    std::optional<FilterKind> filter;       // absent when not given
    std::uint64_t memory_limit = 0;         // megabytes (1,048,576 bytes each)
};

// How the value of an option is checked.
enum class ValueKind {
    Path,    // any non-empty byte string
    Text,    // valid UTF-8, may be empty
    Filter,  // one of the FilterKind names
    U64,     // unsigned 64-bit decimal number
};

// One declared argument of a command: an option with a short and a long name
// that takes one value.
struct ArgDef {
    std::string id;
    char short_name = 0;
    std::string long_name;
    std::string value_name;
    ValueKind kind = ValueKind::Path;
    std::optional<std::string> default_value;
    std::string help;
    std::vector<std::string> possible_values;
};

// A declared command: its options in help order and its subcommands.
struct CommandDef {
    std::string name;
    std::string about;
    std::vector<ArgDef> args;
    std::vector<CommandDef> subcommands;
    bool subcommand_required = false;
    bool help_on_no_args = false;
};

// The parsed values of one command level, keyed by argument id, with the
// parsed subcommand when there is one.
struct Matches {
    std::map<std::string, std::string> values;
    std::string subcommand_name;
    std::shared_ptr<Matches> subcommand;
};

// A parse that ends the process: help (exit code 0, standard output) or a
// usage error (exit code 2, standard error).
struct CliExit {
    int code = 2;
    bool to_stdout = false;
    std::string text;
};

// Exit code of every usage error.
inline constexpr int kUsageExitCode = 2;

// The declared command line. Computes the default memory limit on first use.
const CommandDef& build_cli();

// Parses `argv` (argument 0 is the program path) against `decl`.
std::expected<Matches, CliExit> parse_args(const CommandDef& decl, const std::vector<std::string>& argv);

// Turns the parsed top level into `BuildArgs`.
std::expected<BuildArgs, CliExit> build_args_from_matches(Matches matches, std::string_view bin_name);

// build_cli, parse_args and build_args_from_matches in a row.
std::expected<BuildArgs, CliExit> parse_command_line(const std::vector<std::string>& argv);

// The value parser of `--filter`: the kind, or the invalid-value message body.
std::optional<FilterKind> parse_filter_kind(std::string_view raw);

// The standard decimal parse of an unsigned 64-bit number: an optional "+"
// and one or more ASCII digits. On failure, the parse message.
std::expected<std::uint64_t, std::string> parse_u64(std::string_view text);

// Default memory limit in megabytes for a machine with `total_bytes` of
// physical memory: a quarter of it, never below 64.
std::uint64_t memory_limit_mb_for_total(std::uint64_t total_bytes);

// The default memory limit of this machine (64 when the query fails).
std::uint64_t default_memory_limit_mb();

// Decimal text of default_memory_limit_mb(), computed once per process.
const std::string& default_memory_limit_text();

// Renders the help of a command: `path` is the command's name as shown in
// the usage line (the program name, then the subcommand).
std::string render_help(const CommandDef& decl, std::string_view path);

}  // namespace pindlectl
