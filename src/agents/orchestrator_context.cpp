// What the engine reads about the project: the mission's project context, the instructions,
// staged runtime evidence, the registry (module list, designations, seeded requirements), the
// objectives files it keeps current, and the lazily built graph memory.
#include "agents/orchestrator.hpp"

#include "agents/evolution.hpp"
#include "agents/rejections.hpp"
#include "agents/spec_store.hpp"
#include "agents/surgery.hpp"
#include "common/atomic_file.hpp"
#include "common/project_paths.hpp"
#include "common/stamps.hpp"
#include "common/text.hpp"
#include "kgraph/graph_keeper.hpp"
#include "kgraph/registry_records.hpp"
#include "kgraph/memory.hpp"
#include "project_model/designations.hpp"

#include <filesystem>
#include <regex>

namespace fs = std::filesystem;

namespace tarvik::agents {

using common::cp_len;
using common::cp_prefix;
using common::trim;

namespace {

// An absolute entry is kept as it is; a relative one is joined to the root. No normalisation is
// done, so ".." parts stay in the path.
std::string resolve_in(const std::string& root, const std::string& listed) {
    fs::path p(listed);
    return (p.is_absolute() ? p : fs::path(root) / p).string();
}

// Size and modification time: enough to notice an edit between two steps of one orchestrator.
std::string file_identity(const std::string& path) {
    // A failing size read yields "path|missing". A failing time read writes 0 for the time. Two
    // identities are equal only when path, size and time all match.
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec) return path + "|missing";
    auto mtime = fs::last_write_time(path, ec);
    return path + "|" + std::to_string(size) + "|" +
           std::to_string(ec ? 0 : static_cast<long long>(mtime.time_since_epoch().count()));
}

}  // namespace

// Builds the role's project context from the files listed in its spec record. The result is cached
// by the identity of every listed file, in order, so editing, adding or removing any of them
// forces a rebuild. Each file is cut to MAX_INLINE_SRC code points. Reading stops once the running
// total reaches CONTEXT_CAP, so the last file kept can push the total past the cap.
std::string Orchestrator::_role_context(const std::string& role) {
    Json rec = _role_record(role);
    std::vector<std::string> listed;
    if (rec.is_object() && rec.contains("files") && rec["files"].is_array())
        for (const Json& f : rec["files"]) listed.push_back(as_text(f));

    std::vector<std::string> identity;
    identity.reserve(listed.size());
    for (const auto& f : listed) identity.push_back(file_identity(resolve_in(_root, f)));
    // The cache holds a single entry and is not keyed by role: only the identity list decides a
    // hit.
    if (_context_cache && _context_cache->identity == identity) return _context_cache->text;

    std::vector<std::string> blocks;
    std::size_t total = 0;
    for (const auto& f : listed) {
        // The list comes from the project's own spec file: nothing outside the project may be
        // put into a prompt through it.
        const common::StateText read = common::read_project_file(_root, f);
        // A reported problem is logged, but the file is still used with whatever text was read;
        // missing text counts as empty.
        if (!read.problem.empty()) _emit("  [context file " + read.problem + "]\n", "meta");
        std::string text = cp_prefix(common::to_valid_utf8(read.text.value_or("")), MAX_INLINE_SRC);
        // Empty files add no block and count nothing toward the cap.
        if (text.empty()) continue;
        // Only the file name heads each block, so two files of the same name in different folders
        // look alike to the model.
        blocks.push_back("--- " + fs::path(f).filename().string() + " ---\n" + text);
        total += cp_len(text);
        if (total >= CONTEXT_CAP) {
            blocks.push_back("(project context cap reached; module skeletons remain available through designations/KG)");
            break;
        }
    }
    std::string text = blocks.empty() ? "(none)" : common::join(blocks, "\n");
    // The cache is stored even when nothing was read, so "(none)" is also reused until a file's
    // identity changes.
    _context_cache = ContextCache{std::move(identity), text};
    return text;
}

// Instructions are taken in this order: the mission spec loaded from the project (capped at
// MAX_INSTRUCTIONS), then the spec's trimmed "mission" text, then a placeholder naming the menu
// entry. The result is never empty.
std::string Orchestrator::_instructions() {
    std::string fallback = as_text(_spec_member("mission"));
    std::string text = cp_prefix(load_mission_spec(_root, fallback, true), MAX_INSTRUCTIONS);
    if (text.empty()) text = trim(fallback);
    if (text.empty()) text = "(no instructions \u2014 Tools \u25b8 Instructions Setup\u2026)";
    return text;
}

