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
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The analysis comes in two halves. What one module's text says (its imports, the instances it
// makes, the calls in each function) depends on that text alone, so it can be kept while the
// file is unchanged; resolving those facts against the project's modules and definitions is the
// cheap half, re-run whenever the project changes.

// A callee or class named in the source before it is resolved: `name`, `base.name`, or for
// calls only `self.base.name`.
struct NameRef {
    enum Kind : std::uint8_t { Bare, Attr, SelfAttr };
    Kind kind = Bare;
    std::string base;
    std::string name;

    auto operator<=>(const NameRef&) const = default;
    bool operator==(const NameRef&) const = default;
};

// One module an import statement names, in file order. `names` are the bindings it makes:
// (bound name, name in that module) for `from`; (bound name, "") for a plain import that binds.
struct ImportFact {
    bool from = false;
    std::string module;
    std::vector<std::pair<std::string, std::string>> names;
};

// `name = <cls>(...)`: in a function (`scope` empty) or `self.name = ...` anywhere inside the
// class named `scope`.
struct Binding {
    std::string scope;
    std::string name;
    NameRef cls;
};

// A function the scope walk reaches: its class ("" at module level), its name, the instances it
// makes, and its calls (each shape once).
struct DefFact {
    std::string cls;
    std::string name;
    std::vector<Binding> locals;
    std::vector<NameRef> calls;
};

struct ModuleFacts {
    std::vector<ImportFact> imports;
    std::vector<Binding> held;
    std::vector<DefFact> defs;

    bool operator==(const ModuleFacts&) const;
};
inline bool operator==(const ImportFact& a, const ImportFact& b) {
    return a.from == b.from && a.module == b.module && a.names == b.names;
}
inline bool operator==(const Binding& a, const Binding& b) {
    return a.scope == b.scope && a.name == b.name && a.cls == b.cls;
}
inline bool operator==(const DefFact& a, const DefFact& b) {
    return a.cls == b.cls && a.name == b.name && a.locals == b.locals && a.calls == b.calls;
}
inline bool ModuleFacts::operator==(const ModuleFacts& o) const {
    return imports == o.imports && held == o.held && defs == o.defs;
}

// The facts of one module's text; nothing when it is not valid UTF-8 or does not parse.
std::optional<ModuleFacts> extract_facts(std::string_view source);

// Reads and parses every module of the graph once (the project folder joined with its key). A
// file that is missing, unreadable, not UTF-8 or not valid Python contributes no edges.
EdgeSet analyze_edges(const std::string& project_folder, const Graph& graph);

// The analysis over source text already in memory, for callers that hold a file's text (an
// unsaved editor buffer, a candidate in the agent engine) and for analyze_edges itself. The
// lookup tables over a module's nodes are made when the analysis first reaches that module, so
// the graph must outlive the analyzer (or be handed over with rebind()), and one analyzer is
// used by one thread at a time.
class EdgeAnalyzer {
public:
    explicit EdgeAnalyzer(const Graph& graph);
    ~EdgeAnalyzer();
    EdgeAnalyzer(const EdgeAnalyzer&) = delete;
    EdgeAnalyzer& operator=(const EdgeAnalyzer&) = delete;

    // Adds the edges of one module of the graph to `out`. False (nothing added) when the key is
    // not a module of the graph, or the text is not valid UTF-8 or does not parse.
    bool add_module(std::string_view module_key, std::string_view source, EdgeSet& out) const;
    // The same for facts already extracted; false (nothing added) when the key is not a module
    // of the graph.
    bool add_facts(std::string_view module_key, const ModuleFacts& facts, EdgeSet& out) const;
    // Reads one module's nodes again after a save changed them; the set of modules must be the
    // same (a module added or removed needs a new analyzer).
    void update_module(const GraphModule& module);
    // Reads the nodes from this graph from now on: a copy of the one given so far.
    void rebind(const Graph& graph);

    struct Tables;  // opaque: the lookup tables, defined beside the analysis

private:
    std::unique_ptr<Tables> _t;
};

// [[source, target, kind], ...] in set order.
Json edges_to_json(const EdgeSet& edges);

}  // namespace tarvik::kgraph
