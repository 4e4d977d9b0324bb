// The knowledge graph's model: nodes from the designation registry's data.
//
// Only live records of the registry become nodes: modules, their top-level classes with their
// methods, and module-level functions. Deeper nesting (classes in classes, functions in
// functions) is left out on purpose: the graph is a map of the project's surface, and every
// reader (the graph window, graph memory, the layout) works at that depth.
//
// Node keys: a module key ("app/server.py"), or the module key, "::" and a dotted name
// ("app/server.py::Server", "app/server.py::Server.run"). Everything here keeps the registry's
// order, so the same registry always yields the same graph, edges and layout.
#pragma once

#include "common/json_io.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvik::kgraph {

using common::Json;

// (name, bare id) in registry order.
using NamedId = std::pair<std::string, std::string>;

struct GraphClass {
    std::string name;
    std::string id;                  // bare, e.g. "C1"
    std::vector<NamedId> functions;  // live methods: name -> bare id ("F3")

    const NamedId* method(std::string_view name) const;
};

struct GraphModule {
    std::string key;                 // module key, e.g. "pkg/util.py"
    std::string id;                  // bare, e.g. "M2" ("" when the record has none)
    std::vector<GraphClass> classes;
    std::vector<NamedId> functions;  // live module-level functions: name -> bare id

    const GraphClass* cls(std::string_view name) const;
    const NamedId* function(std::string_view name) const;
};

// Module key -> module, in registry order.
struct Graph {
    std::vector<GraphModule> modules;

    bool empty() const { return modules.empty(); }
    // Linear search: the graph is read once per rebuild, and callers that look up in bulk
    // build their own tables (see analyze_edges).
    const GraphModule* module(std::string_view key) const;

    // {module key: {"id", "classes": {name: {"id", "functions": {name: id}}}, "functions": {name: id}}}
    Json to_json() const;
};

// Graph of the registry's `data` (the whole designations.json object). Data of the wrong shape
// is read as far as it makes sense: a module or entity record that is not an object is left out.
Graph build_graph(const Json& data);
// One module record's node, as build_graph reads it; nothing for a deleted or malformed record.
std::optional<GraphModule> graph_module(const std::string& key, const Json& rec);

// Module dotted name: "pkg/util.py" -> "pkg.util", "pkg/__init__.py" -> "pkg.__init__"; a
// ".pyw" ending stays ("tool.pyw" -> "tool.pyw").
std::string _qual(std::string_view module_key);

// Node keys. The module key alone when the dotted name is empty.
std::string node_key(std::string_view module_key, std::string_view dotted);
// (module key, dotted name); the dotted name is empty for a module key. Splits at the first "::".
std::pair<std::string, std::string> split_key(std::string_view key);

}  // namespace tarvik::kgraph
