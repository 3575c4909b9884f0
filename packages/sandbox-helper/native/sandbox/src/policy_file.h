// The policy file of a command run: the sandbox policy (kind, working
// directory, network access), the optional network policy that the proxy
// process enforces (kept untyped) and the strict flag. Read strictly, with
// the reader's messages and positions; also the decision log path found in
// the untyped reading of the same text, and the compact, key-sorted JSON text
// that hands the network policy on to the proxy process.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "network/json_reader.h"

namespace sandbox {

using PathMap = std::map<std::string, std::vector<std::string>>;

struct InsecureNone {};

struct WorkspaceReadwrite {
    std::string cwd;
    std::vector<std::string> additional_readwrite_paths;
    std::optional<PathMap> additional_readonly_paths;
    bool network_access = false;
    bool disable_tmp_write = false;
    bool block_git_writes = false;
    std::optional<PathMap> ignore_mapping;
};

struct WorkspaceReadonly {
    std::string cwd;
    std::optional<PathMap> additional_readonly_paths;
    bool network_access = false;
    std::optional<PathMap> ignore_mapping;
};

// Tagged by the JSON member "type".
using SandboxPolicy = std::variant<InsecureNone, WorkspaceReadwrite, WorkspaceReadonly>;

struct PolicyFile {
    SandboxPolicy sandbox;
    // The network policy as read (null counts as none).
    std::optional<nlohmann::json> network_policy;
    bool network_policy_strict = true;
};

// The kind is insecure_none.
bool is_insecure_none(const SandboxPolicy& policy);
// networkAccess of a workspace kind; false for insecure_none.
bool network_access(const SandboxPolicy& policy);
// The working directory of the command: the policy's cwd, or "." for insecure_none.
std::string working_directory(const SandboxPolicy& policy);

// Reads the text as a PolicyFile; the error is the reader's message with its
// line and column.
json::JsonResult<PolicyFile> parse_policy_file(std::string_view text);

// The untyped reading of the whole text (objects sorted by key, the last of a
// repeated key kept); JSON null when the text does not read.
nlohmann::json parse_untyped(std::string_view text);

// networkPolicy.logging.decisionLogPath when each step has the right shape.
std::optional<std::string> lookup_decision_log_path(const nlohmann::json& value);

// Compact JSON with object members in ascending byte order at every depth.
std::string serialize_network_policy(const nlohmann::json& value);

}  // namespace sandbox
