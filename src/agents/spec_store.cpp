#include "agents/spec_store.hpp"

#include "common/atomic_file.hpp"
#include "common/file_lock.hpp"
#include "common/llm_client.hpp"
#include "common/paths.hpp"
#include "common/project_paths.hpp"
#include "common/stamps.hpp"
#include "common/text.hpp"

#include <filesystem>

namespace fs = std::filesystem;

namespace tarvik::agents {

using common::json_str;

namespace {

// Absent, null, "" and empty containers count as "no value" for roster fields; a number or a
// boolean is a value even when zero or false.
bool is_empty_value(const Json& v) {
    return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
           (v.is_array() && v.empty()) || (v.is_object() && v.empty());
}

// Truth of a removed key value, as the security count sees it: anything but nothing, "", 0,
// false and empty containers may be a key.
bool may_be_key(const Json& v) {
    if (is_empty_value(v)) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    return true;
}

// A string member, or "" when absent or of another type.
std::string str_member(const Json& obj, const char* key) {
    if (!obj.is_object()) return {};
    auto it = obj.find(key);
    return (it != obj.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

const Json& member_or_null(const Json& obj, const char* key) {
    static const Json null_json;
    if (!obj.is_object()) return null_json;
    auto it = obj.find(key);
    return it == obj.end() ? null_json : *it;
}

std::string capitalized(std::string s) {
    if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
    return s;
}

// The copy that reaches the disk: no key member in any agent record or at the top, whatever
// the in-memory spec was given by the windows that edit it.
Json without_key_members(const Json& spec) {
    Json out = spec;
    if (!out.is_object()) return out;
    out.erase("api_key");
    out.erase("keys");
    auto it = out.find("agents");
    if (it != out.end() && it->is_object())
        for (auto& [name, rec] : it->items())
            if (rec.is_object()) {
                rec.erase("api_key");
                rec.erase("keys");
            }
    return out;
}

bool is_generated_stub(const std::string& text) {
    return common::starts_with(common::trim_left(text), "# Mission instructions\n_agent:");
}

// A mission file the project holds, decoded as the editor reads it; "" when missing or refused
// (a link out of the project, too large: the refusal is noted for the user).
std::string read_or_empty(const std::string& root, const char* name) {
    auto text = common::read_project_file(root, name).text;
    return text ? common::normalize_newlines(common::to_valid_utf8(*text)) : std::string();
}

}  // namespace

const std::vector<std::string>& PROVIDERS() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        for (const auto& p : common::PROVIDER_PRESETS) v.push_back(p.name);
        return v;
    }();
    return names;
}

const Json& PROVIDER_URLS() {
    static const Json urls = [] {
        Json m = Json::object();
        for (const auto& p : common::PROVIDER_PRESETS) m[p.name] = p.base_url;
        return m;
    }();
    return urls;
}

int scrub_key_material(Json& roster) {
    if (!roster.is_object()) return 0;
    int count = 0;
    for (auto& [name, rec] : roster.items()) {
        if (!rec.is_object()) continue;
        auto it = rec.find("api_key");
        if (it == rec.end()) continue;
        const bool counted = may_be_key(*it);
        rec.erase(it);
        if (counted) {
            ++count;
            if (!rec.contains("key_ref")) rec["key_ref"] = "";
        }
    }
    return count;
}

// ---------------------------------------------------------------------------------------------

AgentSpecStore::AgentSpecStore(const std::string& project_folder) {
    std::error_code ec;
    fs::path abs = fs::absolute(fs::path(project_folder), ec).lexically_normal();
    std::string r = abs.string();
    if (r.size() > 1 && r.back() == '/') r.pop_back();
    root = r;
    dir = (fs::path(root) / "agents").string();
    path = (fs::path(dir) / "spec.json").string();
    common::guard_project_writes(root);
    common::remove_stale_temporaries(path);
    spec = load();
    spec["mission"] = load_mission_spec(root, json_str(spec, "mission"), true);
}

Json AgentSpecStore::default_spec() {
    Json roles = Json::object();
    for (const char* role : ROLES)
        roles[role] = Json{{"agent", ""}, {"instructions", ""}, {"files", Json::array()}};
    return Json{{"_schema", SCHEMA},
                {"updated", common::now_iso()},
                {"mission", ""},
                {"roles", std::move(roles)},
                {"agents", Json::object()},
                {"test_cmd", ""},
                {"interpreter", common::resolve_python_interpreter()}};
}

Json AgentSpecStore::load() {
    Json def = default_spec();
    scrubbed = 0;
    damaged.reset();

    std::error_code ec;
    if (!fs::exists(path, ec)) return def;
    // Its role instructions and mission go into prompts: read only from inside the project.
    const common::StateText read = common::read_project_file(root, "agents/spec.json");
    if (!read.text && read.problem.empty()) return def;
    Json data;
    try {
        if (read.text) data = common::parse_json(*read.text);
    } catch (const std::exception&) {
        data = Json();
    }
    if (!data.is_object()) {
        damaged = common::backup_damaged(path);
        return def;
    }

    if (str_member(data, "_schema") == SCHEMA) {
        auto roster = data.find("agents");
        if (roster != data.end()) scrubbed = scrub_key_material(*roster);
        if (scrubbed > 0) {
            try {
                common::atomic_write_json(path, without_key_members(data));
            } catch (const common::FileError&) {
                // Memory is clean; the next save retries the disk.
            }
        }
        for (auto& [key, value] : def.items())
            if (!data.contains(key)) data[key] = value;
        if (!data["roles"].is_object()) data["roles"] = def["roles"];
        for (auto& [role, rec] : def["roles"].items())
            if (!data["roles"].contains(role)) data["roles"][role] = rec;
        return data;
    }

    // An older file: roster plus per-level records ("project", "class", "function").
    Json roster = member_or_null(data, "agents");
    if (!roster.is_object()) roster = Json::object();
    scrubbed = scrub_key_material(roster);
    def["agents"] = std::move(roster);

    const Json& levels = member_or_null(data, "levels");
    const Json& project = member_or_null(levels, "project");
    const Json& cls = member_or_null(levels, "class");
    const Json& fn = member_or_null(levels, "function");
    def["roles"]["mission"]["agent"] = str_member(project, "agent");
    std::string builder = str_member(cls, "agent");
    if (builder.empty()) builder = str_member(fn, "agent");
    def["roles"]["builder"]["agent"] = builder;
    def["mission"] = str_member(project, "instructions");
    def["roles"]["builder"]["instructions"] =
        common::trim(str_member(cls, "instructions") + "\n" + str_member(fn, "instructions"));
    return def;
}

void AgentSpecStore::save() {
    common::create_folders(dir);
    if (!spec.is_object()) spec = default_spec();
    // The spec and the files made from it are written as one unit against other writers.
    common::FileLock hold(path);
    spec["updated"] = common::now_iso();
    // Scrub memory too, so that what the windows show matches what was written.
    spec = without_key_members(spec);
    common::atomic_write_json(path, spec);

    const std::string mission = common::trim(json_str(spec, "mission"));
    if (!mission.empty()) common::atomic_write(mission_spec_path(root), mission + "\n");

    std::error_code ec;
    fs::remove(fs::path(root) / LEGACY_INSTRUCTIONS_FILE, ec);  // best effort

    const Json& roles = member_or_null(spec, "roles");
    const std::string updated = json_str(spec, "updated");
    for (const char* role : {"builder", "reviewer"}) {
        const Json& rec = member_or_null(roles, role);
        std::string agent = common::trim(str_member(rec, "agent"));
        std::string instructions = common::trim(str_member(rec, "instructions"));
        std::string text = "# " + capitalized(role) + " instructions\n_agent: " +
                           (agent.empty() ? "(unassigned)" : agent) + " \u2014 updated " + updated + "_\n\n" +
                           (instructions.empty() ? "(empty)" : instructions) + "\n";
        common::atomic_write((fs::path(dir) / ("instructions_" + std::string(role) + ".md")).string(), text);
    }
}

// ---------------------------------------------------------------------------------------------

std::string mission_spec_path(const std::string& project_folder) {
    return (fs::path(project_folder) / INSTRUCTIONS_FILE).string();
}

std::string load_mission_spec(const std::string& project_folder, const std::string& fallback, bool migrate) {
    const std::string canonical_path = mission_spec_path(project_folder);
    const std::string legacy_path = (fs::path(project_folder) / LEGACY_INSTRUCTIONS_FILE).string();
    const std::string canonical = read_or_empty(project_folder, INSTRUCTIONS_FILE);
    const std::string legacy = read_or_empty(project_folder, LEGACY_INSTRUCTIONS_FILE);

    const bool canonical_blank = common::trim(canonical).empty();
    std::string chosen =
        (!legacy.empty() && (canonical_blank || is_generated_stub(canonical))) ? legacy : canonical;
    if (chosen.empty()) chosen = fallback;

    if (migrate && !common::trim(chosen).empty()) {
        try {
            common::atomic_write(canonical_path, common::trim_right(chosen) + "\n");
            std::error_code ec;
            fs::remove(legacy_path, ec);
        } catch (const common::FileError&) {
            // The mission is still answered; the files stay as they were.
        }
    }
    return common::trim(chosen);
}

Json resolve_agent_cfg(const Json& home_cfg, const Json& spec, const std::string& role) {
    const std::string base_provider = str_member(home_cfg, "provider");
    Json cfg = home_cfg.is_object() ? home_cfg : Json::object();

    Json override_rec = Json::object();
    const std::string agent = str_member(member_or_null(member_or_null(spec, "roles"), role.c_str()), "agent");
    if (!agent.empty()) {
        const Json& rec = member_or_null(member_or_null(spec, "agents"), agent.c_str());
        if (rec.is_object()) override_rec = rec;
    }
    override_rec.erase("api_key");
    override_rec.erase("keys");
    const std::string key_ref = common::trim(str_member(override_rec, "key_ref"));
    override_rec.erase("key_ref");

    for (auto& [key, value] : override_rec.items())
        if (!is_empty_value(value)) cfg[key] = value;
    cfg.erase("api_key");
    cfg.erase("keys");

    const std::string provider = str_member(cfg, "provider");
    std::string inherited = common::trim(str_member(cfg, "api_key_env"));
    const common::ProviderPreset* preset = common::find_preset(provider);
    const std::string expected = preset ? preset->api_key_env : std::string();

    if (key_ref.empty() && provider != base_provider && !inherited.empty() && inherited != expected) {
        for (const auto& p : common::PROVIDER_PRESETS)
            if (!p.api_key_env.empty() && p.api_key_env == inherited) {
                inherited.clear();  // a key meant for another provider is never sent to this one
                break;
            }
    }
    cfg["api_key_env"] = !key_ref.empty() ? key_ref : (!inherited.empty() ? inherited : expected);
    return cfg;
}

}  // namespace tarvik::agents
