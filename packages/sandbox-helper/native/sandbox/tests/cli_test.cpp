// Reading the command line into `Cli`: options, hidden options, where the
// command begins, the help and the usage errors.
#include "cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sandbox {
namespace {

// The parser takes the first element as the path the program was started under, so a path is put
// in front of the arguments here. Its last component is the name that the usage text shows, which
// is why the messages below say `velmorasandbox`.
std::variant<Cli, CliExit> parse(std::vector<std::string> args) {
    args.insert(args.begin(), "/opt/tools/velmorasandbox");
    return parse_cli_args(args);
}

// For command lines that must parse. An unexpected exit is recorded as a failure with its code and
// message, and an empty `Cli` comes back, so the caller goes on and its own comparisons may fail
// as well.
Cli parse_ok(std::vector<std::string> args) {
    auto outcome = parse(args);
    if (auto* exit = std::get_if<CliExit>(&outcome)) {
        ADD_FAILURE() << "unexpected exit " << exit->code << ": " << exit->stderr_text;
        return {};
    }
    return std::get<Cli>(outcome);
}

TEST(CliParse, NoArgumentsParse) { EXPECT_EQ(parse_ok({}), Cli{}); }

// Gives each option once, mixing the `--name value` and `--name=value` spellings, and compares the
// whole structure, so an option that lands in the wrong field is noticed too.
TEST(CliParse, EveryOption) {
    const Cli cli = parse_ok({"--policy", "/p.json", "--policy-json", "", "--run-proxy", "--run-socket-forwarder",
                              "--forwarder-socket=/s", "--forwarder-socks-socket", "/t", "--forwarder-http-port", "0",
                              "--forwarder-socks-port=+65535", "--run-linux-inner", "--linux-network-mode", "none",
                              "--preflight-only", "cmd", "arg"});
    Cli expected;
    expected.policy = "/p.json";
    // An empty text is a valid value for this option, while `--policy` and the two socket options
    // refuse one.
    expected.policy_json = "";
    expected.run_proxy = true;
    expected.run_socket_forwarder = true;
    expected.forwarder_socket = "/s";
    expected.forwarder_socks_socket = "/t";
    expected.forwarder_http_port = 0;
    // The argument was `+65535`: a leading plus sign is allowed, and this is the largest number
    // that fits a port. The other port takes the smallest, 0.
    expected.forwarder_socks_port = 65535;
    expected.run_linux_inner = true;
    expected.linux_network_mode = "none";
    expected.preflight_only = true;
    expected.command = {"cmd", "arg"};
    EXPECT_EQ(cli, expected);
}

TEST(CliParse, WhereTheCommandBegins) {
    struct Case {
        std::vector<std::string> args;
        // Without a value when the case expects that no `--policy` was read.
        std::optional<std::string> policy;
        std::vector<std::string> command;
    };
    // The command begins at the first word that is neither a known option nor the value of one, or
    // after a `--`, which is itself dropped. From there on everything belongs to the command:
    // `--policy p word --policy last` keeps policy `p`, and the second `--policy` is a plain word.
    // An unknown option such as `-x` or `--version` begins the command too, but right after
    // `--policy` the same `-x` is its value. `--policy=a=b` is split at the first equals sign
    // only.
    const std::vector<Case> cases = {
        {{"--policy", "p", "word", "--policy", "last"}, "p", {"word", "--policy", "last"}},
        {{"--", "-x", "--"}, std::nullopt, {"-x", "--"}},
        {{"--version"}, std::nullopt, {"--version"}},
        {{"-", "a"}, std::nullopt, {"-", "a"}},
        {{"-x", "--policy", "p"}, std::nullopt, {"-x", "--policy", "p"}},
        {{"--policy", "p", "cmd", "-h", "--help"}, "p", {"cmd", "-h", "--help"}},
        {{"--policy", "-x"}, "-x", {}},
        {{"--policy", "p", "", "b"}, "p", {"", "b"}},
        {{"--", ""}, std::nullopt, {""}},
        {{"--policy=a=b", "--"}, "a=b", {}},
    };
    for (const auto& c : cases) {
        const Cli cli = parse_ok(c.args);
        // The label is the first argument, so each case needs at least one.
        EXPECT_EQ(cli.policy, c.policy) << c.args[0];
        EXPECT_EQ(cli.command, c.command) << c.args[0];
    }
}

// JSON text with quotes, spaces and braces must arrive unchanged as one value, and a run without a
// command is no error.
TEST(CliParse, ProxyProtocolForm) {
    const std::string policy = R"({"allow": ["a.com"], "default": "deny"})";
    const Cli cli = parse_ok({"--run-proxy", "--policy-json", policy});
    EXPECT_TRUE(cli.run_proxy);
    EXPECT_EQ(cli.policy_json, policy);
    EXPECT_TRUE(cli.command.empty());
}

// Help wins over whatever stands around it: in the last case a valid option comes before `--help`
// and a command word after it.
TEST(CliParse, HelpGoesToStandardOutputWithZero) {
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"-h"}, {"--help"}, {"--policy", "p", "--help", "cmd"}}) {
        auto outcome = parse(args);
        // Stops the test here on a wrong outcome, since `std::get` would otherwise throw on the
        // next line.
        ASSERT_TRUE(std::holds_alternative<CliExit>(outcome));
        const auto& exit = std::get<CliExit>(outcome);
        EXPECT_EQ(exit.code, 0);
        EXPECT_EQ(exit.stderr_text, "");
        // Compared as a whole, spacing included. Options such as `--run-proxy` are accepted by the
        // parser but must not be listed here.
        EXPECT_EQ(exit.stdout_text,
                  "Sandboxing helper for Calderwick shell-exec\n"
                  "\n"
                  "Usage: velmorasandbox [OPTIONS] [COMMAND]...\n"
                  "\n"
                  "Arguments:\n"
                  "  [COMMAND]...  Command to execute under sandbox (everything after --)\n"
                  "\n"
                  "Options:\n"
                  "      --policy <POLICY>  Path to the unified policy file (JSON). The file contains "
                  "the sandbox filesystem policy, optional network filtering policy, and the "
                  "network-strict flag\n"
                  "      --preflight-only   Only perform sandbox preflight (no exec); exits 0 on "
                  "success, 2 if unsupported\n"
                  "  -h, --help             Print help\n");
    }
}

