/*
 * Checks how submodule configuration text is turned into name and path entries, and which of those
 * paths are accepted. The parser tests feed literal text to parse_gitmodules and compare either
 * the entry list or the error message. The broken texts are also given to the git program, which
 * holds both readers to the same refusals. Path checking is tested on its own, with plain strings
 * and no repository.
 */
#include "gitmodules.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace pindle::git {
namespace {

using pindle::testing::ScratchDir;
using pindle::testing::write_file;

TEST(GitmodulesTest, ReadsSectionsInOrderOfFirstOccurrence) {
    const std::string text =
        "\xEF\xBB\xBF# a comment\n"
        "outside = a section\n"
        "[submodule \"zlib\"]\n"
        "\tpath = libs/zlib\n"
        "\turl = https://example.invalid/zlib.git\n"
        "[core]\n"
        "\tpath = not-a-submodule\n"
        "; another comment\n"
        "[submodule \"quoted\"]\r\n"
        "\tPATH = \"with ; semicolon \\\" and quote\" # trailing comment\r\n"
        "[submodule \"zlib\"]\n"
        "\tpath = libs/zlib2   \n"
        "[submodule.Old]\n"
        "\tpath = old\\\n"
        "style\n"
        "[submodule \"nopath\"]\n"
        "\turl = x\n"
        "[submodule \"boolean\"] path\n"
        "[submodule \"esc\\\\name\"]\n"
        "\tpath = a\\tb\n"
        "[submodule \"x\"] path = in section\n";
    auto parsed = parse_gitmodules(text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    std::vector<std::pair<std::string, std::optional<std::string>>> got;
    for (auto& e : *parsed) got.emplace_back(e.name, e.path);
    // The section zlib keeps its first place but takes its later path, libs/zlib2. Old comes back
    // as old, PATH counts as path, and a backslash at a line's end joins "old" and "style". A path
    // key without an equals sign gives no path, just like a section that lacks the key.
    std::vector<std::pair<std::string, std::optional<std::string>>> want = {
        {"zlib", "libs/zlib2"},    {"quoted", "with ; semicolon \" and quote"},
        {"old", "oldstyle"},       {"nopath", std::nullopt},
        {"boolean", std::nullopt}, {"esc\\name", "a\tb"},
        {"x", "in section"},
    };
    EXPECT_EQ(got, want);
}

TEST(GitmodulesTest, RejectsBrokenSyntax) {
    const std::vector<std::string> broken = {
        "[submodule \"a\"\n\tpath = a\n",        // header not closed
        "[submodule \"a]\n",                     // quote not closed
        "[submodule \"a\"]\n\tpath = \"open\n",  // value quote not closed
        "[submodule \"a\"]\n\tpath = bad\\escape\n",
        "[submodule \"a\"]\n\t=value\n",
        "[sub module]\n",
        "[]\n",
        "[submodule \"a\"]\n\tpath a\n",
    };
    for (const auto& text : broken) {
        auto parsed = parse_gitmodules(text);
        EXPECT_FALSE(parsed.has_value()) << text;
        if (!parsed) {
            EXPECT_NE(parsed.error().message().find("bad config line"), std::string::npos);
        }
    }
    // Git's own reader agrees that these are broken.
    ScratchDir dir;
    pindle::testing::RunOptions in_dir;
    in_dir.cwd = dir.path();
    for (const auto& text : broken) {
        write_file(dir / "cfg", text);
        auto r = pindle::testing::run_program("git", {"config", "-f", "cfg", "--list"}, in_dir);
        EXPECT_NE(r.exit_code, 0) << text;
    }
}

TEST(GitmodulesTest, SubmodulePathsThatAreRefused) {
    struct Case {
        std::string path;
        bool ok;
    };
    // A ".." is accepted while the path stays below its start: a/../b goes down one and back up,
    // while a/../../x ends one level above. Backslashes count as separators too, and a drive
    // prefix is refused even when the rest is relative, as in c:rel.
    const std::vector<Case> cases = {
        {"libs/zlib", true}, {"a", true},     {"a/../b", true},     {"./a", true},           {"libs\\zlib", true},
        {"", false},         {"/abs", false}, {"\\abs", false},     {"C:/x", false},         {"c:rel", false},
        {"..", false},       {"../x", false}, {"a/../../x", false}, {"a\\..\\..\\x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_acceptable_submodule_path(c.path), c.ok) << c.path;
}

}  // namespace
}  // namespace pindle::git
