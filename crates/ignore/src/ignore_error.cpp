/*
 * Builds the variants of an error and renders them as text in three ways. The factories take
 * ownership of their arguments and store them in the variant; an error that wraps another keeps it
 * in a heap box, so errors form a tree. The renderings visit that variant, and the message and
 * debug forms recurse through wrappers and partial lists down to the leaves, while the description
 * looks only at the outermost variant. System error codes and quoted strings go through the local
 * helpers, so the debug form stays on one line even when a path or glob contains a newline.
 */
#include "ignore_error.h"

#include <fmt/format.h>

#include "utf8.h"

namespace ignore {

namespace {

// Merges several lambdas into one visitor by inheriting the call operator of each. The visitors
// below have no catch-all lambda, so a new alternative in Error::Variant fails to compile until
// each of them handles it.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
// Lets `Overload{...}` deduce its bases from the lambdas, whose types have no name to write out.
template <class... F>
Overload(F...) -> Overload<F...>;

constexpr const char* DEPRECATED_DESCRIPTION =
    "description is deprecated: use the error message (display form) instead";

// A text in double quotes, with quotes, backslashes and control characters
// escaped; an ill-formed byte shows as \xNN.
std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t len = 0;
        bool valid = false;
        // The loop advances by `len` alone, in both branches, so decode must report at least 1 for
        // each position before the end.
        const char32_t c = utf8::decode(text, i, len, valid);
        if (!valid) {
            for (std::size_t k = 0; k < len; ++k) {
                // The cast keeps a byte such as 0xFF at 255, giving \xff; a signed char would
                // format as a negative number.
                out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i + k]));
            }
            i += len;
            continue;
        }
        switch (c) {
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            case U'\n': out += "\\n"; break;
            case U'\r': out += "\\r"; break;
            case U'\t': out += "\\t"; break;
            case U'\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
                } else {
                    // Copies the source bytes instead of encoding `c` again, so printable
                    // non-ASCII text stays readable.
                    out.append(text.substr(i, len));
                }
        }
        i += len;
    }
    out += '"';
    return out;
}

// Only codes of the two standard categories carry an operating system number worth showing; for
// ENOENT on Linux this gives "No such file or directory (os error 2)". Codes of other categories
// show their message alone.
std::string io_message(const std::error_code& code) {
    if (code.category() == std::system_category() || code.category() == std::generic_category()) {
        return fmt::format("{} (os error {})", code.message(), code.value());
    }
    return code.message();
}

std::string io_debug(const std::error_code& code) {
    if (code.category() == std::system_category() || code.category() == std::generic_category()) {
        return fmt::format("Os {{ code: {}, message: {} }}", code.value(), debug_quoted(code.message()));
    }
    // The category name is included because a number from a custom category means nothing without
    // it.
    return fmt::format("Custom {{ category: {}, code: {}, message: {} }}", debug_quoted(code.category().name()),
                       code.value(), debug_quoted(code.message()));
}

}  // namespace

// The parameter hides the namespace of the same name, but lookup before `::` considers only
// namespaces and types, so `errors::Partial` still finds the struct.
Error Error::partial(std::vector<Error> errors) { return Error(errors::Partial{std::move(errors)}); }

// The wrapped error is boxed because an Error cannot contain another by value. The renderings
// dereference the box unchecked: it must be non-null, which the factories ensure, but moving from
// a wrapper empties it, so do not render an error after moving it away.
Error Error::with_line_number(std::uint64_t line, Error err) {
    return Error(errors::WithLineNumber{line, std::make_unique<Error>(std::move(err))});
}

Error Error::with_path(std::filesystem::path path, Error err) {
    return Error(errors::WithPath{std::move(path), std::make_unique<Error>(std::move(err))});
}

Error Error::with_depth(std::size_t depth, Error err) {
    return Error(errors::WithDepth{depth, std::make_unique<Error>(std::move(err))});
}

Error Error::loop(std::filesystem::path ancestor, std::filesystem::path child) {
    return Error(errors::Loop{std::move(ancestor), std::move(child)});
}

Error Error::io(std::error_code code) { return Error(errors::Io{code}); }

Error Error::glob(std::optional<std::string> glob, std::string err) {
    return Error(errors::Glob{std::move(glob), std::move(err)});
}

Error Error::unrecognized_file_type(std::string name) { return Error(errors::UnrecognizedFileType{std::move(name)}); }

Error Error::invalid_definition() { return Error(errors::InvalidDefinition{}); }

