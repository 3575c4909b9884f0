/*
 * Turns the argument list into either a filled Cli or the text and exit code that end the program.
 * parse_cli_args makes one pass from left to right, looks each option up in kOptions, checks its
 * value by type and hands it to a store function; whatever follows the options becomes the
 * command. It neither prints nor exits, which leaves that to parse_cli, the wrapper for the real
 * process. An error returns at once, so the first one met is the one reported.
 */
#include "cli.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "text.h"
#include "win32.h"

namespace sandbox {

namespace {

constexpr std::string_view kProgramName = "velmorasandbox";
constexpr std::string_view kAbout = "Sandboxing helper for Calderwick shell-exec";

// Selects how parse_cli_args treats a value: None refuses one, Path must not be empty but may be
// any bytes, Text must be valid UTF-8 but may be empty, and Port must pass parse_port.
enum class ValueType { None, Path, Text, Port };

struct OptionDef {
    std::string_view name;        // without the leading "--"
    std::string_view value_name;  // shown in messages
    ValueType type;
};

// Declaration order of the command line.
constexpr std::array<OptionDef, 11> kOptions = {{
    {"policy", "POLICY", ValueType::Path},
    {"policy-json", "POLICY_JSON", ValueType::Text},
    {"run-proxy", "RUN_PROXY", ValueType::None},
    {"run-socket-forwarder", "RUN_SOCKET_FORWARDER", ValueType::None},
    {"forwarder-socket", "FORWARDER_SOCKET", ValueType::Path},
    {"forwarder-socks-socket", "FORWARDER_SOCKS_SOCKET", ValueType::Path},
    {"forwarder-http-port", "FORWARDER_HTTP_PORT", ValueType::Port},
    {"forwarder-socks-port", "FORWARDER_SOCKS_PORT", ValueType::Port},
    {"run-linux-inner", "RUN_LINUX_INNER", ValueType::None},
    {"linux-network-mode", "LINUX_NETWORK_MODE", ValueType::Text},
    {"preflight-only", "PREFLIGHT_ONLY", ValueType::None},
}};

// The file name the program was started under, or the declared name when it
// has none or it is not valid Unicode.
std::string program_name(std::span<const std::string> args) {
    if (args.empty()) return std::string(kProgramName);
    const auto name = path_file_name(args[0]);
    if (!name || !is_valid_utf8(*name)) return std::string(kProgramName);
    return std::string(*name);
}

std::string usage_line(std::string_view name) { return fmt::format("Usage: {} [OPTIONS] [COMMAND]...", name); }

// Lists only --policy, --preflight-only and the help; the other nine entries of kOptions are
// accepted without being shown here.
std::string help_text(std::string_view name) {
    return fmt::format(
        "{}\n"
        "\n"
        "{}\n"
        "\n"
        "Arguments:\n"
        "  [COMMAND]...  Command to execute under sandbox (everything after --)\n"
        "\n"
        "Options:\n"
        "      --policy <POLICY>  Path to the unified policy file (JSON). The file contains the "
        "sandbox filesystem policy, optional network filtering policy, and the network-strict flag\n"
        "      --preflight-only   Only perform sandbox preflight (no exec); exits 0 on success, 2 "
        "if unsupported\n"
        "  -h, --help             Print help\n",
        kAbout, usage_line(name));
}

CliExit usage_error(std::string_view name, std::string_view message) {
    return CliExit{2, "",
                   fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, usage_line(name))};
}

// Gives "--policy <POLICY>" for an option with a value and plain "--run-proxy" for a flag, whose
// value_name is thus not shown.
std::string option_display(const OptionDef& decl) {
    if (decl.type == ValueType::None) return fmt::format("--{}", decl.name);
    return fmt::format("--{} <{}>", decl.name, decl.value_name);
}

// The pointer leads into kOptions itself, and parse_cli_args derives the option's index from it.
// Names must match in full; abbreviations are not found.
const OptionDef* find_option(std::string_view name) {
    for (const auto& decl : kOptions) {
        if (decl.name == name) return &decl;
    }
    return nullptr;
}

bool is_help(std::string_view arg) { return arg == "-h" || arg == "--help"; }

// "--name" or "--name=value" of a declared option (the help option included).
bool is_declared_option(std::string_view arg) {
    if (arg == "-h") return true;
    if (!arg.starts_with("--")) return false;
    std::string_view name = arg.substr(2);
    if (const auto eq = name.find('='); eq != std::string_view::npos) name = name.substr(0, eq);
    return name == "help" || find_option(name) != nullptr;
}

// A name without a branch here is dropped silently, so a new Path or Text entry in kOptions needs
// its own branch.
void store(Cli& cli, std::string_view name, std::string value) {
    if (name == "policy")
        cli.policy = std::move(value);
    else if (name == "policy-json")
        cli.policy_json = std::move(value);
    else if (name == "forwarder-socket")
        cli.forwarder_socket = std::move(value);
    else if (name == "forwarder-socks-socket")
        cli.forwarder_socks_socket = std::move(value);
    else if (name == "linux-network-mode")
        cli.linux_network_mode = std::move(value);
}

// Every name but the HTTP one lands in the SOCKS port, so a third Port option would need a branch
// before the else.
void store_port(Cli& cli, std::string_view name, std::uint16_t port) {
    if (name == "forwarder-http-port")
        cli.forwarder_http_port = port;
    else
        cli.forwarder_socks_port = port;
}

void store_flag(Cli& cli, std::string_view name) {
    if (name == "run-proxy")
        cli.run_proxy = true;
    else if (name == "run-socket-forwarder")
        cli.run_socket_forwarder = true;
    else if (name == "run-linux-inner")
        cli.run_linux_inner = true;
    else if (name == "preflight-only")
        cli.preflight_only = true;
}

}  // namespace

