/*
 * Pins how paths are split into components under Windows rules, and which component counts as the
 * file name. The first test turns the visited components into a short string and compares it with
 * a table; the second asks file_name() directly. Both lean on the same rules: either slash
 * separates, and a drive or share prefix is never a name.
 */
#include "path_components.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ignore {
namespace {

// Writes one tag for each component, separated by spaces: P(text) for a prefix, R for the root,
// "." and ".." as they are, N(text) for a name. No tag is empty, so a non-empty string means that
// a component came before and a space is due.
std::string describe(std::string_view path) {
    std::string out;
    visit_components(path, [&](const PathComponent& c) {
        if (!out.empty()) out += ' ';
        switch (c.kind) {
            case ComponentKind::Prefix: out += "P(" + std::string(c.text) + ")"; break;
            case ComponentKind::RootDir: out += "R"; break;
            case ComponentKind::CurDir: out += "."; break;
            case ComponentKind::ParentDir: out += ".."; break;
            case ComponentKind::Normal: out += "N(" + std::string(c.text) + ")"; break;
        }
        // Given for each component, as the table expects the walk to go on to the last one.
        return true;
    });
    return out;
}

TEST(PathComponents, SplitsByTheWindowsRules) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"a", "N(a)"},
        {"src/a.rs", "N(src) N(a.rs)"},
        {"sub\\dir/a.c", "N(sub) N(dir) N(a.c)"},
        {"a//b\\\\c/", "N(a) N(b) N(c)"},
        {"./src/a.rs", ". N(src) N(a.rs)"},
        {"src/a/./b.rs", "N(src) N(a) N(b.rs)"},
        {"a/.", "N(a)"},
        {"../x/a.c", ".. N(x) N(a.c)"},
        {"x/..", "N(x) .."},
        {"...", "N(...)"},
        {"/a", "R N(a)"},
        {"\\.\\a", "R N(a)"},
        {"C:", "P(C:)"},
        {"C:a.rs", "P(C:) N(a.rs)"},
        {"C:\\a\\b", "P(C:) R N(a) N(b)"},
        {"\\\\server\\share\\a", "P(\\\\server\\share) R N(a)"},
        {"\\\\?\\C:\\a/b", "P(\\\\?\\C:) R N(a/b)"},
        {"\\\\.\\COM1", "P(\\\\.\\COM1)"},
        {"//server/share/a", "P(//server/share) R N(a)"},
        // A UNC prefix needs both a server and a share; without them the
        // path is rooted and its names are normal components.
        {"\\\\server", "R N(server)"},
        {"\\\\server\\", "R N(server)"},
        {"\\\\a\\\\b", "R N(a) N(b)"},
        {"\\\\.git", "R N(.git)"},
        {"\\\\.git\\config", "P(\\\\.git\\config)"},
        // A verbatim drive is exactly a letter and ":"; a verbatim UNC
        // prefix without a share ends at the server.
        {"\\\\?\\C:x\\a", "P(\\\\?\\C:x) R N(a)"},
        {"\\\\?\\UNC\\srv\\share\\a", "P(\\\\?\\UNC\\srv\\share) R N(a)"},
        {"\\\\?\\UNC\\srv\\\\a", "P(\\\\?\\UNC\\srv) R N(a)"},
        {"1:a", "N(1:a)"},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(describe(path), expected) << path;
}

// The final component has to be a normal one: "x/.." has no name although x comes earlier, whereas
// "a/." gives "a" because the trailing dot is dropped. "\\server" alone is a name, but adding a
// share turns the whole into a prefix without one.
TEST(PathComponents, FileNameIsTheLastNormalComponent) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"src/main.rs", "main.rs"},
        {"sub\\dir/a.c", "a.c"},
        {"a/b/", "b"},
        {"a/.", "a"},
        {".", std::nullopt},
        {"", std::nullopt},
        {"x/..", std::nullopt},
        {"C:", std::nullopt},
        {"/", std::nullopt},
        {"C:x", "x"},
        {".bashrc", ".bashrc"},
        {"\\\\server", "server"},
        {"\\\\server\\share", std::nullopt},
    };
    for (const auto& [path, expected] : cases) {
        const auto name = file_name(path);
        if (expected) {
            // Fatal, because the name is dereferenced in the following check.
            ASSERT_TRUE(name.has_value()) << path;
            EXPECT_EQ(*name, *expected) << path;
        } else {
            EXPECT_FALSE(name.has_value()) << path;
        }
    }
}

}  // namespace
}  // namespace ignore
