/*
 * Implements the DesignationManager operations on the registry JSON: deletion marks, path renames,
 * iteration log entries, the skeleton sent for annotation and the merge of annotation replies.
 * Alongside them are free helpers that list a scope's definitions and turn a file path into a
 * module key. Changes go through update with a lambda that edits the document and returns whether
 * anything changed. The deletion, rename and iteration changes also append entries to data["log"]
 * that share one timestamp per call. designation_line_map maps each source line to the designation
 * of the innermost registered, undeleted definition covering it, falling back to the module's own
 * designation.
 */
#include "project_model/designations.hpp"

#include "common/atomic_file.hpp"
#include "common/project_paths.hpp"
#include "common/stamps.hpp"
#include "common/text.hpp"
#include "project_model/designations_detail.hpp"
#include "project_model/registry_stream.hpp"
#include "project_model/json_fast.hpp"
#include "project_model/revision.hpp"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <unordered_map>

namespace fs = std::filesystem;

namespace tarvik::project_model {

namespace pyast = common::pyast;
using common::now_iso;
using common::sha1_text;
using namespace detail;

const char* const DESIGNATIONS_NOTE =
    "Null description/role/outline fields are completed by the configured LLM API (Tools \xE2\x96\xB8 Annotate\xE2\x80\xA6). "
    "Ids: P=project, M=module, C=class, F=function/method. Revision suffixes: (a),(b)\xE2\x80\xA6(z),(a)(i)\xE2\x80\xA6";

const std::vector<std::string> SCAN_SKIP_DIRS = {"originals", "iterations", "Snapshots", "agents",
                                                 "chats",     "venv",       ".venv",     "env"};

namespace {

// Counts lines the way an editor shows them: "a\nb" gives 2, "a\n" gives 1, and empty text still
// gives 1.
int source_line_count(std::string_view s) {
    int n = static_cast<int>(std::count(s.begin(), s.end(), '\n'));
    if (!s.empty() && s.back() != '\n') ++n;
    return std::max(1, n);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::vector<const pyast::Node*> iter_defs(const pyast::Node& scope) {
    using pyast::Kind;
    // Collects the definitions that belong directly to the scope. It looks through if, try and
    // with statements, but never into the definitions themselves.
    std::vector<const pyast::Node*> out;
    std::deque<const pyast::Node*> work(scope.body().begin(), scope.body().end());
    std::vector<const pyast::Node*> inner;
    while (!work.empty()) {
        const pyast::Node* st = work.front();
        work.pop_front();
        switch (st->kind) {
            case Kind::ClassDef:
            case Kind::FunctionDef:
            case Kind::AsyncFunctionDef:
                out.push_back(st);
                break;
            case Kind::If:
            case Kind::Try:
            case Kind::With:
            case Kind::AsyncWith: {
                inner.clear();
                inner.insert(inner.end(), st->body().begin(), st->body().end());
                inner.insert(inner.end(), st->orelse().begin(), st->orelse().end());
                inner.insert(inner.end(), st->finalbody().begin(), st->finalbody().end());
                for (const pyast::Node* h : st->handlers()) inner.insert(inner.end(), h->body().begin(), h->body().end());
                // Inserting the compound statement's children at the front visits them before the
                // statements that follow it. They are taken in the order body, else, finally, then
                // each handler's body.
                work.insert(work.begin(), inner.begin(), inner.end());
                break;
            }
            // Loops and every other kind of statement are not entered, so definitions inside them
            // are not listed.
            default:
                break;
        }
    }
    return out;
}

bool is_python_file(std::string_view name) {
    return common::ends_with(name, ".py") || common::ends_with(name, ".pyw");
}

// Gives the path relative to root with forward slashes: root "/p" and path "/p/pkg/a.py" give
// "pkg/a.py". An empty result means the path is not a module key: an input was empty, the path is
// the root itself or lies outside it, or its first component is originals, iterations or
// Snapshots.
std::string module_key(const std::string& root, const std::string& path) {
    if (root.empty() || path.empty()) return {};
    // Both paths are made absolute and normalised lexically, so "a/../b" compares equal to "b"
    // without touching the filesystem.
    fs::path r = fs::absolute(fs::path(root)).lexically_normal();
    fs::path p = fs::absolute(fs::path(path)).lexically_normal();
    fs::path rel = p.lexically_relative(r);
    // lexically_relative gives an empty path when the two paths cannot be related, for example
    // when they have different root names.
    if (rel.empty()) return {};
    auto first = rel.begin();
    if (first == rel.end() || *first == ".." || *first == ".") return {};
    const std::string head = first->string();
    if (head == "originals" || head == "iterations" || head == "Snapshots") return {};
    return strip_trailing_slashes(rel.generic_string());
}

// The callers shown here invoke it inside update lambdas, so the log entry lands in the same
// change as the edit it records.
void DesignationManager::_log(const std::string& ts, const std::string& action, const std::string& designation,
                              const std::string& name, const std::string& module) {
    Json e = sized_object(5);
    e["ts"] = ts;
    e["action"] = action;
    e["designation"] = designation;
    e["name"] = name;
    e["module"] = module;
    data["log"].push_back(std::move(e));
}

// Does no locking; every caller shown here already holds the registry mutex. Records marked
// deleted are returned too.
Json* DesignationManager::_module(const std::string& key) {
    Json* modules = find(data, "modules");
    if (!modules) return nullptr;
    auto it = modules->find(key);
    return it == modules->end() ? nullptr : &*it;
}

const Json* DesignationManager::_module(const std::string& key) const {
    const Json* modules = find(data, "modules");
    if (!modules) return nullptr;
    auto it = modules->find(key);
    return it == modules->end() ? nullptr : &*it;
}


// Builds the text as "P1" plus the module id, then each chain link's id and revision suffix in
// turn. It gives nullopt for a missing or deleted module or for any link that is not found. Only
// on success does it set *out to the last record.
std::optional<Designated> DesignationManager::_designation_ref(const std::string& key, const Chain& chain,
                                                               const Json** out) const {
    const Json* mod = _module(key);
    if (!mod || is_deleted(*mod)) return std::nullopt;
    std::string text = "P1" + str_of(*mod, "id");
    const Json* rec = mod;
    for (const ChainLink& link : chain) {
        // A link whose kind is "C" looks in "classes"; any other kind looks in "functions".
        const Json* bucket = find(*rec, link.kind == "C" ? "classes" : "functions");
        if (!bucket) return std::nullopt;
        const Json* next = find(*bucket, link.name.c_str());
        if (!next) return std::nullopt;
        rec = next;
        text += str_of(*rec, "id") + rev_suffix(int_of(*rec, "revision", 0));
    }
    *out = rec;
    return Designated{std::move(text), Json()};
}

std::optional<Designated> DesignationManager::designation(const std::string& key, const Chain& chain) const {
    Lock l(_mutex);
    const Json* rec = nullptr;
    auto d = _designation_ref(key, chain, &rec);
    // The record is copied while the lock is still held, so the caller gets a value that stays
    // valid after unlocking.
    if (d) d->record = *rec;
    return d;
}

// Marks every live module whose key is under_key of the given key, and logs each one with the same
// timestamp. Modules already deleted are skipped, so repeating the call adds no duplicate log
// entries.
void DesignationManager::mark_deleted_under(const std::string& key_in) {
    const std::string key = strip_trailing_slashes(key_in);
    const std::string ts = now_iso();
    update([&](Json& d) {
        Json& modules = d["modules"];
        for (auto it = modules.begin(); it != modules.end(); ++it) {
            if (!under_key(it.key(), key) || is_deleted(it.value())) continue;
            it.value()["deleted"] = true;
            _log(ts, "deleted", "P1" + str_of(it.value(), "id"), it.key(), it.key());
        }
        return true;
    });
}

void DesignationManager::rename_path(const std::string& old_in, const std::string& new_in) {
    const std::string old_key = strip_trailing_slashes(old_in);
    const std::string new_key = strip_trailing_slashes(new_in);
    const std::string ts = now_iso();
    update([&](Json& d) {
        Json& modules = d["modules"];
        std::vector<std::string> moving;
        for (auto it = modules.begin(); it != modules.end(); ++it)
            if (under_key(it.key(), old_key)) moving.push_back(it.key());
        bool moved = false;
        for (const std::string& key : moving) {
            // An earlier move may already have erased this key as its target.
            if (!modules.contains(key)) continue;
            Json rec = std::move(modules[key]);
            modules.erase(key);
            // The target keeps the suffix after the old prefix: old "pkg", new "lib" and key
            // "pkg/a.py" give "lib/a.py".
            const std::string target = new_key + key.substr(old_key.size());
            // Any record already at the target is erased first, so the moved record replaces it.
            modules.erase(target);
            const std::string id = str_of(rec, "id");
            append_member(modules, target, std::move(rec));
            _log(ts, "renamed", "P1" + id, key + ARROW + target, target);
            moved = true;
        }
        // Returns false when no key was under old_key.
        return moved;
    });
}

void DesignationManager::log_iteration(const std::string& key, const std::string& iteration_name,
                                       const std::function<void(const std::string&)>& before_write) {
    const std::string ts = now_iso();
    update([&](Json& d) {
        _log(ts, "iteration", "", iteration_name, key);
        if (before_write) {
            // The rendered text already includes the new iteration entry, so the callback sees
            // exactly what is about to be written.
            std::string text = registry_text(d, &_log_head);
            try {
                before_write(text);
            } catch (...) {
                // If the callback throws, the entry just added is removed before rethrowing, so
                // the in-memory log matches the disk.
                d["log"].erase(d["log"].size() - 1);
                throw;
            }
            _pending_text = std::move(text);
        }
        return true;
    });
    // The caller undoes what it did for an entry that never reached the disk; so does the log.
    if (before_write && !write_error.empty()) {
        Lock l(_mutex);
        Json& log = data["log"];
        if (!log.empty()) log.erase(log.size() - 1);
    }
}

// ---- annotation side ----

namespace {
// Recurses through nested classes and skips deleted records. A class becomes {"id", "classes",
// "functions"}, and a function becomes its id alone.
Json skeleton_scope(const Json& scope) {
    Json classes = Json::object(), functions = Json::object();
    if (const Json* cs = find(scope, "classes"))
        for (auto it = cs->begin(); it != cs->end(); ++it) {
            if (is_deleted(it.value())) continue;
            Json c = Json::object();
            c["id"] = str_of(it.value(), "id");
            Json inner = skeleton_scope(it.value());
            c["classes"] = std::move(inner["classes"]);
            c["functions"] = std::move(inner["functions"]);
            classes[it.key()] = std::move(c);
        }
    if (const Json* fs_ = find(scope, "functions"))
        for (auto it = fs_->begin(); it != fs_->end(); ++it)
            if (!is_deleted(it.value())) functions[it.key()] = str_of(it.value(), "id");
    Json out = Json::object();
    out["classes"] = std::move(classes);
    out["functions"] = std::move(functions);
    return out;
}

// Members that are present and not null replace the record's.
void copy_present(Json& rec, const Json& reply, std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
        const Json* v = find(reply, k);
        if (v && !v->is_null()) rec[k] = *v;
    }
}

// Merges the reply by name into records that already exist; names the registry lacks are ignored.
// A method given as a string or as null sets or clears its description, and an object supplies its
// "description", or null when it has none. A top-level function takes only a string or an object's
// non-null description, so a null there leaves the old description.
void annotate_scope(Json& scope, const Json& value) {
    if (const Json* classes = find(value, "classes"); classes && classes->is_object()) {
        Json* bucket = find(scope, "classes");
        for (auto it = classes->begin(); it != classes->end(); ++it) {
            Json* cls = bucket ? find(*bucket, it.key().c_str()) : nullptr;
            if (!cls || !it.value().is_object()) continue;
            copy_present(*cls, it.value(), {"description", "role"});
            if (const Json* methods = find(it.value(), "methods"); methods && methods->is_object()) {
                Json* fns = find(*cls, "functions");
                for (auto m = methods->begin(); m != methods->end(); ++m) {
                    Json* fn = fns ? find(*fns, m.key().c_str()) : nullptr;
                    if (!fn) continue;
                    const Json& v = m.value();
                    if (v.is_string() || v.is_null()) (*fn)["description"] = v;
                    else if (v.is_object()) (*fn)["description"] = find(v, "description") ? *find(v, "description") : Json();
                }
            }
            // Recursing lets nested "classes" and "functions" inside a class's reply annotate that
            // class's own records.
            annotate_scope(*cls, it.value());
        }
    }
    if (const Json* functions = find(value, "functions"); functions && functions->is_object()) {
        Json* bucket = find(scope, "functions");
        for (auto it = functions->begin(); it != functions->end(); ++it) {
            Json* fn = bucket ? find(*bucket, it.key().c_str()) : nullptr;
            if (!fn) continue;
            const Json& v = it.value();
            if (v.is_string()) (*fn)["description"] = v;
            else if (const Json* d = find(v, "description"); d && !d->is_null()) (*fn)["description"] = *d;
        }
    }
}
}  // namespace

std::optional<Json> DesignationManager::skeleton_for(const std::string& key) const {
    Lock l(_mutex);
    const Json* mod = _module(key);
    // Gives nullopt only when the key has no record.
    if (!mod) return std::nullopt;
    Json inner = skeleton_scope(*mod);
    Json out = Json::object();
    out["module"] = key;
    out["id"] = str_of(*mod, "id");
    out["classes"] = std::move(inner["classes"]);
    out["functions"] = std::move(inner["functions"]);
    return out;
}

bool DesignationManager::apply_annotation(const std::string& key, const Json& reply) {
    return update([&](Json& d) {
        Json* mod = _module(key);
        // An unknown key makes the lambda return false.
        if (!mod) return false;
        copy_present(*mod, reply, {"description", "role", "major_components", "interacts_with"});
        annotate_scope(*mod, reply);
        // Stamps the project's "updated" time; apply_project_annotation below does not.
        d["project"]["updated"] = now_iso();
        return true;
    });
}

bool DesignationManager::apply_project_annotation(const Json& reply) {
    return update([&](Json& d) {
        copy_present(d["project"], reply, {"description", "how_it_works", "outline"});
        return true;
    });
}

// ---- line map ----

LineMap designation_line_map(std::string_view source, const std::string& key, const DesignationManager* registry) {
    // Checks the module before parsing, so an unknown or deleted module costs no parse. The lock
    // is released before the parse, and the overload below takes it again.
    if (!registry || key.empty()) return {};
    {
        auto l = registry->lock();
        const Json* mod = registry->_module(key);
        if (!mod || is_deleted(*mod)) return {};  // no map, so no parse
    }
    return designation_line_map(source, pyast::parse(source), key, registry);
}

LineMap designation_line_map(std::string_view source, const pyast::ParseResult& parsed, const std::string& key,
                             const DesignationManager* registry) {
    LineMap out;
    if (!registry || key.empty()) return out;
    auto l = registry->lock();
    const Json* mod = registry->_module(key);
    if (!mod || is_deleted(*mod)) return out;
    const std::string module_designation = "P1" + str_of(*mod, "id");
    const int nlines = source_line_count(source);
    // Keys are added in rising order, so a hint at the end keeps each insert cheap.
    for (int i = 1; i <= nlines; ++i) out.emplace_hint(out.end(), i, module_designation);
    // When the parse fails, every line keeps the module designation.
    if (!parsed) return out;

    // Each scope carries its record (null once a name along the way is not registered) and its
    // designation, so a definition costs one hashed lookup in its parent's bucket: walking the
    // insertion-ordered bucket per definition made a module of many definitions quadratic.
    struct Item {
        const pyast::Node* scope;
        const Json* rec;
        std::string designation;
    };
    using Index = std::unordered_map<std::string_view, const Json*>;
    auto index_of = [](const Json* rec, const char* bucket) {
        Index idx;
        const Json* b = rec ? find(*rec, bucket) : nullptr;
        if (!b || !b->is_object()) return idx;
        idx.reserve(b->size());
        // The string_view keys point into the registry JSON and stay valid only while the lock is
        // held.
        for (auto it = b->begin(); it != b->end(); ++it) idx.try_emplace(it.key(), &it.value());
        return idx;
    };
    std::vector<Item> work{{&parsed.tree().root(), mod, module_designation}};
    while (!work.empty()) {
        Item item = std::move(work.back());
        work.pop_back();
        auto defs = iter_defs(*item.scope);
        if (defs.empty()) continue;
        const Index classes = index_of(item.rec, "classes"), functions = index_of(item.rec, "functions");
        // Pushed in reverse so scopes are entered in source order; each parent's lines are
        // written before its children's, so the deepest designation wins either way.
        std::vector<Item> next;
        next.reserve(defs.size());
        for (const pyast::Node* d : defs) {
            const Index& bucket = d->kind == pyast::Kind::ClassDef ? classes : functions;
            auto found = bucket.find(d->name);
            // An unregistered name gets a null record, so no line takes its designation. Its
            // nested definitions are still walked, and they find no records either.
            const Json* rec = found == bucket.end() ? nullptr : found->second;
            std::string des;
            if (rec) {
                // The designation extends the parent's: the parent's text, then this record's id,
                // then the suffix for its revision.
                des = item.designation + str_of(*rec, "id") + rev_suffix(int_of(*rec, "revision", 0));
                // A deleted record writes no lines, but its children still build their
                // designations on its text.
                if (!is_deleted(*rec)) {
                    int first = d->lineno;
                    // Decorator lines count as part of the definition, so the range starts at the
                    // earliest of them.
                    for (int dl : d->decorator_lines()) first = std::min(first, dl);
                    // The end line is clamped to the counted lines, so no key past the last line
                    // is written.
                    const int last = std::min(d->end_lineno, nlines);
                    for (int i = std::max(1, first); i <= last; ++i) out[i] = des;
                }
            }
            next.push_back({d, rec, std::move(des)});
        }
        for (auto it = next.rbegin(); it != next.rend(); ++it) work.push_back(std::move(*it));
    }
    return out;
}

}  // namespace tarvik::project_model
