/*
 * Decides which paths get indexed. The hidden-component test is shared: one filter uses it alone,
 * the other runs it before asking the type matcher, which is built once with every default type
 * selected.
 */
#include "filter.h"

#include <utility>

#include "error.h"
#include "ignore/src/path_components.h"
#include "ignore/src/types.h"
#include "ignore/src/utf8.h"

namespace pindle {

bool has_hidden_component(std::string_view path) {
    // Fast path: a hidden component needs a "." where a component may start
    // (the start, or after a separator or a drive prefix's ":"). Without one
    // the walk is not needed.
    bool candidate = false;
    // In "src/.git/x" the dot at 4 follows a separator and makes the path a candidate; in "a.c"
    // none does. A candidate is only a possibility, and the component walk below decides.
    for (std::size_t pos = path.find('.'); pos != std::string_view::npos; pos = path.find('.', pos + 1)) {
        if (pos == 0 || path[pos - 1] == '/' || path[pos - 1] == '\\' || path[pos - 1] == ':') {
            candidate = true;
            break;
        }
    }
    if (!candidate) return false;
    bool hidden = false;
    ignore::visit_components(path, [&](const ignore::PathComponent& c) {
        if (c.kind == ignore::ComponentKind::Normal && !c.text.empty() && c.text[0] == '.' &&
            ignore::utf8::is_valid(c.text)) {
            hidden = true;
            return false;
        }
        return true;
    });
    return hidden;
}

bool NoFilter::accepts(std::string_view) const { return true; }

bool HiddenFileFilter::accepts(std::string_view path) const { return !has_hidden_component(path); }

FileTypeFilter::FileTypeFilter(std::unique_ptr<ignore::TypeMatcher> matcher) : matcher_(std::move(matcher)) {}
// Defined here because the header only forward-declares TypeMatcher, and unique_ptr needs the
// complete type to delete it.
FileTypeFilter::~FileTypeFilter() = default;
FileTypeFilter::FileTypeFilter(FileTypeFilter&&) noexcept = default;
FileTypeFilter& FileTypeFilter::operator=(FileTypeFilter&&) noexcept = default;

// Dereferences the matcher unchecked, so a filter that has been moved from must not be asked about
// a path that isn't hidden.
bool FileTypeFilter::accepts(std::string_view path) const {
    if (has_hidden_component(path)) return false;
    return ignore::match_path(*matcher_, path) == ignore::TypeMatch::Select;
}

FileTypeFilter create_file_type_filter() {
    ignore::TypeMatcherBuilder builder;
    ignore::add_default_types(builder);
    ignore::select_all_types(builder);
    auto matcher = ignore::build_type_matcher(builder);
    if (!matcher) {
        const Error error(matcher.error().error_message());
        broken_invariant(error.message());
    }
    return FileTypeFilter(std::make_unique<ignore::TypeMatcher>(std::move(*matcher)));
}

}  // namespace pindle
