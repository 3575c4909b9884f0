/*
 * Builds one or more errors for each variant and compares the text they render with exact strings.
 * A table pairs each error with its message, its short description and its debug form, and one
 * loop checks all rows, so a new variant needs a new row here. A second test pins the position of
 * each alternative in the variant that value() returns. No state is shared between the tests,
 * since the table is built afresh by a function.
 */
#include "ignore_error.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ignore {
namespace {

// Expected from description() in the depth, line number, path and io rows. The loop, glob, file
// type, definition and partial rows expect a short text of their own instead.
const char* const DEPRECATED = "description is deprecated: use the error message (display form) instead";

// One row of the table. The label takes no part in the comparison and only tells which row failed,
// because every row runs through the same assertions.
struct RenderCase {
    std::string label;
    Error error;
    std::string message;
    std::string description;
    std::string debug;
};

std::vector<RenderCase> render_cases() {
    std::vector<RenderCase> cases;
    cases.push_back({"invalid definition", Error::invalid_definition(),
                     "invalid definition (format is type:glob, e.g., html:*.html)", "invalid definition",
                     "InvalidDefinition"});
    cases.push_back({"unrecognized", Error::unrecognized_file_type("xyz"), "unrecognized file type: xyz",
                     "unrecognized file type", "UnrecognizedFileType(\"xyz\")"});
    // With no glob the message is the bare detail; with one, as in the next row, it gains the
    // "error parsing glob" lead while the description stays the detail alone.
    cases.push_back({"glob without glob", Error::glob(std::nullopt, "set too large"), "set too large", "set too large",
                     "Glob { glob: None, err: \"set too large\" }"});
    cases.push_back({"glob with glob", Error::glob("[a", "unclosed character class; missing ']'"),
                     "error parsing glob '[a': unclosed character class; missing ']'",
                     "unclosed character class; missing ']'",
                     "Glob { glob: Some(\"[a\"), err: \"unclosed character class; missing ']'\" }"});
    // Depth adds nothing to the message, however often it is nested; only the debug form shows
    // both levels, the outer 1 first.
    cases.push_back({"depth chain", Error::with_depth(1, Error::with_depth(2, Error::unrecognized_file_type("xyz"))),
                     "unrecognized file type: xyz", DEPRECATED,
                     "WithDepth { depth: 1, err: WithDepth { depth: 2, err: UnrecognizedFileType(\"xyz\") } }"});
    cases.push_back({"line", Error::with_line_number(42, Error::invalid_definition()),
                     "line 42: invalid definition (format is type:glob, e.g., html:*.html)", DEPRECATED,
                     "WithLineNumber { line: 42, err: InvalidDefinition }"});
    cases.push_back({"path", Error::with_path("dir/.types", Error::unrecognized_file_type("q")),
                     "dir/.types: unrecognized file type: q", DEPRECATED,
                     "WithPath { path: \"dir/.types\", err: UnrecognizedFileType(\"q\") }"});
    cases.push_back({"loop", Error::loop("/a", "/a/b/c"), "File system loop found: /a/b/c points to an ancestor /a",
                     "file system loop found", "Loop { ancestor: \"/a\", child: \"/a/b/c\" }"});
    {
        // A partial error joins its messages with a newline between them and none after the last,
        // so an empty list, tested below, renders as an empty string.
        std::vector<Error> two;
        two.push_back(Error::invalid_definition());
        two.push_back(Error::unrecognized_file_type("x"));
        cases.push_back({"partial", Error::partial(std::move(two)),
                         "invalid definition (format is type:glob, e.g., html:*.html)\nunrecognized file type: x",
                         "partial error", "Partial([InvalidDefinition, UnrecognizedFileType(\"x\")])"});
    }
    cases.push_back({"empty partial", Error::partial({}), "", "partial error", "Partial([])"});
    cases.push_back({"io", Error::io(std::error_code(2, std::generic_category())),
                     "No such file or directory (os error 2)", DEPRECATED,
                     "Io(Os { code: 2, message: \"No such file or directory\" })"});
    cases.push_back({"escapes", Error::unrecognized_file_type("a\"b\\c\nd\te\x01"),
                     "unrecognized file type: a\"b\\c\nd\te\x01", "unrecognized file type",
                     "UnrecognizedFileType(\"a\\\"b\\\\c\\nd\\te\\u{1}\")"});
    return cases;
}

TEST(IgnoreError, RendersEveryVariant) {
    for (const auto& c : render_cases()) {
        EXPECT_EQ(c.error.error_message(), c.message) << c.label;
        EXPECT_EQ(c.error.description(), c.description) << c.label;
        EXPECT_EQ(c.error.debug_text(), c.debug) << c.label;
        // Null is expected even for the wrapping variants, whose inner error shows up in the
        // rendered text but not as a source.
        EXPECT_EQ(c.error.source(), nullptr) << c.label;
    }
}

// Code that switches on index() depends on these numbers, so reordering the alternatives, or
// inserting one before the end, must fail here.
TEST(IgnoreError, VariantOrderIsFixed) {
    EXPECT_EQ(Error::partial({}).value().index(), 0u);
    EXPECT_EQ(Error::with_line_number(1, Error::invalid_definition()).value().index(), 1u);
    EXPECT_EQ(Error::with_path("p", Error::invalid_definition()).value().index(), 2u);
    EXPECT_EQ(Error::with_depth(1, Error::invalid_definition()).value().index(), 3u);
    EXPECT_EQ(Error::loop("a", "b").value().index(), 4u);
    EXPECT_EQ(Error::io(std::error_code(1, std::generic_category())).value().index(), 5u);
    EXPECT_EQ(Error::glob(std::nullopt, "e").value().index(), 6u);
    EXPECT_EQ(Error::unrecognized_file_type("x").value().index(), 7u);
    EXPECT_EQ(Error::invalid_definition().value().index(), 8u);
}

}  // namespace
}  // namespace ignore
