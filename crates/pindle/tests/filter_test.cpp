/*
 * Checks which repository paths three filters let through: one that takes every path, one that
 * refuses hidden components, and one that takes known file types. The last two are driven by
 * tables of path and expected answer, whose rows fix the edge cases: both separators, drive and
 * share prefixes, dot components, letter case and bytes that are not UTF-8. The type filter
 * refuses hidden paths as well, so a known type in a hidden directory is still rejected. A last
 * test shares one filter among threads and compares their answers with those of a single thread.
 */
#include "filter.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace pindle {
namespace {

// A path and the answer expected for it. The path is raw bytes and need not be valid UTF-8.
struct PathCase {
    std::string path;
    bool accepted;
};

TEST(NoFilter, AcceptsEverything) {
    const NoFilter filter;
    for (const char* p : {"", "a.rs", ".git/config", "src/.cache/a.rs", "..", "\xFF\xFE", "sub\\.hidden/x"}) {
        EXPECT_TRUE(filter.accepts(p)) << p;
    }
}

TEST(HiddenFileFilter, RejectsHiddenComponents) {
    const std::vector<PathCase> cases = {
        {".git/config", false},
        {"src/.cache/a.rs", false},
        {".github/workflows/ci.yml", false},
        {"sub\\.hidden/a.c", false},  // submodule path joined with "\"
        {"sub\\dir/.env", false},
        {"a\\b\\.c", false},
        {".bashrc", false},
        {"a/.../b", false},  // three dots is a normal, hidden component
        {"...", false},
        {"C:.hidden", false},            // the drive prefix stands apart
        {"\\\\.env", false},             // no share: a root, not a UNC prefix
        {"\\\\.srv\\share\\a.c", true},  // server and share form a prefix, never tested
        {"./src/a.rs", true},            // a leading "." is not a normal component
        {"src/a/./b.rs", true},          // an inner "." is dropped
        {"../x/a.c", true},              // ".." is not a normal component
        {"src/a.rs", true},
        {"sub\\dir/a.c", true},
        {"a.b/c", true},
        {"", true},
        {".\xFF/a.c", true},        // not UTF-8: never counts as hidden
        {"x/.\xED\xA0\x80", true},  // an unpaired surrogate is not valid text either
        {"x/.\xC3\xA9", false},
    };
    const HiddenFileFilter filter;
    for (const auto& c : cases) {
        EXPECT_EQ(filter.accepts(c.path), c.accepted) << c.path;
        // The free function must give the opposite answer for each row, so that the filter and the
        // function cannot drift apart.
        EXPECT_EQ(has_hidden_component(c.path), !c.accepted) << c.path;
    }
}

TEST(FileTypeFilter, AcceptsFilesOfTheBuiltInTypes) {
    // Only the last component decides the type, so "Makefile.d/x" is refused though its directory
    // looks like a makefile. Letter case counts: "Makefile" and "makefile" pass, "MAKEFILE" does
    // not. "bashrc" passes while ".bashrc" fails, because it is hidden.
    const std::vector<PathCase> cases = {
        {"src/main.rs", true},
        {"main.rs", true},
        {"Makefile", true},
        {"makefile", true},
        {"GNUmakefile", true},
        {"CMakeLists.txt", true},
        {"Cargo.lock", true},
        {"Dockerfile.dev", true},
        {"app.Dockerfile", true},
        {"LICENSE-MIT", true},
        {"COPYING.LESSER", true},
        {"MIT-0", true},
        {"README", true},
        {"docs-README", true},
        {"docs/README.md", true},
        {"Gemfile", true},
        {"a.3p", true},
        {"docker-compose.prod.yml", true},
        {"x.h", true},
        {"x.C", true},
        {"bashrc", true},
        {"x.bashrc", true},
        {"sub\\dir/a.c", true},
        {"./src/lib.rs", true},
        {"MAKEFILE", false},
        {"dockerfile", false},
        {"build", false},
        {"MAIN.RS", false},
        {"notes.TXT", false},
        {"image.png", false},
        {"archive.zip", false},
        {"a.exe", false},
        {"file.txt.bak", false},
        {".bashrc", false},
        {".zshrc", false},
        {"a/.b/c.rs", false},
        {"sub\\.git/a.c", false},
        {"src/..", false},
        {"..", false},
        {"", false},
        {"Makefile.d/x", false},
        {"src/a\xED\xA0\x80.rs", true},
    };
    const FileTypeFilter filter = create_file_type_filter();
    for (const auto& c : cases) EXPECT_EQ(filter.accepts(c.path), c.accepted) << c.path;
}

TEST(FileTypeFilter, WorksBehindTheInterfaceFromManyThreads) {
    std::unique_ptr<PathFilter> filter = std::make_unique<FileTypeFilter>(create_file_type_filter());
    std::vector<std::string> paths;
    const std::vector<std::string> names = {"main.rs",     "Makefile",   "x.h",          "image.png", "README", ".env",
                                            "LICENSE-MIT", "Cargo.lock", "file.txt.bak", "a.go",      ""};
    // The divisors 3, 5 and 11 (the number of names) share no factor, so the combinations repeat
    // only after 165 paths and 300 cover them all. For i = 0 the path is "sub\d0/main.rs". The
    // empty name gives a path that ends in a slash.
    for (int i = 0; i < 300; ++i) {
        paths.push_back((i % 3 == 0 ? "sub\\d" : "d") + std::to_string(i % 5) + "/" + names[i % names.size()]);
    }
    // Answers taken before any thread starts; the threads only read them.
    std::vector<bool> expected;
    for (const auto& p : paths) expected.push_back(filter->accepts(p));
    // One int for each thread: distinct elements can be written at the same time without a lock,
    // which would not hold for a vector of bool.
    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value since the loop changes it; the rest is captured
        // by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 40; ++round) {
                for (std::size_t i = 0; i < paths.size(); ++i) {
                    if (filter->accepts(paths[i]) != expected[i]) ++mismatches[t];
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace pindle