std::string Orchestrator::_evidence() {
    std::string ev = trim(_pstr("evidence"));
    // No evidence yields an empty string, so prompts get no evidence section at all.
    if (ev.empty()) return "";
    return "RUNTIME ERROR EVIDENCE (a real traceback from running this code \u2014 the fix must make it impossible; "
           "file and line numbers map onto the skeleton's line ranges):\n" +
           ev + "\n";
}

std::vector<std::string> Orchestrator::_rejected_lines() {
    const std::string name = _pstr("name");
    // The name falls back to "product.py", the same default the builder uses, so rejections line
    // up with the name builds are logged under.
    return rejection_lines(_evo().entries, name.empty() ? "product.py" : name);
}

std::string Orchestrator::_rejections() {
    const std::vector<std::string> lines = _rejected_lines();
    if (lines.empty()) return "";
    return "REJECTED AT APPROVE (the user turned these changes down \u2014 do not propose them again unless the user "
           "asks for them):\n" +
           common::join(lines, "\n") + "\n";
}

// Writes objectives.json with the objectives, cycle and time, and a readable objectives.md. For
// example, {"id":"O1","status":"done","goal":"x"} becomes "- **O1** [done] x". A missing or null
// id shows "?", and a missing or null status shows "open". Non-object entries are left out of the
// markdown but remain in the JSON. The JSON is written first, so if the markdown write fails the
// JSON is already new.
void Orchestrator::_save_objectives(const Json& objectives, long long cycle) {
    const std::string stamp = common::now_iso();
    Json doc = Json::object();
    doc["objectives"] = objectives;
    doc["cycle"] = cycle;
    doc["updated"] = stamp;
    std::vector<std::string> lines = {"# Objectives", "_" + stamp + " \u00b7 cycle " + std::to_string(cycle) + "_", ""};
    for (const Json& o : objectives) {
        if (!o.is_object()) continue;
        std::string line = "- **" + (o.contains("id") && !o["id"].is_null() ? as_text(o["id"]) : "?") + "** [" +
                           (o.contains("status") && !o["status"].is_null() ? as_text(o["status"]) : "open") + "] " +
                           (o.contains("goal") ? as_text(o["goal"]) : "");
        std::string notes = o.contains("notes") ? as_text(o["notes"]) : "";
        if (!notes.empty()) line += " \u2014 " + notes;
        lines.push_back(std::move(line));
    }
    const std::string text = common::join(lines, "\n") + "\n";
    const std::string dir = _root + "/agents";
    try {
        common::atomic_write_json(dir + "/objectives.json", doc);
        common::atomic_write(dir + "/objectives.md", text);
    } catch (const common::FileError& e) {
        throw OrchestratorError(std::string("cannot write the objectives files: ") + e.what());
    }
}

// Writes a draft spec file for the product's module and marks the module's "verified.spec_state"
// as "draft". Nothing happens without a module path or a registry, when the module is absent, or
// when its spec is already "confirmed". The file is written inside the update callback, so a write
// failure aborts the update and is swallowed below.
void Orchestrator::_seed_spec(const std::vector<std::string>& requirements) {
    const std::string rel = _pstr("rel");
    if (rel.empty() || !_desig) return;
    // The purpose section is the first 400 code points of the current directive.
    const std::string purpose = cp_prefix(_pstr("directive"), 400);
    try {
        std::string safe;
        // One locked read-modify-write, so a checkpoint save in the IDE or a hook's sync that
        // lands meanwhile is merged rather than overwritten.
        const bool written = _desig->update([&](Json& data) {
            auto modules = data.find("modules");
            if (modules == data.end() || !modules->is_object() || !modules->contains(rel)) return false;
            Json& mod = (*modules)[rel];
            if (!mod.is_object()) return false;
            if (mod.contains("verified") && mod["verified"].is_object() &&
                common::json_str(mod["verified"], "spec_state") == "confirmed")
                return false;
            const std::string designation = "P1" + common::json_str(mod, "id");
            safe = common::safe_name(designation);
            std::string text = "# " + designation + " \u2014 " + rel + "\n\n## Purpose\n" + purpose +
                               "\n\n## Requirements\n";
            for (const auto& r : requirements) text += r + "\n";
            common::atomic_write(_root + "/instructions/" + safe + ".md", text);
            if (!mod.contains("verified") || !mod["verified"].is_object()) mod["verified"] = Json::object();
            mod["verified"]["spec_state"] = "draft";
            return true;
        });
        // safe is set inside the callback, so the notice appears only when a record was really
        // changed.
        if (written && !safe.empty())
            _emit("  spec seeded (draft) \u2192 instructions/" + safe + ".md \u2014 confirm it in Verify\n", "meta");
    } catch (const std::exception&) {
        // Seeding is a convenience for the Verify rubric; the cycle goes on without it.
    }
}

