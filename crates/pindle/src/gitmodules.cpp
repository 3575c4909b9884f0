/*
 * Reads Git configuration text one character at a time into a list of submodule names and paths,
 * and checks whether a path climbs out of its root. The main loop looks at the first significant
 * character and hands over to the section or variable reader. A section header selects the current
 * entry, and the `path` variables after it write into that entry. Syntax is checked in every
 * section, even where the content is dropped, and the first error ends the parse.
 */
#include "gitmodules.h"

#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "text.h"

namespace pindle::git {

namespace {

using text::ascii_lower;
using text::is_ascii_whitespace;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) { return is_alpha(c) || (c >= '0' && c <= '9'); }
bool is_key_char(char c) { return is_alnum(c) || c == '-'; }

class ConfigParser {
public:
    // Skips a UTF-8 byte order mark, which would otherwise be rejected as a bad first character.
    explicit ConfigParser(std::string_view text) : text_(text) {
        if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    }

    // Moves the entries out at the end, so a parser is good for one run. A header ends at its `]`
    // and not at the line end, so `[submodule "a"] path = x` works on one line.
    Result<std::vector<GitmodulesEntry>> run() {
        for (;;) {
            int c = next();
            if (c < 0) return std::move(entries_);
            if (c == '\n' || is_ascii_whitespace(static_cast<char>(c))) continue;
            if (c == '#' || c == ';') {
                skip_line();
                continue;
            }
            if (c == '[') {
                if (auto s = section_header(); !s) return fail(std::move(s.error()));
                continue;
            }
            if (is_alpha(static_cast<char>(c))) {
                if (auto v = variable(static_cast<char>(c)); !v) return fail(std::move(v.error()));
                continue;
            }
            return bad_line();
        }
    }

private:
    // Returns -1 at the end of the text. The cast through unsigned char keeps the byte 0xFF from
    // looking like that end.
    int next() {
        if (pos_ >= text_.size()) return -1;
        char c = text_[pos_++];
        if (c == '\n') ++line_;
        return static_cast<unsigned char>(c);
    }
    void back() {
        --pos_;
        if (text_[pos_] == '\n') --line_;
    }
    void skip_line() {
        int c;
        do c = next();
        while (c >= 0 && c != '\n');
    }
    std::unexpected<Error> bad_line() const {
        return fail(fmt::format("bad config line {} in file .gitmodules", line_));
    }

    // Runs from just after the `[`. The section name is lowered as it is read, while a quoted
    // subsection keeps its case: `[Submodule "Lib"]` gives `submodule` and `Lib`.
    Status section_header() {
        std::string name;
        int c;
        for (;;) {
            c = next();
            if (c < 0) return bad_line();
            if (c == ']') break;
            if (is_ascii_whitespace(static_cast<char>(c)) && c != '\n') {
                // Extended form: [section "subsection"].
                do c = next();
                while (c == ' ' || c == '\t');
                if (c != '"' || name.empty()) return bad_line();
                std::string sub;
                for (;;) {
                    c = next();
                    if (c < 0 || c == '\n') return bad_line();
                    if (c == '"') break;
                    // A backslash only makes the next character literal here, so `\t` gives `t`
                    // and not a tab as it does in a value.
                    if (c == '\\') {
                        c = next();
                        if (c < 0 || c == '\n') return bad_line();
                    }
                    sub.push_back(static_cast<char>(c));
                }
                if (next() != ']') return bad_line();
                enter(name, std::move(sub), true);
                return {};
            }
            char ch = static_cast<char>(c);
            if (!is_key_char(ch) && ch != '.') return bad_line();
            name.push_back(ascii_lower(ch));
        }
        if (name.empty()) return bad_line();
        // Old form: [section.subsection], the subsection in lower case.
        if (auto dot = name.find('.'); dot != std::string::npos) {
            // Only the first dot splits, so `submodule.a.b` has the subsection `a.b`.
            std::string sub = name.substr(dot + 1);
            name.resize(dot);
            enter(name, std::move(sub), true);
        } else {
            enter(name, {}, false);
        }
        return {};
    }

