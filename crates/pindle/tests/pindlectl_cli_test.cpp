// The pindlectl command line, through the real binary and through the parser.
#include <string>
#include <sys/sysinfo.h>
#include <vector>

#include <gtest/gtest.h>

#include "cli.h"
#include "test_support.h"

namespace {

using pindle::testing::run_pindlectl;
using pindlectl::BuildArgs;
using pindlectl::FilterKind;

// The adjacent literals join into one string, so the space at the end of each piece matters. The
// build help test looks for this text as one unbroken run with " [default: N]" directly behind it.
// A change of wording in the program must therefore be made here too, and the text must not end in
// a period unless the program's does.
const std::string kMemoryHelp =
    "Memory limit in megabytes for building the index. Uses disk spilling for memory-bounded indexing. "
    "This is useful for very large repositories that would otherwise exhaust available memory. Defaults "
    "to 25% of total system RAM. Very low values are clamped to a minimum to prevent pathological behavior";

// Expected in two places: as the detail line after a rejected filter name and in the build help.
// The order of the names counts, since the whole string is searched for.
const std::string kFilterValues = "[possible values: no-filter, hidden-file-filter, ripgrep-default-filter]";

// The default the program should compute on this machine.
std::uint64_t expected_default_mb() {
    // The struct keyword is needed because the function sysinfo hides the type of the same name.
    struct sysinfo info {};
    // A failed query yields the floor of 64 MB, the same answer the table below expects for a
    // total of 0.
    if (::sysinfo(&info) != 0) return 64;
    // totalram counts units of mem_unit bytes, not bytes. Widening before the multiplication keeps
    // the product from wrapping where unsigned long has 32 bits.
    const std::uint64_t total = static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
    std::uint64_t quarter = total / 4;
    // The floor is 64 MiB and applies to the quarter, so it takes effect on machines with less
    // than 256 MiB. With 200 MiB the quarter is 50 MiB and is raised to 64; with 300 MiB it is 75
    // MiB and stays.
    if (quarter < 67'108'864) quarter = 67'108'864;
    return quarter / 1'048'576;
}

// Text without a newline comes back whole: find then returns npos, which substr reads as "up to
// the end".
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// One row of the table of rejected command lines. The fields are filled by position, and detail
// has an initializer so that rows without a further line can leave it out.
struct UsageErrorCase {
    std::vector<std::string> args;
    std::string message;      // the text after "error: "
    std::string usage;        // the usage line that must follow
    std::string detail = {};  // a further line that must appear, if any
};

// Some rows differ only in how the value is attached. In "-M -1" the separate word starts with a
// dash and is not taken as a value, so the value counts as missing; in "--memory-limit=-1" it is
// attached, reaches the number parser and fails on the digit. An invalid byte is also treated by
// option: a filter name is echoed with U+FFFD in its place, while a commit or memory limit gives
// the general UTF-8 error.
TEST(PindlectlCommandLine, UsageErrorsGoToStandardErrorWithExitCode2) {
    // Expected when the error arises before build has been entered, which includes an option
    // placed ahead of the subcommand and an unknown name after "help".
    const std::string top = "Usage: pindlectl <COMMAND>";
    const std::string build = "Usage: pindlectl build [OPTIONS]";
    // clang-format off
    const std::vector<UsageErrorCase> cases = {
        // Words that are not declared options.
        {{"build", "some/path"}, "unexpected argument 'some/path' found", build},
        {{"build", "--bogus"}, "unexpected argument '--bogus' found", build},
        {{"build", "--bogus=1"}, "unexpected argument '--bogus=1' found", build},
        {{"build", "-x"}, "unexpected argument '-x' found", build},
        {{"build", "-W", "."}, "unexpected argument '-W' found", build},
        {{"build", "help"}, "unexpected argument 'help' found", build},
        {{"build", "--", "x"}, "unexpected argument 'x' found", build},
        {{"build", "-w", ".", "-"}, "unexpected argument '-' found", build},
        {{"build", "--", "-w", "."}, "unexpected argument '-w' found", build},
        {{"--bogus"}, "unexpected argument '--bogus' found", top},
        {{"-w", "."}, "unexpected argument '-w' found", top},
        // Subcommands.
        {{"frobnicate"}, "unrecognized subcommand 'frobnicate'", top},
        {{"Build"}, "unrecognized subcommand 'Build'", top},
        {{"help", "nope"}, "unrecognized subcommand 'nope'", top},
        {{""}, "unrecognized subcommand ''", top},
        // Missing or empty values.
        {{"build", "-w"}, "a value is required for '--worktree <WORKTREE>' but none was supplied", build},
        {{"build", "-w", ""}, "a value is required for '--worktree <WORKTREE>' but none was supplied", build},
        {{"build", "--worktree="}, "a value is required for '--worktree <WORKTREE>' but none was supplied", build},
        {{"build", "-C", ""}, "a value is required for '--cache-path <CACHE_PATH>' but none was supplied", build},
        {{"build", "--cache-path"}, "a value is required for '--cache-path <CACHE_PATH>' but none was supplied", build},
        {{"build", "-c"}, "a value is required for '--commit <COMMIT>' but none was supplied", build},
        {{"build", "-f"}, "a value is required for '--filter <FILTER>' but none was supplied", build},
        {{"build", "-M", "-1"}, "a value is required for '--memory-limit <MB>' but none was supplied", build},
        {{"build", "-w", "--commit", "x"}, "a value is required for '--worktree <WORKTREE>' but none was supplied", build},
        // Repeated options, even with the same value.
        {{"build", "-w", "a", "-w", "a"}, "the argument '--worktree <WORKTREE>' cannot be used multiple times", build},
        {{"build", "-w", "a", "--worktree=b"}, "the argument '--worktree <WORKTREE>' cannot be used multiple times", build},
        {{"build", "-c", "x", "--commit", "y"}, "the argument '--commit <COMMIT>' cannot be used multiple times", build},
        {{"build", "-C", "x", "-Cy"}, "the argument '--cache-path <CACHE_PATH>' cannot be used multiple times", build},
        {{"build", "-M", "1", "-M", "1"}, "the argument '--memory-limit <MB>' cannot be used multiple times", build},
        {{"build", "-f", "no-filter", "-f", "no-filter"}, "the argument '--filter <FILTER>' cannot be used multiple times", build},
        // Filter names: exact, case counts.
        {{"build", "-f", "HIDDEN-FILE-FILTER"}, "invalid value 'HIDDEN-FILE-FILTER' for '--filter <FILTER>'", build, kFilterValues},
        {{"build", "--filter=hidden"}, "invalid value 'hidden' for '--filter <FILTER>'", build, kFilterValues},
        {{"build", "-f", ""}, "invalid value '' for '--filter <FILTER>'", build, kFilterValues},
        {{"build", "-f", "a\xff"}, "invalid value 'a\xEF\xBF\xBD' for '--filter <FILTER>'", build, kFilterValues},
        // Memory limit numbers.
        {{"build", "-M", "1.5"}, "invalid value '1.5' for '--memory-limit <MB>': invalid digit found in string", build},
        {{"build", "--memory-limit=-1"}, "invalid value '-1' for '--memory-limit <MB>': invalid digit found in string", build},
        {{"build", "-M=-1"}, "invalid value '-1' for '--memory-limit <MB>': invalid digit found in string", build},
        {{"build", "-M", "+"}, "invalid value '+' for '--memory-limit <MB>': invalid digit found in string", build},
        {{"build", "-M", "++1"}, "invalid value '++1' for '--memory-limit <MB>': invalid digit found in string", build},
        {{"build", "-M", " 1"}, "invalid value ' 1' for '--memory-limit <MB>': invalid digit found in string", build},
        {{"build", "-M", "12MB"}, "invalid value '12MB' for '--memory-limit <MB>': invalid digit found in string", build},
        {{"build", "--memory-limit="}, "invalid value '' for '--memory-limit <MB>': cannot parse integer from empty string", build},
        {{"build", "-M", "18446744073709551616"},
         "invalid value '18446744073709551616' for '--memory-limit <MB>': number too large to fit in target type", build},
        {{"build", "-M", "99999999999999999999999"},
         "invalid value '99999999999999999999999' for '--memory-limit <MB>': number too large to fit in target type", build},
        // Values that are not UTF-8 where text is needed.
        {{"build", "-c", "ab\xff"}, "invalid UTF-8 was detected in one or more arguments", build},
        {{"build", "-M", "1\xc3"}, "invalid UTF-8 was detected in one or more arguments", build},
    };
    // clang-format on
    for (const auto& c : cases) {
        std::string shown;
        // The brackets make empty and blank arguments visible in a failure report: {"build", "-w",
        // ""} is shown as " [build] [-w] []".
        for (const auto& a : c.args) shown += " [" + a + "]";
        SCOPED_TRACE(shown);
        const auto r = run_pindlectl(c.args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        // The whole first line is compared, so nothing may follow the message there. That is why
        // the list of possible filter values is a separate detail.
        EXPECT_EQ(first_line(r.err), "error: " + c.message);
        // The newlines on both sides require the usage to be a line of its own, so a longer line
        // that merely contains it does not pass.
        EXPECT_NE(r.err.find("\n" + c.usage + "\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("'--help'"), std::string::npos) << r.err;
        if (!c.detail.empty()) {
            EXPECT_NE(r.err.find(c.detail), std::string::npos) << r.err;
        }
    }
}

// The help text captured from the run without arguments serves as the reference for the explicit
// help requests, so the two outputs must match byte for byte. Only the stream and the exit code
// differ.
TEST(PindlectlCommandLine, NoArgumentsPrintsTopHelpAsAnError) {
    const auto none = run_pindlectl({});
    EXPECT_EQ(none.exit_code, 2);
    EXPECT_EQ(none.out, "");
    EXPECT_NE(none.err.find("Pindle index management tool"), std::string::npos);
    EXPECT_NE(none.err.find("Usage: pindlectl <COMMAND>"), std::string::npos);
    EXPECT_NE(none.err.find("Build a fresh index from a git commit"), std::string::npos);

    // The help request prints the same text, on standard output, with success.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"-h"}, {"help"}, {"help", "help"}}) {
        SCOPED_TRACE(args[0]);
        const auto help = run_pindlectl(args);
        EXPECT_EQ(help.exit_code, 0);
        EXPECT_EQ(help.err, "");
        EXPECT_EQ(help.out, none.err);
    }
}

// Checks the help as a sequence of pieces rather than as one full text, so spacing and line breaks
// between the pieces are free but their order is not.
TEST(PindlectlCommandLine, BuildHelpShowsEveryOptionWithTextsAndDefaults) {
    // The default depends on the machine's memory, so it is computed here and not written as a
    // constant.
    const std::string default_mb = std::to_string(expected_default_mb());
    const auto help = run_pindlectl({"build", "--help"});
    ASSERT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.err, "");
    const std::string& text = help.out;
    const std::vector<std::string> expected = {
        "Build a fresh index from a git commit",
        "Usage: pindlectl build [OPTIONS]",
        "-w, --worktree <WORKTREE>",
        "Repository worktree path [default: .]",
        "-c, --commit <COMMIT>",
        "Git commit SHA to index (defaults to HEAD)",
        "-C, --cache-path <CACHE_PATH>",
        "-f, --filter <FILTER>",
        kFilterValues,
        "-M, --memory-limit <MB>",
        kMemoryHelp + " [default: " + default_mb + "]",
        "-h, --help",
    };
    // Position just past the last piece found. Searching from there enforces the order and keeps
    // one stretch of text from satisfying two pieces.
    std::size_t at = 0;
    for (const auto& piece : expected) {
        const std::size_t found = text.find(piece, at);
        // Stops at the first miss, because npos plus the piece's length would wrap around and give
        // the next search a meaningless start.
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece << "\n" << text;
        at = found + piece.size();
    }
    // The same help by every way of asking for it; a help request wins over later words.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"build", "-h"}, {"help", "build"}, {"build", "-w", "x", "--help", "--bogus"}}) {
        const auto again = run_pindlectl(args);
        EXPECT_EQ(again.exit_code, 0);
        EXPECT_EQ(again.out, text);
    }
}

// The calculation is tested on given totals first, which makes the edges independent of the
// machine; the last two checks then cover the real query and its text form.
TEST(PindlectlCommandLine, DefaultMemoryLimitFromTotalMemory) {
    struct Case {
        // The total is in bytes, the result in units of 1'048'576 bytes.
        std::uint64_t total;
        std::uint64_t mb;
    };
    // The rows around 256 MiB pin down the floor. One byte below, the quarter is 67'108'863 and
    // would round down to 63 without it; at 260 MiB the quarter is exactly 65 MiB. The largest
    // total gives 4398046511103, which shows that there is no upper cap.
    const std::vector<Case> cases = {
        {17'179'869'184ull, 4096},  // 16 GiB
        {8ull << 30, 2048},         // 8 GiB
        {300ull << 20, 75},         // 300 MiB
        {200ull << 20, 64},         // 200 MiB
        {(256ull << 20) - 1, 64},   // just below 256 MiB
        {256ull << 20, 64},
        {(256ull << 20) + (4ull << 20), 65},
        {0, 64},  // failed query
        {~0ull, (~0ull / 4) / 1'048'576},
    };
    for (const auto& c : cases) EXPECT_EQ(pindlectl::memory_limit_mb_for_total(c.total), c.mb) << c.total;
    EXPECT_EQ(pindlectl::default_memory_limit_mb(), expected_default_mb());
    EXPECT_EQ(pindlectl::default_memory_limit_text(), std::to_string(expected_default_mb()));
}

// Calls the parser in this process instead of running the binary, so the resulting fields can be
// compared directly.
TEST(PindlectlCommandLine, ParsedBuildArguments) {
    const std::uint64_t def = expected_default_mb();
    struct Case {
        std::vector<std::string> args;
        // Filled by position: worktree, commit, cache path, filter, memory limit.
        BuildArgs expected;
    };
    // An attached value starts after the first "=", so "--cache-path=c=d" gives "c=d", and
    // "-c=abc" drops the sign as well. "--commit=" gives an empty string, which is distinct from
    // nullopt for an option that was not given. A lone "-" is accepted as a value, and the
    // worktree keeps bytes that are not UTF-8. Numbers are decimal even with leading zeros, so
    // "0064" is 64, and 0 is passed on unchanged: the parser applies no minimum.
    const std::vector<Case> cases = {
        {{"build"}, {".", std::nullopt, std::nullopt, std::nullopt, def}},
        {{"build", "-w", "repo", "-c", "abc", "-C", "cache"}, {"repo", "abc", "cache", std::nullopt, def}},
        {{"build", "--worktree", "repo", "--commit", "abc", "--cache-path", "cache"},
         {"repo", "abc", "cache", std::nullopt, def}},
        {{"build", "--worktree=repo", "--commit=", "--cache-path=c=d"}, {"repo", "", "c=d", std::nullopt, def}},
        {{"build", "-wrepo", "-c=abc", "-C-"}, {"repo", "abc", "-", std::nullopt, def}},
        {{"build", "-w", "-", "-c", ""}, {"-", "", std::nullopt, std::nullopt, def}},
        {{"build", "-w", "\xff\xfe"}, {"\xff\xfe", std::nullopt, std::nullopt, std::nullopt, def}},
        {{"build", "-f", "no-filter"}, {".", std::nullopt, std::nullopt, FilterKind::NoFilter, def}},
        {{"build", "-f", "hidden-file-filter"}, {".", std::nullopt, std::nullopt, FilterKind::HiddenFileFilter, def}},
        {{"build", "--filter=ripgrep-default-filter"},
         {".", std::nullopt, std::nullopt, FilterKind::RipgrepDefaultFilter, def}},
        {{"build", "-M", "+512"}, {".", std::nullopt, std::nullopt, std::nullopt, 512}},
        {{"build", "-M", "0"}, {".", std::nullopt, std::nullopt, std::nullopt, 0}},
        {{"build", "-M0064"}, {".", std::nullopt, std::nullopt, std::nullopt, 64}},
        {{"build", "--memory-limit", "18446744073709551615"},
         {".", std::nullopt, std::nullopt, std::nullopt, 18446744073709551615ull}},
        {{"build", "--"}, {".", std::nullopt, std::nullopt, std::nullopt, def}},
    };
    for (const auto& c : cases) {
        // The parser expects the program path as element 0, unlike run_pindlectl, whose argument
        // lists start with the subcommand.
        std::vector<std::string> argv{"/some/dir/pindlectl"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto parsed = pindlectl::parse_command_line(argv);
        // Must stop the test on failure, since the lines below dereference the result. The
        // streamed error text is evaluated only when the check fails, which is when there is an
        // error to read.
        ASSERT_TRUE(parsed.has_value()) << argv.back() << "\n" << parsed.error().text;
        EXPECT_EQ(parsed->worktree, c.expected.worktree);
        EXPECT_EQ(parsed->commit, c.expected.commit);
        EXPECT_EQ(parsed->cache_path, c.expected.cache_path);
        EXPECT_EQ(parsed->filter, c.expected.filter);
        EXPECT_EQ(parsed->memory_limit, c.expected.memory_limit);
    }
}

// Only the last path component is shown: "/opt/tools/pindle-x" becomes "pindle-x" in the usage
// line.
TEST(PindlectlCommandLine, ProgramNameInUsageComesFromArgumentZero) {
    auto parsed = pindlectl::parse_command_line({"/opt/tools/pindle-x", "build", "--nope"});
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().code, 2);
    EXPECT_NE(parsed.error().text.find("Usage: pindle-x build [OPTIONS]"), std::string::npos);
}

// Feeds hand-built matches to the conversion step to reach its own error branches. Parsing a bare
// "build" already supplies a worktree and a memory limit, so the missing-argument errors need
// matches made by hand.
TEST(PindlectlCommandLine, ConversionGuards) {
    pindlectl::Matches empty;
    auto none = pindlectl::build_args_from_matches(empty, "pindlectl");
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(first_line(none.error().text), "error: a subcommand is required but one was not provided");
    EXPECT_EQ(none.error().code, 2);

    pindlectl::Matches other;
    other.subcommand_name = "other";
    // The nested matches are present, so the name alone is what causes the rejection.
    other.subcommand = std::make_shared<pindlectl::Matches>();
    auto wrong = pindlectl::build_args_from_matches(other, "pindlectl");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(first_line(wrong.error().text), "error: the subcommand 'other' wasn't recognized");

    pindlectl::Matches build;
    build.subcommand_name = "build";
    build.subcommand = std::make_shared<pindlectl::Matches>();
    // Both required values are absent here, yet only worktree is reported: it is checked first and
    // the conversion ends at the first gap.
    auto missing = pindlectl::build_args_from_matches(build, "pindlectl");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(first_line(missing.error().text), "error: the following required argument was not provided: worktree");
    // Filling in worktree moves the next conversion on to the memory limit. The keys use
    // underscores, as in memory_limit, not the dashed spelling of the command line.
    build.subcommand->values["worktree"] = ".";
    missing = pindlectl::build_args_from_matches(build, "pindlectl");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(first_line(missing.error().text),
              "error: the following required argument was not provided: memory_limit");
}

}  // namespace