// When the registry is loaded, this returns every module key not flagged with a boolean true
// "deleted". Without a "modules" object it returns an empty list. When the registry is not loaded,
// the keys come from the graph, and with no graph either it throws with the recorded graph error.
std::vector<std::string> Orchestrator::_module_keys() {
    std::vector<std::string> keys;
    if (!_desig) return keys;
    {
        auto lock = _desig->lock();
        if (_desig->loaded()) {
            const Json& data = _desig->data;
            auto mods = data.find("modules");
            if (mods == data.end() || !mods->is_object()) return keys;
            for (auto it = mods->begin(); it != mods->end(); ++it) {
                const Json& rec = it.value();
                if (rec.is_object() && rec.contains("deleted") && rec["deleted"].is_boolean() && rec["deleted"].get<bool>())
                    continue;
                keys.push_back(it.key());
            }
            return keys;
        }
    }
    // A registry read for one module knows only that module; the graph knows every live one.
    if (kgraph::KGMemory* mem = kg())
        for (const kgraph::GraphModule& m : mem->graph().modules) keys.push_back(m.key);
    else
        throw OrchestratorError("the project's modules are unknown: " + _kg_error.value_or("no graph memory"));
    return keys;
}

// Maps dotted chains to registry designations of the product's module. Chains that are empty or
// not found are skipped. Any "(lowercase letters)" group is removed from a designation, so
// "X.y(ab)" becomes "X.y".
std::vector<std::string> Orchestrator::_touched_designations(const std::vector<std::string>& chains) {
    std::vector<std::string> out;
    const std::string rel = _pstr("rel");
    if (rel.empty() || !_desig) return out;
    static const std::regex revision(R"(\([a-z]+\))");
    for (const auto& dotted : chains) {
        Chain chain = chain_of(dotted);
        if (chain.empty()) continue;
        // Every name but the last is a class, the last a function: the registry's kinds.
        for (auto& link : chain) link.kind = "C";
        // A one-name chain is therefore looked up as a function.
        chain.back().kind = "F";
        auto found = _desig->designation(rel, chain);
        if (!found) continue;
        out.push_back(std::regex_replace(found->designation, revision, ""));
    }
    return out;
}

// Builds graph memory once, lazily. _kg_tried is set before the attempt, so after a failure every
// later call returns nullptr at once, and the reason stays in _kg_error. A loaded registry, or no
// registry at all, takes the whole-state path.
kgraph::KGMemory* Orchestrator::kg() {
    if (_kg) return _kg.get();
    if (_kg_tried) return nullptr;
    _kg_tried = true;
    try {
        if (!_graph_keeper) _graph_keeper = std::make_shared<kgraph::GraphKeeper>(_root, "");
        project_model::DesignationManager* desig = _desig;
        // Without a registry the whole-state path is taken and every card is built from an empty
        // object.
        bool whole = true;
        if (desig) {
            auto hold = desig->lock();
            whole = desig->loaded();
        }
        std::shared_ptr<const kgraph::GraphState> state;
        kgraph::KGMemory::CardSource cards;
        if (whole) {
            state = _graph_keeper->state(desig);
            // The lambda holds the raw registry pointer and takes its lock on each card lookup,
            // not once.
            cards = [desig](const std::string& node) {
                if (!desig) return kgraph::node_card(Json::object(), node);
                auto hold = desig->lock();
                return kgraph::node_card(desig->data, node);
            };
        } else {
            // A command that read only its module's record: the nodes come from the graph cache
            // and the cards from the records they name, so a large registry is not read whole.
            auto records = std::make_shared<kgraph::RegistryRecords>(_root);
            state = _graph_keeper->state_of_project(*records);
            // A null state is turned into an exception so the catch below records it like any
            // other failure.
            if (!state) throw std::runtime_error(records->error());
            cards = [records](const std::string& node) { return records->card(node); };
        }
        if (const std::string note = _graph_keeper->take_note(); !note.empty()) _emit("  [" + note + "]\n", "meta");
        _kg = std::make_unique<kgraph::KGMemory>(_root, std::move(state), std::move(cards));
    } catch (const std::exception& e) {
        _kg_error = e.what();
        _emit("  [kg memory unavailable: " + *_kg_error + "]\n", "meta");
        return nullptr;
    }
    return _kg.get();
}

}  // namespace tarvik::agents