std::variant<Cli, CliExit> parse_cli_args(std::span<const std::string> args) {
    const std::string name = program_name(args);
    Cli cli;
    // Runs parallel to kOptions, one mark for each declared option, to catch repeats.
    std::array<bool, kOptions.size()> given{};
    std::size_t i = 1;
    // Stays at the end when no command is found, which leaves the command empty.
    std::size_t command_start = args.size();
    while (i < args.size()) {
        const std::string_view arg = args[i];
        // Tested before the option lookup, which would find no such name and keep the "--" as the
        // command's first word.
        if (arg == "--") {
            command_start = i + 1;
            break;
        }
        // Counts only before the command starts: in "ls --help" the loop has already stopped at
        // "ls".
        if (is_help(arg)) return CliExit{0, help_text(name), ""};
        // Single-dash arguments such as "-x" also begin the command, since "-h" is the only short
        // option.
        if (!arg.starts_with("--")) {
            command_start = i;
            break;
        }
        std::string_view option_name = arg.substr(2);
        std::optional<std::string_view> inline_value;
        if (const auto eq = option_name.find('='); eq != std::string_view::npos) {
            inline_value = option_name.substr(eq + 1);
            option_name = option_name.substr(0, eq);
        }
        if (option_name == "help") {
            // The value is present here: a bare "--help" was answered above, so only the form with
            // "=" gets this far.
            return usage_error(name, fmt::format("unexpected value '{}' for '--help' found; no more "
                                                 "were expected",
                                                 *inline_value));
        }
        const OptionDef* decl = find_option(option_name);
        if (decl == nullptr) {
            // An undeclared option begins the command.
            command_start = i;
            break;
        }
        const auto index = static_cast<std::size_t>(decl - kOptions.data());
        if (given[index]) {
            return usage_error(name,
                               fmt::format("the argument '{}' cannot be used multiple times", option_display(*decl)));
        }
        given[index] = true;
        ++i;

        if (decl->type == ValueType::None) {
            // Tests for the "=" and not for text after it, so "--run-proxy=" is refused too.
            if (inline_value) {
                return usage_error(name, fmt::format("unexpected value '{}' for '{}' found; no more were "
                                                     "expected",
                                                     *inline_value, option_display(*decl)));
            }
            store_flag(cli, decl->name);
            continue;
        }

        std::string value;
        // An inline value is taken as it stands, even "--policy=--". A separate one must not be
        // "--" or a declared option: "--policy --run-proxy" lacks a value, while "--policy
        // --other" takes "--other" as the path.
        if (inline_value) {
            value = std::string(*inline_value);
        } else if (i < args.size() && args[i] != "--" && !is_declared_option(args[i])) {
            value = args[i];
            ++i;
        } else {
            return usage_error(
                name, fmt::format("a value is required for '{}' but none was supplied", option_display(*decl)));
        }

        switch (decl->type) {
            case ValueType::Path:
                // Reached by "--policy=" or an empty separate argument; both count as no value.
                if (value.empty()) {
                    return usage_error(
                        name, fmt::format("a value is required for '{}' but none was supplied", option_display(*decl)));
                }
                store(cli, decl->name, std::move(value));
                break;
            case ValueType::Text:
                if (!is_valid_utf8(value)) {
                    return usage_error(name, "invalid UTF-8 was detected in one or more arguments");
                }
                store(cli, decl->name, std::move(value));
                break;
            case ValueType::Port: {
                auto port = parse_port(value);
                if (!port) {
                    return usage_error(name, fmt::format("invalid value '{}' for '{}': {}", value,
                                                         option_display(*decl), port_parse_error_text(port.error())));
                }
                store_port(cli, decl->name, *port);
                break;
            }
            // Flags went back to the loop before the switch; the case only completes the
            // enumeration.
            case ValueType::None: break;
        }
    }
    // The words are copied unchanged, including any later "--". A trailing "--" leaves nothing to
    // copy, and the empty command is no usage error here.
    for (std::size_t k = command_start; k < args.size(); ++k) {
        if (!is_valid_utf8(args[k])) {
            return usage_error(name, "invalid UTF-8 was detected in one or more arguments");
        }
        cli.command.push_back(args[k]);
    }
    return cli;
}

Cli parse_cli(int argc, char** argv) {
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(argc));
    for (int k = 0; k < argc; ++k) args.emplace_back(argv[k]);
    auto outcome = parse_cli_args(args);
    if (auto* cli = std::get_if<Cli>(&outcome)) return std::move(*cli);
    const auto& exit = std::get<CliExit>(outcome);
    // A failed write is ignored, so the exit code stays the one the parse chose.
    if (!exit.stdout_text.empty()) (void)win32::write_all(STDOUT_FILENO, exit.stdout_text);
    if (!exit.stderr_text.empty()) (void)win32::write_all(STDERR_FILENO, exit.stderr_text);
    std::exit(exit.code);
}

}  // namespace sandbox