std::string Error::error_message() const {
    return std::visit(
        Overload{
            [](const errors::Partial& e) {
                // One message per line, and an empty list gives an empty string. A wrapper around
                // a partial error prefixes only its first line: path "p" around "x" and "y" gives
                // "p: x", then "y".
                std::string out;
                for (std::size_t i = 0; i < e.errors.size(); ++i) {
                    if (i > 0) out += '\n';
                    out += e.errors[i].error_message();
                }
                return out;
            },
            [](const errors::WithLineNumber& e) { return fmt::format("line {}: {}", e.line, e.err->error_message()); },
            [](const errors::WithPath& e) { return fmt::format("{}: {}", e.path.string(), e.err->error_message()); },
            [](const errors::WithDepth& e) { return e.err->error_message(); },
            [](const errors::Loop& e) {
                return fmt::format("File system loop found: {} points to an ancestor {}", e.child.string(),
                                   e.ancestor.string());
            },
            [](const errors::Io& e) { return io_message(e.code); },
            [](const errors::Glob& e) {
                if (!e.glob) return e.err;
                return fmt::format("error parsing glob '{}': {}", *e.glob, e.err);
            },
            [](const errors::UnrecognizedFileType& e) { return fmt::format("unrecognized file type: {}", e.name); },
            [](const errors::InvalidDefinition&) {
                return std::string("invalid definition (format is type:glob, e.g., html:*.html)");
            },
        },
        value_);
}

// Wrappers do not forward to the inner error. Literals are wrapped in std::string because
// std::visit needs the same return type from every lambda.
std::string Error::description() const {
    return std::visit(Overload{
                          [](const errors::Partial&) { return std::string("partial error"); },
                          [](const errors::WithLineNumber&) { return std::string(DEPRECATED_DESCRIPTION); },
                          [](const errors::WithPath&) { return std::string(DEPRECATED_DESCRIPTION); },
                          [](const errors::WithDepth&) { return std::string(DEPRECATED_DESCRIPTION); },
                          [](const errors::Loop&) { return std::string("file system loop found"); },
                          [](const errors::Io&) { return std::string(DEPRECATED_DESCRIPTION); },
                          [](const errors::Glob& e) { return e.err; },
                          [](const errors::UnrecognizedFileType&) { return std::string("unrecognized file type"); },
                          [](const errors::InvalidDefinition&) { return std::string("invalid definition"); },
                      },
                      value_);
}

// Depth 2 around an ENOENT code gives, on Linux, WithDepth { depth: 2, err: Io(Os { code: 2,
// message: "No such file or directory" }) }.
std::string Error::debug_text() const {
    return std::visit(Overload{
                          [](const errors::Partial& e) {
                              std::string out = "Partial([";
                              for (std::size_t i = 0; i < e.errors.size(); ++i) {
                                  if (i > 0) out += ", ";
                                  out += e.errors[i].debug_text();
                              }
                              return out + "])";
                          },
                          [](const errors::WithLineNumber& e) {
                              return fmt::format("WithLineNumber {{ line: {}, err: {} }}", e.line, e.err->debug_text());
                          },
                          [](const errors::WithPath& e) {
                              return fmt::format("WithPath {{ path: {}, err: {} }}", debug_quoted(e.path.string()),
                                                 e.err->debug_text());
                          },
                          [](const errors::WithDepth& e) {
                              return fmt::format("WithDepth {{ depth: {}, err: {} }}", e.depth, e.err->debug_text());
                          },
                          [](const errors::Loop& e) {
                              return fmt::format("Loop {{ ancestor: {}, child: {} }}",
                                                 debug_quoted(e.ancestor.string()), debug_quoted(e.child.string()));
                          },
                          [](const errors::Io& e) { return fmt::format("Io({})", io_debug(e.code)); },
                          [](const errors::Glob& e) {
                              // Keeps a missing glob apart from an empty one: None against
                              // Some("").
                              const std::string glob =
                                  e.glob ? fmt::format("Some({})", debug_quoted(*e.glob)) : std::string("None");
                              return fmt::format("Glob {{ glob: {}, err: {} }}", glob, debug_quoted(e.err));
                          },
                          [](const errors::UnrecognizedFileType& e) {
                              return fmt::format("UnrecognizedFileType({})", debug_quoted(e.name));
                          },
                          [](const errors::InvalidDefinition&) { return std::string("InvalidDefinition"); },
                      },
                      value_);
}

}  // namespace ignore