TEST(CliParse, UsageErrorsExitWithTwo) {
    struct Case {
        std::vector<std::string> args;
        // Only the part between `error: ` and the usage lines, which are the same for each case.
        std::string message;
    };
    // A known option is not taken as the value of the one before it, even in its `=` form, and
    // neither is `--`. Port numbers are judged digit by digit from the left: `70000x` is too large
    // before the `x` is reached, while `80a` fails on its letter. A switch refuses an attached
    // value, even an empty one. The UTF-8 check covers the command words after `--` as well: in
    // the last case the byte C3 must be followed by a continuation byte, and `(` is none.
    const std::vector<Case> cases = {
        {{"--policy", "a", "--policy", "b"}, "the argument '--policy <POLICY>' cannot be used multiple times"},
        {{"--run-proxy", "--run-proxy"}, "the argument '--run-proxy' cannot be used multiple times"},
        {{"--policy"}, "a value is required for '--policy <POLICY>' but none was supplied"},
        {{"--policy", "--"}, "a value is required for '--policy <POLICY>' but none was supplied"},
        {{"--policy", "--preflight-only"}, "a value is required for '--policy <POLICY>' but none was supplied"},
        {{"--policy", "-h"}, "a value is required for '--policy <POLICY>' but none was supplied"},
        {{"--policy-json", "--forwarder-socket=/x"},
         "a value is required for '--policy-json <POLICY_JSON>' but none was supplied"},
        {{"--policy", ""}, "a value is required for '--policy <POLICY>' but none was supplied"},
        {{"--policy="}, "a value is required for '--policy <POLICY>' but none was supplied"},
        {{"--forwarder-socket", ""},
         "a value is required for '--forwarder-socket <FORWARDER_SOCKET>' but none was supplied"},
        {{"--forwarder-socks-socket="},
         "a value is required for '--forwarder-socks-socket <FORWARDER_SOCKS_SOCKET>' but none was "
         "supplied"},
        {{"--forwarder-http-port", "65536"},
         "invalid value '65536' for '--forwarder-http-port <FORWARDER_HTTP_PORT>': number too large "
         "to fit in target type"},
        {{"--forwarder-http-port", "-1"},
         "invalid value '-1' for '--forwarder-http-port <FORWARDER_HTTP_PORT>': invalid digit found "
         "in string"},
        {{"--forwarder-socks-port="},
         "invalid value '' for '--forwarder-socks-port <FORWARDER_SOCKS_PORT>': cannot parse "
         "integer from empty string"},
        {{"--forwarder-socks-port", "80a"},
         "invalid value '80a' for '--forwarder-socks-port <FORWARDER_SOCKS_PORT>': invalid digit "
         "found in string"},
        {{"--forwarder-http-port", "+"},
         "invalid value '+' for '--forwarder-http-port <FORWARDER_HTTP_PORT>': invalid digit found "
         "in string"},
        {{"--forwarder-http-port", "70000x"},
         "invalid value '70000x' for '--forwarder-http-port <FORWARDER_HTTP_PORT>': number too "
         "large to fit in target type"},
        {{"--run-proxy=true"}, "unexpected value 'true' for '--run-proxy' found; no more were expected"},
        {{"--preflight-only="}, "unexpected value '' for '--preflight-only' found; no more were expected"},
        {{"--policy-json", "\xff"}, "invalid UTF-8 was detected in one or more arguments"},
        {{"--", "ok", "\xc3("}, "invalid UTF-8 was detected in one or more arguments"},
    };
    for (const auto& c : cases) {
        auto outcome = parse(c.args);
        // The expected message serves as the label, because many cases begin with the same
        // argument.
        ASSERT_TRUE(std::holds_alternative<CliExit>(outcome)) << c.message;
        const auto& exit = std::get<CliExit>(outcome);
        EXPECT_EQ(exit.code, 2) << c.message;
        EXPECT_EQ(exit.stdout_text, "");
        EXPECT_EQ(exit.stderr_text, "error: " + c.message +
                                        "\n\nUsage: velmorasandbox [OPTIONS] [COMMAND]...\n\n"
                                        "For more information, try '--help'.\n");
    }
}

