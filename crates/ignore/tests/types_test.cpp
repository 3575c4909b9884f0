/*
 * Follows file type matching from definitions to verdict. Globs are added to a builder under type
 * names, selections pick or negate types, build_type_matcher() turns both into a matcher, and
 * match_path() answers Select, Negate or None for a path. Names are checked when added, but globs
 * and selected names only when the matcher is built, so errors appear at different stages. Later
 * tests pin the size of the built-in table and run one matcher from many threads, which share its
 * pool of scratch lists.
 */
#include "types.h"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ignore {
namespace {

// Adds the pairs in the given order, which becomes the order of the globs within a type. The check
// covers the name only; a malformed glob such as "[a" passes here and fails at build time.
TypeMatcherBuilder builder_with(const std::vector<std::pair<std::string, std::string>>& defs) {
    TypeMatcherBuilder b;
    for (const auto& [name, glob] : defs) EXPECT_TRUE(add_type_glob(b, name, glob).has_value()) << name;
    return b;
}

// Appends a selection without its definition. The build looks the name up and fills the definition
// in the matcher's own copy, so a name that doesn't exist can be queued here.
void select(TypeMatcherBuilder& b, SelectionKind kind, std::string name) {
    b.selections.push_back(TypeSelection{kind, std::move(name), std::nullopt});
}

TEST(AddTypeGlob, ChecksTheName) {
    // Letters and numbers of any script are accepted, punctuation, spaces and invalid UTF-8 are
    // not. The word "all" is refused only in this exact lower-case form, and the empty name
    // passes, having no character to reject.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"all", false},
        {"c++", false},
        {"a-b", false},
        {"a_b", false},
        {"a b", false},
        {"a\xC2\xA9", false},  // U+00A9, not alphanumeric
        {"\xC2\xA0", false},   // U+00A0, below the first non-ASCII letter
        {"\xFF", false},       // not UTF-8
        {"ALL", true},
        {"All", true},
        {"mp3", true},
        {"\xC3\xA9", true},      // U+00E9
        {"a\xC2\xB2", true},     // ends in superscript two (numeric)
        {"\xC2\xAA", true},      // U+00AA, alphabetic
        {"\xE2\x85\xA0", true},  // U+2160 ROMAN NUMERAL ONE (letter number)
        {"", true},
    };
    for (const auto& [name, ok] : cases) {
        // A fresh builder for each row, so that the emptiness check after a refusal isn't
        // disturbed by names accepted earlier.
        TypeMatcherBuilder b;
        auto added = add_type_glob(b, name, "*.x");
        EXPECT_EQ(added.has_value(), ok) << name;
        if (!ok) {
            EXPECT_EQ(added.error().error_message(), "invalid definition (format is type:glob, e.g., html:*.html)");
            // A refused name must leave no trace, not even an empty definition under that key.
            EXPECT_TRUE(b.definitions_by_name.empty()) << name;
        } else {
            ASSERT_EQ(b.definitions_by_name.count(name), 1u) << name;
            EXPECT_EQ(b.definitions_by_name.at(name).name, name);
        }
    }
}

TEST(AddTypeGlob, KeepsGlobsInOrderWithRepeats) {
    // The third glob is malformed yet stored as it is, which shows that adding doesn't compile
    // anything.
    auto b = builder_with({{"rust", "*.rs"}, {"rust", "*.rs"}, {"rust", "[a"}});
    EXPECT_EQ(b.definitions_by_name.at("rust").globs, (std::vector<std::string>{"*.rs", "*.rs", "[a"}));
}

TEST(BuildTypeMatcher, RepeatedGlobsEnterTheSetTwice) {
    auto b = builder_with({{"rust", "*.rs"}, {"rust", "*.rs"}});
    select_all_types(b);
    auto m = build_type_matcher(b);
    ASSERT_TRUE(m.has_value());
    // Equal globs aren't merged, so positions in the set stay in step with the mapping. Set index
    // 1 leads back to selection 0 and to glob 1 within that type.
    EXPECT_EQ(m->glob_set.size(), 2u);
    ASSERT_EQ(m->glob_to_selection.size(), 2u);
    EXPECT_EQ(m->glob_to_selection[1].selection, 0u);
    EXPECT_EQ(m->glob_to_selection[1].glob, 1u);
    EXPECT_EQ(match_path(*m, "src/main.rs"), TypeMatch::Select);
    EXPECT_EQ(match_path(*m, "src/main.c"), TypeMatch::None);
}

