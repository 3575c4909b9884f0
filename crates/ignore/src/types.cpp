/*
 * Turns a builder's named glob lists into a ready matcher and answers path queries with it.
 * Building walks the selections in order, puts their globs into one set and records beside each
 * glob which selection it came from. Matching runs that set on the file name alone, takes the
 * highest matching index and follows the record back to a selection, so a later selection
 * overrides an earlier one. Both lists must therefore stay in step, and the set must number its
 * globs in the order it was given them.
 */
#include "types.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <unicode/uchar.h>

#include "path_components.h"
#include "utf8.h"

namespace ignore {

namespace {

// A broken internal invariant of the library: the message goes to standard
// error and the program exits with code 101.
[[noreturn]] void broken_invariant(std::string_view message) {
    // _Exit does not run the normal exit handlers, so buffered output has to be flushed by hand on
    // both streams.
    std::fflush(stdout);
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::_Exit(101);
}

bool is_name_char(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    const auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    switch (u_charType(cp)) {
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER: return true;
        default: return false;
    }
}

// Only the exact lower-case "all" is reserved, and an empty name passes because the loop finds
// nothing to reject.
bool is_valid_type_name(std::string_view name) {
    if (name == "all") return false;
    std::size_t pos = 0;
    while (pos < name.size()) {
        std::size_t len = 0;
        bool valid = false;
        const char32_t c = utf8::decode(name, pos, len, valid);
        if (!valid || !is_name_char(c)) return false;
        // decode sets len to at least 1, so the loop always advances.
        pos += len;
    }
    return true;
}

}  // namespace

ScratchList new_scratch_list() { return ScratchList(); }

std::expected<void, Error> add_type_glob(TypeMatcherBuilder& builder, std::string_view name, std::string_view glob) {
    // The name is checked before the map is touched, so a rejected call leaves no empty definition
    // behind. The glob's syntax is not checked here; a bad one surfaces in build_type_matcher.
    if (!is_valid_type_name(name)) return std::unexpected(Error::invalid_definition());
    auto it = builder.definitions_by_name.find(std::string(name));
    if (it == builder.definitions_by_name.end()) {
        it = builder.definitions_by_name.emplace(std::string(name), FileTypeDef{std::string(name), {}}).first;
    }
    it->second.globs.emplace_back(glob);
    return {};
}

void add_type_rows(TypeMatcherBuilder& builder, std::span<const FileTypeRow> rows) {
    for (const FileTypeRow& row : rows) {
        for (std::string_view name : row.names) {
            for (std::string_view glob : row.globs) {
                auto added = add_type_glob(builder, name, glob);
                if (!added) {
                    broken_invariant("adding a default type should never fail: " + added.error().debug_text());
                }
            }
        }
    }
}

void add_default_types(TypeMatcherBuilder& builder) { add_type_rows(builder, DEFAULT_FILE_TYPES); }

void select_all_types(TypeMatcherBuilder& builder) {
    // The map's order is unspecified, but these selections are all Select, so their mutual order
    // cannot change an answer. They do override any Negate made earlier.
    for (const auto& [name, definition] : builder.definitions_by_name) {
        builder.selections.push_back(TypeSelection{SelectionKind::Select, name, std::nullopt});
    }
}

std::expected<TypeMatcher, Error> build_type_matcher(const TypeMatcherBuilder& builder) {
    TypeMatcher matcher;

    for (const auto& [name, definition] : builder.definitions_by_name) {
        // This sorted copy is only for sorted_definitions; the selections below keep the order in
        // which globs were added.
        FileTypeDef copy = definition;
        std::stable_sort(copy.globs.begin(), copy.globs.end());
        matcher.sorted_definitions.push_back(std::move(copy));
    }
    std::stable_sort(matcher.sorted_definitions.begin(), matcher.sorted_definitions.end(),
                     [](const FileTypeDef& a, const FileTypeDef& b) { return a.name < b.name; });

    matcher.has_selected = std::any_of(builder.selections.begin(), builder.selections.end(),
                                       [](const TypeSelection& s) { return s.kind == SelectionKind::Select; });

    std::vector<Glob> globs;
    for (std::size_t selection_index = 0; selection_index < builder.selections.size(); ++selection_index) {
        const TypeSelection& selection = builder.selections[selection_index];
        const auto found = builder.definitions_by_name.find(selection.name);
        if (found == builder.definitions_by_name.end()) {
            return std::unexpected(Error::unrecognized_file_type(selection.name));
        }
        FileTypeDef definition = found->second;
        for (std::size_t glob_index = 0; glob_index < definition.globs.size(); ++glob_index) {
            auto compiled = Glob::compile(definition.globs[glob_index]);
            if (!compiled) {
                return std::unexpected(Error::glob(definition.globs[glob_index], std::move(compiled.error().detail)));
            }
            // The two pushes belong together. With two globs in the first selection and three in
            // the second, glob 3 maps to selection 1, glob 1.
            globs.push_back(std::move(*compiled));
            matcher.glob_to_selection.push_back(GlobOrigin{selection_index, glob_index});
        }
        matcher.selections.push_back(TypeSelection{selection.kind, selection.name, std::move(definition)});
    }

    auto set = GlobSet::build(std::move(globs));
    if (!set) return std::unexpected(Error::glob(std::nullopt, std::move(set.error())));
    matcher.glob_set = std::move(*set);
    // The pool cannot be copied, so copies of a matcher share it through the pointer.
    matcher.scratch_pool = std::make_shared<ScratchPool<ScratchList>>(new_scratch_list);
    return matcher;
}

TypeMatch match_path(const TypeMatcher& matcher, std::string_view path) {
    if (matcher.glob_set.empty()) return TypeMatch::None;
    const std::optional<std::string_view> name = file_name(path);
    if (!name) return TypeMatch::None;
    auto scratch = matcher.scratch_pool->take();
    // The pool does not clear returned lists, so matches_into has to discard the results of an
    // earlier call.
    matcher.glob_set.matches_into(*name, *scratch);
    if (scratch->empty()) return TypeMatch::None;
    // back() is the highest index only because the list is expected in ascending order.
    const std::size_t highest = scratch->back();
    if (highest >= matcher.glob_to_selection.size()) {
        broken_invariant("glob set reported a glob index beyond its globs");
    }
    const std::uint64_t selection = matcher.glob_to_selection[highest].selection;
    if (selection >= matcher.selections.size()) {
        broken_invariant("glob origin names a selection beyond the matcher's selections");
    }
    return matcher.selections[selection].kind == SelectionKind::Select ? TypeMatch::Select : TypeMatch::Negate;
}

}  // namespace ignore