TEST(CliParse, ValuesThatAreAccepted) {
    // The two bytes are not valid UTF-8, which `--policy-json` would refuse. Leading zeros in a
    // port do not make it octal: `00080` is 80.
    const Cli cli = parse_ok({"--policy", "\xff\xfe", "--linux-network-mode=", "--forwarder-http-port", "00080"});
    EXPECT_EQ(cli.policy, "\xff\xfe");  // paths need not be Unicode here
    EXPECT_EQ(cli.linux_network_mode, "");
    EXPECT_EQ(cli.forwarder_http_port, 80);
}

TEST(CliParse, ProgramNameInMessages) {
    // The missing value after `--policy` forces a usage error, which is the way to see the program
    // name. Backslashes separate path components like slashes do.
    auto named = parse_cli_args(std::vector<std::string>{"C:\\tools\\sbx.exe", "--policy"});
    EXPECT_NE(std::get<CliExit>(named).stderr_text.find("Usage: sbx.exe [OPTIONS]"), std::string::npos);
    // A name that is not valid UTF-8 is replaced by the built-in one, and the usage error is still
    // reported as usual.
    auto not_unicode = parse_cli_args(std::vector<std::string>{"/x/\xff", "--policy"});
    EXPECT_NE(std::get<CliExit>(not_unicode).stderr_text.find("Usage: velmorasandbox [OPTIONS]"), std::string::npos);
    // The last component of the path the program was started under.
    struct Case {
        std::string argv0;
        std::string name;
    };
    // Trailing separators and a final `.` are passed over, so `bin\sbx.exe\.` still gives
    // `sbx.exe`, and a drive prefix such as `C:` is cut off. When no name is left, or the last
    // component is `..`, the built-in name stands in.
    const std::vector<Case> cases = {
        {"sbx", "sbx"},
        {"./bin/sbx", "sbx"},
        {"/opt/bin/sbx/", "sbx"},
        {"bin\\sbx.exe\\.", "sbx.exe"},
        {"C:sbx.exe", "sbx.exe"},
        {"C:\\", "velmorasandbox"},
        {"/", "velmorasandbox"},
        {".", "velmorasandbox"},
        {"/opt/bin/..", "velmorasandbox"},
        {"", "velmorasandbox"},
    };
    for (const auto& c : cases) {
        auto outcome = parse_cli_args(std::vector<std::string>{c.argv0, "--policy"});
        EXPECT_NE(std::get<CliExit>(outcome).stderr_text.find("Usage: " + c.name + " [OPTIONS]"), std::string::npos)
            << c.argv0;
    }
}

}  // namespace
}  // namespace sandbox
