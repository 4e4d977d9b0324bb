/*
 * Builds the three-way review of a base, a product and a disk text, and applies a chosen set of
 * rows to the disk text. build_review outlines the three texts, then PlanBuilder walks the scopes
 * from the module down, pairing units by key into Entries and adding a ReviewRow for each product
 * change the disk does not already hold; finish_rows then fills each row's diff and counts.
 * apply_selection runs an Emitter over the same MergePlan, checks the names taken units read
 * against governing_rows, and byte-compiles the result. The review holds the plan by shared_ptr,
 * so it can be applied at any later time.
 */
#include "agents/approve_review.hpp"

#include "agents/approve_outline.hpp"
#include "common/diff.hpp"
#include "common/pyast.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace tarvik::agents {

namespace pyast = common::pyast;

namespace detail {

// The decision for one unit key in one scope.
struct Entry {
    std::string key, row;
    // The unit with this key in the base, product and disk scope in turn; null where that version
    // lacks it.
    const Unit* b = nullptr;
    const Unit* p = nullptr;
    const Unit* d = nullptr;
    bool has_row = false;  // the product changed it: the user decides
    int sub = -1;          // a class present as a scope everywhere: its merge scope
};

// One merged scope. p_scope and d_scope index the product's and disk's Outline scopes, and entries
// come in the key order PlanBuilder builds.
struct MergeScope {
    int p_scope = -1, d_scope = -1;
    std::string own_row;  // non-empty when the product changed the class's own lines
    std::vector<Entry> entries;
    bool module = false;
};

// Every Unit pointer in the entries points into these three outlines, so the plan must outlive
// every Entry and every review that uses it.
struct MergePlan {
    Outline base, product, disk;
    std::vector<MergeScope> scopes;  // [0] is the module
};

}  // namespace detail

using detail::Entry;
using detail::line_starts;
using detail::MergePlan;
using detail::MergeScope;
using detail::Outline;
using detail::Scope;
using detail::Unit;

namespace {

// Product units are kept with LF line ends, so they are rewritten to the disk's line end before
// being written; e.g. "a\nb\n" with eol "\r\n" becomes "a\r\nb\r\n".
std::string with_eol(std::string_view lf_text, const std::string& eol) {
    if (eol == "\n") return std::string(lf_text);
    std::string out;
    out.reserve(lf_text.size() + lf_text.size() / 16);
    for (char c : lf_text) {
        if (c == '\n') out += eol;
        else out.push_back(c);
    }
    return out;
}

// `to` moved back over the whole blank lines that end text[from, to).
std::size_t without_blank_tail(const std::string& t, std::size_t from, std::size_t to) {
    // Each pass strips one final line break (LF, CR LF or lone CR) plus the line before it, while
    // that line holds only spaces and tabs. Trace "x\n\n  \n" over [0,6): first the "  " line goes
    // (to=3), then the empty line (to=2), then "x" stops the loop, leaving "x\n". A range that
    // does not end in a break is returned unchanged.
    while (to > from) {
        std::size_t k = to;
        if (t[k - 1] == '\n') --k;
        if (k > from && t[k - 1] == '\r') --k;
        if (k == to) break;
        std::size_t s = k;
        while (s > from && t[s - 1] != '\n' && t[s - 1] != '\r') --s;
        if (!std::all_of(t.begin() + static_cast<long>(s), t.begin() + static_cast<long>(k),
                         [](char c) { return c == ' ' || c == '\t'; }))
            break;
        to = s;
    }
    return to;
}

bool ends_with_break(std::string_view s) { return !s.empty() && (s.back() == '\n' || s.back() == '\r'); }

// A linear search by key in one scope; a negative scope yields null.
const Unit* find_unit(const Outline& o, int scope, const std::string& key) {
    if (scope < 0) return nullptr;
    for (const Unit& u : o.scopes[static_cast<std::size_t>(scope)].units)
        if (u.key == key) return &u;
    return nullptr;
}

// Two absent units count as equal, and one absent with one present as different. Otherwise the
// LF-normalised texts are compared, so a change only in line ends is no change.
bool same(const Unit* a, const Unit* b) {
    if (!a || !b) return !a && !b;
    return a->norm == b->norm;
}

// Fills the plan's scopes and the review's rows in one recursive pass. _rows maps a chain to its
// index in review.rows, so every unit sharing a chain adds to one row.
class PlanBuilder {
public:
    PlanBuilder(MergePlan& plan, ApproveReview& review) : _plan(plan), _review(review) {}

