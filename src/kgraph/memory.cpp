/*
 * Answers graph-memory queries for one project: a card describing a node, its callers and callees,
 * and mapping rows mentioning a name. It also builds two text blocks from these: context_for for
 * targets and caller_segments for the callers' source. The graph state is either built here from
 * registry data, with its edges analysed against the project folder, or handed in ready-made with
 * a card source. Mapping rows are read once, at construction, from the normalized absolute folder,
 * so later file changes are not seen.
 */
#include "kgraph/memory.hpp"

#include "common/atomic_file.hpp"
#include "common/project_paths.hpp"
#include "common/chain.hpp"
#include "common/text.hpp"

#include <filesystem>
#include <unordered_map>

namespace fs = std::filesystem;

namespace tarvik::kgraph {

namespace {

constexpr const char* CARD_SEPARATOR = "  \u00b7  ";

// Text of a member that may be absent or null; nullopt when it holds anything but text.
std::optional<std::string> text_member(const Json& obj, const char* name) {
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string text_or_empty(const Json& obj, const char* name) {
    if (!obj.is_object()) return {};
    return text_member(obj, name).value_or(std::string());
}

const Json* member_object(const Json& obj, const std::string& name) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(name);
    return it != obj.end() && it->is_object() ? &*it : nullptr;
}

// "Cls.meth" gives "meth"; a name without a dot comes back whole.
std::string last_part(std::string_view dotted) {
    auto dot = dotted.rfind('.');
    return std::string(dot == std::string_view::npos ? dotted : dotted.substr(dot + 1));
}

// Falls back to the given path when absolute() fails; lexically_normal then folds "." and "..", so
// "a/./b/../c" ends in "a/c".
std::string absolute_folder(const std::string& folder) {
    std::error_code ec;
    fs::path p = fs::absolute(folder, ec);
    return (ec ? fs::path(folder) : p).lexically_normal().string();
}

}  // namespace

// The card source holds the registry in a shared pointer, so every copy of the function reads one
// document.
KGMemory::KGMemory(const std::string& project_folder, Json registry_data) : _root(absolute_folder(project_folder)) {
    Graph graph = build_graph(registry_data);
    EdgeSet edges = analyze_edges(_root, graph);
    _state = GraphState::of(std::move(graph), edges);
    // A copy: the registry keeps changing on the UI thread.
    _cards = [data = std::make_shared<const Json>(std::move(registry_data))](const std::string& node) {
        return node_card(*data, node);
    };
    _load_rows();
}

KGMemory::KGMemory(const std::string& project_folder, std::shared_ptr<const GraphState> state, CardSource cards)
    : _root(absolute_folder(project_folder)), _state(std::move(state)), _cards(std::move(cards)) {
    // A null state becomes an empty one, so callers() and callees() can always dereference _state.
    if (!_state) _state = GraphState::of({}, {});
    _load_rows();
}

void KGMemory::_load_rows() {
    try {
        _rows = load_mapping_rows(_root);
    } catch (const std::exception&) {
        _rows.clear();
    }
}

// Without a card source every node renders as the node followed by "  (unregistered)", since an
// empty object has no "modules".
std::string KGMemory::card(const std::string& node) const { return _cards ? _cards(node) : node_card(Json::object(), node); }

// Each dotted link is looked up among the current record's classes, then its functions, and the
// first missing link ends the walk. mod keeps the module record for its id while rec goes down.
// The tag is "P1", then the module id or "?", then, for a non-module node, the record's id with no
// separator.
std::string node_card(const Json& data, const std::string& node) {
    const auto [module_key, dotted] = split_key(node);
    const Json* modules = member_object(data, "modules");
    const Json* rec = modules ? member_object(*modules, module_key) : nullptr;
    const Json* mod = rec;
    if (rec && !dotted.empty()) {
        // Walk the registry (not the graph): deleted and nested records get their card too.
        for (const auto& link : common::chain_from_dotted(dotted)) {
            const Json* next = nullptr;
            if (const Json* classes = member_object(*rec, "classes")) next = member_object(*classes, link.name);
            if (!next)
                if (const Json* functions = member_object(*rec, "functions")) next = member_object(*functions, link.name);
            rec = next;
            if (!rec) break;
        }
    }
    if (!rec) return node + "  (unregistered)";

    std::string module_id = text_or_empty(*mod, "id");
    std::string tag = "P1" + (module_id.empty() ? std::string("?") : module_id);
    if (!dotted.empty()) tag += text_or_empty(*rec, "id");

    std::string line = "[" + tag + "] " + node;
    if (std::string sig = common::trim(text_or_empty(*rec, "signature")); !sig.empty())
        line += CARD_SEPARATOR + sig;
    if (std::string desc = common::trim(text_or_empty(*rec, "description")); !desc.empty())
        line += CARD_SEPARATOR + common::cp_prefix(desc, MAX_CARD_DESCRIPTION);
    return line;
}

std::vector<std::string> KGMemory::callers(const std::string& node) const { return _state->callers(node); }

std::vector<std::string> KGMemory::callees(const std::string& node) const { return _state->callees(node); }

// A plain case-sensitive substring test, so "run" also matches a mapping that mentions "rerun".
std::vector<std::string> KGMemory::mapping_rows_for(std::string_view name) const {
    std::vector<std::string> out;
    for (const MappingRow& r : _rows)
        if (r.mapping.find(name) != std::string::npos) out.push_back("- " + r.functionality + ": " + r.mapping);
    return out;
}

// Each distinct target gives a TARGET card, then up to MAX_RECALL_CALLERS caller cards,
// MAX_RECALL_CALLEES callee cards and MAX_RECALL_MAPPINGS rows matched on the name's last part.
// The joined text is cut to cap, and an empty result becomes NO_GRAPH_MEMORY.
std::string KGMemory::context_for(const std::string& module_key, const std::vector<std::string>& dotted_names,
                                  std::size_t cap) const {
    std::vector<std::string> lines;
    std::set<std::string> handled;
    auto list = [&](const char* heading, const std::vector<std::string>& items, std::size_t most, bool cards) {
        if (items.empty()) return;
        lines.emplace_back(heading);
        for (std::size_t i = 0; i < items.size() && i < most; ++i)
            lines.push_back("    " + (cards ? card(items[i]) : items[i]));
    };
    for (const std::string& dotted : dotted_names) {
        const std::string k = key(module_key, dotted);
        if (!handled.insert(k).second) continue;
        lines.push_back("TARGET " + card(k));
        list("  called by:", callers(k), MAX_RECALL_CALLERS, true);
        list("  calls:", callees(k), MAX_RECALL_CALLEES, true);
        list("  mapped functionality:", mapping_rows_for(last_part(dotted)), MAX_RECALL_MAPPINGS, false);
    }
    std::string text = common::cp_prefix(common::join(lines, "\n"), cap);
    return text.empty() ? std::string(NO_GRAPH_MEMORY) : text;
}

// A caller shared by several targets appears once. The total is checked before each caller, so the
// last segment can overshoot: with total_cap 1000 and 900 used, a 400-character segment is still
// added and the total reaches 1300. Module-level callers are skipped.
std::string KGMemory::caller_segments(const std::string& module_key, const std::vector<std::string>& dotted_names,
                                      std::size_t per_caller_cap, std::size_t total_cap) const {
    std::vector<std::string> blocks;
    std::set<std::string> taken;
    std::unordered_map<std::string, std::optional<std::string>> sources;  // module key -> text
    std::size_t total = 0;
    for (const std::string& dotted : dotted_names) {
        for (const std::string& caller : callers(key(module_key, dotted))) {
            if (total >= total_cap) break;
            if (!taken.insert(caller).second) continue;
            const auto [caller_module, caller_dotted] = split(caller);
            if (caller_dotted.empty()) continue;
            auto src = sources.find(caller_module);
            if (src == sources.end()) {
                auto file = common::project_file(_root, caller_module);
                // A failed read is cached as nullopt too, so each module's file is read at most
                // once per call.
                src = sources.emplace(caller_module, file ? common::read_source_file(file.path.string()) : std::nullopt)
                          .first;
            }
            if (!src->second) continue;
            auto seg = common::segment_for(*src->second, common::chain_from_dotted(caller_dotted), per_caller_cap);
            if (!seg || seg->empty()) continue;
            total += common::cp_len(*seg);
            blocks.push_back("### CALLER " + caller + "\n" + *seg);
        }
    }
    return common::join(blocks, "\n\n");
}

}  // namespace tarvik::kgraph
