// Components of a path, split by the Windows path rules on every platform:
// "/" and "\" both separate, a drive or device prefix and a leading separator
// are components of their own, "." counts only as the first component of a
// relative path and is dropped elsewhere, ".." is the parent directory. The
// walk works in place: components are views into the caller's text.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace ignore {

enum class ComponentKind { Prefix, RootDir, CurDir, ParentDir, Normal };

struct PathComponent {
    ComponentKind kind;
    std::string_view text;
};

namespace path_detail {

// Length of a leading prefix ("C:", "\\server\share", "\\?\...", "\\.\dev")
// and whether it is a verbatim one (after which only "\" separates).
std::size_t prefix_length(std::string_view path, bool& verbatim);

inline bool is_separator(char c, bool verbatim) { return c == '\\' || (!verbatim && c == '/'); }

}  // namespace path_detail

// Calls visit(PathComponent) for each component in order, until visit
// returns false. Returns false when it was stopped early.
template <class Visit>
bool visit_components(std::string_view path, Visit&& visit) {
    bool verbatim = false;
    const std::size_t prefix = path_detail::prefix_length(path, verbatim);
    std::size_t i = 0;
    if (prefix > 0) {
        if (!visit(PathComponent{ComponentKind::Prefix, path.substr(0, prefix)})) return false;
        i = prefix;
    }
    bool rooted = false;
    if (i < path.size() && path_detail::is_separator(path[i], verbatim)) {
        rooted = true;
        if (!visit(PathComponent{ComponentKind::RootDir, path.substr(i, 1)})) return false;
    }
    bool first = true;
    while (i < path.size()) {
        while (i < path.size() && path_detail::is_separator(path[i], verbatim)) ++i;
        if (i >= path.size()) break;
        std::size_t end = i;
        while (end < path.size() && !path_detail::is_separator(path[end], verbatim)) ++end;
        const std::string_view piece = path.substr(i, end - i);
        i = end;
        const bool was_first = first;
        first = false;
        if (piece == ".") {
            if (was_first && prefix == 0 && !rooted) {
                if (!visit(PathComponent{ComponentKind::CurDir, piece})) return false;
            }
            continue;
        }
        const ComponentKind kind = piece == ".." ? ComponentKind::ParentDir : ComponentKind::Normal;
        if (!visit(PathComponent{kind, piece})) return false;
    }
    return true;
}

// The file name of a path: its last component when that is a normal one.
std::optional<std::string_view> file_name(std::string_view path);

}  // namespace ignore