    // The slot is reserved before any recursion, so this scope's index stays fixed while nested
    // classes append their own. The finished MergeScope is then moved in by index, because the
    // vector may reallocate in between.
    int scope(int b, int p, int d, const std::string& own_row, bool module) {
        const int index = static_cast<int>(_plan.scopes.size());
        _plan.scopes.emplace_back();
        MergeScope ms;
        ms.p_scope = p;
        ms.d_scope = d;
        ms.module = module;
        ms.own_row = own_row;

        // Keys in product order, then the disk's and the base's that the product lacks.
        std::vector<std::string> keys;
        std::unordered_set<std::string> known;
        for (const Outline* o : {&_plan.product, &_plan.disk, &_plan.base}) {
            // Picks the scope index that belongs to the outline being walked.
            const int s = o == &_plan.product ? p : o == &_plan.disk ? d : b;
            if (s < 0) continue;
            for (const Unit& u : o->scopes[static_cast<std::size_t>(s)].units)
                if (known.insert(u.key).second) keys.push_back(u.key);
        }
        for (const std::string& key : keys) {
            Entry e;
            e.key = key;
            e.b = find_unit(_plan.base, b, key);
            e.p = find_unit(_plan.product, p, key);
            e.d = find_unit(_plan.disk, d, key);
            // The row name is taken from the product's unit, else the disk's, else the base's.
            e.row = (e.p ? e.p : e.d ? e.d : e.b)->row;
            const bool all_scopes = e.b && e.p && e.d && e.b->scope >= 0 && e.p->scope >= 0 && e.d->scope >= 0;
            if (all_scopes) {
                // A class that stands in all three: its own lines and each member decided apart.
                const Scope& bs = _plan.base.scopes[static_cast<std::size_t>(e.b->scope)];
                const Scope& ps = _plan.product.scopes[static_cast<std::size_t>(e.p->scope)];
                const Scope& ds = _plan.disk.scopes[static_cast<std::size_t>(e.d->scope)];
                std::string row;
                // A row for the class's own lines exists only when the product changed them and
                // the disk does not already match. It is a conflict when the disk changed them
                // too.
                if (ps.own != bs.own && ds.own != ps.own) {
                    row = e.row;
                    add_row(row, "class", "replaced", ds.own != bs.own, ds.own, ps.own);
                } else if (ds.own != bs.own && ps.own == bs.own) {
                    ++_review.outside_kept;
                }
                // Members are decided in their own merge scope. The class row, or an empty string,
                // becomes that scope's own_row.
                e.sub = scope(e.b->scope, e.p->scope, e.d->scope, row, false);
            } else if (!same(e.p, e.b) && !same(e.p, e.d)) {
                e.has_row = true;
                const bool conflict = !same(e.d, e.b);
                const std::string change = !e.p ? "removed" : (!e.d ? "added" : "replaced");
                add_row(e.row, (e.p ? e.p : e.d)->kind, change, conflict, e.d ? e.d->norm : "", e.p ? e.p->norm : "");
            } else if (!same(e.d, e.b) && same(e.p, e.b)) {
                ++_review.outside_kept;
            }
            ms.entries.push_back(std::move(e));
        }
        _plan.scopes[static_cast<std::size_t>(index)] = std::move(ms);
        return index;
    }

private:
    // The first unit of a chain sets the row's kind. A later unit with another change turns it
    // into "replaced", a conflict on any unit marks the whole row, and texts concatenate in the
    // order units are met.
    void add_row(const std::string& chain, const std::string& kind, const std::string& change, bool conflict,
                 const std::string& disk, const std::string& product) {
        auto it = _rows.find(chain);
        if (it == _rows.end()) {
            ReviewRow r;
            r.chain = chain;
            r.kind = chain == IMPORTS_ROW ? "imports" : kind == "import" ? "imports" : kind;
            r.change = change;
            _rows[chain] = _review.rows.size();
            _review.rows.push_back(std::move(r));
            it = _rows.find(chain);
        }
        ReviewRow& r = _review.rows[it->second];
        if (r.change != change) r.change = "replaced";
        r.conflict = r.conflict || conflict;
        r.disk_text += disk;
        r.product_text += product;
    }

