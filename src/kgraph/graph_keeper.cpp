#include "kgraph/graph_keeper.hpp"

#include "common/project_paths.hpp"
#include "project_model/designations.hpp"

#include <filesystem>
#include <utility>

namespace fs = std::filesystem;

namespace tarvik::kgraph {

namespace {

void index_edge(GraphState& s, const Edge& e) {
    if (e.kind != EDGE_CALL) return;
    s.callers[e.target].insert(e.source);
    s.callees[e.source].insert(e.target);
}

void unindex_edge(GraphState& s, const Edge& e) {
    if (e.kind != EDGE_CALL) return;
    auto drop = [](std::map<std::string, std::set<std::string>>& m, const std::string& k, const std::string& v) {
        auto it = m.find(k);
        if (it == m.end()) return;
        it->second.erase(v);
        if (it->second.empty()) m.erase(it);
    };
    drop(s.callers, e.target, e.source);
    drop(s.callees, e.source, e.target);
}

}  // namespace

std::shared_ptr<const GraphState> GraphState::of(Graph graph, EdgeSet edges) {
    auto s = std::make_shared<GraphState>();
    s->graph = std::move(graph);
    s->edges = std::move(edges);
    for (const Edge& e : s->edges) index_edge(*s, e);
    return s;
}

GraphKeeper::GraphKeeper(std::string project_folder, std::string cache_file)
    : _root(std::move(project_folder)), _cache_file(std::move(cache_file)) {}

GraphKeeper::~GraphKeeper() = default;

void GraphKeeper::_load_facts() {
    if (_facts_loaded) return;
    _facts_loaded = true;
    std::string problem;
    if (!_cache_file.empty() && !_facts.load(_cache_file, &problem)) _note = problem;
}

GraphState& GraphKeeper::_own_state() {
    // A state handed out stays as it was for whoever holds it; a change goes to a copy then.
    if (!_state) _state = std::make_shared<GraphState>();
    else if (_state.use_count() > 1) _state = std::make_shared<GraphState>(*_state);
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
    const Graph* kept = _facts.graph_for(stamp);
    if (!kept) return nullptr;
    _own_state().graph = *kept;
    _index.clear();
    for (std::size_t i = 0; i < _state->graph.modules.size(); ++i) _index.emplace(_state->graph.modules[i].key, i);
    _registry = nullptr;
    _have_graph = false;  // a registry given later is read whole
    GraphChange change;
    change.whole = true;
    return _resolve(change);
}

std::shared_ptr<const GraphState> GraphKeeper::_resolve(const GraphChange& change) {
    const Graph& graph = _state->graph;
    std::vector<std::string> keys;
    keys.reserve(graph.modules.size());
    for (const GraphModule& m : graph.modules) keys.push_back(m.key);
    // Keys come from the registry file; only files really inside the project are read.
    const std::vector<std::string> facts_changed = _facts.refresh(common::module_files(_root, keys));

    if (change.whole || !_analyzer) {
        _resolve_all();
    } else if (!change.modules.empty() || !facts_changed.empty()) {
        _resolve_some(change.modules, facts_changed);
    }
    if (_facts.dirty() && !_cache_file.empty()) {
        try {
            fs::create_directories(fs::path(_cache_file).parent_path());
            _facts.save(_cache_file);
        } catch (const std::exception&) {
            // A read-only project keeps its graph in memory; the next process parses again.
        }
    }
    return _state;
}

void GraphKeeper::_note_imports(const std::string& key, const FactsCache::Entry* e) {
    if (auto old = _imports_of.find(key); old != _imports_of.end()) {
        for (const std::string& q : old->second)
            if (auto it = _importers.find(q); it != _importers.end()) it->second.erase(key);
        _imports_of.erase(old);
    }
    if (!e || !e->facts) return;
    std::vector<std::string>& mine = _imports_of[key];
    for (const ImportFact& imp : e->facts->imports) {
        mine.push_back(imp.module);
        _importers[imp.module].insert(key);
    }
}

std::vector<Edge> GraphKeeper::_module_edges_now(const std::string& key) const {
    EdgeSet out;
    if (const FactsCache::Entry* e = _facts.find(key); e && e->facts) _analyzer->add_facts(key, *e->facts, out);
    return {out.begin(), out.end()};
}

void GraphKeeper::_resolve_all() {
    GraphState& s = _own_state();
    _analyzer = std::make_unique<EdgeAnalyzer>(s.graph);
    _module_edges.clear();
    _importers.clear();
    _imports_of.clear();
    s.edges.clear();
    s.callers.clear();
    s.callees.clear();
    for (const GraphModule& m : s.graph.modules) {
        _note_imports(m.key, _facts.find(m.key));
        std::vector<Edge> edges = _module_edges_now(m.key);
        for (const Edge& e : edges) {
            s.edges.insert(e);
            index_edge(s, e);
        }
        _module_edges[m.key] = std::move(edges);
    }
    ++_resolutions;
}

void GraphKeeper::_resolve_some(const std::vector<std::string>& nodes_changed, const std::vector<std::string>& facts_changed) {
    GraphState& s = _own_state();
    // Every edge starts in its own module and reaches another only through an import of it, so
    // a change re-resolves the changed modules and, when nodes changed, their importers.
    std::set<std::string> again(facts_changed.begin(), facts_changed.end());
    for (const std::string& key : facts_changed) _note_imports(key, _facts.find(key));
    for (const std::string& key : nodes_changed) {
        again.insert(key);
        if (auto at = _index.find(key); at != _index.end()) _analyzer->update_module(s.graph.modules[at->second]);
        if (auto it = _importers.find(_qual(key)); it != _importers.end()) again.insert(it->second.begin(), it->second.end());
    }
    for (const std::string& key : again) {
        auto& kept = _module_edges[key];
        for (const Edge& e : kept) {
            s.edges.erase(e);
            unindex_edge(s, e);
        }
        kept = _index.count(key) ? _module_edges_now(key) : std::vector<Edge>{};
        for (const Edge& e : kept) {
            s.edges.insert(e);
            index_edge(s, e);
        }
        if (kept.empty()) _module_edges.erase(key);
    }
    ++_resolutions;
}

GraphKeeper::GraphChange GraphKeeper::_update_graph(const project_model::DesignationManager* registry) {
    GraphChange change;
    if (!registry) {
        if (_have_graph && !_registry) return change;
        _own_state().graph = Graph{};
        _index.clear();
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
            auto at = _index.find(it.key());
            // A module that appears or goes away moves the others in registry order.
            if ((at == _index.end()) != !m) whole = true;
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
    _index.clear();
    for (std::size_t i = 0; i < _state->graph.modules.size(); ++i) _index.emplace(_state->graph.modules[i].key, i);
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

std::size_t GraphKeeper::resolutions() const {
    std::lock_guard guard(_mutex);
    return _resolutions;
}

}  // namespace tarvik::kgraph
