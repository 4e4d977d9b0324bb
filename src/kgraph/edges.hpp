// Import and call edges between the graph's nodes, found by reading the project's source.
//
// The analysis is deliberately shallow: it resolves only the call forms whose target is
// certain from one file's text (a bare name, self.method, alias.name, instance.method for an
// instance made in the same function, self.attr.method for an attribute the class assigns from
// a project class). Inherited methods, calls on call results, longer chains and anything from
// outside the project give no edge: a missing edge costs less than a wrong one, since graph
// memory shows a target's callers to the builder as code that a change must not break.
#pragma once

#include "kgraph/graph.hpp"

#include <compare>
#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace tarvik::kgraph {

inline constexpr const char* EDGE_IMPORT = "import";
inline constexpr const char* EDGE_CALL = "call";

struct Edge {
    std::string source;  // node key
    std::string target;  // node key
    std::string kind;    // "import" (module to module) or "call" (entity to entity)

    // UTF-8 byte order is code-point order, so a set of edges iterates sorted by code point.
    auto operator<=>(const Edge&) const = default;
    bool operator==(const Edge&) const = default;
};

// Each triple once, sorted by (source, target, kind).
using EdgeSet = std::set<Edge>;

// Reads and parses every module of the graph once (the project folder joined with its key). A
// file that is missing, unreadable, not UTF-8 or not valid Python contributes no edges.
EdgeSet analyze_edges(const std::string& project_folder, const Graph& graph);

// The analysis over source text already in memory, for callers that hold a file's text (an
// unsaved editor buffer, a candidate in the agent engine) and for analyze_edges itself. The
// lookup tables over the graph are built once by the constructor; the graph must outlive it.
class EdgeAnalyzer {
public:
    explicit EdgeAnalyzer(const Graph& graph);
    ~EdgeAnalyzer();
    EdgeAnalyzer(const EdgeAnalyzer&) = delete;
    EdgeAnalyzer& operator=(const EdgeAnalyzer&) = delete;

    // Adds the edges of one module of the graph to `out`. False (nothing added) when the key is
    // not a module of the graph, or the text is not valid UTF-8 or does not parse.
    bool add_module(std::string_view module_key, std::string_view source, EdgeSet& out) const;

private:
    struct Tables;
    std::unique_ptr<Tables> _t;
};

// [[source, target, kind], ...] in set order.
Json edges_to_json(const EdgeSet& edges);

}  // namespace tarvik::kgraph
