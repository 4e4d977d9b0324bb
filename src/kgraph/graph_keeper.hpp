// Graph memory's picture of one project, kept between builds so that a new engine (every Run of
// the Agent Workspace, every tarvik-cli agent command) does not parse the whole project again.
//
// What is kept and how it is checked at each state() call:
//   - the graph of the registry, rebuilt whole only after a change beyond single modules (a
//     load, a rename, a scan); after checkpoint saves only the saved modules' nodes are read;
//   - each module's facts (FactsCache): a file whose signature is unchanged is not read, one
//     whose text is unchanged is not parsed;
//   - the resolved edges, re-resolved from the kept facts (no parsing) when the graph or any
//     module's facts changed, and reused as they are otherwise.
// With a cache file the facts also outlive the process (tarvik-cli, a reopened workspace).
#pragma once

#include "kgraph/edges.hpp"
#include "kgraph/facts_cache.hpp"
#include "kgraph/graph.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

namespace tarvik::project_model {
class DesignationManager;
}

namespace tarvik::kgraph {

// Nodes, edges and who calls whom, at one moment. Never changed once handed out.
struct GraphState {
    Graph graph;
    EdgeSet edges;
    std::map<std::string, std::set<std::string>> callers;  // call edges: target -> sources
    std::map<std::string, std::set<std::string>> callees;  // call edges: source -> targets

    // The state of a graph and its edges as they stand.
    static std::shared_ptr<const GraphState> of(Graph graph, EdgeSet edges);
};

class GraphKeeper {
public:
    // `cache_file`: where the facts are kept between processes ("" keeps them in memory only).
    GraphKeeper(std::string project_folder, std::string cache_file);

    // The graph and edges for the registry as it is now (null: no registry, an empty graph).
    // Reads only what changed since the last call. Any thread; calls are serialised. Throws
    // only on resource exhaustion; a cache file that cannot be written is left as it was.
    // With `stamp` (what the registry was read from, unchanged since) the graph is also kept in
    // the cache file for state_from_cache().
    std::shared_ptr<const GraphState> state(const project_model::DesignationManager* registry,
                                            const RegistryStamp* stamp = nullptr);
    // For commands that would load the whole registry only for its nodes: the state over the
    // graph the cache file kept for a registry with this stamp, or null when it kept none.
    std::shared_ptr<const GraphState> state_from_cache(const RegistryStamp& stamp);

    // What was wrong with the cache file when it was read; "" afterwards and when nothing was.
    std::string take_note();
    // Module texts parsed so far, and how often the edges were resolved: what tests and the
    // benchmark watch to see that an unchanged project is not read again.
    std::size_t parses() const;
    std::size_t resolutions() const;

private:
    void _load_facts();
    bool _update_graph(const project_model::DesignationManager* registry);
    std::shared_ptr<const GraphState> _resolve(bool graph_changed);

    const std::string _root;
    const std::string _cache_file;
    mutable std::mutex _mutex;
    FactsCache _facts;
    bool _facts_loaded = false;
    std::string _note;
    std::shared_ptr<const GraphState> _state;
    Graph _graph;
    std::unordered_map<std::string, std::size_t> _index;  // module key -> place in _graph
    const project_model::DesignationManager* _registry = nullptr;
    std::uint64_t _seen = 0;  // the registry's change stamp _graph reflects
    bool _have_graph = false;
    std::size_t _resolutions = 0;
};

}  // namespace tarvik::kgraph
