/*
 * Computes line diffs and unified diffs. Matcher interns both sequences, then finds matching
 * blocks by taking the longest match in a range and searching the gaps on both sides of it.
 * diff_opcodes turns the gaps between the sorted blocks into replace, delete and insert ops.
 * unified_diff trims the outer equal ops to the context size, splits long equal runs between hunks
 * and prints headers and lines, and unified_diff_text applies it to whole texts.
 */
#include "common/diff.hpp"

#include "common/text.hpp"

#include <algorithm>
#include <tuple>
#include <unordered_map>

namespace tarvik::common {

const char* diff_tag_name(DiffTag t) {
    switch (t) {
        case DiffTag::Equal: return "equal";
        case DiffTag::Replace: return "replace";
        case DiffTag::Insert: return "insert";
        case DiffTag::Delete: return "delete";
    }
    // Reached only when t holds a value outside the four enumerators.
    return "equal";
}

namespace {

// A match: a[i..i+k) equals b[j..j+k).
struct Block {
    std::size_t i, j, k;
};

class Matcher {
public:
    Matcher(const std::vector<std::string>& a, const std::vector<std::string>& b) {
        // Intern lines to integers: comparisons and hashing then cost O(1).
        std::unordered_map<std::string_view, int> ids;
        auto intern = [&](const std::string& s) {
            auto [it, fresh] = ids.emplace(s, static_cast<int>(ids.size()));
            return it->second;
        };
        _a.reserve(a.size());
        _b.reserve(b.size());
        // Lines found only in a still get ids, and their _b2j lists stay empty, so they never seed
        // a match.
        for (const auto& s : b) _b.push_back(intern(s));
        for (const auto& s : a) _a.push_back(intern(s));
        _b2j.assign(ids.size(), {});
        // Positions are pushed in ascending order, which lets longest stop at the first j at or
        // past bhi.
        for (std::size_t j = 0; j < _b.size(); ++j) _b2j[static_cast<std::size_t>(_b[j])].push_back(j);
        if (_b.size() >= 200) {
            // Example: 500 lines give ntest 6, so a line appearing 7 or more times has its list
            // cleared.
            std::size_t ntest = _b.size() / 100 + 1;
            for (auto& v : _b2j)
                if (v.size() > ntest) v.clear();
        }
    }

    Block longest(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi) {
        std::size_t besti = alo, bestj = blo, bestsize = 0;
        // j2len[j] is the length of the match ending at a[i-1] and b[j]; next builds the same for
        // row i, so each row reads only the previous one.
        std::unordered_map<std::size_t, std::size_t> j2len, next;
        for (std::size_t i = alo; i < ahi; ++i) {
            next.clear();
            for (std::size_t j : _b2j[static_cast<std::size_t>(_a[i])]) {
                if (j < blo) continue;
                if (j >= bhi) break;
                std::size_t prev = 0;
                if (j > 0) {
                    auto it = j2len.find(j - 1);
                    if (it != j2len.end()) prev = it->second;
                }
                // Extends a diagonal: if a[i-1] and b[j-1] ended a run of 3, this pair ends a run
                // of 4.
                std::size_t k = prev + 1;
                next[j] = k;
                if (k > bestsize) {
                    besti = i + 1 - k;
                    bestj = j + 1 - k;
                    bestsize = k;
                }
            }
            std::swap(j2len, next);
        }
        // Cleared popular lines never seed a match, so the best block is grown here over equal
        // neighbours on both sides.
        while (besti > alo && bestj > blo && _a[besti - 1] == _b[bestj - 1]) {
            --besti;
            --bestj;
            ++bestsize;
        }
        while (besti + bestsize < ahi && bestj + bestsize < bhi && _a[besti + bestsize] == _b[bestj + bestsize])
            ++bestsize;
        return {besti, bestj, bestsize};
    }

