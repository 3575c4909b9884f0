#include "command_run.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "command_run_signals.h"
#include "debug_mode.h"
#include "launch.h"
#include "network/env.h"
#include "network/logging.h"
#include "policy_deletion.h"
#include "policy_file.h"
#include "text.h"
#include "win32.h"

namespace sandbox {

namespace {

void print_error_line(std::string_view text) {
    std::string line(text);
    line += '\n';
    (void)win32::write_all(STDERR_FILENO, line);
}

// Far more than any policy needs; a file that does not end (a device, an
// endless pipe) stops here instead of filling memory.
constexpr std::size_t kPolicyFileLimit = 4u << 20;
constexpr std::string_view kPolicyTooLarge = "file is larger than 4 MiB";

// A policy comes from a regular file or a pipe; a directory keeps the
// system's own text.
std::optional<std::string> unreadable_kind(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return win32::os_error_text(EISDIR);
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) return std::string("not a regular file or a pipe");
    return std::nullopt;
}

// Whether `st` is the pipe or socket that standard output or standard error
// holds, under whatever name the path gave it.
bool is_standard_output_or_error(const struct stat& st) {
    if (!S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode)) return false;
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat held {};
        if (::fstat(fd, &held) == 0 && held.st_dev == st.st_dev && held.st_ino == st.st_ino) return true;
    }
    return false;
}

// What was read of the policy file: its text, and the entry the run deletes
// at its end, when it deletes one (see policy_deletion.h).
struct PolicyText {
    std::string text;
    std::optional<PolicyEntry> entry;
};

// How often the path is followed again when its last name was swapped
// between the walk and the opening: what is read is always what one walk
// reached, and a name that keeps changing fails the reading.
constexpr int kWalks = 8;

// The whole file as UTF-8 text, or the error text.
std::expected<PolicyText, std::string> read_policy_text(const std::string& path) {
    PathReach reach;
    win32::UniqueFd owned;
    for (int walk = 1; !owned; ++walk) {
        reach = follow_path(path);
        // Standard output and standard error are the launcher's own to
        // write: reading a pipe there, by their descriptors or by another
        // name of the same pipe, would wait for output that only the
        // launcher could write. Refused before anything is opened.
        const bool to_output = reach.descriptor == STDOUT_FILENO || reach.descriptor == STDERR_FILENO;
        if (reach.end == PathEnd::OwnDescriptor && to_output) return std::unexpected(win32::os_error_text(EBADF));
        if (reach.error != 0) return std::unexpected(win32::os_error_text(reach.error));
        if (is_standard_output_or_error(reach.reached.st)) return std::unexpected(win32::os_error_text(EBADF));
        // Looked at before it is opened: opening a device can block or act.
        if (auto refused = unreadable_kind(reach.reached.st)) return std::unexpected(std::move(*refused));
        auto opened = open_reached(reach);
        if (opened) {
            owned = std::move(*opened);
        } else if (opened.error() != EAGAIN || walk == kWalks) {
            return std::unexpected(win32::os_error_text(opened.error()));
        }
    }
    const int fd = owned.get();
    if (S_ISREG(reach.reached.st.st_mode) && static_cast<std::uintmax_t>(reach.reached.st.st_size) > kPolicyFileLimit) {
        return std::unexpected(std::string(kPolicyTooLarge));
    }
    std::string text;
    char buffer[65536];
    while (true) {
        // One byte past the limit tells a file of exactly the limit from a longer one.
        const std::size_t room = std::min(sizeof buffer, kPolicyFileLimit + 1 - text.size());
        const ssize_t n = ::read(fd, buffer, room);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(win32::os_error_text(errno));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > kPolicyFileLimit) return std::unexpected(std::string(kPolicyTooLarge));
    }
    if (!is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return PolicyText{std::move(text), PolicyEntry::take(std::move(reach))};
}

}  // namespace

