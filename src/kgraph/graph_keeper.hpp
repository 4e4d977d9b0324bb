// Graph memory's picture of one project, kept between builds so that a new engine (every Run of
// the Agent Workspace, every tarvik-cli agent command) does not parse the whole project again.
//
// What is kept and how it is checked at each state() call:
//   - the graph of the registry, rebuilt whole only after a change beyond single modules (a
//     load, a rename, a scan); after checkpoint saves only the saved modules' nodes are read;
//   - each module's facts (FactsCache): a file whose signature is unchanged is not read, one
//     whose text is unchanged is not parsed; the folders of the modules are watched
//     (FolderWatch), so that between two calls only the files named in change notices are
//     looked at, and every file only when the watch lost track or the graph is new;
//   - the resolved edges, kept per module: after saves only the saved modules and the modules
//     that import them are resolved again from the kept facts (no parsing); a new graph (a whole
//     registry change) resolves every module from the kept facts; nothing changed, nothing is.
// With a cache file the facts also outlive the process (tarvik-cli, a reopened workspace), and
// so do the edges of the last whole resolution: a new process whose graph and facts are those
// they were resolved over reads them rather than resolving every module.
#pragma once

#include "kgraph/edges.hpp"
#include "kgraph/facts_cache.hpp"
#include "kgraph/folder_watch.hpp"
#include "kgraph/graph.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarvik::project_model {
class DesignationManager;
}

namespace tarvik::kgraph {

class RegistryRecords;

// A node by its place in the graph: its module's place; 0 for the module itself or 1 + the
// place of its class; 0 for that class (or the module) itself or 1 + the place of the function.
struct NodeRef {
    std::uint32_t module = 0, cls = 0, fn = 0;
    auto operator<=>(const NodeRef&) const = default;
};

// Nodes, edges and who calls whom, at one moment. Never changed once handed out. Edges are held
// by node place rather than by key: a large project has hundreds of thousands of them, and their
// keys would cost more memory than the rest of the graph.
struct GraphState {
    struct Link {
        NodeRef source, target;
        bool call = false;  // else an import (module to module)
    };
    Graph graph;
    std::unordered_map<std::string, std::uint32_t> module_at;  // module key -> place in the graph
    std::vector<std::vector<Link>> links_from;  // per module: the edges that start in it
    std::vector<std::vector<Link>> calls_into;  // per module: the call edges that end in it

    // Keys sorted by code point, from the call edges only.
    std::vector<std::string> callers(const std::string& node) const;
    std::vector<std::string> callees(const std::string& node) const;
    // Every edge, by key.
    EdgeSet edges() const;

    std::optional<NodeRef> find(std::string_view node_key) const;
    std::string key(const NodeRef& node) const;  // "" for a place the graph does not have

    // Places the graph's modules afresh and drops every edge.
    void index_modules();
    // Replaces the edges that start in the module (keys of nodes not in the graph are skipped).
    void set_links(std::uint32_t module, const EdgeSet& edges);

    // The state of a graph and its edges as they stand.
    static std::shared_ptr<const GraphState> of(Graph graph, const EdgeSet& edges);
};

class GraphKeeper {
public:
    // `cache_file`: where the facts are kept between processes ("" keeps them in memory only).
    GraphKeeper(std::string project_folder, std::string cache_file);
    // Writes the edges to the cache file when saves since the last whole resolution changed them.
    ~GraphKeeper();
    GraphKeeper(const GraphKeeper&) = delete;
    GraphKeeper& operator=(const GraphKeeper&) = delete;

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

    // For a process that has not read the registry (a command about one module): the state over
    // the graph the cache file kept for the registry as it is on disk; else the whole registry
    // is read once through `records` and the cache learns its graph for the next process. Null
    // when the registry cannot be read (records.error() says why).
    std::shared_ptr<const GraphState> state_of_project(RegistryRecords& records);

    // What was wrong with the cache file when it was read; "" afterwards and when nothing was.
    std::string take_note();
    // Module texts parsed so far, and how often edges were resolved (wholly or in part): what
    // tests and the benchmark watch to see that an unchanged project is not read again.
    std::size_t parses() const;
    std::size_t resolutions() const;
    // Module files whose signature was looked at so far: with the project's folders watched, an
    // unchanged project costs no look at all.
    std::size_t looked_at() const;

private:
    struct GraphChange {
        bool whole = false;                // a new graph: every module resolved again
        std::vector<std::string> modules;  // else the modules whose nodes were read again
    };
    void _load_facts();
    // Brings the facts up to date: every module's file looked at for a new graph or when the
    // watch lost track; else only the saved modules and the files named in change notices.
    std::vector<std::string> _refresh_facts(bool graph_new, const std::vector<std::string>& saved);
    GraphState& _own_state();
    GraphChange _update_graph(const project_model::DesignationManager* registry);
    std::shared_ptr<const GraphState> _resolve(const GraphChange& change);
    void _resolve_all();
    void _resolve_some(const std::vector<std::string>& nodes_changed, const std::vector<std::string>& facts_changed);
    // Edges read from the cache file when its last whole resolution was over this very graph
    // and these facts; false when it kept none for them.
    bool _take_kept_links();
    // The tables _resolve_some() needs, made on first need after edges were read rather than
    // resolved.
    void _ensure_analyzer();
    // The state's edges into the facts cache, to be written with it; and the write.
    void _keep_links();
    void _save_facts();
    EdgeSet _module_edges_now(const std::string& key, const std::optional<ModuleFacts>& facts) const;

    const std::string _root;
    const std::string _cache_file;
    mutable std::mutex _mutex;
    FactsCache _facts;
    bool _facts_loaded = false;
    std::string _note;
    std::shared_ptr<GraphState> _state;
    const project_model::DesignationManager* _registry = nullptr;
    std::uint64_t _seen = 0;  // the registry's change stamp the graph reflects
    bool _have_graph = false;
    // What partial resolution needs: the tables over the graph (who imports a module is read
    // from the kept facts when a change asks).
    std::unique_ptr<EdgeAnalyzer> _analyzer;
    std::size_t _resolutions = 0;
    bool _links_current = false;  // the state's edges are those of its graph and the kept facts
    bool _edges_stale = false;    // the cache holds no edges of the state as it is
    FolderWatch _watch;
    std::vector<std::string> _unwatched;  // modules looked at every time (links, missing files)
    std::size_t _looked_at = 0;
};

}  // namespace tarvik::kgraph