// Definitions alone match nothing: even "*" under "any" has no effect until its type is selected.
// They still appear in the sorted list, so that list must not depend on selections.
TEST(BuildTypeMatcher, NoSelectionsGiveAnEmptySet) {
    auto b = builder_with({{"rust", "*.rs"}, {"any", "*"}});
    auto m = build_type_matcher(b);
    ASSERT_TRUE(m.has_value());
    EXPECT_TRUE(m->glob_set.empty());
    EXPECT_FALSE(m->has_selected);
    EXPECT_EQ(m->sorted_definitions.size(), 2u);
    for (const char* p : {"a.rs", "x", "", "a/b.rs"}) EXPECT_EQ(match_path(*m, p), TypeMatch::None) << p;
}

TEST(BuildTypeMatcher, UnknownSelectionFails) {
    {
        auto b = builder_with({{"rust", "*.rs"}});
        select(b, SelectionKind::Select, "rust");
        // Type names are case-sensitive; "Rust" isn't found although "rust" is defined and
        // selected first.
        select(b, SelectionKind::Select, "Rust");
        auto m = build_type_matcher(b);
        ASSERT_FALSE(m.has_value());
        EXPECT_EQ(m.error().error_message(), "unrecognized file type: Rust");
        EXPECT_EQ(m.error().debug_text(), "UnrecognizedFileType(\"Rust\")");
        EXPECT_EQ(b.selections.size(), 2u);  // builder unchanged
        EXPECT_FALSE(b.selections[0].definition.has_value());
    }
    {
        TypeMatcherBuilder empty;
        // Negating an unknown type is an error as well, not a harmless no-op.
        select(empty, SelectionKind::Negate, "rust");
        auto m = build_type_matcher(empty);
        ASSERT_FALSE(m.has_value());
        EXPECT_EQ(m.error().error_message(), "unrecognized file type: rust");
    }
}

TEST(BuildTypeMatcher, BadGlobFails) {
    // One bad glob spoils the whole build, even beside a good one in the same type. The message
    // names the glob, not the type that holds it.
    auto b = builder_with({{"odd", "*.x"}, {"odd", "[a"}});
    select_all_types(b);
    auto m = build_type_matcher(b);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().error_message(), "error parsing glob '[a': unclosed character class; missing ']'");
    EXPECT_EQ(m.error().debug_text(), "Glob { glob: Some(\"[a\"), err: \"unclosed character class; missing ']'\" }");
}

// Lookup and glob compilation happen together for each selection in turn. If all names were
// resolved first, the second half below would report "missing" instead of the bad glob.
TEST(BuildTypeMatcher, FirstErrorInSelectionOrderWins) {
    auto b = builder_with({{"bad", "[a"}});
    select(b, SelectionKind::Select, "missing");
    select(b, SelectionKind::Select, "bad");
    auto m = build_type_matcher(b);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().error_message(), "unrecognized file type: missing");

    auto b2 = builder_with({{"bad", "[a"}});
    select(b2, SelectionKind::Select, "bad");
    select(b2, SelectionKind::Select, "missing");
    auto m2 = build_type_matcher(b2);
    ASSERT_FALSE(m2.has_value());
    EXPECT_EQ(m2.error().error_message(), "error parsing glob '[a': unclosed character class; missing ']'");
}

// Bytes put upper case first, so "B" comes before "a" and "b". The globs of "b", added as z, a,
// ab, are sorted to a, ab, z in this listing only.
TEST(BuildTypeMatcher, SortsDefinitionsAndTheirGlobsByBytes) {
    auto b = builder_with({{"b", "z"}, {"b", "a"}, {"b", "ab"}, {"a", "*"}, {"B", "x"}});
    auto m = build_type_matcher(b);
    ASSERT_TRUE(m.has_value());
    ASSERT_EQ(m->sorted_definitions.size(), 3u);
    EXPECT_EQ(m->sorted_definitions[0].name, "B");
    EXPECT_EQ(m->sorted_definitions[1].name, "a");
    EXPECT_EQ(m->sorted_definitions[2].name, "b");
    EXPECT_EQ(m->sorted_definitions[2].globs, (std::vector<std::string>{"a", "ab", "z"}));
    // The builder keeps its order.
    EXPECT_EQ(b.definitions_by_name.at("b").globs, (std::vector<std::string>{"z", "a", "ab"}));
}

