// Command preview, launch log lines, Windows quoting and its round trip
// through the command-line splitting of the process stand-in.
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "launch.h"
#include "launch_log.h"
#include "test_support.h"
#include "win32.h"

namespace fs = std::filesystem;

namespace sandbox {
namespace {

using sandbox_test::read_file;
using sandbox_test::TempDir;
using sandbox_test::write_file;

TEST(Preview, JoinsWordsAndCutsAt200Bytes) {
    EXPECT_EQ(command_preview(std::vector<std::string>{"git", "status"}), "git status");
    EXPECT_EQ(command_preview(std::vector<std::string>{"echo", "a b"}), "echo a b");
    const std::string exact(200, 'x');
    EXPECT_EQ(command_preview(std::vector<std::string>{exact}), exact);
    EXPECT_EQ(command_preview(std::vector<std::string>{exact + "y"}), exact);
    // A cut inside a two-byte character keeps the text valid.
    const std::string text = std::string(199, 'a') + "\xc3\xa9" + "zz";
    EXPECT_EQ(command_preview(std::vector<std::string>{text}), std::string(199, 'a'));
}

TEST(LaunchLogLines, Formats) {
    const std::vector<std::string> words{"sh", "-c", "exit 7"};
    EXPECT_EQ(start_line(words), "START: sh -c exit 7");
    EXPECT_EQ(success_line(words), "SUCCESS: sh -c exit 7");
    EXPECT_EQ(failure_line(words, 7), "FAILURE: sh -c exit 7 (exit code 7)");
    EXPECT_EQ(failure_line(words, 0x80000000u), "FAILURE: sh -c exit 7 (exit code -2147483648)");
    EXPECT_EQ(failure_line(words, 0xC0000005u), "FAILURE: sh -c exit 7 (exit code -1073741819)");
}

TEST(LaunchLog, AppendsLinesOwnerOnlyAndNeedsTheFolder) {
    const TempDir scratch("launcher-log");
    const fs::path dir = scratch / "log";
    append_launch_log("START: nothing", dir.string());
    EXPECT_FALSE(fs::exists(dir));
    fs::create_directories(dir);
    append_launch_log("START: a", dir.string());
    append_launch_log("SUCCESS: a", dir.string());
    EXPECT_EQ(read_file(dir / "sandbox_commands.log"), "START: a\nSUCCESS: a\n");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "sandbox_commands.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ::setenv("SBX_DEBUG", "", 1);
    debug_trace("hello", dir.string());
    ::unsetenv("SBX_DEBUG");
    debug_trace("hidden", dir.string());
    EXPECT_EQ(read_file(dir / "sandbox_commands.log"), "START: a\nSUCCESS: a\nDEBUG: hello\n");
}

// A link in place of the log folder or of the log file is never written
// through: the line is dropped.
TEST(LaunchLog, PlantedLinksDropTheLine) {
    const TempDir scratch("launcher-loglink");
    const fs::path& dir = scratch.path();
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
    write_file(dir / "precious", "keep");

    // The folder is a link to another folder.
    fs::create_directory_symlink(elsewhere, dir / "linked-folder");
    append_launch_log("START: a", (dir / "linked-folder").string());
    EXPECT_TRUE(fs::is_empty(elsewhere));

    // The log file is a link, to an existing file or to none.
    const fs::path folder = dir / "folder";
    fs::create_directories(folder);
    for (const char* target : {"precious", "missing"}) {
        fs::remove(folder / "sandbox_commands.log");
        fs::create_symlink(dir / target, folder / "sandbox_commands.log");
        append_launch_log("START: a", folder.string());
    }
    EXPECT_EQ(read_file(dir / "precious"), "keep");
    EXPECT_FALSE(fs::exists(dir / "missing"));

    // A pipe in the log's place is not written to (nor waited on).
    fs::remove(folder / "sandbox_commands.log");
    ASSERT_EQ(::mkfifo((folder / "sandbox_commands.log").c_str(), 0600), 0);
    append_launch_log("START: a", folder.string());
}

TEST(Quoting, WindowsRules) {
    struct Case {
        std::string arg;
        std::string quoted;
    };
    const Case cases[] = {
        {"git", "git"},
        {"", "\"\""},
        {"a\\b", "a\\b"},
        {"a b\\", "\"a b\\\\\""},
        {"a\"b", "\"a\\\"b\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},
        // clang-format off
        {"a\xc2\xa0" "b", "\"a\xc2\xa0" "b\""},
        {"a\x1f" "b", "a\x1f" "b"},
        // clang-format on
        {"tab\there", "\"tab\there\""},
        {"x\\\\ y", "\"x\\\\ y\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_command_arg(c.arg), c.quoted) << c.arg;
    EXPECT_EQ(build_command_line(std::vector<std::string>{"git", "commit", "-m", "first line"}),
              "git commit -m \"first line\"");
}

TEST(Quoting, RoundTripThroughTheWindowsSplitting) {
    const std::vector<std::string> args = {
        // clang-format off
        "prog", "", "plain", "two words", "quote\"inside", "trailing\\", "trail space\\", "\\\\server\\share",
        "back\\\\\"quote", "\"", "\\", " ", "tab\tand\nnewline", "-", "--", "\xc3\xa9\xe2\x82\xac",
        // clang-format on
    };
    EXPECT_EQ(win32::split_command_line(build_command_line(args)), args);
}

// File names here may hold double quotes and backslashes: a program path
// quoted like any other argument comes back whole as the first word.
TEST(Quoting, ProgramPathsRoundTrip) {
    const std::string paths[] = {
        "/opt/tools/prog",
        "/tmp/q\"uote/prog",
        "/tmp/two words/pr\"og",
        "/tmp/dir\\/prog",
        "/tmp/sp ace\\/prog",
        "/tmp/sp ace\\",
        "/tmp/\\\"odd\\\\\"/x y",
        "\"",
        "rel\"ative",
        "C:\\Program Files\\x.exe",
    };
    for (const auto& path : paths) {
        const std::vector<std::string> args = {path, "a b", "c\"d", "e\\"};
        EXPECT_EQ(win32::split_command_line(build_command_line(args)), args) << build_command_line(args);
    }
}

TEST(Quoting, BackslashesAreLiteralUnlessBeforeAQuote) {
    EXPECT_EQ(win32::split_command_line("\"C:\\Program Files\\x.exe\" a"),
              (std::vector<std::string>{"C:\\Program Files\\x.exe", "a"}));
    EXPECT_EQ(win32::split_command_line("a\\\\b c"), (std::vector<std::string>{"a\\\\b", "c"}));
    EXPECT_EQ(win32::split_command_line("a  \"b \"\"c\" d"), (std::vector<std::string>{"a", "b \"c", "d"}));
}

TEST(Win32Error, SystemTextTrimmed) {
    EXPECT_EQ(format_win32_error(2), "No such file or directory");
    EXPECT_EQ(win32::os_error_text(2), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace sandbox
