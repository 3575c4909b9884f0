// The command's environment: built from the launcher's own environment for
// one command run, with null-device values, pager defaults and the variables
// of the network mode (direct, deny or proxy); in deny and proxy modes the
// deny-command folder (ssh and scp scripts that fail) is put first on PATH
// and the batch extensions first in PATHEXT. Also the sort order of the
// environment block and the block itself.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sandbox {

// Variable name to value, both UTF-8 text; names compared exactly.
using EnvMap = std::unordered_map<std::string, std::string>;

// How a command run treats the network.
enum class NetworkMode { Direct = 0, Deny = 1, Proxy = 2 };

// The proxy process's two loopback ports; a socks_port of 0 means none.
struct ProxyPorts {
    std::uint16_t http_port = 0;
    std::uint16_t socks_port = 0;
};

// The folder name inside the profile folder and the bytes of every script.
inline constexpr std::string_view kDenyFolderName = ".sbx-denybin";
inline constexpr std::string_view kDenyScript = "@echo off\r\nexit /b 1\r\n";
inline constexpr std::string_view kRestoreVariable = "__VELMORA_SANDBOX_ENV_RESTORE";
// PATHEXT when neither the command's environment nor the launcher's has one.
inline constexpr std::string_view DEFAULT_PATHEXT = ".COM;.EXE;.BAT;.CMD";

// Setting: replaces the value of an existing entry or adds one.
void set_variable(EnvMap& env, std::string_view name, std::string_view value);
// Setting where absent: adds the entry only when no entry of that exact name exists.
void set_where_absent(EnvMap& env, std::string_view name, std::string_view value);

// The launcher's environment as a map: entries split at the first "=" that is
// not the entry's first character; entries without one, or that are not
// valid UTF-8, are skipped; a later entry replaces an earlier one.
EnvMap env_map_from_entries(const std::vector<std::string>& entries);

// Values that name the Unix null device ("/dev/null", "\\\\dev\\\\null"
// after trimming and ASCII lower-casing) become "NUL".
void replace_null_device_values(EnvMap& env);

// GIT_PAGER, PAGER and LESS where absent.
void apply_pager_defaults(EnvMap& env);

// The variables of deny mode.
void apply_deny_variables(EnvMap& env);

// NO_PROXY's merged form: loopback names plus the existing pieces, sorted.
std::string merge_no_proxy(const std::optional<std::string>& existing);

// One "builtin export NAME='value'" per entry, joined with "; ".
std::string build_restore_text(const std::vector<std::pair<std::string, std::string>>& overrides);

// The variables of proxy mode; fails without ports.
std::expected<void, std::string> apply_proxy_variables(EnvMap& env, std::optional<ProxyPorts> ports);

// Makes sure the deny-command folder inside `profile_folder` holds its four
// scripts; returns the folder's path or the system's error text. A symbolic
// link in the folder's place is never followed: the folder is unusable then,
// like one that cannot be created.
std::expected<std::string, std::string> ensure_deny_shims_in(const std::string& profile_folder);
// The same inside the user's profile folder ("no home dir" when there is none).
std::expected<std::string, std::string> ensure_deny_shims();
// Deletes curl and wget scripts from the folder; failures are ignored, and
// nothing is deleted when a link stands in the folder's place.
void remove_download_shims(const std::string& folder);

// Puts `folder` first in the map's PATH (joined with ";").
void prepend_path(EnvMap& env, std::string_view folder);

// A PATHEXT value with ".BAT" and ".CMD" first (ASCII case ignored, each
// piece keeping its own letters), the other pieces after them in order.
std::string reorder_pathext_value(std::string_view value);

// Rewrites the map's PATHEXT entry (taken from the map, else the launcher's
// own PATHEXT, else DEFAULT_PATHEXT) with the batch extensions first.
void reorder_pathext(EnvMap& env);

// True when name `a` comes before name `b` in the environment block.
bool compare_env_names(std::string_view a, std::string_view b);

// The map's entries in block order.
std::vector<std::pair<std::string, std::string>> sorted_env_entries(const EnvMap& env);

// The environment block: NAME=VALUE and a 0 unit per entry, then one more 0 unit.
std::u16string build_env_block(const EnvMap& env);

// The whole environment of the command for the given mode, built from the
// launcher's own environment; an error text ends the run.
std::expected<EnvMap, std::string> build_command_environment(NetworkMode mode, std::optional<ProxyPorts> ports);

}  // namespace sandbox
