// Chains: the locator of a definition inside a module, outermost first, e.g. the method
// `run` of class `Worker` is [("C", "Worker"), ("F", "run")], written "Worker.run".
#pragma once

#include "common/pyast.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::common {

struct ChainLink {
    std::string kind;  // "C" class, "F" function, "?" unknown
    std::string name;
    bool operator==(const ChainLink&) const = default;
};
using Chain = std::vector<ChainLink>;

// "A.b.c" -> [("?", "A"), ("?", "b"), ("?", "c")]; empty text gives the empty chain.
Chain chain_from_dotted(std::string_view dotted);
std::string chain_dotted(const Chain& chain);

// Follows the names through direct bodies only (not into if/try/with blocks); the first
// definition of a name wins; kinds are ignored. The empty chain gives the module node.
const pyast::Node* locate_chain(const pyast::Tree& tree, const Chain& chain);

// The source text of the chain's definition, from its def/class keyword (decorators left out)
// to the end of its last statement, cut to `cap` characters. nullopt on a syntax error or when
// the chain is not found; the empty chain gives "".
std::optional<std::string> segment_for(std::string_view source, const Chain& chain, std::size_t cap = 20000);

}  // namespace tarvik::common