TEST(MatchPath, TheLaterSelectionDecides) {
    auto b = builder_with({{"c", "*.h"}, {"cpp", "*.h"}, {"cpp", "*.cpp"}});
    select(b, SelectionKind::Select, "c");
    select(b, SelectionKind::Negate, "cpp");
    auto m = build_type_matcher(b);
    ASSERT_TRUE(m.has_value());
    EXPECT_TRUE(m->has_selected);
    EXPECT_EQ(m->selections.size(), 2u);
    ASSERT_TRUE(m->selections[1].definition.has_value());
    // The definition attached to a selection keeps the order of adding, unlike the sorted listing.
    // The glob numbers in the mapping refer to a type's globs, so order matters here.
    EXPECT_EQ(m->selections[1].definition->globs, (std::vector<std::string>{"*.h", "*.cpp"}));
    // "a.h" hits set index 0, which belongs to selection 0 (c, select), and index 1, which belongs
    // to selection 1 (cpp, negate). The higher selection wins, hence Negate. "a.cpp" hits index 2
    // alone, which is cpp again.
    EXPECT_EQ(match_path(*m, "a.h"), TypeMatch::Negate);
    EXPECT_EQ(match_path(*m, "a.cpp"), TypeMatch::Negate);

    // The same overlap with the selections swapped: now "c" comes last and the answer turns to
    // Select, so neither kind outranks the other.
    auto b2 = builder_with({{"c", "*.h"}, {"cpp", "*.h"}});
    select(b2, SelectionKind::Negate, "cpp");
    select(b2, SelectionKind::Select, "c");
    auto m2 = build_type_matcher(b2);
    ASSERT_TRUE(m2.has_value());
    EXPECT_EQ(match_path(*m2, "a.h"), TypeMatch::Select);
    EXPECT_EQ(match_path(*m2, "a.c"), TypeMatch::None);
}

