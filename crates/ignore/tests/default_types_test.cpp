// Checks the built-in file-type table: its rows, names, globs and counts.
#include "default_types.h"

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "glob_set.h"

namespace ignore {
namespace {

// Rows in table order; a slash joins the two names of one row.
// clang-format off
const std::vector<std::string> ROW_NAMES = {
    "ada", "agda", "aidl", "alire", "amake", "asciidoc", "asm", "asp", "ats", "avro", "awk", "bat/batch",
    "bazel", "bitbake", "brotli", "buildstream", "bzip2", "c", "cabal", "candid", "carp", "cbor", "ceylon",
    "clojure", "cmake", "cmd", "cml", "coffeescript", "config", "coq", "cpp", "creole", "crystal", "cs",
    "csharp", "cshtml", "csproj", "css", "csv", "cuda", "cython", "d", "dart", "devicetree", "dhall", "diff",
    "dita", "docker", "dockercompose", "dts", "dvc", "ebuild", "edn", "elisp", "elixir", "elm", "erb",
    "erlang", "fennel", "fidl", "fish", "flatbuffers", "fortran", "fsharp", "fut", "gap", "gn", "go",
    "gprbuild", "gradle", "graphql", "groovy", "gzip", "h", "haml", "hare", "haskell", "hbs", "hs", "html",
    "hy", "idris", "janet", "java", "jinja", "jl", "js", "json", "jsonl", "julia", "jupyter", "k", "kotlin",
    "lean", "less", "license", "lilypond", "lisp", "lock", "log", "lua", "lz4", "lzma", "m4", "make", "mako",
    "man", "markdown/md", "matlab", "meson", "minified", "mint", "mk", "ml", "motoko", "msbuild", "nim", "nix",
    "objc", "objcpp", "ocaml", "org", "pants", "pascal", "pdf", "perl", "php", "po", "pod", "postscript",
    "prolog", "protobuf", "ps", "puppet", "purs", "py/python", "qmake", "qml", "r", "racket", "raku", "rdoc",
    "readme", "reasonml", "red", "rescript", "robot", "rst", "ruby", "rust", "sass", "scala", "sh", "slim",
    "smarty", "sml", "solidity", "soy", "spark", "spec", "sql", "stylus", "sv", "svelte", "svg", "swift",
    "swig", "systemd", "taskpaper", "tcl", "tex", "texinfo", "textile", "tf", "thrift", "toml",
    "ts/typescript", "twig", "txt", "typoscript", "usd", "v", "vala", "vb", "vcl", "verilog", "vhdl", "vim",
    "vimscript", "vue", "webidl", "wgsl", "wiki", "xml", "xz", "yacc", "yaml", "yang", "z", "zig", "zsh",
    "zstd",
};
// clang-format on

// Rows whose only glob is "*." followed by the row's name.
const std::vector<std::string> SELF_EXTENSION_ROWS = {
    "aidl",   "awk",  "cabal", "carp",  "cbor", "ceylon", "cml", "creole", "cs",        "cshtml", "csproj",
    "csv",    "d",    "dart",  "dhall", "edn",  "elm",    "erb", "fidl",   "fish",      "fut",    "go",
    "haml",   "hbs",  "hy",    "janet", "jl",   "jsonl",  "k",   "lean",   "less",      "log",    "lua",
    "lz4",    "lzma", "mint",  "ml",    "nix",  "pdf",    "po",  "pod",    "purs",      "qml",    "rdoc",
    "robot",  "rst",  "soy",   "spark", "spec", "svelte", "svg", "swift",  "taskpaper", "tcl",    "textile",
    "thrift", "twig", "txt",   "vala",  "vb",   "vcl",    "vue", "wgsl",   "yang",      "zig",
};

// Rows that hold only "*." globs, one to eight each.
const std::vector<std::string> EXTENSION_ONLY_ROWS = {
    "ada",     "agda",   "amake",       "asciidoc",    "asm",      "asp",      "ats",      "avro",
    "bitbake", "brotli", "buildstream", "bzip2",       "candid",   "clojure",  "cmd",      "coffeescript",
    "config",  "css",    "cuda",        "cython",      "diff",     "dita",     "ebuild",   "elisp",
    "elixir",  "erlang", "fennel",      "flatbuffers", "fsharp",   "gap",      "gn",       "gprbuild",
    "graphql", "groovy", "gzip",        "hare",        "haskell",  "hs",       "html",     "idris",
    "java",    "jinja",  "js",          "jupyter",     "kotlin",   "lilypond", "lisp",     "m4",
    "mako",    "matlab", "minified",    "motoko",      "msbuild",  "nim",      "ocaml",    "org",
    "pascal",  "perl",   "php",         "postscript",  "prolog",   "protobuf", "ps",       "puppet",
    "qmake",   "r",      "racket",      "raku",        "reasonml", "red",      "rescript", "rust",
    "sass",    "scala",  "slim",        "smarty",      "sml",      "solidity", "sql",      "stylus",
    "swig",    "tex",    "texinfo",     "typoscript",  "usd",      "vhdl",     "webidl",   "wiki",
    "xz",      "yacc",   "yaml",        "z",           "zstd",
};

// Rows whose globs are given in full.
const std::vector<std::pair<std::string, std::vector<std::string>>> FULL_ROWS = {
    {"alire", {"alire.toml"}},
    {"bat", {"*.bat"}},
    {"bazel", {"*.bazel", "*.bzl", "*.BUILD", "*.bazelrc", "BUILD", "MODULE.bazel", "WORKSPACE", "WORKSPACE.bazel"}},
    {"c", {"*.[chH]", "*.[chH].in", "*.cats"}},
    {"cmake", {"*.cmake", "CMakeLists.txt"}},
    {"coq", {"*.v"}},
    {"cpp",
     {"*.[ChH]", "*.cc", "*.[ch]pp", "*.[ch]xx", "*.hh", "*.inl", "*.[ChH].in", "*.cc.in", "*.[ch]pp.in", "*.[ch]xx.in",
      "*.hh.in"}},
    {"crystal", {"Projectfile", "*.cr", "*.ecr", "shard.yml"}},
    {"csharp", {"*.cs"}},
    {"devicetree", {"*.dts", "*.dtsi"}},
    {"docker", {"*Dockerfile*"}},
    {"dockercompose", {"docker-compose.yml", "docker-compose.*.yml"}},
    {"dts", {"*.dts", "*.dtsi"}},
    {"dvc", {"Dvcfile", "*.dvc"}},
    {"fortran", {"*.f", "*.F", "*.f77", "*.F77", "*.pfo", "*.f90", "*.F90", "*.f95", "*.F95"}},
    {"gradle", {"*.gradle", "*.gradle.kts", "gradle.properties", "gradle-wrapper.*", "gradlew", "gradlew.bat"}},
    {"h", {"*.h", "*.hh", "*.hpp"}},
    {"json", {"*.json", "composer.lock", "*.sarif"}},
    {"julia", {"*.jl"}},
    {"license", {"COPYING",
                 "COPYING[.-]*",
                 "COPYRIGHT",
                 "COPYRIGHT[.-]*",
                 "EULA",
                 "EULA[.-]*",
                 "licen[cs]e",
                 "licen[cs]e.*",
                 "LICEN[CS]E",
                 "LICEN[CS]E[.-]*",
                 "*[.-]LICEN[CS]E*",
                 "NOTICE",
                 "NOTICE[.-]*",
                 "PATENTS",
                 "PATENTS[.-]*",
                 "UNLICEN[CS]E",
                 "UNLICEN[CS]E[.-]*",
                 "agpl[.-]*",
                 "gpl[.-]*",
                 "lgpl[.-]*",
                 "AGPL-*[0-9]*",
                 "APACHE-*[0-9]*",
                 "BSD-*[0-9]*",
                 "CC-BY-*",
                 "GFDL-*[0-9]*",
                 "GNU-*[0-9]*",
                 "GPL-*[0-9]*",
                 "LGPL-*[0-9]*",
                 "MIT-*[0-9]*",
                 "MPL-*[0-9]*",
                 "OFL-*[0-9]*"}},
    {"lock", {"*.lock", "package-lock.json"}},
    {"make",
     {"[Gg][Nn][Uu]makefile", "[Mm]akefile", "[Gg][Nn][Uu]makefile.am", "[Mm]akefile.am", "[Gg][Nn][Uu]makefile.in",
      "[Mm]akefile.in", "*.mk", "*.mak"}},
    {"man", {"*.[0-9lnpx]", "*.[0-9][cEFMmpSx]"}},
    {"markdown", {"*.markdown", "*.md", "*.mdown", "*.mdwn", "*.mkd", "*.mkdn", "*.mdx"}},
    {"meson", {"meson.build", "meson_options.txt", "meson.options"}},
    {"mk", {"mkfile"}},
    {"objc", {"*.h", "*.m"}},
    {"objcpp", {"*.h", "*.mm"}},
    {"pants", {"BUILD"}},
    {"py", {"*.py", "*.pyi"}},
    {"readme", {"README*", "*README"}},
    {"ruby", {"config.ru", "Gemfile", ".irbrc", "Rakefile", "*.gemspec", "*.rb", "*.rbw"}},
    {"sh", {".login",      ".logout",       ".profile",     "profile",   ".bash_login", "bash_login", ".bash_logout",
            "bash_logout", ".bash_profile", "bash_profile", ".bashrc",   "bashrc",      "*.bashrc",   ".cshrc",
            "*.cshrc",     ".kshrc",        "*.kshrc",      ".tcshrc",   ".zshenv",     "zshenv",     ".zlogin",
            "zlogin",      ".zlogout",      "zlogout",      ".zprofile", "zprofile",    ".zshrc",     "zshrc",
            "*.bash",      "*.csh",         "*.ksh",        "*.sh",      "*.tcsh",      "*.zsh"}},
    {"sv", {"*.v", "*.vg", "*.sv", "*.svh", "*.h"}},
    {"systemd",
     {"*.automount", "*.conf", "*.device", "*.link", "*.mount", "*.path", "*.scope", "*.service", "*.slice", "*.socket",
      "*.swap", "*.target", "*.timer"}},
    {"tf",
     {"*.tf", "*.auto.tfvars", "terraform.tfvars", "*.tf.json", "*.auto.tfvars.json", "terraform.tfvars.json",
      "*.terraformrc", "terraform.rc", "*.tfrc", "*.terraform.lock.hcl"}},
    {"toml", {"*.toml", "Cargo.lock"}},
    {"ts", {"*.ts", "*.tsx", "*.cts", "*.mts"}},
    {"v", {"*.v", "*.vsh"}},
    {"verilog", {"*.v", "*.vh", "*.sv", "*.svh"}},
    {"vim", {"*.vim", ".vimrc", ".gvimrc", "vimrc", "gvimrc", "_vimrc", "_gvimrc"}},
    {"vimscript", {"*.vim", ".vimrc", ".gvimrc", "vimrc", "gvimrc", "_vimrc", "_gvimrc"}},
    {"xml", {"*.xml", "*.xml.dist", "*.dtd", "*.xsl", "*.xslt", "*.xsd", "*.xjb", "*.rng", "*.sch", "*.xhtml"}},
    {"zsh",
     {".zshenv", "zshenv", ".zlogin", "zlogin", ".zlogout", "zlogout", ".zprofile", "zprofile", ".zshrc", "zshrc",
      "*.zsh"}},
};

// Writes a row's names in the form used by ROW_NAMES: "bat" and "batch" give "bat/batch". The
// separator goes in only once out holds text, so a one-name row comes back unchanged.
std::string joined_names(const FileTypeRow& row) {
    std::string out;
    for (std::string_view n : row.names) {
        if (!out.empty()) out += '/';
        out += n;
    }
    return out;
}

// Copies the globs into owned strings so that a row can be compared as a whole, order included,
// with the expected vectors.
std::vector<std::string> globs_of(const FileTypeRow& row) { return {row.globs.begin(), row.globs.end()}; }

// Finds a row by its first name only: "bat" is found, while "batch" is not. The test lists
// therefore have to use first names.
const FileTypeRow& row_named(std::string_view first) {
    for (const auto& row : DEFAULT_FILE_TYPES) {
        if (*row.names.begin() == first) return row;
    }
    // A missing row marks the test as failed but does not stop it. The first row is returned
    // merely to have a valid reference, so further mismatches reported after this message may be a
    // consequence of it.
    ADD_FAILURE() << "no row " << first;
    return DEFAULT_FILE_TYPES[0];
}

// Accepts "*." followed by at least one character, with no further wildcard, bracket, brace or
// separator. Dots are allowed in the rest, so "*.gradle.kts" counts, while "*.[chH]",
// "*Dockerfile*" and a bare "*." do not.
bool is_extension_glob(std::string_view g) {
    return g.starts_with("*.") && g.size() > 2 && g.substr(2).find_first_of("*?[]{}/\\") == std::string_view::npos;
}

TEST(DefaultFileTypes, RowsInOrder) {
    // Checked at compile time, so a row added to or removed from the table stops the build of this
    // test until the counts here are updated. It also guarantees that the fixed bound of 202 in
    // the loop below stays inside the array.
    static_assert(std::extent_v<decltype(DEFAULT_FILE_TYPES)> == 202);
    // Fatal on purpose: the next loop uses the indices of ROW_NAMES on the table, so the two sizes
    // must agree first.
    ASSERT_EQ(ROW_NAMES.size(), 202u);
    for (std::size_t i = 0; i < ROW_NAMES.size(); ++i) EXPECT_EQ(joined_names(DEFAULT_FILE_TYPES[i]), ROW_NAMES[i]);
    // Ascending byte order of first names; two names ascending too.
    for (std::size_t i = 1; i < 202; ++i) {
        // The comparison is strict, so it also rules out two rows with the same first name.
        // row_named depends on that, because it returns the first row that fits.
        EXPECT_LT(*DEFAULT_FILE_TYPES[i - 1].names.begin(), *DEFAULT_FILE_TYPES[i].names.begin());
    }
    // The set collects distinct names while name_count counts all of them; comparing both at the
    // end reveals a name used twice, even when one use is a second name.
    std::set<std::string> names;
    std::size_t name_count = 0;
    // Narrower than the check in add_type_glob, which also accepts upper-case and non-ASCII
    // letters. A table that passes here cannot have a name rejected for its characters when the
    // default types are added.
    const std::regex name_form("[a-z0-9]+");
    for (const auto& row : DEFAULT_FILE_TYPES) {
        ASSERT_GE(row.names.size(), 1u);
        ASSERT_LE(row.names.size(), 2u);
        EXPECT_TRUE(std::is_sorted(row.names.begin(), row.names.end()));
        for (std::string_view n : row.names) {
            ++name_count;
            names.emplace(n);
            EXPECT_TRUE(std::regex_match(std::string(n), name_form)) << n;
            // "all" fits the pattern above, so it needs a check of its own; add_type_glob refuses
            // it, and add_type_rows would then end the program.
            EXPECT_NE(n, "all");
        }
        EXPECT_GE(row.globs.size(), 1u);
        // The longest row is "sh" with 34 globs, so a longer row needs a new limit here.
        EXPECT_LE(row.globs.size(), 34u);
    }
    // 202 rows, four of them with a second name (bat/batch, markdown/md, py/python,
    // ts/typescript), give 206 names. The equal size of the set shows that no name occurs twice.
    EXPECT_EQ(name_count, 206u);
    EXPECT_EQ(names.size(), 206u);
}

TEST(DefaultFileTypes, FullRowsHoldTheirGlobs) {
    // Whole vectors are compared, so a changed order, a missing glob or an extra one fails as well
    // as a misspelt one.
    for (const auto& [first, globs] : FULL_ROWS) EXPECT_EQ(globs_of(row_named(first)), globs) << first;
}

TEST(DefaultFileTypes, SelfExtensionRows) {
    // Guards the list itself: a name dropped from it would otherwise just go unchecked.
    ASSERT_EQ(SELF_EXTENSION_ROWS.size(), 65u);
    for (const auto& name : SELF_EXTENSION_ROWS) {
        // The expected value is built from the name, so "go" must hold exactly one glob, "*.go".
        EXPECT_EQ(globs_of(row_named(name)), std::vector<std::string>{"*." + name}) << name;
    }
}

// The globs of these rows are not spelled out. Instead, the test checks their form, the number in
// each row and the sum over the whole group.
TEST(DefaultFileTypes, ExtensionOnlyRows) {
    ASSERT_EQ(EXTENSION_ONLY_ROWS.size(), 93u);
    std::size_t total = 0;
    for (const auto& name : EXTENSION_ONLY_ROWS) {
        const auto globs = globs_of(row_named(name));
        EXPECT_GE(globs.size(), 1u) << name;
        EXPECT_LE(globs.size(), 8u) << name;
        // Summed across the rows because the range of one to eight would not notice a glob added
        // to or lost from a single row.
        total += globs.size();
        for (const auto& g : globs) EXPECT_TRUE(is_extension_glob(g)) << name << ": " << g;
    }
    EXPECT_EQ(total, 255u);
    // Every row is listed exactly once across the three groups.
    std::set<std::string> all;
    for (const auto& [first, globs] : FULL_ROWS) all.insert(first);
    all.insert(SELF_EXTENSION_ROWS.begin(), SELF_EXTENSION_ROWS.end());
    all.insert(EXTENSION_ONLY_ROWS.begin(), EXTENSION_ONLY_ROWS.end());
    EXPECT_EQ(all.size(), 202u);
    // Together with the set size above, this proves that the groups do not overlap: 44 + 65 + 93 =
    // 202, and a name listed twice would make the set smaller than the sum. As the other tests
    // look up each listed name, the groups cover the whole table.
    EXPECT_EQ(FULL_ROWS.size() + SELF_EXTENSION_ROWS.size() + EXTENSION_ONLY_ROWS.size(), 202u);
}

// Checks totals over the whole table, which catch an edit that the checks of single rows let
// through. Changing a glob in the table usually means adjusting several of these numbers together.
TEST(DefaultFileTypes, Counts) {
    std::map<std::string, int> occurrences;
    std::size_t total = 0, extension = 0, whole_name = 0;
    for (const auto& row : DEFAULT_FILE_TYPES) {
        for (std::string_view g : row.globs) {
            ++total;
            // Counts how often each glob text stands in the table, over all rows; operator[]
            // starts a new text at zero.
            ++occurrences[std::string(g)];
            // The two counters cannot both take the same glob, since an extension glob begins with
            // "*" and a whole name holds no wildcard. Some globs, such as "README*" or "*.[chH]",
            // fall into neither.
            if (is_extension_glob(g)) ++extension;
            if (g.find_first_of("*?[]{}") == std::string_view::npos) ++whole_name;
            // Globs are matched against a bare file name, so a separator has no place in them. The
            // table also does without "?", braces and "**"; brackets and single stars are the only
            // special forms left.
            EXPECT_EQ(g.find_first_of("?{}/\\"), std::string_view::npos) << g;
            EXPECT_EQ(g.find("**"), std::string_view::npos) << g;
        }
    }
    // The sum agrees with the three groups: 242 globs in the full rows, 65 in the self-extension
    // rows and 255 in the extension-only rows.
    EXPECT_EQ(total, 562u);
    // 562 - 508 = 54 entries repeat a glob that already stands elsewhere, spread over the 48 texts
    // counted next. This size has to be read before the lookups by operator[] below, which would
    // insert a missing key.
    EXPECT_EQ(occurrences.size(), 508u);
    // count_if returns a signed number, so the expected value has no unsigned suffix, unlike the
    // sizes around it.
    EXPECT_EQ(std::count_if(occurrences.begin(), occurrences.end(), [](const auto& e) { return e.second > 1; }), 48);
    EXPECT_EQ(extension, 435u);
    // 435 extension globs and 80 whole names leave 562 - 515 = 47 globs with some other pattern.
    EXPECT_EQ(whole_name, 80u);
    // The four rows are h, objc, objcpp and sv. The c row does not add to this count, because its
    // "*.[chH]" is a different text even though it matches the same names.
    EXPECT_EQ(occurrences["*.h"], 4);
    EXPECT_EQ(occurrences["*.v"], 4);
    EXPECT_EQ(occurrences["*.conf"], 3);
    // Identical glob lists.
    for (const auto& [a, b] : std::vector<std::pair<std::string, std::string>>{
             {"cs", "csharp"}, {"devicetree", "dts"}, {"jl", "julia"}, {"vim", "vimscript"}}) {
        // Compares each pair directly, so the two lists must also agree in order; changing one row
        // of a pair means changing the other.
        EXPECT_EQ(globs_of(row_named(a)), globs_of(row_named(b))) << a;
    }
    // The zsh row's globs all stand in the sh row again.
    const auto sh = globs_of(row_named("sh"));
    // Only membership is tested, so the sh row may hold further globs and a different order. A
    // glob added to the zsh row has to be added to sh too.
    for (const auto& g : globs_of(row_named("zsh"))) EXPECT_NE(std::find(sh.begin(), sh.end(), g), sh.end()) << g;
    // Names the rows behind the count of three for "*.conf" above, so that the glob cannot move to
    // another row unnoticed.
    for (const char* row : {"bitbake", "config", "systemd"}) {
        const auto globs = globs_of(row_named(row));
        EXPECT_NE(std::find(globs.begin(), globs.end(), "*.conf"), globs.end()) << row;
    }
}

// Adding a type does not compile its globs, so a malformed one would show up only when a matcher
// is built with that type selected. Each glob is compiled alone here, and the non-fatal check
// reports every bad one in a single run, whereas build_type_matcher returns at the first.
TEST(DefaultFileTypes, EveryGlobCompiles) {
    for (const auto& row : DEFAULT_FILE_TYPES) {
        for (std::string_view g : row.globs) EXPECT_TRUE(Glob::compile(g).has_value()) << g;
    }
}

}  // namespace
}  // namespace ignore