    std::vector<Block> matching_blocks() {
        std::vector<Block> blocks;
        std::vector<std::tuple<std::size_t, std::size_t, std::size_t, std::size_t>> queue{{0, _a.size(), 0, _b.size()}};
        while (!queue.empty()) {
            auto [alo, ahi, blo, bhi] = queue.back();
            queue.pop_back();
            Block x = longest(alo, ahi, blo, bhi);
            if (x.k) {
                blocks.push_back(x);
                // Gaps are searched only where both sides are non-empty; the stack yields blocks
                // out of order, so they are sorted below.
                if (alo < x.i && blo < x.j) queue.emplace_back(alo, x.i, blo, x.j);
                if (x.i + x.k < ahi && x.j + x.k < bhi) queue.emplace_back(x.i + x.k, ahi, x.j + x.k, bhi);
            }
        }
        std::sort(blocks.begin(), blocks.end(),
                  [](const Block& l, const Block& r) { return std::tie(l.i, l.j, l.k) < std::tie(r.i, r.j, r.k); });
        std::vector<Block> merged;
        Block cur{0, 0, 0};
        for (const auto& b : blocks) {
            // A block starting exactly where the current one ends on both sides is merged into it.
            if (cur.i + cur.k == b.i && cur.j + cur.k == b.j) {
                cur.k += b.k;
            } else {
                if (cur.k) merged.push_back(cur);
                cur = b;
            }
        }
        if (cur.k) merged.push_back(cur);
        // A zero-length sentinel at the ends of both sequences lets diff_opcodes emit the final
        // gap.
        merged.push_back({_a.size(), _b.size(), 0});
        return merged;
    }

private:
    std::vector<int> _a, _b;
    std::vector<std::vector<std::size_t>> _b2j;
};

// 1-based hunk range: (4,5) gives "5", (4,7) gives "5,3", and the empty (4,4) gives "4,0", naming
// the line before it.
std::string format_range(std::size_t start, std::size_t stop) {
    std::size_t beginning = start + 1;
    std::size_t length = stop - start;
    if (length == 1) return std::to_string(beginning);
    if (length == 0) beginning -= 1;
    return std::to_string(beginning) + "," + std::to_string(length);
}

}  // namespace

std::vector<DiffOp> diff_opcodes(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    Matcher m(a, b);
    std::vector<DiffOp> out;
    std::size_t i = 0, j = 0;
    for (const auto& blk : m.matching_blocks()) {
        // The gap before a block is a replace when both sides are non-empty, a delete when only
        // a's is, an insert when only b's is.
        if (i < blk.i && j < blk.j) out.push_back({DiffTag::Replace, i, blk.i, j, blk.j});
        else if (i < blk.i) out.push_back({DiffTag::Delete, i, blk.i, j, blk.j});
        else if (j < blk.j) out.push_back({DiffTag::Insert, i, blk.i, j, blk.j});
        i = blk.i + blk.k;
        j = blk.j + blk.k;
        // The sentinel has k 0, so it adds only its gap and no equal op.
        if (blk.k) out.push_back({DiffTag::Equal, blk.i, i, blk.j, j});
    }
    return out;
}

std::vector<std::string> unified_diff(const std::vector<std::string>& a, const std::vector<std::string>& b,
                                      std::string_view fromfile, std::string_view tofile, int context,
                                      std::string_view lineterm) {
    auto codes = diff_opcodes(a, b);
    // Two empty inputs give no ops; this equal op gives the trimming below a front and back and is
    // dropped later as a lone equal group.
    if (codes.empty()) codes.push_back({DiffTag::Equal, 0, 1, 0, 1});
    // Negative context counts as zero.
    const std::size_t n = static_cast<std::size_t>(std::max(context, 0));
    if (codes.front().tag == DiffTag::Equal) {
        auto& c = codes.front();
        // The leading equal run keeps only its last n lines: with n 3, a[0..10) becomes a[7..10).
        c.i1 = std::max(c.i1, c.i2 >= n ? c.i2 - n : 0);
        c.j1 = std::max(c.j1, c.j2 >= n ? c.j2 - n : 0);
    }
    if (codes.back().tag == DiffTag::Equal) {
        auto& c = codes.back();
        // The trailing equal run keeps only its first n lines.
        c.i2 = std::min(c.i2, c.i1 + n);
        c.j2 = std::min(c.j2, c.j1 + n);
    }
    std::vector<std::vector<DiffOp>> groups;
    std::vector<DiffOp> group;
    for (auto c : codes) {
        // With n 3, an equal run a[10..20) ends one hunk with a[10..13) and opens the next with
        // a[17..20).
        if (c.tag == DiffTag::Equal && c.i2 - c.i1 > 2 * n) {
            group.push_back({c.tag, c.i1, std::min(c.i2, c.i1 + n), c.j1, std::min(c.j2, c.j1 + n)});
            groups.push_back(std::move(group));
            group.clear();
            c.i1 = std::max(c.i1, c.i2 - n);
            c.j1 = std::max(c.j1, c.j2 - n);
        }
        group.push_back(c);
    }
    // A final group holding only an equal op shows no change and is dropped.
    if (!group.empty() && !(group.size() == 1 && group[0].tag == DiffTag::Equal)) groups.push_back(std::move(group));

    std::vector<std::string> out;
    for (const auto& g : groups) {
        if (g.size() == 1 && g[0].tag == DiffTag::Equal) continue;  // the "nothing changed" sentinel
        // The file header comes before the first hunk only, so equal inputs produce no lines at
        // all.
        if (out.empty()) {
            out.push_back("--- " + std::string(fromfile) + std::string(lineterm));
            out.push_back("+++ " + std::string(tofile) + std::string(lineterm));
        }
        // Each side's range runs from the group's first op start to its last op end.
        out.push_back("@@ -" + format_range(g.front().i1, g.back().i2) + " +" + format_range(g.front().j1, g.back().j2) +
                      " @@" + std::string(lineterm));
        for (const auto& c : g) {
            if (c.tag == DiffTag::Equal) {
                for (std::size_t i = c.i1; i < c.i2; ++i) out.push_back(" " + a[i]);
                continue;
            }
            if (c.tag == DiffTag::Replace || c.tag == DiffTag::Delete)
                for (std::size_t i = c.i1; i < c.i2; ++i) out.push_back("-" + a[i]);
            if (c.tag == DiffTag::Replace || c.tag == DiffTag::Insert)
                for (std::size_t j = c.j1; j < c.j2; ++j) out.push_back("+" + b[j]);
        }
    }
    return out;
}

std::string unified_diff_text(std::string_view a, std::string_view b, std::string_view fromfile,
                              std::string_view tofile, int context) {
    // Lines keep their ends, so the output is joined without adding separators.
    auto lines = unified_diff(split_lines_keepends(a), split_lines_keepends(b), fromfile, tofile, context, "\n");
    std::string out;
    for (const auto& l : lines) out += l;
    return out;
}

}  // namespace tarvik::common