int exit_with_cleanup(std::optional<ProxyChild>& proxy, const PolicyEntry* policy, std::uint32_t code) {
    // A stop signal that comes now changes nothing: the run is ending anyway.
    hold_termination_signals();
    if (proxy) {
        terminate_proxy(*proxy);
        proxy.reset();
    }
    if (!debug_mode() && policy != nullptr) policy->remove();
    // A stop signal held back meanwhile still ends the launcher by that signal.
    die_of_held_signal();
    return static_cast<int>(code);
}

int run_command(const Cli& cli) {
    // Nothing the launcher opens may take the place of a closed standard handle.
    win32::ensure_standard_handles();

    if (cli.command.empty()) {
        print_error_line("Error: No command specified to execute");
        return 1;
    }
    if (!cli.policy) {
        print_error_line("Error: --policy is required");
        return 1;
    }
    const std::string& policy_path = *cli.policy;
    auto read = read_policy_text(policy_path);
    if (!read) {
        print_error_line(fmt::format("Error: Failed to read policy file {}: {}", policy_path, read.error()));
        return 1;
    }
    auto policy_file = parse_policy_file(read->text);
    if (!policy_file) {
        print_error_line(fmt::format("Error: Failed to parse policy file: {}", policy_file.error().text()));
        return 1;
    }
    const bool debug = debug_mode();
    const PolicyEntry* deleted_at_end = read->entry ? &*read->entry : nullptr;
    // From here on, the file parsed, a stopped run ends as a finished one
    // does: no proxy process or command left running, the policy file gone
    // (outside debug mode).
    end_run_on_termination_signals(debug ? nullptr : deleted_at_end);
    const nlohmann::json untyped = parse_untyped(read->text);
    const std::string session_id = generate_session_id();

    std::shared_ptr<DecisionLogger> logger;
    if (auto log_path = lookup_decision_log_path(untyped)) {
        LoggingConfig settings;
        settings.decision_log_path = std::move(*log_path);
        logger = open_decision_log(settings, session_id, NoticeWriting::WholeLines);
    }
    const auto event = [&](std::string message) {
        if (debug && logger) log_event(*logger, std::move(message));
    };

    std::optional<std::string> network_policy_text;
    if (policy_file->network_policy) network_policy_text = serialize_network_policy(*policy_file->network_policy);

    const SandboxPolicy& sandbox = policy_file->sandbox;
    const bool insecure = is_insecure_none(sandbox);
    const bool access = network_access(sandbox);
    NetworkMode mode = (!insecure && !access) ? NetworkMode::Deny : NetworkMode::Direct;
    std::optional<ProxyPorts> ports;
    std::optional<ProxyChild> proxy;

    if (!cli.preflight_only && network_policy_text && (insecure || access)) {
        auto started = start_proxy_child(*network_policy_text, session_id);
        if (started) {
            event(fmt::format("network proxy started (http_port={}, socks_port={})", started->http_port,
                              started->socks_port));
            ports = ProxyPorts{started->http_port, started->socks_port};
            proxy = std::move(*started);
            mode = NetworkMode::Proxy;
        } else {
            const std::string error = format_proxy_error(started.error());
            event("failed to start network proxy: " + error);
            print_error_line("Error: Failed to start network proxy: " + error);
            if (policy_file->network_policy_strict) {
                print_error_line("sandbox: policy strict enabled; network access disabled");
                event("policy strict enabled; forcing network mode to deny");
                mode = NetworkMode::Deny;
            } else {
                event("policy strict disabled; falling back to direct network access");
                mode = NetworkMode::Direct;
            }
        }
    }

    if (!insecure && network_policy_text && !access) {
        print_error_line("sandbox: network policy provided but network_access is false");
        event("network policy provided while sandbox network_access=false");
    }

    auto result = run_sandboxed(sandbox, cli.command, cli.preflight_only, mode, ports);
    if (!result) {
        print_error_line("Error: Failed to apply sandbox: " + result.error());
        return exit_with_cleanup(proxy, deleted_at_end, 1);
    }
    return exit_with_cleanup(proxy, deleted_at_end, *result);
}

}  // namespace sandbox