    MergePlan& _plan;
    ApproveReview& _review;
    std::unordered_map<std::string, std::size_t> _rows;
};

// Counts the diff's "+" and "-" lines, skipping the "+++" and "---" header lines.
void finish_rows(ApproveReview& review) {
    for (ReviewRow& r : review.rows) {
        r.diff = common::unified_diff_text(r.disk_text, r.product_text, "disk", "product");
        for (const std::string& line : common::split_lines(r.diff)) {
            if (common::starts_with(line, "+++") || common::starts_with(line, "---")) continue;
            if (!line.empty() && line[0] == '+') ++r.added;
            if (!line.empty() && line[0] == '-') ++r.removed;
        }
    }
}

// Rebuilds the disk text with the chosen rows' units written in.
class Emitter {
public:
    // Keeps references to the plan and the chosen set, so both must outlive it. run moves the
    // output out, so it is meant to be called once.
    Emitter(const MergePlan& plan, const std::set<std::string>& chosen) : _plan(plan), _chosen(chosen) {}

    std::string run() {
        _out.reserve(_plan.disk.text.size() + _plan.disk.text.size() / 8);
        emit_scope(0);
        return std::move(_out);
    }

    // A byte range of the output written for a taken product unit, with its row. It is used to
    // name the row that holds a compile error.
    struct Span {
        std::size_t begin, end;
        std::string row;
    };
    const std::vector<Span>& spans() const { return _spans; }
    // Names defined in the result: module scope "name", class members "Class.member".
    const std::set<std::string>& defined() const { return _defined; }
    // Each emitted unit with the class path it sits under ("" at module level, "Class." inside),
    // as read by the needs check.
    struct Use {
        const Entry* entry;
        const Unit* unit;
        std::string scope_prefix;
    };
    const std::vector<Use>& uses() const { return _uses; }

    // The product version is taken only when the entry has a row and that row is chosen; in every
    // other case the disk's unit stays.
    bool takes_product(const Entry& e) const { return e.has_row && _chosen.count(e.row); }

private:
    using Anchored = std::unordered_map<std::string, std::vector<const Entry*>>;
    // Null means the unit is left out, e.g. a ticked "removed" row, or an unticked added unit the
    // disk never had.
    const Unit* result_unit(const Entry& e) const { return takes_product(e) ? e.p : e.d; }

    void emit_scope(int index, const std::string& prefix = "") {
        const MergeScope& ms = _plan.scopes[static_cast<std::size_t>(index)];
        // The class's own lines come from the product only when its own-lines row is chosen. The
        // module has no such row, so its frame is always the disk.
        const bool frame_product = !ms.own_row.empty() && _chosen.count(ms.own_row);
        const Outline& fo = frame_product ? _plan.product : _plan.disk;
        const int fs_index = frame_product ? ms.p_scope : ms.d_scope;
        const Scope& fs = fo.scopes[static_cast<std::size_t>(fs_index)];

        // Where units missing from the frame go: after the nearest preceding unit of their own
        // version that the frame places, else before the frame's first unit.
        std::unordered_map<std::string, const Entry*> by_key;
        for (const Entry& e : ms.entries) by_key[e.key] = &e;
        std::unordered_set<std::string> in_frame;
        for (const Unit& u : fs.units) in_frame.insert(u.key);
        Anchored after;
        std::vector<const Entry*> front;
        // Product units, then disk units, that appear in the result but not in the frame are
        // queued after the last unit seen that is in the result or the frame. With none seen, they
        // go before the frame's first unit. For example, with product order a, n, b and disk a, b,
        // n is queued after a. _placed keeps a unit met in both walks from being queued twice.
        for (const Outline* src : {&_plan.product, &_plan.disk}) {
            const int s = src == &_plan.product ? ms.p_scope : ms.d_scope;
            std::string anchor;
            for (const Unit& u : src->scopes[static_cast<std::size_t>(s)].units) {
                const Entry* e = by_key[u.key];
                const Unit* r = result_unit(*e);
                const bool placed_elsewhere = in_frame.count(u.key) || _placed.count(e);
                if (r == &u && !placed_elsewhere) {
                    _placed.insert(e);
                    (anchor.empty() ? front : after[anchor]).push_back(e);
                }
                if (r || in_frame.count(u.key)) anchor = u.key;
            }
        }

        std::size_t pos = fs.begin;
        bool front_done = false;
        for (const Unit& fu : fs.units) {
            const Entry& e = *by_key[fu.key];
            // A unit that goes takes the blank lines before it along, so no gap is left.
            copy(fo.text, pos, result_unit(e) ? fu.begin : without_blank_tail(fo.text, pos, fu.begin));
            // Front-queued units go just before the frame's first unit, with their blank lines
            // after them.
            if (!front_done) {
                for (const Entry* e : front) insert(*e, ms.module, prefix, true, after);
                front_done = true;
            }
            emit_entry(e, prefix);
            for (const Entry* a : after[fu.key]) insert(*a, ms.module, prefix, false, after);
            pos = fu.end;
        }
        copy(fo.text, pos, fs.end);
        // When the frame has no units, the front queue is written after its text, with blank lines
        // before each unit.
        if (!front_done)
            for (const Entry* e : front) insert(*e, ms.module, prefix, false, after);
    }

