/*
 * Flattens a module's class and function definitions into DefOutline's compact arrays in preorder.
 * add starts at the tree's root; add_scope appends one Def per definition that iter_defs finds,
 * recurses into it, and then records where its nested definitions end. Each Def holds offsets into
 * the shared name pool and into the module source rather than strings, plus two 12-byte prefixes
 * of common::sha1_text digests that a sync compares to tell an edit from a rename. Trees of
 * consecutive parts of a module are added one after another with their byte offsets, so every
 * keyword-line position refers to the whole source.
 */
#include "project_model/def_outline.hpp"

#include "common/stamps.hpp"
#include "common/text.hpp"
#include "project_model/designations.hpp"

#include <algorithm>
#include <cstring>

namespace tarvik::project_model {

namespace pyast = common::pyast;

namespace {

// The first line of a definition: its keyword line up to the line break.
std::string_view keyword_line_of(const pyast::Tree& tree, const pyast::Node& node) {
    std::string_view src = tree.source();
    // line_offset maps the definition's first line number to its byte offset in this tree's
    // source.
    std::size_t begin = tree.line_offset(node.lineno);
    std::size_t end = begin;
    while (end < src.size() && src[end] != '\n' && src[end] != '\r') ++end;
    return src.substr(begin, end - begin);
}

// Copies at most 12 bytes of the digest text; any bytes a shorter digest leaves out keep their
// previous value.
void put_hash(char (&out)[12], std::string_view text) {
    const std::string h = common::sha1_text(text);
    std::memcpy(out, h.data(), std::min(h.size(), sizeof out));
}

}  // namespace

void DefOutline::add(const pyast::Tree& tree, std::size_t offset) {
    // An empty tree adds nothing, so no root is looked up.
    if (tree.size() == 0) return;
    add_scope(tree, tree.root(), offset);
}

void DefOutline::add_scope(const pyast::Tree& tree, const pyast::Node& scope, std::size_t offset) {
    for (const pyast::Node* d : iter_defs(scope)) {
        // The index is taken before the push so that end can be patched once the recursion has
        // appended the nested definitions.
        const auto at = static_cast<std::uint32_t>(_defs.size());
        Def def;
        def.is_class = d->kind == pyast::Kind::ClassDef;
        def.name_at = static_cast<std::uint32_t>(_names.size());
        def.name_len = static_cast<std::uint32_t>(d->name.size());
        _names.append(d->name);
        const std::string_view line = keyword_line_of(tree, *d);
        // The keyword line's position within the tree's source, plus the tree's offset, gives its
        // position within the whole module.
        def.line_at = static_cast<std::uint32_t>(offset + static_cast<std::size_t>(line.data() - tree.source().data()));
        def.line_len = static_cast<std::uint32_t>(line.size());
        if (def.is_class) {
            // A class's body hash is the sorted names of its definitions, so a rename finds it
            // again whatever the order of its methods.
            put_hash(def.hash, common::trim(line));
            std::vector<std::string_view> names;
            for (const pyast::Node* inner : iter_defs(*d)) names.push_back(inner->name);
            std::sort(names.begin(), names.end());  // byte order of UTF-8 is code-point order
            std::string joined;
            for (std::size_t i = 0; i < names.size(); ++i) {
                // The '|' separator keeps {"ab", "c"} and {"a", "bc"} from joining into the same
                // text and hash.
                if (i) joined.push_back('|');
                joined.append(names[i]);
            }
            put_hash(def.bhash, joined);
        } else {
            // A function's hash covers its whole segment. Its bhash covers only what follows the
            // first line break, so changing just the def line keeps bhash, and a one-line function
            // gets the hash of empty text.
            const std::string_view seg = tree.source_segment(*d);
            put_hash(def.hash, seg);
            const auto lf = seg.find('\n');
            put_hash(def.bhash, lf == std::string_view::npos ? std::string_view() : seg.substr(lf + 1));
        }
        _defs.push_back(def);
        add_scope(tree, *d, offset);
        // end is one past the last nested definition: a class at index 0 with two methods gets end
        // 3.
        _defs[at].end = static_cast<std::uint32_t>(_defs.size());
    }
}

}  // namespace tarvik::project_model
