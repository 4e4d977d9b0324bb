// tarvik-cli mappings: the project's connection mappings (kg_mappings.json) as lines, or in the
// graph window's export forms. A damaged file is refused rather than shown as "no rows", so a
// script can tell an empty store from a broken one.
#include "cli/command.hpp"

#include "common/json_io.hpp"
#include "kgraph/mappings.hpp"

#include <filesystem>
#include <iostream>

namespace fs = std::filesystem;

namespace tarvik::cli {
namespace {

int run_mappings(const std::vector<std::string>& args) {
    std::string format;
    if (args.size() == 3 && args[1] == "--export" && (args[2] == "md" || args[2] == "json")) format = args[2];
    else if (args.size() != 1) return usage_error("mappings");
    const std::string root = absolute(args[0]);
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return fail(USAGE, "not a project folder: " + args[0]);

    kgraph::MappingStore store(root);
    store.load();
    if (store.damaged()) return fail(REFUSED, "cannot read " + std::string(kgraph::MAPPINGS_FILE) + ": not a list of mapping rows");
    if (format == "md") std::cout << kgraph::mappings_markdown(store.rows());
    else if (format == "json") std::cout << common::dump_json(kgraph::rows_to_json(store.rows()), 2) << "\n";
    else std::cout << kgraph::mappings_listing(store.rows());
    std::cout.flush();
    return OK;
}

}  // namespace

TARVIK_CLI_COMMAND(Command{"mappings", "mappings PROJECT [--export md|json]",
                           "the connection mappings, one \"functionality: mapping\" line per row, or as the "
                           "graph window exports them (Markdown table or JSON)",
                           run_mappings});

}  // namespace tarvik::cli
