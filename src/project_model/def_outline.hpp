// The definitions of a module as a sync reads them: for each class and function its name, the
// hashes that tell an edit from a rename, its keyword line and its own definitions, in source
// order. Made from a syntax tree or run by run from the trees of a large module
// (pyast::parse_statements_in_runs), so a sync never needs the whole tree at once: a definition
// here costs a few dozen bytes where its tree nodes cost hundreds.
#pragma once

#include "common/pyast.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::project_model {

class DefOutline {
public:
    struct Def {
        std::uint32_t name_at = 0, name_len = 0;  // in the outline's name pool
        std::uint32_t line_at = 0, line_len = 0;  // the keyword line, in the module's source
        std::uint32_t end = 0;                    // one past the last definition inside it
        bool is_class = false;
        char hash[12] = {}, bhash[12] = {};
    };

    // `source` is the whole module and must outlive the outline.
    explicit DefOutline(std::string_view source) : _source(source) {}

    // Adds the definitions of a tree of the module's bytes from `offset` on (0 for a whole
    // module's tree).
    void add(const common::pyast::Tree& tree, std::size_t offset);
    void clear() {
        _defs.clear();
        _names.clear();
    }

    const std::vector<Def>& defs() const { return _defs; }
    std::string_view name(const Def& d) const { return std::string_view(_names).substr(d.name_at, d.name_len); }
    std::string_view keyword_line(const Def& d) const { return _source.substr(d.line_at, d.line_len); }
    static std::string_view hash(const Def& d) { return {d.hash, sizeof d.hash}; }
    static std::string_view bhash(const Def& d) { return {d.bhash, sizeof d.bhash}; }

    // The definitions of one scope, as [begin, end) of defs(): the module's is [0, size()), a
    // definition i's is [i + 1, defs()[i].end). Within it, the next sibling of j is defs()[j].end.
    struct Range {
        std::uint32_t begin, end;
    };
    Range top() const { return {0, static_cast<std::uint32_t>(_defs.size())}; }
    Range inside(std::uint32_t i) const { return {i + 1, _defs[i].end}; }

private:
    void add_scope(const common::pyast::Tree& tree, const common::pyast::Node& scope, std::size_t offset);

    std::string_view _source;
    std::vector<Def> _defs;
    std::string _names;
};

}  // namespace tarvik::project_model
