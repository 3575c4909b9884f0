#include "path_components.h"

namespace ignore {

namespace path_detail {

namespace {

bool is_any_separator(char c) { return c == '\\' || c == '/'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// End of the piece that starts at `from`, stopping at a separator.
std::size_t piece_end(std::string_view path, std::size_t from, bool verbatim) {
    while (from < path.size() && !is_separator(path[from], verbatim)) ++from;
    return from;
}

}  // namespace

std::size_t prefix_length(std::string_view path, bool& verbatim) {
    verbatim = false;
    if (path.size() >= 2 && is_any_separator(path[0]) && is_any_separator(path[1])) {
        if (path.size() >= 4 && path[0] == '\\' && path[1] == '\\' && path[2] == '?' && path[3] == '\\') {
            // \\?\UNC\server\share, \\?\C:, \\?\name
            verbatim = true;
            const std::string_view rest = path.substr(4);
            if (rest.starts_with("UNC\\")) {
                // The share, when there is one, belongs to the prefix; a
                // separator with no share after it does not.
                std::size_t end = piece_end(path, 8, true);
                if (end + 1 < path.size() && !is_separator(path[end + 1], true)) end = piece_end(path, end + 1, true);
                return end;
            }
            // Only an exact drive ("C:" alone or before "\") is a drive here.
            if (rest.size() >= 2 && is_ascii_letter(rest[0]) && rest[1] == ':' &&
                (rest.size() == 2 || rest[2] == '\\')) {
                return 6;
            }
            return piece_end(path, 4, true);
        }
        if (path.size() >= 4 && path[2] == '.' && is_any_separator(path[3])) {
            // \\.\device
            return piece_end(path, 4, false);
        }
        // \\server\share: both names must be there; otherwise there is no
        // prefix and the path is rooted.
        if (path.size() > 2 && !is_any_separator(path[2])) {
            const std::size_t server_end = piece_end(path, 2, false);
            if (server_end + 1 < path.size() && !is_any_separator(path[server_end + 1])) {
                return piece_end(path, server_end + 1, false);
            }
        }
        return 0;
    }
    if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') return 2;
    return 0;
}

}  // namespace path_detail

std::optional<std::string_view> file_name(std::string_view path) {
    // Fast path: without a prefix, the file name is the last piece after the
    // last separator unless that piece is "." (dropped, so the walk decides).
    bool verbatim = false;
    if (path_detail::prefix_length(path, verbatim) == 0) {
        std::size_t end = path.size();
        while (end > 0 && path_detail::is_separator(path[end - 1], false)) --end;
        if (end == 0) return std::nullopt;
        std::size_t begin = end;
        while (begin > 0 && !path_detail::is_separator(path[begin - 1], false)) --begin;
        const std::string_view piece = path.substr(begin, end - begin);
        if (piece == "..") return std::nullopt;
        if (piece != ".") return piece;
    }
    std::optional<std::string_view> last;
    visit_components(path, [&](const PathComponent& c) {
        if (c.kind == ComponentKind::Normal) {
            last = c.text;
        } else {
            last.reset();
        }
        return true;
    });
    return last;
}

}  // namespace ignore
