// The project's agent spec (agents/spec.json), its mission contract
// (agents/instructions_mission.md) and the per-role LLM configuration derived from them.
//
// The spec file never holds key material: keys live only in environment variables, and the
// roster names the variable ("key_ref"). Whatever a file on disk holds, a load removes key
// values from it (and rewrites a current-format file at once), and a save writes a copy from
// which every key member has been removed.
//
// The sandbox settings ("sandbox", "sandbox_network", "sandbox_limits") are absent from a fresh
// spec on purpose: absent, the home configuration's values hold (common/sandbox_confine reads
// both), so one machine-wide choice covers every project that does not make its own.
//
// Threads: a store is not internally locked. The Agent Workspace and a running engine share
// one store under the workspace's lock; the free functions are safe on any thread.
#pragma once

#include "common/json_io.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace tarvik::agents {

using common::Json;

inline constexpr std::array<const char*, 3> ROLES = {"mission", "builder", "reviewer"};

// Project-relative paths of the canonical mission contract and of its older name.
inline constexpr const char* INSTRUCTIONS_FILE = "agents/instructions_mission.md";
inline constexpr const char* LEGACY_INSTRUCTIONS_FILE = "agents/instructions.md";

// Provider names the roster offers (the API presets, in preset order) and each one's default
// endpoint.
const std::vector<std::string>& PROVIDERS();
const Json& PROVIDER_URLS();  // {name: base_url, ...} in preset order

class AgentSpecStore {
public:
    static constexpr const char* SCHEMA = "tarvik.agents/3";

    // Loads the spec and sets its "mission" from load_mission_spec (the file's own "mission" as
    // fallback, migration on).
    explicit AgentSpecStore(const std::string& project_folder);

    // A fresh spec: schema, "updated" now, empty mission, one empty record per role, empty
    // roster, no test command, the interpreter resolve_python_interpreter() picks.
    static Json default_spec();

    // Reads the file (see the .cpp for the rules), sets `scrubbed` and `damaged`, and answers
    // the spec. Does not assign `spec`; the constructor does.
    Json load();

    // Writes spec.json, the mission file (when the mission is not blank) and the two role
    // instruction mirrors, and deletes the legacy mission file. Throws common::FileError.
    void save();

    std::string root;  // absolute project folder
    std::string dir;   // root/agents
    std::string path;  // dir/spec.json
    Json spec;
    int scrubbed = 0;                     // key values the last load removed
    std::optional<std::string> damaged;   // set-aside copy of an unparseable spec file
};

// Removes "api_key" from every agent record of the roster; answers how many removed values were
// not empty (each such record without "key_ref" gets an empty one).
int scrub_key_material(Json& roster);

std::string mission_spec_path(const std::string& project_folder);

// The mission text (trimmed): the canonical file, or the legacy file when the canonical one is
// blank or an old generated stub, or `fallback` when both are empty. With `migrate` a non-blank
// answer is written to the canonical file and the legacy file is deleted (failures ignored).
std::string load_mission_spec(const std::string& project_folder, const std::string& fallback = "",
                              bool migrate = true);

// The effective API configuration of one role: the home configuration overlaid with the
// non-empty fields of the role's roster agent, with the key variable chosen so that a key meant
// for another provider is never sent to this one. Never contains "api_key" or "keys".
Json resolve_agent_cfg(const Json& home_cfg, const Json& spec, const std::string& role);

}  // namespace tarvik::agents