    void copy(const std::string& text, std::size_t from, std::size_t to) {
        if (to > from) _out.append(text, from, to - from);
    }

    // A class with its own scope is noted under the outer prefix and then emitted member by member
    // under "Class.", which matches the names governing_rows builds.
    void emit_entry(const Entry& e, const std::string& prefix) {
        const Unit* u = result_unit(e);
        if (!u) return;
        note(e, *u, prefix);
        if (e.sub >= 0) {
            emit_scope(e.sub, prefix + e.key + ".");
            return;
        }
        write_unit(e, *u);
    }

    // A disk unit is copied byte for byte. A product unit is written from its LF text, with a line
    // break made sure of before and after it.
    void write_unit(const Entry& e, const Unit& u) {
        const std::size_t at = _out.size();
        if (&u == e.d) {
            _out.append(_plan.disk.text, u.begin, u.end - u.begin);
        } else {
            if (!_out.empty() && !ends_with_break(_out)) _out += _plan.disk.eol;
            _out += with_eol(u.norm, _plan.disk.eol);
            if (!ends_with_break(u.norm)) _out += _plan.disk.eol;
        }
        if (takes_product(e)) _spans.push_back({at, _out.size(), e.row});
    }

    // Units placed after a unit that is itself placed come right after it.
    void insert(const Entry& e, bool module, const std::string& prefix, bool before_next, Anchored& after) {
        // A definition gets two blank lines at module level and one in a class, while other units
        // get none. These lines go after the unit when it is inserted before the next unit, and
        // before it otherwise. Units anchored to this one follow it in turn, so a run of new units
        // keeps the product's order.
        const Unit* u = result_unit(e);
        if (!u) return;
        note(e, *u, prefix);
        if (!_out.empty() && !ends_with_break(_out)) _out += _plan.disk.eol;
        const bool def = u->kind == "function" || u->kind == "class" || u->kind == "method";
        const int blank = def ? (module ? 2 : 1) : 0;
        if (!before_next)
            for (int i = 0; i < blank; ++i) _out += _plan.disk.eol;
        write_unit(e, *u);
        if (before_next)
            for (int i = 0; i < blank; ++i) _out += _plan.disk.eol;
        for (const Entry* a : after[e.key]) insert(*a, module, prefix, false, after);
    }

    void note(const Entry& e, const Unit& u, const std::string& prefix) {
        for (const std::string& b : u.binds) _defined.insert(prefix + b);
        _uses.push_back({&e, &u, prefix});
    }

    const MergePlan& _plan;
    const std::set<std::string>& _chosen;
    std::string _out;
    std::vector<Span> _spans;
    std::set<std::string> _defined;
    std::vector<Use> _uses;
    // Entries already queued for insertion, across both source walks.
    std::unordered_set<const Entry*> _placed;
};

// Who defines a name in the product or on disk, per scope prefix: the row that governs it.
void governing_rows(const MergePlan& plan, int index, const std::string& prefix,
                    std::map<std::string, std::string>& out) {
    // emplace keeps the first row seen for a name: within an entry the product's binds come before
    // the disk's, and earlier entries come before later ones.
    const MergeScope& ms = plan.scopes[static_cast<std::size_t>(index)];
    for (const Entry& e : ms.entries) {
        for (const Unit* u : {e.p, e.d})
            if (u)
                for (const std::string& b : u->binds) out.emplace(prefix + b, e.row);
        if (e.sub >= 0) governing_rows(plan, e.sub, prefix + e.key + ".", out);
    }
}

}  // namespace

const ReviewRow* ApproveReview::row(std::string_view chain) const {
    for (const ReviewRow& r : rows)
        if (r.chain == chain) return &r;
    return nullptr;
}

// Every row except conflicts.
std::vector<std::string> ApproveReview::default_selection() const {
    std::vector<std::string> out;
    for (const ReviewRow& r : rows)
        if (r.ticked_by_default()) out.push_back(r.chain);
    return out;
}

