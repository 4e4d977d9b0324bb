// tarvik-cli subcommands over the knowledge graph: the graph with its edges, the nested-circle
// layout, and graph memory's recall of a module's definitions.
//
// They read designations.json as it stands (no scan; only recall writes, to the graph cache under
// agents/), so their output is the graph the IDE's graph window and agent engine would see for
// the same registry. A registry
// that cannot be loaded is refused rather than shown as an empty graph, and left as it is:
// setting a damaged file aside is the business of commands that write it.
#include "cli/command.hpp"

#include "common/atomic_file.hpp"
#include "common/json_io.hpp"
#include "kgraph/drawing.hpp"
#include "kgraph/edges.hpp"
#include "kgraph/graph.hpp"
#include "kgraph/graph_keeper.hpp"
#include "kgraph/registry_records.hpp"
#include "kgraph/layout.hpp"
#include "kgraph/memory.hpp"
#include "project_model/designations.hpp"

#include <filesystem>
#include <iostream>
#include <memory>
#include <unordered_map>

namespace fs = std::filesystem;

namespace tarvik::cli {
namespace {

using common::Json;

// The registry data of PROJECT; false (with *code set) on bad input.
bool load_registry(const std::string& arg, std::string* root, Json* data, int* code) {
    *root = absolute(arg);
    std::error_code ec;
    if (!fs::is_directory(*root, ec)) {
        *code = fail(USAGE, "not a project folder: " + arg);
        return false;
    }
    project_model::DesignationManager reg(*root, project_model::RegistryAccess::ReadOnly);
    if (!reg.load_error.empty()) {
        *code = fail(REFUSED, reg.load_error);
        return false;
    }
    *data = reg.snapshot();
    return true;
}

void print(const std::string& text) {
    std::cout << text << "\n";
    std::cout.flush();
}

// The project's graph and its edges, as the graph window builds them.
struct ProjectGraph {
    kgraph::Graph graph;
    kgraph::EdgeSet edges;
};

bool load_graph(const std::string& project, ProjectGraph* out, int* code) {
    std::string root;
    Json data;
    if (!load_registry(project, &root, &data, code)) return false;
    out->graph = kgraph::build_graph(data);
    out->edges = kgraph::analyze_edges(root, out->graph);
    return true;
}

int run_graph(const std::vector<std::string>& args) {
    if (args.size() != 1 && !(args.size() == 3 && args[1] == "--svg")) return usage_error("graph");
    ProjectGraph g;
    int code = OK;
    if (!load_graph(args[0], &g, &code)) return code;
    if (args.size() == 3) {
        // The drawing the graph window's vector snapshot writes: the user's arrangement included.
        const kgraph::Drawing drawing = kgraph::project_drawing(absolute(args[0]), g.graph, g.edges);
        try {
            common::atomic_write(args[2], kgraph::drawing_svg(drawing));
        } catch (const std::exception& e) {
            return fail(REFUSED, e.what());
        }
        return OK;
    }
    Json out = Json::object();
    out["graph"] = g.graph.to_json();
    out["edges"] = kgraph::edges_to_json(g.edges);
    print(common::dump_json(out, 2));
    return OK;
}

int run_layout(const std::vector<std::string>& args) {
    if (args.size() != 1) return usage_error("layout");
    ProjectGraph g;
    int code = OK;
    if (!load_graph(args[0], &g, &code)) return code;
    print(common::dump_json(kgraph::compute_layout(g.graph, &g.edges).nodes_json(), 2));
    return OK;
}

int run_recall(const std::vector<std::string>& args) {
    if (args.size() < 3) return usage_error("recall");
    const std::string root = absolute(args[0]);
    if (std::error_code ec; !fs::is_directory(root, ec)) return fail(USAGE, "not a project folder: " + args[0]);
    // MODULE is a module key; a path to a file inside the project works too.
    std::string module = args[1];
    if (std::error_code ec; fs::is_regular_file(module, ec))
        if (std::string k = key_inside(root, absolute(module)); !k.empty()) module = k;

    kgraph::RegistryRecords records(root);
    const Json* data = records.data_for(module);
    if (!data) return fail(REFUSED, records.error());
    auto modules = data->find("modules");
    if (modules == data->end() || !modules->is_object() || !modules->contains(module))
        return fail(REFUSED, "module not registered: " + args[1]);

    // The graph comes from the cache file while the registry is as the cache saw it; otherwise
    // the whole registry is read once and the cache learns its graph for the next recall.
    kgraph::GraphKeeper keeper(root, (fs::path(root) / kgraph::GRAPH_CACHE_FILE).string());
    std::shared_ptr<const kgraph::GraphState> state = keeper.state_of_project(records);
    if (!state) return fail(REFUSED, records.error());
    const std::vector<std::string> names(args.begin() + 2, args.end());
    const kgraph::KGMemory memory(root, std::move(state), [&records](const std::string& node) { return records.card(node); });
    print(memory.context_for(module, names));
    if (std::string callers = memory.caller_segments(module, names); !callers.empty()) print("\n" + callers);
    return OK;
}

}  // namespace

TARVIK_CLI_COMMAND(Command{"graph", "graph PROJECT [--svg PATH]",
                           "the knowledge graph of the registry as JSON: \"graph\" and sorted \"edges\" triples; "
                           "with --svg, the graph window's drawing written to PATH instead",
                           run_graph});
TARVIK_CLI_COMMAND(Command{"layout", "layout PROJECT",
                           "the nested-circle layout as JSON: node key -> centre [x, y] and radius r (pixels)",
                           run_layout});
TARVIK_CLI_COMMAND(Command{"recall", "recall PROJECT MODULE NAME...",
                           "graph memory for dotted names of a module: the recall block, then the callers' code",
                           run_recall});

}  // namespace tarvik::cli
