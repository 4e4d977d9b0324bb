// The registry records graph memory shows (cards of targets, callers, callees) for a process
// that has not read the whole registry: each module's record by a focused load while the
// registry allows one (a large registry with its journal's index), else from one whole load.
// A command that looks at one module of a large project then reads a few records, not all.
#pragma once

#include "common/json_io.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tarvik::project_model {
class DesignationManager;
}

namespace tarvik::kgraph {

class RegistryRecords {
public:
    explicit RegistryRecords(std::string project_folder);
    ~RegistryRecords();
    RegistryRecords(const RegistryRecords&) = delete;
    RegistryRecords& operator=(const RegistryRecords&) = delete;

    // The registry data holding this module's record (or lacking it when the module is not
    // registered), or null when the registry cannot be read (see error()). The data stays valid
    // while this object lives. Any thread; calls are serialised.
    const common::Json* data_for(const std::string& module_key);
    // The whole registry, read once (read-only); null when it cannot be read.
    const project_model::DesignationManager* whole();
    // The card of a node key, from its module's record (see node_card).
    std::string card(const std::string& node);

    std::string error() const;

private:
    const common::Json* _whole_data();

    const std::string _root;
    mutable std::recursive_mutex _mutex;
    std::unordered_map<std::string, std::unique_ptr<project_model::DesignationManager>> _focused;
    std::unique_ptr<project_model::DesignationManager> _whole;
    std::string _error;
};

}  // namespace tarvik::kgraph
