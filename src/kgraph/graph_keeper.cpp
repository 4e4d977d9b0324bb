#include "kgraph/graph_keeper.hpp"

#include "common/project_paths.hpp"
#include "project_model/designations.hpp"

#include <filesystem>
#include <utility>

namespace fs = std::filesystem;

namespace tarvik::kgraph {

std::shared_ptr<const GraphState> GraphState::of(Graph graph, EdgeSet edges) {
    auto s = std::make_shared<GraphState>();
    s->graph = std::move(graph);
    s->edges = std::move(edges);
    for (const Edge& e : s->edges) {
        if (e.kind != EDGE_CALL) continue;
        s->callers[e.target].insert(e.source);
        s->callees[e.source].insert(e.target);
    }
    return s;
}

GraphKeeper::GraphKeeper(std::string project_folder, std::string cache_file)
    : _root(std::move(project_folder)), _cache_file(std::move(cache_file)) {}

void GraphKeeper::_load_facts() {
    if (_facts_loaded) return;
    _facts_loaded = true;
    std::string problem;
    if (!_cache_file.empty() && !_facts.load(_cache_file, &problem)) _note = problem;
}

std::shared_ptr<const GraphState> GraphKeeper::state(const project_model::DesignationManager* registry,
                                                     const RegistryStamp* stamp) {
    std::lock_guard guard(_mutex);
    _load_facts();
    const bool graph_changed = _update_graph(registry);
    if (stamp && registry) _facts.keep_graph(*stamp, _graph);
    return _resolve(graph_changed);
}

std::shared_ptr<const GraphState> GraphKeeper::state_from_cache(const RegistryStamp& stamp) {
    std::lock_guard guard(_mutex);
    _load_facts();
    const Graph* kept = _facts.graph_for(stamp);
    if (!kept) return nullptr;
    _graph = *kept;
    _index.clear();
    for (std::size_t i = 0; i < _graph.modules.size(); ++i) _index.emplace(_graph.modules[i].key, i);
    _registry = nullptr;
    _have_graph = false;  // a registry given later is read whole
    return _resolve(true);
}

std::shared_ptr<const GraphState> GraphKeeper::_resolve(bool graph_changed) {
    std::vector<std::string> keys;
    keys.reserve(_graph.modules.size());
    for (const GraphModule& m : _graph.modules) keys.push_back(m.key);
    // Keys come from the registry file; only files really inside the project are read.
    const bool facts_changed = !_facts.refresh(common::module_files(_root, keys)).empty();

    if (!_state || graph_changed || facts_changed) {
        EdgeSet edges;
        if (!_graph.empty()) {
            EdgeAnalyzer analyzer(_graph);
            for (const GraphModule& m : _graph.modules)
                if (const FactsCache::Entry* e = _facts.find(m.key); e && e->facts) analyzer.add_facts(m.key, *e->facts, edges);
        }
        ++_resolutions;
        _state = GraphState::of(_graph, std::move(edges));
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

bool GraphKeeper::_update_graph(const project_model::DesignationManager* registry) {
    if (!registry) {
        if (_have_graph && !_registry) return false;
        _graph = Graph{};
        _index.clear();
        _registry = nullptr;
        _have_graph = true;
        return true;
    }
    auto hold = registry->lock();
    const std::uint64_t now = registry->generation();
    if (_have_graph && registry == _registry && now == _seen) return false;

    bool whole = !_have_graph || registry != _registry || registry->whole_generation() > _seen;
    const Json& data = registry->data;
    auto mods = data.is_object() ? data.find("modules") : data.end();
    if (!whole && mods != data.end() && mods->is_object()) {
        // Only single modules were saved since: their nodes are read, nothing else.
        bool changed = false;
        for (auto it = mods->begin(); it != mods->end() && !whole; ++it) {
            if (registry->module_generation(it.key()) <= _seen) continue;
            auto m = graph_module(it.key(), it.value());
            auto at = _index.find(it.key());
            // A module that appears or goes away moves the others in registry order.
            if ((at == _index.end()) != !m) {
                whole = true;
            } else if (m) {
                _graph.modules[at->second] = std::move(*m);
                changed = true;
            }
        }
        if (!whole) {
            _seen = now;
            return changed;
        }
    }
    _graph = build_graph(data);
    _index.clear();
    for (std::size_t i = 0; i < _graph.modules.size(); ++i) _index.emplace(_graph.modules[i].key, i);
    _registry = registry;
    _seen = now;
    _have_graph = true;
    return true;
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
