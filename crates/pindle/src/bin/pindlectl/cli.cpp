/*
 * Turns the program's argument words into build arguments, or into an exit value that carries a
 * code, a flag and the text to show. One declaration tree, built on first use, drives parsing,
 * usage lines and help alike. The top level picks the subcommand and passes the remaining words to
 * the option parser, which checks each given value and then adds defaults; a last stage moves the
 * results into typed fields. Values stay strings between the stages, so numbers and filter names
 * are parsed once to check them and again to convert them. Nothing here prints or exits.
 */
#include "cli.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "index_build_config.h"
#include "platform.h"
#include "ignore/src/utf8.h"

namespace pindlectl {

// Argument words are platform strings: shown in messages in their lossy form.
using ignore::utf8::to_valid_lossy;

namespace {

constexpr std::string_view kMemoryLimitHelp =
    "Memory limit in megabytes for building the index. Uses disk spilling for memory-bounded "
    "indexing. This is useful for very large repositories that would otherwise exhaust "
    "available memory. Defaults to 25% of total system RAM. Very low values are clamped to a "
    "minimum to prevent pathological behavior";

// parse_filter_kind pairs these names with enumerators by position, and make_cli lists them one by
// one, so a change to the order or number must be made in all three places.
constexpr std::string_view kFilterNames[] = {"no-filter", "hidden-file-filter", "ripgrep-default-filter"};

constexpr std::uint64_t kMegabyte = 1'048'576;

// The first field of each option is the id under which parse_options stores the value and
// build_args_from_matches fetches it. It can differ from the long name typed by the user, as with
// "cache_path" and "cache-path", and both functions depend on its exact spelling.
CommandDef make_cli() {
    CommandDef build;
    build.name = "build";
    build.about = "Build a fresh index from a git commit";
    build.args = {
        {"worktree", 'w', "worktree", "WORKTREE", ValueKind::Path, ".", "Repository worktree path", {}},
        {"commit",
         'c',
         "commit",
         "COMMIT",
         ValueKind::Text,
         std::nullopt,
         "Git commit SHA to index (defaults to HEAD)",
         {}},
        {"cache_path", 'C', "cache-path", "CACHE_PATH", ValueKind::Path, std::nullopt, "", {}},
        {"filter",
         'f',
         "filter",
         "FILTER",
         ValueKind::Filter,
         std::nullopt,
         "",
         {std::string(kFilterNames[0]), std::string(kFilterNames[1]), std::string(kFilterNames[2])}},
        {"memory_limit",
         'M',
         "memory-limit",
         "MB",
         ValueKind::U64,
         default_memory_limit_text(),
         std::string(kMemoryLimitHelp),
         {}},
    };

    CommandDef top;
    top.name = "pindlectl";
    top.about = "Pindle index management tool";
    top.subcommands.push_back(std::move(build));
    top.subcommand_required = true;
    top.help_on_no_args = true;
    return top;
}

std::string option_display(const ArgDef& arg) { return fmt::format("--{} <{}>", arg.long_name, arg.value_name); }

std::string usage_line(const CommandDef& decl, std::string_view path) {
    // Subcommands take precedence over options, so the top level shows "<COMMAND>" and `build`
    // shows "[OPTIONS]".
    if (!decl.subcommands.empty()) return fmt::format("Usage: {} <COMMAND>", path);
    if (!decl.args.empty()) return fmt::format("Usage: {} [OPTIONS]", path);
    return fmt::format("Usage: {}", path);
}

// The message and the detail are passed without a line end, which is added here. Words from the
// command line must already be in lossy form, as the text is built from them unchanged.
CliExit usage_error(const CommandDef& decl, std::string_view path, std::string_view message,
                    std::string_view detail = {}) {
    std::string text = fmt::format("error: {}\n", message);
    if (!detail.empty()) text += fmt::format("  {}\n", detail);
    text += fmt::format("\n{}\n\nFor more information, try '--help'.\n", usage_line(decl, path));
    return CliExit{kUsageExitCode, false, std::move(text)};
}

// Help that was asked for counts as success: code 0 and a true flag, where usage errors carry a
// false one.
CliExit help_exit(const CommandDef& decl, std::string_view path) { return CliExit{0, true, render_help(decl, path)}; }

std::string possible_values_text(const ArgDef& arg) {
    std::string text = "[possible values: ";
    for (std::size_t i = 0; i < arg.possible_values.size(); ++i) {
        if (i > 0) text += ", ";
        text += arg.possible_values[i];
    }
    return text + "]";
}

// A lone "-" has size 1 and so counts as a value. "-5" counts as an option, so a value that starts
// with a dash must be attached, as in "--commit=-5".
bool looks_like_option(std::string_view word) { return word.size() > 1 && word[0] == '-'; }

// Checks one option value; returns the error to report, if any.
std::optional<CliExit> check_value(const CommandDef& decl, std::string_view path, const ArgDef& arg,
                                   const std::string& value) {
    const std::string shown = option_display(arg);
    switch (arg.kind) {
        // Paths are not checked for UTF-8, because Unix file names may hold other bytes. An empty
        // one, as from "--worktree=", is reported as a missing value.
        case ValueKind::Path:
            if (value.empty()) {
                return usage_error(decl, path,
                                   fmt::format("a value is required for '{}' but none was supplied", shown));
            }
            return std::nullopt;
        case ValueKind::Text:
            if (!ignore::utf8::is_valid(value)) {
                return usage_error(decl, path, "invalid UTF-8 was detected in one or more arguments");
            }
            return std::nullopt;
        case ValueKind::Filter:
            // No UTF-8 check is needed: malformed bytes cannot equal one of the ASCII names, and
            // the message shows them in lossy form.
            if (!parse_filter_kind(value)) {
                return usage_error(decl, path, fmt::format("invalid value '{}' for '{}'", to_valid_lossy(value), shown),
                                   possible_values_text(arg));
            }
            return std::nullopt;
        case ValueKind::U64: {
            // Checked before parsing so that the message below can show the value unchanged. An
            // empty value passes this check and gets its error from parse_u64.
            if (!ignore::utf8::is_valid(value)) {
                return usage_error(decl, path, "invalid UTF-8 was detected in one or more arguments");
            }
            auto parsed = parse_u64(value);
            if (!parsed) {
                return usage_error(decl, path,
                                   fmt::format("invalid value '{}' for '{}': {}", value, shown, parsed.error()));
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Parses the words of a command that has options and no subcommands.
std::expected<Matches, CliExit> parse_options(const CommandDef& decl, std::string_view path,
                                              const std::vector<std::string>& words) {
    // Each word is resolved to a declared option, then gets its value, then the repeat check, then
    // the value check. The first fault or help request ends the parse, so "-h" after a faulty
    // option is not reached.
    Matches matches;
    bool options_ended = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (!options_ended && word == "--") {
            options_ended = true;
            continue;
        }
        // No positional arguments are accepted, so a word after "--" is an error even if it looks
        // like an option. A "--" with nothing after it is harmless.
        if (options_ended || !looks_like_option(word)) {
            return std::unexpected(
                usage_error(decl, path, fmt::format("unexpected argument '{}' found", to_valid_lossy(word))));
        }

        const ArgDef* arg = nullptr;
        std::optional<std::string> value;
        if (word.starts_with("--")) {
            const std::size_t eq = word.find('=');
            // For "--filter=no-filter" the "=" is at index 8, so the name is the 6 characters from
            // index 2. Only the first "=" splits; later ones stay in the value.
            const std::string name = word.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            // "--help=x" is not a help request; it goes on to the lookup and is refused as an
            // unexpected argument.
            if (name == "help" && eq == std::string::npos) return std::unexpected(help_exit(decl, path));
            for (const auto& a : decl.args) {
                if (a.long_name == name) arg = &a;
            }
            if (arg && eq != std::string::npos) value = word.substr(eq + 1);
        } else {
            const char c = word[1];
            // Only the first letter after the dash selects the option, so "-hx" also shows help,
            // while "-wh" sets the worktree to "h".
            if (c == 'h') return std::unexpected(help_exit(decl, path));
            for (const auto& a : decl.args) {
                if (a.short_name == c) arg = &a;
            }
            if (arg && word.size() > 2) {
                std::string rest = word.substr(2);
                // "-wdir" and "-w=dir" both give "dir". One "=" at most is dropped, so "-w==x"
                // gives "=x", and "-w=" gives an empty value rather than taking the next word.
                if (rest.starts_with('=')) rest.erase(0, 1);
                value = std::move(rest);
            }
        }
        if (!arg) {
            return std::unexpected(
                usage_error(decl, path, fmt::format("unexpected argument '{}' found", to_valid_lossy(word))));
        }
        if (!value) {
            // A separate value never begins with "-" (a lone "-" is a value).
            if (i + 1 < words.size() && !looks_like_option(words[i + 1])) {
                // Advancing i consumes the value, which the loop would otherwise refuse as an
                // unexpected argument.
                value = words[++i];
            } else {
                return std::unexpected(usage_error(
                    decl, path,
                    fmt::format("a value is required for '{}' but none was supplied", option_display(*arg))));
            }
        }
        // Comes before the value check, so "-M 64 -M x" reports the repetition and not the bad
        // number.
        if (matches.values.contains(arg->id)) {
            return std::unexpected(usage_error(
                decl, path, fmt::format("the argument '{}' cannot be used multiple times", option_display(*arg))));
        }
        if (auto error = check_value(decl, path, *arg, *value)) return std::unexpected(std::move(*error));
        matches.values.emplace(arg->id, std::move(*value));
    }
    for (const auto& a : decl.args) {
        // Defaults are added last, so that giving an option explicitly is not taken for a
        // repetition. They bypass check_value, so a declared default must be valid for its kind.
        if (a.default_value && !matches.values.contains(a.id)) matches.values.emplace(a.id, *a.default_value);
    }
    return matches;
}

const CommandDef* find_subcommand(const CommandDef& decl, std::string_view name) {
    for (const auto& sub : decl.subcommands) {
        if (sub.name == name) return &sub;
    }
    return nullptr;
}

// "/usr/bin/pindlectl" becomes "pindlectl". A missing or empty first word, or one that ends in a
// slash, falls back to the fixed name.
std::string program_name(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty()) return "pindlectl";
    std::string_view path = argv[0];
    const std::size_t slash = path.find_last_of('/');
    if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
    return path.empty() ? std::string("pindlectl") : to_valid_lossy(path);
}

}  // namespace

std::optional<FilterKind> parse_filter_kind(std::string_view raw) {
    if (raw == kFilterNames[0]) return FilterKind::NoFilter;
    if (raw == kFilterNames[1]) return FilterKind::HiddenFileFilter;
    if (raw == kFilterNames[2]) return FilterKind::RipgrepDefaultFilter;
    return std::nullopt;
}

std::expected<std::uint64_t, std::string> parse_u64(std::string_view text) {
    if (text.empty()) return std::unexpected("cannot parse integer from empty string");
    std::string_view digits = text;
    // One leading "+" is accepted, but "+" alone is an invalid digit. "-" is refused in the loop,
    // even for "-0".
    if (digits.front() == '+') {
        digits.remove_prefix(1);
        if (digits.empty()) return std::unexpected("invalid digit found in string");
    }
    std::uint64_t value = 0;
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    for (char ch : digits) {
        if (ch < '0' || ch > '9') return std::unexpected("invalid digit found in string");
        const auto d = static_cast<std::uint64_t>(ch - '0');
        // Tested before multiplying, since the product could wrap unnoticed. With value
        // 1844674407370955161 a digit 5 still fits and gives the 64-bit maximum; for a digit 6 the
        // bound drops to 1844674407370955160 and the number is refused.
        if (value > (max - d) / 10) return std::unexpected("number too large to fit in target type");
        value = value * 10 + d;
    }
    return value;
}

std::uint64_t memory_limit_mb_for_total(std::uint64_t total_bytes) {
    // A quarter of the total, rounded down to whole megabytes: 8,589,934,592 bytes give 2048. The
    // clamp then raises small results to the minimum.
    return pindle::effective_memory_limit_mb(total_bytes / 4 / kMegabyte);
}

std::uint64_t default_memory_limit_mb() {
    // An unknown memory size counts as 0, which the clamp turns into the minimum limit.
    return memory_limit_mb_for_total(pindle::platform::total_physical_memory().value_or(0));
}

const std::string& default_memory_limit_text() {
    // Computed once, so the default shown in help and the one used by the parser are the same
    // throughout a run. It must stay plain decimal digits, since build_args_from_matches reads it
    // back with parse_u64.
    static const std::string text = std::to_string(default_memory_limit_mb());
    return text;
}

const CommandDef& build_cli() {
    // Lives until the program ends, so references to it and pointers into its subcommands stay
    // valid.
    static const CommandDef decl = make_cli();
    return decl;
}

std::string render_help(const CommandDef& decl, std::string_view path) {
    std::string out = fmt::format("{}\n\n{}\n", decl.about, usage_line(decl, path));

    if (!decl.subcommands.empty()) {
        std::vector<std::pair<std::string, std::string>> rows;
        for (const auto& sub : decl.subcommands) rows.emplace_back(sub.name, sub.about);
        rows.emplace_back("help", "Print this help, or the help of the given command");
        std::size_t width = 0;
        for (const auto& [name, about] : rows) width = std::max(width, name.size());
        out += "\nCommands:\n";
        // The nested braces take the width as the next argument after the name, so the order of
        // the arguments matters.
        for (const auto& [name, about] : rows) out += fmt::format("  {:<{}}  {}\n", name, width, about);
    }

    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& arg : decl.args) {
        std::string left = fmt::format("-{}, --{} <{}>", arg.short_name, arg.long_name, arg.value_name);
        std::string right = arg.help;
        // Adds the separating space only when there is text already. The filter option has no help
        // text, so its list of possible values starts the column.
        auto append = [&](const std::string& extra) {
            if (!right.empty()) right += ' ';
            right += extra;
        };
        if (arg.default_value) append(fmt::format("[default: {}]", *arg.default_value));
        if (!arg.possible_values.empty()) append(possible_values_text(arg));
        rows.emplace_back(std::move(left), std::move(right));
    }
    // Added before the width is measured, so that this row counts in the alignment too.
    rows.emplace_back("-h, --help", "Print help");
    std::size_t width = 0;
    for (const auto& [left, right] : rows) width = std::max(width, left.size());
    out += "\nOptions:\n";
    for (const auto& [left, right] : rows) {
        // An option without help, default or possible values, such as the cache path, gets no
        // padding and so leaves no trailing spaces.
        if (right.empty()) {
            out += fmt::format("  {}\n", left);
        } else {
            out += fmt::format("  {:<{}}  {}\n", left, width, right);
        }
    }
    return out;
}

std::expected<Matches, CliExit> parse_args(const CommandDef& decl, const std::vector<std::string>& argv) {
    const std::string bin = program_name(argv);
    std::vector<std::string> words;
    if (argv.size() > 1) words.assign(argv.begin() + 1, argv.end());

    // Running without words shows the help text but counts as a usage error, unlike a request for
    // help.
    if (words.empty() && decl.help_on_no_args) {
        return std::unexpected(CliExit{kUsageExitCode, false, render_help(decl, bin)});
    }
    Matches top;
    // Without help_on_no_args the result is empty, and build_args_from_matches then reports the
    // missing subcommand.
    if (words.empty()) return top;

    const std::string& first = words[0];
    if (first == "-h" || first == "--help") return std::unexpected(help_exit(decl, bin));
    if (looks_like_option(first)) {
        return std::unexpected(
            usage_error(decl, bin, fmt::format("unexpected argument '{}' found", to_valid_lossy(first))));
    }
    const std::vector<std::string> rest(words.begin() + 1, words.end());

    if (first == "help") {
        // `help` alone, or `help <command>`.
        if (rest.empty() || rest[0] == "help") {
            if (rest.size() > 1) {
                return std::unexpected(
                    usage_error(decl, bin, fmt::format("unexpected argument '{}' found", to_valid_lossy(rest[1]))));
            }
            return std::unexpected(help_exit(decl, bin));
        }
        const CommandDef* sub = find_subcommand(decl, rest[0]);
        if (!sub) {
            return std::unexpected(
                usage_error(decl, bin, fmt::format("unrecognized subcommand '{}'", to_valid_lossy(rest[0]))));
        }
        // Extra words are checked after the name, so "help nosuch extra" reports the unknown
        // command first.
        if (rest.size() > 1) {
            return std::unexpected(
                usage_error(decl, bin, fmt::format("unexpected argument '{}' found", to_valid_lossy(rest[1]))));
        }
        return std::unexpected(help_exit(*sub, fmt::format("{} {}", bin, sub->name)));
    }

    const CommandDef* sub = find_subcommand(decl, first);
    if (!sub) {
        return std::unexpected(
            usage_error(decl, bin, fmt::format("unrecognized subcommand '{}'", to_valid_lossy(first))));
    }
    // The joined path, such as "pindlectl build", makes errors found among the options show the
    // subcommand's usage line.
    auto sub_matches = parse_options(*sub, fmt::format("{} {}", bin, sub->name), rest);
    if (!sub_matches) return std::unexpected(std::move(sub_matches.error()));
    top.subcommand_name = sub->name;
    top.subcommand = std::make_shared<Matches>(std::move(*sub_matches));
    return top;
}

std::expected<BuildArgs, CliExit> build_args_from_matches(Matches matches, std::string_view bin_name) {
    const CommandDef& decl = build_cli();
    if (!matches.subcommand) {
        return std::unexpected(usage_error(decl, bin_name, "a subcommand is required but one was not provided"));
    }
    std::shared_ptr<Matches> sub = std::move(matches.subcommand);
    if (matches.subcommand_name != "build") {
        return std::unexpected(
            usage_error(decl, bin_name, fmt::format("the subcommand '{}' wasn't recognized", matches.subcommand_name)));
    }
    // Moves the string out but leaves its map entry in place, so each id may be taken only once; a
    // second call would find a moved-from string.
    auto take = [&](const char* id) -> std::optional<std::string> {
        auto it = sub->values.find(id);
        if (it == sub->values.end()) return std::nullopt;
        return std::move(it->second);
    };

    BuildArgs args;
    auto worktree = take("worktree");
    // The declaration gives worktree a default, so this branch is not reached with matches that
    // come from parse_args on the same declaration.
    if (!worktree) {
        return std::unexpected(
            usage_error(decl, bin_name, "the following required argument was not provided: worktree"));
    }
    args.worktree = std::move(*worktree);
    args.commit = take("commit");
    args.cache_path = take("cache_path");
    // An unknown name would silently leave the filter unset here; parse_options has already
    // refused such names.
    if (auto filter = take("filter")) args.filter = parse_filter_kind(*filter);
    auto limit = take("memory_limit");
    // A missing limit is turned into an empty error, so that the one test below covers both a
    // missing and an unreadable value.
    auto parsed = limit ? parse_u64(*limit) : std::unexpected(std::string());
    if (!parsed) {
        return std::unexpected(
            usage_error(decl, bin_name, "the following required argument was not provided: memory_limit"));
    }
    args.memory_limit = *parsed;
    return args;
}

std::expected<BuildArgs, CliExit> parse_command_line(const std::vector<std::string>& argv) {
    const CommandDef& decl = build_cli();
    auto matches = parse_args(decl, argv);
    if (!matches) return std::unexpected(std::move(matches.error()));
    return build_args_from_matches(std::move(*matches), program_name(argv));
}

}  // namespace pindlectl
