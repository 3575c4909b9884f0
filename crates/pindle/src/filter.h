// Path filters: decide, for every file the index builder meets, whether it is
// read and indexed. Three kinds: accept everything, reject paths with a hidden
// component, or accept only files whose name matches a built-in file type.
// Paths are split the way Windows splits them, on every platform: "/" and "\"
// both separate components (a submodule's files arrive as `sub\dir/a.c`).
#pragma once

#include <memory>
#include <string_view>

namespace ignore {
class TypeMatcher;
}

namespace pindle {

// The one operation of a filter. Filters are immutable once created;
// `accepts` is called from many threads at once and never fails.
class PathFilter {
public:
    virtual ~PathFilter() = default;

    // True when the file at this repository-relative path is read and indexed.
    virtual bool accepts(std::string_view path) const = 0;
};

// Accepts every path.
class NoFilter final : public PathFilter {
public:
    bool accepts(std::string_view path) const override;
};

// Rejects a path when one of its normal components begins with ".".
class HiddenFileFilter final : public PathFilter {
public:
    bool accepts(std::string_view path) const override;
};

// Rejects hidden paths, then accepts a file only when its file name matches
// one of the built-in file types.
class FileTypeFilter final : public PathFilter {
public:
    explicit FileTypeFilter(std::unique_ptr<ignore::TypeMatcher> matcher);
    ~FileTypeFilter() override;
    FileTypeFilter(FileTypeFilter&&) noexcept;
    FileTypeFilter& operator=(FileTypeFilter&&) noexcept;

    bool accepts(std::string_view path) const override;

private:
    std::unique_ptr<ignore::TypeMatcher> matcher_;
};

// Builds the file-type filter from the whole built-in table with every type
// selected. Returns only on success: a failure is a broken internal invariant
// and ends the program (exit 101).
FileTypeFilter create_file_type_filter();

// True when a normal component of the path is valid UTF-8, not empty and
// begins with ".".
bool has_hidden_component(std::string_view path);

}  // namespace pindle
