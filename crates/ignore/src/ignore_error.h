// The one error type of the file-type library: a closed set of variants, some
// wrapping other errors. Three renderings: the message (`error_message`), a
// short `description`, and a one-line structural `debug_text`. No variant
// reports an underlying cause.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace ignore {

class Error;

namespace errors {

struct Partial {
    std::vector<Error> errors;
};
struct WithLineNumber {
    std::uint64_t line;
    std::unique_ptr<Error> err;
};
struct WithPath {
    std::filesystem::path path;
    std::unique_ptr<Error> err;
};
struct WithDepth {
    std::size_t depth;
    std::unique_ptr<Error> err;
};
struct Loop {
    std::filesystem::path ancestor;
    std::filesystem::path child;
};
struct Io {
    std::error_code code;
};
struct Glob {
    std::optional<std::string> glob;  // the glob that failed, when there is one
    std::string err;                  // the description of the fault
};
struct UnrecognizedFileType {
    std::string name;
};
struct InvalidDefinition {};

}  // namespace errors

class Error {
public:
    // Alternatives in the variant order 0..8.
    using Variant =
        std::variant<errors::Partial, errors::WithLineNumber, errors::WithPath, errors::WithDepth, errors::Loop,
                     errors::Io, errors::Glob, errors::UnrecognizedFileType, errors::InvalidDefinition>;

    Error(Variant value) : value_(std::move(value)) {}  // NOLINT: implicit by design

    static Error partial(std::vector<Error> errors);
    static Error with_line_number(std::uint64_t line, Error err);
    static Error with_path(std::filesystem::path path, Error err);
    static Error with_depth(std::size_t depth, Error err);
    static Error loop(std::filesystem::path ancestor, std::filesystem::path child);
    static Error io(std::error_code code);
    static Error glob(std::optional<std::string> glob, std::string err);
    static Error unrecognized_file_type(std::string name);
    static Error invalid_definition();

    const Variant& value() const { return value_; }

    // The display form.
    std::string error_message() const;
    // A short fixed text per variant (a Glob gives its `err` text).
    std::string description() const;
    // The structural debug rendering, on one line.
    std::string debug_text() const;
    // The error that caused this one: never any.
    const Error* source() const { return nullptr; }

private:
    Variant value_;
};

}  // namespace ignore