ApproveReview build_review(std::string_view base, std::string_view product, std::string_view disk) {
    auto plan = std::make_shared<MergePlan>();
    plan->base.text = std::string(base);
    plan->disk.text = std::string(disk);
    plan->product.text = std::string(product);
    // The base is parsed whole; the disk and the product are cut along its units, so only the
    // parts that differ from it are parsed again. Only the product's units need the names they use.
    bool base_ok = true;
    try {
        outline(plan->base, "the import base", false);
    } catch (const ReviewError&) {
        base_ok = false;
    }
    // The disk is cut along the base only when the base parsed. Otherwise it is parsed whole, and
    // a parse failure there propagates as a ReviewError.
    if (!base_ok || !outline_against(plan->disk, plan->base, false)) outline(plan->disk, "the file on disk", false);
    // A base that does not parse is no base: the disk stands in for it.
    if (!base_ok) plan->base = plan->disk;
    if (!outline_against(plan->product, plan->base, true)) outline(plan->product, "the product");

    ApproveReview review;
    review.disk = std::string(disk);
    // Scope 0 is the module in all three outlines.
    PlanBuilder(*plan, review).scope(0, 0, 0, "", true);
    finish_rows(review);
    review.plan = std::move(plan);
    return review;
}

std::string apply_selection(const ApproveReview& review, const std::vector<std::string>& chosen) {
    if (!review.plan) throw ReviewError("no review to apply");
    std::set<std::string> pick;
    for (const std::string& c : chosen) {
        // Unknown chains are refused before anything is emitted.
        if (!review.row(c)) throw ReviewError("no row '" + c + "' in this review");
        pick.insert(c);
    }
    const MergePlan& plan = *review.plan;
    Emitter em(plan, pick);
    std::string result = em.run();

    // A kept unit that uses a name only an unticked row defines would fail when it runs.
    std::map<std::string, std::string> governs;
    governing_rows(plan, 0, "", governs);
    for (const Emitter::Use& use : em.uses()) {
        if (!em.takes_product(*use.entry)) continue;
        // For each unit taken from the product, the names it reads are checked. ".x" means
        // "Class.x" under the unit's prefix and is skipped at module level. A name the result
        // defines passes, and so does one no row defines or one that the unit's own row governs.
        // Example: a taken "run" reads "helper", which only the unticked row "helper" defines, so
        // the message is "the selection needs row 'helper': 'run' uses 'helper'".
        for (const std::string& ref : use.unit->refs) {
            std::string name;
            if (ref[0] == '.') {
                // self.member inside a class: the member of that class.
                name = use.scope_prefix + ref.substr(1);
                if (use.scope_prefix.empty()) continue;
            } else {
                name = ref;
            }
            if (em.defined().count(name)) continue;
            auto g = governs.find(name);
            if (g == governs.end() || g->second == use.entry->row) continue;
            throw ReviewError("the selection needs row '" + g->second + "': '" + use.entry->row + "' uses '" +
                              (ref[0] == '.' ? ref.substr(1) : ref) + "'");
        }
    }

    if (auto err = pyast::compile_error(result)) {
        // Name the taken row whose text holds the error's line.
        const auto starts = line_starts(result);
        // The error's line becomes a byte offset. A line out of range maps to the end of the text,
        // which no span covers, so no row is named.
        const std::size_t at = err->lineno >= 1 && static_cast<std::size_t>(err->lineno) <= starts.size()
                                   ? starts[static_cast<std::size_t>(err->lineno) - 1]
                                   : result.size();
        std::string row;
        for (const auto& s : em.spans())
            if (s.begin <= at && at < s.end) row = s.row;
        throw ReviewError("the selection does not compile" + (row.empty() ? std::string() : " in row '" + row + "'") +
                          ": " + err->message);
    }
    return result;
}

void attach_review_parts(ApproveReview& review, const common::Json& product) {
    // A part fits a row by chain, or by designation when the part names one. Each field is set
    // only when present with the right JSON type.
    if (!product.is_object() || !product.contains("review_parts") || !product["review_parts"].is_array()) return;
    for (const common::Json& part : product["review_parts"]) {
        if (!part.is_object()) continue;
        const std::string chain = part.contains("chain") && part["chain"].is_string() ? part["chain"].get<std::string>() : "";
        const std::string desig =
            part.contains("designation") && part["designation"].is_string() ? part["designation"].get<std::string>() : "";
        for (ReviewRow& r : review.rows) {
            if (r.chain != chain && (desig.empty() || r.designation != desig)) continue;
            if (part.contains("status") && part["status"].is_string()) r.review_status = part["status"].get<std::string>();
            if (part.contains("score") && part["score"].is_number()) r.review_score = part["score"].get<long long>();
        }
    }
}

}  // namespace tarvik::agents
