// The matching of one scope's definitions against its records, written once for both forms a
// record takes: the parsed registry (the IDE's, a full load) and the compact form a focused
// sync of a large module reads from the registry's text (record_text.hpp). Both must give the
// same records, numbers and log, byte for byte.
//
// A Store gives, for a record handle `Ref`:
//   ensure_scope(r)                   adds "classes", "functions", "next_class", "next_function"
//                                     when missing, in that order
//   counter(r, is_class) / set_counter(r, is_class, n)
//   deleted(r), revision(r), id(r), hash_is(r, h), bhash(r)
//   set_deleted(r, b), set_revision(r, n), set_hash(r, h), set_bhash(r, h),
//   set_signature(r, keyword_line)    (a function's; see signature_of)
//   bucket(r, is_class) -> Bucket with contains(name), find(name) -> Ref or null, take(name),
//                          put(name, taken) -> Ref, add(name, id, hash, bhash, keyword_line) -> Ref,
//                          compact(), each(fn(name, Ref))
// A Ref stays valid until the bucket that holds it grows; the walk below never keeps one past that.
#pragma once

#include "project_model/def_outline.hpp"
#include "project_model/revision.hpp"

#include "common/text.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarvik::project_model::detail {

// A function's "signature": its keyword line without the colon.
inline std::string signature_of(std::string_view keyword_line) {
    std::string s = common::trim(keyword_line);
    while (!s.empty() && s.back() == ':') s.pop_back();
    return s;
}

// log(action, designation, name) records one log entry of the sync.
template <class Store, class Log>
void sync_scope(Store& store, typename Store::Ref scope, const DefOutline& outline, DefOutline::Range range,
                const std::string& prefix, Log& log) {
    using Ref = typename Store::Ref;
    store.ensure_scope(scope);

    // A module of many definitions has as many children here: they are kept small (the outline
    // holds their names and hashes) and the names seen are a sorted list, not a hashed set.
    struct Child {
        std::uint32_t at;
        bool is_class;
    };
    std::vector<Child> children;
    std::vector<std::string_view> seen_names[2];
    for (std::uint32_t i = range.begin; i < range.end; i = outline.defs()[i].end) {
        const DefOutline::Def& d = outline.defs()[i];
        children.push_back({i, d.is_class});
        seen_names[d.is_class ? 1 : 0].push_back(outline.name(d));
    }
    for (auto& names : seen_names) std::sort(names.begin(), names.end());
    auto seen = [&](int k, std::string_view name) {
        return std::binary_search(seen_names[k].begin(), seen_names[k].end(), name);
    };
    typename Store::Bucket buckets[2] = {store.bucket(scope, false), store.bucket(scope, true)};

    // Rename pass: a new name whose body matches a vanished live record takes that record over.
    // Candidates by body hash, each set ordered so its first name is the one a rename takes.
    std::unordered_map<std::string, std::set<std::string>> candidates[2];
    for (int k : {0, 1})
        buckets[k].each([&](std::string_view name, Ref r) {
            if (!seen(k, name) && !store.deleted(r)) candidates[k][store.bhash(r)].insert(std::string(name));
        });
    bool renamed[2] = {false, false};
    for (const Child& c : children) {
        const int k = c.is_class ? 1 : 0;
        const DefOutline::Def& d = outline.defs()[c.at];
        auto& bucket = buckets[k];
        if (bucket.contains(outline.name(d))) continue;
        auto cand = candidates[k].find(std::string(DefOutline::bhash(d)));
        if (cand == candidates[k].end() || cand->second.empty()) continue;
        const std::string old_name = *cand->second.begin();
        cand->second.erase(cand->second.begin());
        Ref r = bucket.put(outline.name(d), bucket.take(old_name));
        store.set_revision(r, store.revision(r) + 1);
        store.set_hash(r, DefOutline::hash(d));
        store.set_bhash(r, DefOutline::bhash(d));
        log("renamed", prefix + store.id(r) + rev_suffix(store.revision(r)),
            old_name + " \xE2\x86\x92 " + std::string(outline.name(d)));
        renamed[k] = true;
    }
    for (int k : {0, 1})
        if (renamed[k]) buckets[k].compact();

    // Main pass.
    for (const Child& c : children) {
        const DefOutline::Def& d = outline.defs()[c.at];
        const std::string_view name = outline.name(d), hash = DefOutline::hash(d), bhash = DefOutline::bhash(d);
        auto& bucket = buckets[c.is_class ? 1 : 0];
        Ref r = bucket.find(name);
        if (!r) {
            const long long n = store.counter(scope, c.is_class);
            store.set_counter(scope, c.is_class, n + 1);
            const std::string id = std::string(c.is_class ? "C" : "F") + std::to_string(n);
            r = bucket.add(name, id, hash, bhash, outline.keyword_line(d));
            log("added", prefix + id, std::string(name));
        } else {
            if (store.deleted(r) || !store.hash_is(r, hash)) {
                const bool restored = store.deleted(r);
                store.set_deleted(r, false);
                store.set_revision(r, store.revision(r) + 1);
                store.set_hash(r, hash);
                store.set_bhash(r, bhash);
                log(restored ? "restored" : "revised", prefix + store.id(r) + rev_suffix(store.revision(r)),
                    std::string(name));
            } else {
                store.set_bhash(r, bhash);
            }
            if (!c.is_class) store.set_signature(r, outline.keyword_line(d));
        }
        sync_scope(store, r, outline, outline.inside(c.at), prefix + store.id(r), log);
    }

    // Deletion pass.
    for (int k : {1, 0})
        buckets[k].each([&](std::string_view name, Ref r) {
            if (seen(k, name) || store.deleted(r)) return;
            store.set_deleted(r, true);
            log("deleted", prefix + store.id(r), std::string(name));
        });
}

}  // namespace tarvik::project_model::detail
