/*
 * Serves the registry data behind graph cards one module at a time. data_for first tries a
 * read-only deferred load of just that module and caches it by key. If that load fails, it falls
 * back to a single whole read-only load, which then answers every later request. The recursive
 * mutex lets card() lock and then call data_for(), which locks again.
 */
#include "kgraph/registry_records.hpp"

#include "kgraph/graph.hpp"
#include "kgraph/memory.hpp"
#include "project_model/designations.hpp"

#include <utility>

namespace tarvik::kgraph {

using project_model::DesignationManager;
using project_model::RegistryAccess;
using project_model::RegistryLoad;

RegistryRecords::RegistryRecords(std::string project_folder) : _root(std::move(project_folder)) {}

RegistryRecords::~RegistryRecords() = default;

const common::Json* RegistryRecords::data_for(const std::string& key) {
    std::lock_guard guard(_mutex);
    // Once the whole registry has been loaded, focused loads are no longer attempted for any
    // module.
    if (_whole) return _whole_data();
    auto it = _focused.find(key);
    if (it == _focused.end()) {
        auto dm = std::make_unique<DesignationManager>(_root, RegistryAccess::ReadOnly, RegistryLoad::Deferred);
        // A failed focused load is not cached. The whole load serves this module and, from then
        // on, all others.
        if (!dm->load_module(key)) return _whole_data();
        it = _focused.emplace(key, std::move(dm)).first;
    }
    return &it->second->data;
}

const common::Json* RegistryRecords::_whole_data() {
    if (!_whole) {
        _whole = std::make_unique<DesignationManager>(_root, RegistryAccess::ReadOnly);
        // The load error is recorded once. If the whole load failed, every later call returns null
        // without trying again, because _whole is already set.
        _error = _whole->load_error;
    }
    return _error.empty() ? &_whole->data : nullptr;
}

const DesignationManager* RegistryRecords::whole() {
    std::lock_guard guard(_mutex);
    return _whole_data() ? _whole.get() : nullptr;
}

std::string RegistryRecords::card(const std::string& node) {
    std::lock_guard guard(_mutex);
    const common::Json* d = data_for(split_key(node).first);
    // An unreadable registry falls back to an empty object, so the card comes out as it would for
    // an unregistered node.
    return node_card(d ? *d : common::Json::object(), node);
}

std::string RegistryRecords::error() const {
    std::lock_guard guard(_mutex);
    return _error;
}

}  // namespace tarvik::kgraph
