// A small project on disk, registered by the real designation registry, for graph tests.
#pragma once

#include "kgraph/edges.hpp"
#include "kgraph/graph.hpp"
#include "project_model/designations.hpp"
#include "support/temp_project.hpp"

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace tarvik::kgraph {
inline void PrintTo(const Edge& e, std::ostream* os) { *os << "(" << e.source << ", " << e.target << ", " << e.kind << ")"; }
}  // namespace tarvik::kgraph

namespace tarvik::kgraph::test {

using Files = std::vector<std::pair<std::string, std::string>>;

struct KgProject {
    testing::TempProject tp;

    explicit KgProject(const Files& files = {}) {
        for (const auto& [rel, text] : files) tp.write(rel, text);
    }
    // Registers every module in the folder (as opening the project does) and returns the data.
    Json registry() const {
        project_model::DesignationManager dm(tp.root());
        dm.reconcile_files();
        return dm.snapshot();
    }
    // Registry data with the modules in exactly this order (sync one by one).
    Json registry_in_order(const std::vector<std::string>& keys) const {
        project_model::DesignationManager dm(tp.root());
        for (const auto& k : keys) dm.sync_module(k, tp.read(k));
        return dm.snapshot();
    }
};

inline Edge call(std::string s, std::string t) { return {std::move(s), std::move(t), EDGE_CALL}; }
inline Edge import(std::string s, std::string t) { return {std::move(s), std::move(t), EDGE_IMPORT}; }

inline EdgeSet only(const EdgeSet& edges, const char* kind) {
    EdgeSet out;
    for (const Edge& e : edges)
        if (e.kind == kind) out.insert(e);
    return out;
}

}  // namespace tarvik::kgraph::test
