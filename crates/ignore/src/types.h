// Named file types, each a list of globs over file names, and the matcher
// that tells for a path whether its file name belongs to a selected type.
// Use: create a builder, add definitions, make selections, build a matcher
// once, then call `match_path` any number of times from any number of
// threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "default_types.h"
#include "glob_set.h"
#include "ignore_error.h"
#include "scratch_pool.h"

namespace ignore {

// One file type: its name and its globs in the order added (a glob added
// twice stands twice).
struct FileTypeDef {
    std::string name;
    std::vector<std::string> globs;
};

enum class SelectionKind : std::uint8_t { Select = 0, Negate = 1 };

// One selection of a type; `definition` is present only in a built matcher.
struct TypeSelection {
    SelectionKind kind;
    std::string name;
    std::optional<FileTypeDef> definition;
};

struct TypeMatcherBuilder {
    // Type name to definition; iteration order carries no meaning.
    std::unordered_map<std::string, FileTypeDef> definitions_by_name;
    // Selections in the order made.
    std::vector<TypeSelection> selections;
};

// The selection and the place within its definition that a glob of the set
// came from.
struct GlobOrigin {
    std::uint64_t selection;
    std::uint64_t glob;
};

using ScratchList = std::vector<std::size_t>;

// Makes an empty list for the scratch pool.
ScratchList new_scratch_list();

struct TypeMatcher {
    // Every definition of the builder, globs sorted, sorted by name (bytes).
    std::vector<FileTypeDef> sorted_definitions;
    // The builder's selections in order, each with its definition.
    std::vector<TypeSelection> selections;
    // One entry per glob of the set, in the set's order.
    std::vector<GlobOrigin> glob_to_selection;
    GlobSet glob_set;
    // Reusable lists of glob indices, shared by all matching threads.
    std::shared_ptr<ScratchPool<ScratchList>> scratch_pool;
    // True when at least one selection is a Select.
    bool has_selected = false;
};

// The answer of `match_path`.
enum class TypeMatch { None, Select, Negate };

// Adds one glob to the named type (created when new). Fails with
// InvalidDefinition, changing nothing, when the name is "all" or holds a
// character that is not alphanumeric.
std::expected<void, Error> add_type_glob(TypeMatcherBuilder& builder, std::string_view name, std::string_view glob);

// Adds every row of DEFAULT_FILE_TYPES. The table is known to be valid: a
// rejected row stops the program (exit 101).
void add_default_types(TypeMatcherBuilder& builder);

// Adds the given rows like add_default_types (each name of a row gets all of
// the row's globs); a rejected row stops the program (exit 101).
void add_type_rows(TypeMatcherBuilder& builder, std::span<const FileTypeRow> rows);

// Appends a Select selection for every type defined so far.
void select_all_types(TypeMatcherBuilder& builder);

// Compiles the globs of all selected types into one set. Fails with
// UnrecognizedFileType for a selection of an undefined type, or Glob for a
// glob that does not compile or a set that cannot be built. The builder is
// left unchanged.
std::expected<TypeMatcher, Error> build_type_matcher(const TypeMatcherBuilder& builder);

// Classifies a path by its file name: the selection that contributed the
// highest-numbered matching glob decides. Never fails.
TypeMatch match_path(const TypeMatcher& matcher, std::string_view path);

}  // namespace ignore
