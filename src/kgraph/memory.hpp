// Graph memory: what the agent engine's builder recalls about the code it is about to change.
//
// The graph and its edges are a snapshot (a GraphState, usually kept by a GraphKeeper between
// builds), as are the connection mappings, read at construction: one builder step sees one
// consistent picture even while the user keeps editing. Cards are read from the registry when
// asked for, so that graph memory holds no copy of a large registry. Every output is capped so
// that it fits into a prompt.
#pragma once

#include "kgraph/edges.hpp"
#include "kgraph/graph.hpp"
#include "kgraph/graph_keeper.hpp"
#include "kgraph/mappings.hpp"

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvik::kgraph {

inline constexpr std::size_t MAX_CARD_DESCRIPTION = 140;
inline constexpr std::size_t MAX_RECALL_CALLERS = 8;
inline constexpr std::size_t MAX_RECALL_CALLEES = 8;
inline constexpr std::size_t MAX_RECALL_MAPPINGS = 4;
inline constexpr std::size_t RECALL_CAP = 4000;
inline constexpr std::size_t CALLER_CAP = 2000;
inline constexpr std::size_t CALLERS_TOTAL_CAP = 8000;

inline constexpr const char* NO_GRAPH_MEMORY = "(no graph memory for these)";

// The one-line card of a node from the registry data alone (no edges needed): what the graph
// window shows on hover and graph memory lists for targets, callers and callees.
std::string node_card(const Json& registry_data, const std::string& node);

class KGMemory {
public:
    // The card of a node key (see node_card).
    using CardSource = std::function<std::string(const std::string& node)>;

    // Builds the graph and the edges once (every registered module parsed once) and loads the
    // mapping rows. Throws only on resource exhaustion.
    KGMemory(const std::string& project_folder, Json registry_data);
    // Over a state already built; cards come from `cards`.
    KGMemory(const std::string& project_folder, std::shared_ptr<const GraphState> state, CardSource cards);

    static std::string key(std::string_view module_key, std::string_view dotted) {
        return node_key(module_key, dotted);
    }
    static std::pair<std::string, std::string> split(std::string_view node) { return split_key(node); }

    // "[P1M1F3] app/server.py::Server.run  ·  <signature>  ·  <description, 140 characters>",
    // or the key followed by "  (unregistered)".
    std::string card(const std::string& node) const;

    // Keys sorted by code point, from the call edges only.
    std::vector<std::string> callers(const std::string& node) const;
    std::vector<std::string> callees(const std::string& node) const;

    // "- <functionality>: <mapping>" for every row whose mapping text contains `name`.
    std::vector<std::string> mapping_rows_for(std::string_view name) const;

    // The recall block for these dotted names of one module: each target's card, its callers,
    // callees and mapped functionality, cut to `cap` characters.
    std::string context_for(const std::string& module_key, const std::vector<std::string>& dotted_names,
                            std::size_t cap = RECALL_CAP) const;

    // The code of the targets' callers ("### CALLER <key>" blocks), each cut to `per_caller_cap`
    // characters; callers stop being taken once `total_cap` characters are taken.
    std::string caller_segments(const std::string& module_key, const std::vector<std::string>& dotted_names,
                                std::size_t per_caller_cap = CALLER_CAP,
                                std::size_t total_cap = CALLERS_TOTAL_CAP) const;

    const std::string& root() const { return _root; }
    const Graph& graph() const { return _state->graph; }
    EdgeSet edges() const { return _state->edges(); }
    const std::vector<MappingRow>& mapping_rows() const { return _rows; }

private:
    void _load_rows();

    std::string _root;
    std::shared_ptr<const GraphState> _state;
    CardSource _cards;
    std::vector<MappingRow> _rows;
};

}  // namespace tarvik::kgraph
