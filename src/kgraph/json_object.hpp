// Large JSON objects for the graph's outputs (a node per definition: tens of thousands of
// members for one big module).
#pragma once

#include "common/json_io.hpp"

#include <string>
#include <unordered_map>

namespace tarvik::kgraph {

// Builds an object member by member in first-set order, without the search through every
// member so far that Json's operator[] makes (quadratic in the number of members). A name set
// twice keeps its first place and takes the last value, as with operator[].
class JsonObjectBuilder {
public:
    // Room for `expected` members up front: growing the member vector copies every member.
    explicit JsonObjectBuilder(std::size_t expected = 0) : _object(common::Json::value_t::object) {
        _object.get_ref<common::Json::object_t&>().reserve(expected);
        _at.reserve(expected);
    }
    void set(const std::string& key, common::Json value) {
        auto& members = _object.get_ref<common::Json::object_t&>();
        auto [at, fresh] = _at.try_emplace(key, members.size());
        if (fresh) members.emplace_back(key, std::move(value));
        else (members.begin() + static_cast<std::ptrdiff_t>(at->second))->second = std::move(value);
    }
    common::Json take() { return std::move(_object); }

private:
    common::Json _object;
    std::unordered_map<std::string, std::size_t> _at;
};

}  // namespace tarvik::kgraph