TEST(MatchPath, LooksAtTheFileNameOnly) {
    // Since "*" matches even an empty name, a None below can come only from a path that has no
    // file name, not from a glob that missed.
    auto b = builder_with({{"any", "*"}, {"rust", "*.rs"}});
    select_all_types(b);
    auto m = build_type_matcher(b);
    ASSERT_TRUE(m.has_value());
    const std::vector<std::pair<std::string, TypeMatch>> cases = {
        {"", TypeMatch::None},
        {"..", TypeMatch::None},
        {"a/..", TypeMatch::None},
        {"C:", TypeMatch::None},
        {"/", TypeMatch::None},
        {".", TypeMatch::None},
        {"a/.", TypeMatch::Select},
        {"sub\\dir/a.c", TypeMatch::Select},
        {"x/.hidden", TypeMatch::Select},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(match_path(*m, path), expected) << path;
}

TEST(MatchPath, ConvertsUnpairedSurrogates) {
    auto b = builder_with({{"rust", "*.rs"}});
    select_all_types(b);
    auto m = build_type_matcher(b);
    ASSERT_TRUE(m.has_value());
    // The lone surrogate is replaced before matching, so "*" can cover it; the second path shows
    // that the extension still has to fit.
    EXPECT_EQ(match_path(*m, "src/a\xED\xB0\x80.rs"), TypeMatch::Select);
    EXPECT_EQ(match_path(*m, "src/a\xED\xB0\x80.r"), TypeMatch::None);
}

TEST(MatchPath, ReusesScratchLists) {
    auto b = builder_with({{"rust", "*.rs"}});
    select_all_types(b);
    auto m = build_type_matcher(b);
    ASSERT_TRUE(m.has_value());
    // The pool starts empty and a list is made on demand. After a hundred matches in a row there
    // is one, so each call hands its list back and the next one takes it again.
    EXPECT_EQ(m->scratch_pool->free_count(), 0u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(match_path(*m, "a.rs"), TypeMatch::Select);
    EXPECT_EQ(m->scratch_pool->free_count(), 1u);
}

TEST(DefaultTypes, FullySelectedMatcher) {
    TypeMatcherBuilder b;
    add_default_types(b);
    // These totals belong to the built-in table and have to be updated with it. 576 counts each
    // listing of a glob, so one shared by several types, like "*.h", counts once for each of them.
    EXPECT_EQ(b.definitions_by_name.size(), 206u);
    select_all_types(b);
    auto m = build_type_matcher(b);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->selections.size(), 206u);
    EXPECT_EQ(m->glob_set.size(), 576u);
    EXPECT_EQ(m->glob_to_selection.size(), 576u);
    EXPECT_TRUE(m->has_selected);
    EXPECT_TRUE(std::is_sorted(m->sorted_definitions.begin(), m->sorted_definitions.end(),
                               [](const auto& x, const auto& y) { return x.name < y.name; }));

    // Which types' globs match a name, by name.
    const auto matching_types = [&](std::string_view name) {
        // Reads the set directly, because match_path() gives just the verdict and hides which
        // types took part.
        std::vector<std::size_t> hits;
        m->glob_set.matches_into(name, hits);
        std::vector<std::string> types;
        // Goes from set index to selection to type name, the same chain that the mapping provides
        // for the verdict.
        for (std::size_t i : hits) types.push_back(m->selections[m->glob_to_selection[i].selection].name);
        std::sort(types.begin(), types.end());
        // A type may match through several of its globs. unique() removes only neighbouring
        // repeats, so the sort above has to come first.
        types.erase(std::unique(types.begin(), types.end()), types.end());
        return types;
    };
    EXPECT_EQ(matching_types("a.h"), (std::vector<std::string>{"c", "cpp", "h", "objc", "objcpp", "sv"}));
    // Only cpp claims the upper-case extension, which shows that matching the table respects case.
    EXPECT_EQ(matching_types("x.C"), (std::vector<std::string>{"cpp"}));
    EXPECT_EQ(matching_types("Cargo.lock"), (std::vector<std::string>{"lock", "toml"}));
    EXPECT_EQ(matching_types("a.bat"), (std::vector<std::string>{"bat", "batch", "cmd"}));
    EXPECT_EQ(match_path(*m, "a.h"), TypeMatch::Select);
    EXPECT_EQ(match_path(*m, "Cargo.lock"), TypeMatch::Select);
}

TEST(DefaultTypes, ARejectedRowStopsTheProgram) {
    // The first row is valid and the second has a name that add_type_glob() refuses, so the exit
    // is caused by the row's content and not by adding rows as such.
    static const FileTypeRow bad[] = {{{"ok"}, {"*.ok"}}, {{"c++"}, {"*.cc"}}};
    // The statement runs in a child process, since it ends the program. Both the exit code 101 and
    // the text on standard error must fit.
    EXPECT_EXIT(
        {
            TypeMatcherBuilder b;
            add_type_rows(b, bad);
        },
        testing::ExitedWithCode(101), "adding a default type should never fail: InvalidDefinition");
}

TEST(MatchPath, ManyThreadsAgreeWithOneThread) {
    TypeMatcherBuilder b;
    add_default_types(b);
    select_all_types(b);
    auto m = build_type_matcher(b);
    ASSERT_TRUE(m.has_value());
    std::vector<std::string> paths;
    const std::vector<std::string> names = {
        "main.rs",         "Makefile", "x.h",        "image.png",    "README", "a.3p",
        "LICENSE-MIT",     ".bashrc",  "Cargo.lock", "file.txt.bak", "",       "docker-compose.prod.yml",
        "a\xED\xA0\x80.rs"};
    // The counts 7 and 13 share no factor, so 400 paths run through all 91 pairs of directory and
    // name. The empty name gives paths like "dir3/", whose file name is then "dir3".
    for (int i = 0; i < 400; ++i) {
        paths.push_back("dir" + std::to_string(i % 7) + "/" + names[i % names.size()]);
    }
    // Worked out by one thread before the others start, then only read, so it needs no lock.
    std::vector<TypeMatch> expected;
    for (const auto& p : paths) expected.push_back(match_path(*m, p));
    std::vector<std::thread> threads;
    // One counter for each thread. Each writes its own element, and the totals are read after the
    // join, so plain ints are enough.
    std::vector<int> mismatches(8, 0);
    for (int t = 0; t < 8; ++t) {
        // t is captured by value, because the loop changes it while threads are running. The rest
        // is captured by reference and outlives the threads, which are joined before the test
        // returns.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                for (std::size_t i = 0; i < paths.size(); ++i) {
                    if (match_path(*m, paths[i]) != expected[i]) ++mismatches[t];
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
    // The pool grows with the number of threads matching at once, not with the number of calls.
    // Nine allows for the eight threads and the main one, and at least one list is back from the
    // matching done before they started.
    EXPECT_LE(m->scratch_pool->free_count(), 9u);
    EXPECT_GE(m->scratch_pool->free_count(), 1u);
}

}  // namespace
}  // namespace ignore
