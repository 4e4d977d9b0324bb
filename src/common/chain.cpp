/*
 * Converts chains to and from dotted text and resolves a chain inside a parsed Python module.
 * locate_chain walks from the module root through each link's direct body, and segment_for parses
 * the source, locates the node and returns its text cut by cp_prefix.
 */
#include "common/chain.hpp"

#include "common/text.hpp"

namespace tarvik::common {

Chain chain_from_dotted(std::string_view dotted) {
    Chain out;
    if (dotted.empty()) return out;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = dotted.find('.', start);
        // Each piece is kept verbatim with kind "?", so "A..b" gets an empty middle name and "A."
        // ends with an empty link.
        out.push_back({"?", std::string(dotted.substr(start, dot == std::string_view::npos ? dotted.npos : dot - start))});
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

std::string chain_dotted(const Chain& chain) {
    std::string out;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        if (i) out.push_back('.');
        out += chain[i].name;
    }
    return out;
}

const pyast::Node* locate_chain(const pyast::Tree& tree, const Chain& chain) {
    // An empty tree has no root to start from, so even the empty chain gives null here.
    if (tree.size() == 0) return nullptr;
    const pyast::Node* cur = &tree.root();
    for (const auto& link : chain) {
        const pyast::Node* found = nullptr;
        for (const pyast::Node* st : cur->body()) {
            if (st->is_def() && st->name == link.name) {
                found = st;
                break;
            }
        }
        if (!found) return nullptr;
        cur = found;
    }
    return cur;
}

std::optional<std::string> segment_for(std::string_view source, const Chain& chain, std::size_t cap) {
    auto parsed = pyast::parse(source);
    if (!parsed) return std::nullopt;
    const pyast::Node* node = locate_chain(parsed.tree(), chain);
    if (!node) return std::nullopt;
    // The empty chain resolves to the module itself, and its segment is reported as empty text
    // rather than the whole source.
    if (node->kind == pyast::Kind::Module) return std::string();
    return cp_prefix(parsed.tree().source_segment(*node), cap);
}

}  // namespace tarvik::common