    void enter(const std::string& section, std::string sub, bool has_sub) {
        // Deselects first, so that variables of an unrelated section cannot land in the previous
        // submodule.
        current_ = -1;
        if (section != "submodule" || !has_sub) return;
        // A repeated name selects its first entry again. The map holds indexes because push_back
        // may relocate the entries.
        auto [it, inserted] = index_of_.try_emplace(sub, entries_.size());
        if (inserted) entries_.push_back(GitmodulesEntry{sub, std::nullopt});
        current_ = static_cast<long>(it->second);
    }

    Status variable(char first) {
        std::string name(1, ascii_lower(first));
        int c;
        for (;;) {
            c = next();
            if (c < 0 || !is_key_char(static_cast<char>(c))) break;
            name.push_back(ascii_lower(static_cast<char>(c)));
        }
        while (c == ' ' || c == '\t') c = next();
        // Stays unset for a bare `path`, whereas `path =` sets an empty string.
        std::optional<std::string> value;
        if (c == '=') {
            auto v = parse_value();
            if (!v) return fail(std::move(v.error()));
            value = std::move(*v);
        } else if (c < 0 || c == '\n') {
            // A variable without a value.
        } else if (c == '#' || c == ';') {
            skip_line();
        } else if (c == '\r') {
            c = next();
            if (c >= 0 && c != '\n') return bad_line();
        } else {
            return bad_line();
        }
        // A later `path` replaces an earlier one, and a bare one clears it.
        if (current_ >= 0 && name == "path") entries_[static_cast<std::size_t>(current_)].path = std::move(value);
        return {};
    }

    // Reads up to the line end, joining continued lines. Quotes may open and close anywhere in the
    // value and are dropped, so `a" b "c` gives `a b c`.
    Result<std::string> parse_value() {
        std::string value;
        bool quote = false;
        bool comment = false;
        std::size_t spaces = 0;
        for (;;) {
            int c = next();
            if (c < 0 || c == '\n') {
                if (quote) return bad_line();
                return value;
            }
            if (comment) continue;
            char ch = static_cast<char>(c);
            if (is_ascii_whitespace(ch) && !quote) {
                // Unquoted whitespace is only counted until another character follows. That drops
                // it at both ends: ` a  b  # x` gives `a  b`.
                if (!value.empty()) ++spaces;
                continue;
            }
            if (!quote && (ch == ';' || ch == '#')) {
                comment = true;
                continue;
            }
            for (; spaces > 0; --spaces) value.push_back(' ');
            if (ch == '\\') {
                c = next();
                switch (c) {
                    // The line goes on after an escaped line feed, inside quotes too.
                    case '\n': continue;
                    case 't': ch = '\t'; break;
                    case 'b': ch = '\b'; break;
                    case 'n': ch = '\n'; break;
                    case '\\': ch = '\\'; break;
                    case '"': ch = '"'; break;
                    default:
                        if (c == '\r' && pos_ < text_.size() && text_[pos_] == '\n') {
                            next();
                            continue;
                        }
                        return bad_line();
                }
                value.push_back(ch);
                continue;
            }
            if (ch == '"') {
                quote = !quote;
                continue;
            }
            value.push_back(ch);
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    int line_ = 1;
    // Index into entries_ of the selected submodule, or -1 when variables are to be ignored.
    long current_ = -1;
    std::vector<GitmodulesEntry> entries_;
    std::unordered_map<std::string, std::size_t> index_of_;
};

}  // namespace

Result<std::vector<GitmodulesEntry>> parse_gitmodules(std::string_view text) { return ConfigParser(text).run(); }

// Works on the text alone, without touching the file system, and treats both slashes as
// separators.
bool is_acceptable_submodule_path(std::string_view path) {
    if (path.empty()) return false;
    if (path.front() == '/' || path.front() == '\\') return false;
    if (path.size() >= 2 && path[1] == ':' && is_alpha(path[0])) return false;  // a drive prefix
    // Directories below the root so far. It may return to zero but not pass it: `a/../b` is
    // accepted, `a/../../b` fails at the second `..`.
    long depth = 0;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view component = path.substr(start, end - start);
        if (component == "..") {
            if (--depth < 0) return false;
        } else if (!component.empty() && component != ".") {
            ++depth;
        }
        start = end + 1;
    }
    return true;
}

}  // namespace pindle::git
