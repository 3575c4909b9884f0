/*
 * Builds a command's environment as a map, starting from the launcher's entries and layering
 * changes on it. build_command_environment sets the order: clean the inherited values, fill in
 * defaults, add the variables of the network mode, then prepare the script folder and put it on
 * the search path. Steps that fill in where absent depend on the inherited entries being in the
 * map already. The map has no order of its own, so sorting happens only when the entries are
 * listed or written out as a block.
 */
#include "network/env.h"

#include <algorithm>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "text.h"
#include "win32.h"

namespace sandbox {

namespace {

constexpr std::string_view kDenyProxy = "http://127.0.0.1:9";

// Writes the script as a new file in the folder, never through a link in its place.
std::expected<void, std::string> write_script(int folder, const char* name) {
    // The name is resolved against the open folder, not against a path that could lead elsewhere
    // by now. An existing regular file is emptied and rewritten; a link as the last component
    // makes the open fail.
    const int fd = ::openat(folder, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(win32::os_error_text(errno));
    win32::UniqueFd owned(fd);
    if (auto written = win32::write_all(fd, kDenyScript); !written) {
        return std::unexpected(win32::os_error_text(written.error()));
    }
    // Ownership is released first, so that the descriptor is not closed twice. close() is checked
    // because it can be the call that reports a failed write.
    if (::close(owned.release()) != 0) return std::unexpected(win32::os_error_text(errno));
    return {};
}

// The root locale keeps the upper-casing, and with it the sort order, independent of the user's
// language; Turkish rules, for one, would map "i" differently.
icu::UnicodeString upper_form(std::string_view name) {
    icu::UnicodeString s =
        icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
    s.toUpper(icu::Locale::getRoot());
    return s;
}

}  // namespace

void set_where_absent(EnvMap& env, std::string_view name, std::string_view value) {
    // An existing entry stays even when its value is empty.
    env.try_emplace(std::string(name), value);
}

void set_variable(EnvMap& env, std::string_view name, std::string_view value) {
    env[std::string(name)].assign(value.data(), value.size());
}

EnvMap env_map_from_entries(const std::vector<std::string>& entries) {
    EnvMap env;
    for (const auto& entry : entries) {
        if (entry.empty()) continue;
        // The search skips the first character, so "=C:=C:\dir" gives the name "=C:" and the value
        // "C:\dir".
        const auto eq = entry.find('=', 1);
        if (eq == std::string::npos) continue;
        std::string_view name(entry.data(), eq);
        std::string_view value(entry.data() + eq + 1, entry.size() - eq - 1);
        if (!is_valid_utf8(name) || !is_valid_utf8(value)) continue;
        env.insert_or_assign(std::string(name), std::string(value));
    }
    return env;
}

void replace_null_device_values(EnvMap& env) {
    static constexpr std::string_view kUnix = "/dev/null";
    // In memory this is four backslashes, "dev", four backslashes and "null": 15 bytes, against 9
    // for the Unix form.
    static constexpr std::string_view kEscaped = "\\\\\\\\dev\\\\\\\\null";
    for (auto& [name, value] : env) {
        const std::string_view trimmed = trim_white_space(value);
        if (trimmed.size() != kUnix.size() && trimmed.size() != kEscaped.size()) continue;
        if (ascii_iequals(trimmed, kUnix) || ascii_iequals(trimmed, kEscaped)) value = "NUL";
    }
}

void apply_pager_defaults(EnvMap& env) {
    set_where_absent(env, "GIT_PAGER", "more.com");
    set_where_absent(env, "PAGER", "more.com");
    set_where_absent(env, "LESS", "");
}

void apply_deny_variables(EnvMap& env) {
    // This one replaces an inherited value; the variables below give way to what the launcher
    // already had.
    set_variable(env, "SBX_NONET_ACTIVE", "1");
    set_where_absent(env, "HTTP_PROXY", kDenyProxy);
    set_where_absent(env, "HTTPS_PROXY", kDenyProxy);
    set_where_absent(env, "ALL_PROXY", kDenyProxy);
    set_where_absent(env, "NO_PROXY", "localhost,127.0.0.1,::1");
    set_where_absent(env, "PIP_NO_INDEX", "1");
    set_where_absent(env, "PIP_DISABLE_PIP_VERSION_CHECK", "1");
    set_where_absent(env, "NPM_CONFIG_OFFLINE", "true");
    set_where_absent(env, "CARGO_NET_OFFLINE", "true");
    set_where_absent(env, "GIT_HTTP_PROXY", kDenyProxy);
    set_where_absent(env, "GIT_HTTPS_PROXY", kDenyProxy);
    set_where_absent(env, "GIT_SSH_COMMAND", "cmd /c exit 1");
    set_where_absent(env, "GIT_ALLOW_PROTOCOLS", "");
}

std::string merge_no_proxy(const std::optional<std::string>& existing) {
    std::set<std::string> entries{"localhost", "127.0.0.1", "::1"};
    if (existing) {
        std::string_view rest = *existing;
        while (true) {
            const auto comma = rest.find(',');
            const std::string_view piece = trim_white_space(rest.substr(0, comma));
            if (!piece.empty()) entries.emplace(piece);
            // Without a further comma the piece above was the whole remainder, so the loop ends
            // after handling it.
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    std::string joined;
    for (const auto& e : entries) {
        if (!joined.empty()) joined += ',';
        joined += e;
    }
    return joined;
}

std::string build_restore_text(const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::string text;
    for (const auto& [name, value] : overrides) {
        if (!text.empty()) text += "; ";
        text += "builtin export ";
        text += name;
        text += "='";
        for (char c : value) {
            if (c == '\'') {
                // A single quote cannot stand inside single quotes: the string is closed, an
                // escaped quote added and the string opened again, so it's becomes 'it'\''s'.
                text += "'\\''";
            } else {
                text += c;
            }
        }
        text += '\'';
    }
    return text;
}

std::expected<void, std::string> apply_proxy_variables(EnvMap& env, std::optional<ProxyPorts> ports) {
    if (!ports) return std::unexpected(std::string("Proxy ports missing for network policy"));
    std::optional<std::string> existing;
    // Read before the overrides below replace the entry, so that the user's own exceptions survive
    // in the merged value.
    if (auto it = env.find("NO_PROXY"); it != env.end()) existing = it->second;
    const std::string http = "http://127.0.0.1:" + std::to_string(ports->http_port);
    const std::string socks = "socks5://127.0.0.1:" + std::to_string(ports->socks_port);
    const std::string no_proxy = merge_no_proxy(existing);

    // Both letter cases are set, since the map treats them as different names and programs differ
    // in which they read.
    std::vector<std::pair<std::string, std::string>> overrides = {
        {"HTTP_PROXY", http},  {"HTTPS_PROXY", http},    {"http_proxy", http},
        {"https_proxy", http}, {"GIT_HTTP_PROXY", http}, {"GIT_HTTPS_PROXY", http},
    };
    if (ports->socks_port != 0) {
        for (const char* name : {"SOCKS_PROXY", "SOCKS5_PROXY", "socks_proxy", "socks5_proxy"}) {
            overrides.emplace_back(name, socks);
        }
    }
    // These point to the HTTP port even when there is a SOCKS port.
    overrides.emplace_back("ALL_PROXY", http);
    overrides.emplace_back("all_proxy", http);
    overrides.emplace_back("NO_PROXY", no_proxy);
    overrides.emplace_back("no_proxy", no_proxy);
    // Built before its own variable joins the list, so the text does not contain itself. Names go
    // in unquoted; only values are escaped.
    std::string restore = build_restore_text(overrides);
    overrides.emplace_back(std::string(kRestoreVariable), std::move(restore));

    // Inherited proxy settings are replaced here, unlike in deny mode; the two Git settings after
    // this still keep an inherited value.
    for (auto& [name, value] : overrides) env.insert_or_assign(name, value);
    set_where_absent(env, "GIT_SSH_COMMAND", "cmd /c exit 1");
    set_where_absent(env, "GIT_ALLOW_PROTOCOLS", "http,https");
    return {};
}

std::expected<std::string, std::string> ensure_deny_shims_in(const std::string& profile_folder) {
    std::string folder = profile_folder;
    if (folder.empty() || folder.back() != '/') folder += '/';
    folder += kDenyFolderName;
    if (auto made = win32::create_directories(folder, 0755); !made) {
        return std::unexpected(win32::os_error_text(made.error()));
    }
    // A link in the folder's place makes it unusable: it is never followed.
    auto dir = win32::open_directory_no_follow(folder);
    if (!dir) return std::unexpected(win32::os_error_text(dir.error()));
    for (const char* name : {"ssh", "scp"}) {
        for (const char* ext : {".bat", ".cmd"}) {
            const std::string file = std::string(name) + ext;
            struct stat st {};
            // This look follows links, so a dangling link counts as absent; write_script then
            // refuses it and the whole call fails.
            if (::fstatat(dir->get(), file.c_str(), &st, 0) == 0) continue;  // metadata readable: left alone
            if (auto written = write_script(dir->get(), file.c_str()); !written)
                return std::unexpected(written.error());
        }
    }
    return folder;
}

std::expected<std::string, std::string> ensure_deny_shims() {
    const auto profile = win32::profile_folder();
    if (!profile) return std::unexpected(std::string("no home dir"));
    return ensure_deny_shims_in(*profile);
}

void remove_download_shims(const std::string& folder) {
    // Deletes inside the folder itself only, never inside a link's target.
    auto dir = win32::open_directory_no_follow(folder);
    if (!dir) return;
    for (const char* name : {"curl", "wget"}) {
        for (const char* ext : {".bat", ".cmd"}) {
            const std::string file = std::string(name) + ext;
            struct stat st {};
            // Looks at the entry itself, so a dangling link is found too; unlinkat removes the
            // link and leaves its target.
            if (::fstatat(dir->get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                (void)::unlinkat(dir->get(), file.c_str(), 0);
            }
        }
    }
}

void prepend_path(EnvMap& env, std::string_view folder) {
    std::string current;
    if (auto it = env.find("PATH"); it != env.end()) {
        current = it->second;
    } else if (auto own = win32::get_environment_variable("PATH"); own && is_valid_utf8(*own)) {
        current = *own;
    }
    // Only the first piece is compared, the whole value when there is no ";". A folder that stands
    // further back is still put in front, and its later mention stays.
    const std::string_view first = std::string_view(current).substr(0, current.find(';'));
    if (ascii_iequals(first, folder)) return;
    std::string value(folder);
    if (!current.empty()) {
        value += ';';
        value += current;
    }
    env.insert_or_assign("PATH", std::move(value));
}

std::string reorder_pathext_value(std::string_view value) {
    std::vector<std::string_view> pieces;
    while (true) {
        const auto semi = value.find(';');
        const std::string_view piece = value.substr(0, semi);
        if (!piece.empty()) pieces.push_back(piece);
        if (semi == std::string_view::npos) break;
        value.remove_prefix(semi + 1);
    }
    std::vector<std::string_view> ordered;
    // ".COM;.EXE;.BAT;.CMD" becomes ".BAT;.CMD;.COM;.EXE". An extension that the value lacks is
    // not added.
    for (std::string_view batch : {std::string_view(".BAT"), std::string_view(".CMD")}) {
        for (auto piece : pieces) {
            if (ascii_iequals(piece, batch)) {
                ordered.push_back(piece);
                // Only the first spelling is taken; repeats are dropped, as the loop below skips
                // both extensions.
                break;
            }
        }
    }
    for (auto piece : pieces) {
        if (!ascii_iequals(piece, ".BAT") && !ascii_iequals(piece, ".CMD")) ordered.push_back(piece);
    }
    std::string joined;
    for (auto piece : ordered) {
        if (!joined.empty()) joined += ';';
        joined += piece;
    }
    return joined;
}

void reorder_pathext(EnvMap& env) {
    std::string value;
    // An entry that exists but is empty is used as it is, without falling back.
    if (auto it = env.find("PATHEXT"); it != env.end()) {
        value = it->second;
    } else if (auto own = win32::get_environment_variable("PATHEXT"); own && is_valid_utf8(*own)) {
        value = *own;
    } else {
        value = DEFAULT_PATHEXT;
    }
    env.insert_or_assign("PATHEXT", reorder_pathext_value(value));
}

bool compare_env_names(std::string_view a, std::string_view b) {
    // Code point order differs from plain UTF-16 unit order for characters beyond U+FFFF, which
    // are stored as surrogates.
    const int order = upper_form(a).compareCodePointOrder(upper_form(b));
    if (order != 0) return order < 0;
    return a < b;  // UTF-8 byte order is code point order
}

std::vector<std::pair<std::string, std::string>> sorted_env_entries(const EnvMap& env) {
    // Upper forms are computed once per entry instead of at each comparison. The pointers refer
    // into `env`, which must not change until the entries are copied out.
    struct Keyed {
        icu::UnicodeString upper;
        const std::string* name;
        const std::string* value;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(env.size());
    for (const auto& [name, value] : env) keyed.push_back({upper_form(name), &name, &value});
    // Must give the same order as compare_env_names: upper form first, then the exact name, so
    // that "Path" and "PATH" have a fixed order.
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& x, const Keyed& y) {
        const int order = x.upper.compareCodePointOrder(y.upper);
        if (order != 0) return order < 0;
        return *x.name < *y.name;
    });
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(keyed.size());
    for (const auto& k : keyed) out.emplace_back(*k.name, *k.value);
    return out;
}

std::u16string build_env_block(const EnvMap& env) {
    std::u16string block;
    for (const auto& [name, value] : sorted_env_entries(env)) {
        std::string entry = name;
        entry += '=';
        entry += value;
        const icu::UnicodeString u =
            icu::UnicodeString::fromUTF8(icu::StringPiece(entry.data(), static_cast<int32_t>(entry.size())));
        block.append(reinterpret_cast<const char16_t*>(u.getBuffer()), static_cast<std::size_t>(u.length()));
        block.push_back(u'\0');
    }
    // The map {A: 1} gives "A=1", a 0 unit and this one; an empty map gives this unit alone.
    block.push_back(u'\0');
    return block;
}

std::expected<EnvMap, std::string> build_command_environment(NetworkMode mode, std::optional<ProxyPorts> ports) {
    EnvMap env = env_map_from_entries(win32::environment_strings());
    // Runs before the defaults, so that a pager inherited as "/dev/null" is kept as "NUL" and not
    // replaced.
    replace_null_device_values(env);
    apply_pager_defaults(env);
    if (mode == NetworkMode::Deny) {
        apply_deny_variables(env);
    } else if (mode == NetworkMode::Proxy) {
        if (auto applied = apply_proxy_variables(env, ports); !applied) return std::unexpected(applied.error());
    }
    if (mode != NetworkMode::Direct) {
        auto folder = ensure_deny_shims();
        if (!folder) return std::unexpected(folder.error());
        // The folder goes first on PATH, so a curl or wget script left in it would be found ahead
        // of the real program.
        remove_download_shims(*folder);
        prepend_path(env, *folder);
        reorder_pathext(env);
    }
    return env;
}

}  // namespace sandbox
