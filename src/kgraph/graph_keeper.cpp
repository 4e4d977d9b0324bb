#include "kgraph/graph_keeper.hpp"

#include "common/project_paths.hpp"
#include "common/stamps.hpp"
#include "kgraph/registry_records.hpp"
#include "project_model/designations.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>

#include <malloc.h>
#include <utility>

namespace fs = std::filesystem;

namespace tarvik::kgraph {

namespace {

template <class V> std::uint32_t place_of(const std::vector<V>& items, std::string_view name) {
    for (std::size_t i = 0; i < items.size(); ++i)
        if (items[i].first == name) return static_cast<std::uint32_t>(i + 1);
    return 0;
}

std::uint32_t class_place(const GraphModule& m, std::string_view name) {
    for (std::size_t i = 0; i < m.classes.size(); ++i)
        if (m.classes[i].name == name) return static_cast<std::uint32_t>(i + 1);
    return 0;
}

std::vector<std::string> sorted_keys(const GraphState& s, std::vector<NodeRef> nodes) {
    std::vector<std::string> keys;
    keys.reserve(nodes.size());
    for (const NodeRef& n : nodes)
        if (std::string k = s.key(n); !k.empty()) keys.push_back(std::move(k));
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

// What the edges are resolved against: the names of the graph's nodes in their places.
std::uint64_t graph_digest(const Graph& g) {
    std::uint64_t h = common::FNV1A64_BASIS;
    auto put = [&h](std::string_view name, char end) {
        h = common::fnv1a64(name, h);
        h = common::fnv1a64(std::string_view(&end, 1), h);
    };
    for (const GraphModule& m : g.modules) {
        put(m.key, '\n');
        for (const GraphClass& c : m.classes) {
            put(c.name, '\x01');
            for (const auto& [name, id] : c.functions) put(name, '\x02');
        }
        for (const auto& [name, id] : m.functions) put(name, '\x03');
    }
    return h;
}

std::string links_text(const GraphState& s, std::size_t* count) {
    std::string out;
    std::size_t n = 0;
    char line[96];
    for (const auto& links : s.links_from)
        for (const GraphState::Link& l : links) {
            const int len = std::snprintf(line, sizeof line, "%u %u %u %u %u %u %c\n", l.source.module, l.source.cls,
                                          l.source.fn, l.target.module, l.target.cls, l.target.fn, l.call ? 'c' : 'i');
            out.append(line, static_cast<std::size_t>(len));
            ++n;
        }
    *count = n;
    return out;
}

bool node_in(const Graph& g, const NodeRef& n) {
    if (n.module >= g.modules.size()) return false;
    const GraphModule& m = g.modules[n.module];
    if (n.cls == 0) return n.fn <= m.functions.size();
    return n.cls <= m.classes.size() && n.fn <= m.classes[n.cls - 1].functions.size();
}

// The links of links_text() into a state with no links yet; false when a line does not name
// nodes of its graph (then the state's links are to be resolved afresh).
bool read_links(GraphState& s, std::string_view text) {
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        std::uint32_t v[6];
        const char* p = line.data();
        const char* end = line.data() + line.size();
        for (std::uint32_t& x : v) {
            auto [next, ec] = std::from_chars(p, end, x);
            if (ec != std::errc() || next == end || *next != ' ') return false;
            p = next + 1;
        }
        if (end - p != 1 || (*p != 'c' && *p != 'i')) return false;
        const GraphState::Link l{{v[0], v[1], v[2]}, {v[3], v[4], v[5]}, *p == 'c'};
        if (!node_in(s.graph, l.source) || !node_in(s.graph, l.target)) return false;
        s.links_from[l.source.module].push_back(l);
        if (l.call) s.calls_into[l.target.module].push_back(l);
    }
    for (auto& links : s.links_from) links.shrink_to_fit();
    for (auto& links : s.calls_into) links.shrink_to_fit();
    return true;
}

}  // namespace

std::optional<NodeRef> GraphState::find(std::string_view node) const {
    const auto [module_key, dotted] = split_key(node);
    auto at = module_at.find(module_key);
    if (at == module_at.end() || at->second >= graph.modules.size()) return std::nullopt;
    const GraphModule& m = graph.modules[at->second];
    NodeRef ref{at->second, 0, 0};
    if (dotted.empty()) return ref;
    if (const auto dot = dotted.find('.'); dot != std::string::npos) {
        ref.cls = class_place(m, std::string_view(dotted).substr(0, dot));
        if (!ref.cls) return std::nullopt;
        ref.fn = place_of(m.classes[ref.cls - 1].functions, std::string_view(dotted).substr(dot + 1));
        return ref.fn ? std::optional(ref) : std::nullopt;
    }
    // A function and a class of one name share the key; either place names the same node.
    if ((ref.fn = place_of(m.functions, dotted))) return ref;
    if ((ref.cls = class_place(m, dotted))) return ref;
    return std::nullopt;
}

std::string GraphState::key(const NodeRef& n) const {
    if (n.module >= graph.modules.size()) return {};
    const GraphModule& m = graph.modules[n.module];
    if (n.cls == 0) {
        if (n.fn == 0) return m.key;
        return n.fn <= m.functions.size() ? node_key(m.key, m.functions[n.fn - 1].first) : std::string();
    }
    if (n.cls > m.classes.size()) return {};
    const GraphClass& c = m.classes[n.cls - 1];
    if (n.fn == 0) return node_key(m.key, c.name);
    return n.fn <= c.functions.size() ? node_key(m.key, c.name + "." + c.functions[n.fn - 1].first) : std::string();
}

std::vector<std::string> GraphState::callers(const std::string& node) const {
    const auto n = find(node);
    if (!n || n->module >= calls_into.size()) return {};
    std::vector<NodeRef> found;
    for (const Link& l : calls_into[n->module])
        if (l.target == *n) found.push_back(l.source);
    return sorted_keys(*this, std::move(found));
}

std::vector<std::string> GraphState::callees(const std::string& node) const {
    const auto n = find(node);
    if (!n || n->module >= links_from.size()) return {};
    std::vector<NodeRef> found;
    for (const Link& l : links_from[n->module])
        if (l.call && l.source == *n) found.push_back(l.target);
    return sorted_keys(*this, std::move(found));
}

EdgeSet GraphState::edges() const {
    EdgeSet out;
    for (const auto& links : links_from)
        for (const Link& l : links) {
            std::string source = key(l.source), target = key(l.target);
            if (!source.empty() && !target.empty())
                out.insert(Edge{std::move(source), std::move(target), l.call ? EDGE_CALL : EDGE_IMPORT});
        }
    return out;
}

void GraphState::index_modules() {
    module_at.clear();
    module_at.reserve(graph.modules.size());
    for (std::size_t i = 0; i < graph.modules.size(); ++i) module_at.emplace(graph.modules[i].key, static_cast<std::uint32_t>(i));
    links_from.assign(graph.modules.size(), {});
    calls_into.assign(graph.modules.size(), {});
}

void GraphState::set_links(std::uint32_t module, const EdgeSet& edges) {
    if (module >= links_from.size()) return;
    std::set<std::uint32_t> reached;
    for (const Link& l : links_from[module])
        if (l.call) reached.insert(l.target.module);
    for (std::uint32_t t : reached)
        if (t < calls_into.size())
            std::erase_if(calls_into[t], [module](const Link& l) { return l.source.module == module; });
    std::vector<Link> links;
    links.reserve(edges.size());
    for (const Edge& e : edges) {
        const auto source = find(e.source), target = find(e.target);
        if (!source || !target) continue;
        links.push_back(Link{*source, *target, e.kind == EDGE_CALL});
        if (links.back().call) calls_into[target->module].push_back(links.back());
    }
    links.shrink_to_fit();
    links_from[module] = std::move(links);
}

std::shared_ptr<const GraphState> GraphState::of(Graph graph, const EdgeSet& edges) {
    auto s = std::make_shared<GraphState>();
    s->graph = std::move(graph);
    s->index_modules();
    std::unordered_map<std::string, EdgeSet> by_module;
    for (const Edge& e : edges) by_module[split_key(e.source).first].insert(e);
    for (const auto& [module, from] : by_module)
        if (auto at = s->module_at.find(module); at != s->module_at.end()) s->set_links(at->second, from);
    return s;
}

GraphKeeper::GraphKeeper(std::string project_folder, std::string cache_file)
    : _root(std::move(project_folder)), _cache_file(std::move(cache_file)) {}

GraphKeeper::~GraphKeeper() {
    // Saves since the last whole resolution left the file's edges out of date; the next process
    // (a reopened workspace, a command) reads these rather than resolving every module again.
    std::lock_guard guard(_mutex);
    if (_cache_file.empty() || !_state || !_links_current || !_edges_stale) return;
    try {
        _keep_links();
        _save_facts();
    } catch (const std::exception&) {
        // Only a later process's speed depends on it.
    }
}

void GraphKeeper::_keep_links() {
    std::size_t count = 0;
    std::string lines = links_text(*_state, &count);
    _facts.keep_links(graph_digest(_state->graph), _facts.facts_digest(_state->graph), std::move(lines), count);
    _edges_stale = false;
}

void GraphKeeper::_save_facts() {
    if (!_facts.dirty() || _cache_file.empty()) return;
    try {
        fs::create_directories(fs::path(_cache_file).parent_path());
        _facts.save(_cache_file);
    } catch (const std::exception&) {
        // A read-only project keeps its graph in memory; the next process parses again.
    }
}

void GraphKeeper::_load_facts() {
    if (_facts_loaded) return;
    _facts_loaded = true;
    std::string problem;
    if (!_cache_file.empty() && !_facts.load(_cache_file, &problem)) _note = problem;
}

GraphState& GraphKeeper::_own_state() {
    // A state handed out stays as it was for whoever holds it; a change goes to a copy then.
    if (!_state) _state = std::make_shared<GraphState>();
    else if (_state.use_count() > 1) {
        _state = std::make_shared<GraphState>(*_state);
        if (_analyzer) _analyzer->rebind(_state->graph);
    }
    return *_state;
}

std::shared_ptr<const GraphState> GraphKeeper::state(const project_model::DesignationManager* registry,
                                                     const RegistryStamp* stamp) {
    std::lock_guard guard(_mutex);
    _load_facts();
    GraphChange change = _update_graph(registry);
    if (stamp && registry) _facts.keep_graph(*stamp, _state->graph);
    return _resolve(change);
}

std::shared_ptr<const GraphState> GraphKeeper::state_from_cache(const RegistryStamp& stamp) {
    std::lock_guard guard(_mutex);
    _load_facts();
    std::optional<Graph> kept = _facts.graph_for(stamp);
    if (!kept) return nullptr;
    _own_state().graph = std::move(*kept);
    _state->index_modules();
    _registry = nullptr;
    _have_graph = false;  // a registry given later is read whole
    GraphChange change;
    change.whole = true;
    return _resolve(change);
}

std::shared_ptr<const GraphState> GraphKeeper::state_of_project(RegistryRecords& records) {
    const RegistryStamp stamp = RegistryStamp::of(_root);
    if (auto kept = state_from_cache(stamp)) return kept;
    const project_model::DesignationManager* whole = records.whole();
    if (!whole) return nullptr;
    // Kept only when the registry did not change while it was read.
    const bool same = RegistryStamp::of(_root) == stamp;
    return state(whole, same ? &stamp : nullptr);
}

std::vector<std::string> GraphKeeper::_refresh_facts(bool graph_new, const std::vector<std::string>& saved) {
    // Keys come from the registry file; only files really inside the project are read.
    if (!graph_new && _watch.watching()) {
        FolderWatch::Changes seen = _watch.take();
        if (!seen.all) {
            std::vector<std::string> keys = saved;
            keys.insert(keys.end(), _unwatched.begin(), _unwatched.end());
            for (std::string& file : seen.files)
                if (_state->module_at.count(file)) keys.push_back(std::move(file));
            std::sort(keys.begin(), keys.end());
            keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
            const std::vector<common::ModuleFile> files = common::module_files(_root, keys);
            _looked_at += files.size();
            return _facts.refresh_some(files);
        }
    }
    const Graph& graph = _state->graph;
    std::vector<std::string> keys;
    keys.reserve(graph.modules.size());
    std::set<std::string> folders;
    for (const GraphModule& m : graph.modules) {
        keys.push_back(m.key);
        const auto slash = m.key.rfind('/');
        folders.insert(slash == std::string::npos ? std::string() : m.key.substr(0, slash));
    }
    // The folder module_files looks in. The watch is made before the look, so that a change
    // after the look is noticed and one during it is at worst looked at twice.
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(fs::absolute(fs::path(_root), ec), ec);
    const bool watched = !ec && !base.empty() && _watch.watch(base.string(), folders);
    const std::vector<common::ModuleFile> files = common::module_files(_root, keys);
    _looked_at += files.size();
    // Files reached through a link, or missing, are not where the notices name them: those few
    // are looked at every time.
    _unwatched.clear();
    if (watched) {
        const std::string prefix = base.string() + "/";
        for (const common::ModuleFile& f : files)
            if (f.path.empty() || f.path.native().size() != prefix.size() + f.key.size() ||
                f.path.native().compare(0, prefix.size(), prefix) != 0 ||
                f.path.native().compare(prefix.size(), std::string::npos, f.key) != 0)
                _unwatched.push_back(f.key);
    }
    return _facts.refresh(files);
}

std::shared_ptr<const GraphState> GraphKeeper::_resolve(const GraphChange& change) {
    const bool whole = change.whole || !_links_current;
    const std::vector<std::string> facts_changed = _refresh_facts(whole, change.modules);

    if (whole) {
        if (!_take_kept_links()) _resolve_all();
    } else if (!change.modules.empty() || !facts_changed.empty()) {
        _ensure_analyzer();
        _resolve_some(change.modules, facts_changed);
        _facts.drop_links();
        _edges_stale = true;
    }
    // Parsing many modules or resolving all of them frees about as much as it keeps (syntax
    // trees, the previous state); the IDE lives on, so the freed memory goes back to the system
    // rather than staying resident.
    if (whole || facts_changed.size() > 64) ::malloc_trim(0);
    _save_facts();
    return _state;
}

EdgeSet GraphKeeper::_module_edges_now(const std::string& key, const std::optional<ModuleFacts>& facts) const {
    EdgeSet out;
    if (facts) _analyzer->add_facts(key, *facts, out);
    return out;
}

void GraphKeeper::_resolve_all() {
    GraphState& s = _own_state();
    _analyzer = std::make_unique<EdgeAnalyzer>(s.graph);
    s.index_modules();
    for (std::uint32_t i = 0; i < s.graph.modules.size(); ++i) {
        const std::string& key = s.graph.modules[i].key;
        s.set_links(i, _module_edges_now(key, _facts.facts(key)));
    }
    _links_current = true;
    ++_resolutions;
    // Kept for the next process, whose graph and facts are most often the same: it then reads
    // the edges instead of resolving every module.
    if (!_cache_file.empty()) _keep_links();
}

bool GraphKeeper::_take_kept_links() {
    GraphState& s = _own_state();
    const std::string* kept = _facts.links_for(graph_digest(s.graph), _facts.facts_digest(s.graph));
    if (!kept) return false;
    s.index_modules();
    if (!read_links(s, *kept)) {
        s.index_modules();
        _facts.drop_links();
        return false;
    }
    // The tables for re-resolving single modules are made when a change first needs them.
    _analyzer.reset();
    _links_current = true;
    return true;
}

void GraphKeeper::_ensure_analyzer() {
    if (_analyzer) return;
    _analyzer = std::make_unique<EdgeAnalyzer>(_state->graph);
}

void GraphKeeper::_resolve_some(const std::vector<std::string>& nodes_changed, const std::vector<std::string>& facts_changed) {
    GraphState& s = _own_state();
    // Every edge starts in its own module and reaches another only through an import of it, so
    // a change re-resolves the changed modules and, when nodes changed, their importers.
    std::set<std::string> again(facts_changed.begin(), facts_changed.end());
    for (const std::string& key : nodes_changed) {
        again.insert(key);
        if (auto at = s.module_at.find(key); at != s.module_at.end()) _analyzer->update_module(s.graph.modules[at->second]);
        for (std::string& importer : _facts.importers(_qual(key))) again.insert(std::move(importer));
    }
    for (const std::string& key : again)
        if (auto at = s.module_at.find(key); at != s.module_at.end())
            s.set_links(at->second, _module_edges_now(key, _facts.facts(key)));
    ++_resolutions;
}

GraphKeeper::GraphChange GraphKeeper::_update_graph(const project_model::DesignationManager* registry) {
    GraphChange change;
    if (!registry) {
        if (_have_graph && !_registry) return change;
        _own_state().graph = Graph{};
        _state->index_modules();
        _registry = nullptr;
        _have_graph = true;
        change.whole = true;
        return change;
    }
    auto hold = registry->lock();
    const std::uint64_t now = registry->generation();
    if (_have_graph && registry == _registry && now == _seen) return change;

    bool whole = !_have_graph || registry != _registry || registry->whole_generation() > _seen;
    const Json& data = registry->data;
    auto mods = data.is_object() ? data.find("modules") : data.end();
    if (!whole && mods != data.end() && mods->is_object()) {
        // Only single modules were saved since: their nodes are read, nothing else.
        std::vector<std::pair<std::size_t, GraphModule>> saved;
        for (auto it = mods->begin(); it != mods->end() && !whole; ++it) {
            if (registry->module_generation(it.key()) <= _seen) continue;
            auto m = graph_module(it.key(), it.value());
            auto at = _state->module_at.find(it.key());
            // A module that appears or goes away moves the others in registry order.
            if ((at == _state->module_at.end()) != !m) whole = true;
            else if (m) saved.emplace_back(at->second, std::move(*m));
        }
        if (!whole) {
            if (!saved.empty()) {
                GraphState& s = _own_state();
                for (auto& [at, m] : saved) {
                    change.modules.push_back(m.key);
                    s.graph.modules[at] = std::move(m);
                }
            }
            _seen = now;
            return change;
        }
    }
    _own_state().graph = build_graph(data);
    _state->index_modules();
    _registry = registry;
    _seen = now;
    _have_graph = true;
    change.whole = true;
    return change;
}

std::string GraphKeeper::take_note() {
    std::lock_guard guard(_mutex);
    return std::exchange(_note, std::string());
}

std::size_t GraphKeeper::parses() const {
    std::lock_guard guard(_mutex);
    return _facts.parses();
}

std::size_t GraphKeeper::looked_at() const {
    std::lock_guard guard(_mutex);
    return _looked_at;
}

std::size_t GraphKeeper::resolutions() const {
    std::lock_guard guard(_mutex);
    return _resolutions;
}

}  // namespace tarvik::kgraph
