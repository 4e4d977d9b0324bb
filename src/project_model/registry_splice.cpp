#include "project_model/registry_splice.hpp"

#include "common/project_paths.hpp"
#include "project_model/json_canonical.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

namespace tarvik::project_model {

using common::Json;

namespace {

using Span = SyncLayout::Span;
using Layout = SyncLayout;

using detail::NotCanonical;
using detail::unescaped;

// Walks a text that must be exactly dump_json(value, 2): every byte is checked against what
// the writer would have put there.
class CanonicalScan : public detail::CanonicalCursor {
public:
    CanonicalScan(std::string_view text, const std::string& key) : CanonicalCursor(text), key_(key) {}

    Layout run() {
        value(0, Where::Top);
        if (p_ != t_.size()) throw NotCanonical{};
        return out_;
    }

private:
    enum class Where { Top, Project, Counters, Modules, Log, Other };

    void newline_indent(int depth) {
        expect('\n');
        for (int i = 0; i < 2 * depth; ++i) expect(' ');
    }

    void value(int depth, Where where) {
        const std::size_t begin = p_;
        const char c = peek();
        if (c == '{') object(depth, where);
        else if (c == '[') array(depth, where);
        else if (c == '"') string();
        else scalar();
        span_ = {begin, p_, true};
    }

    // Which place a member value is, from where its object sits and its name.
    static Where child_of(Where where, std::string_view name) {
        if (where != Where::Top) return Where::Other;
        if (name == "project") return Where::Project;
        if (name == "counters") return Where::Counters;
        if (name == "modules") return Where::Modules;
        if (name == "log") return Where::Log;
        return Where::Other;
    }

    // The members or elements after a container's opening bracket, in the writer's layout.
    template <class Item>
    std::size_t items(int depth, char close, Item&& item) {
        if (peek() == close) {
            ++p_;
            return 0;
        }
        for (std::size_t count = 1;; ++count) {
            newline_indent(depth + 1);
            item();
            if (peek() != ',') {
                newline_indent(depth);
                expect(close);
                return count;
            }
            ++p_;
        }
    }

    void object(int depth, Where where) {
        expect('{');
        std::vector<std::string_view> names;
        const std::size_t count = items(depth, '}', [&] {
            std::string_view name = string();
            names.push_back(name);
            expect(':');
            expect(' ');
            value(depth + 1, child_of(where, name));
            record(where, name);
        });
        // Repeated names would be merged by a parse, so the text would not be the data's form.
        if (names.size() <= 16) {
            for (std::size_t i = 1; i < names.size(); ++i)
                for (std::size_t j = 0; j < i; ++j)
                    if (names[i] == names[j]) throw NotCanonical{};
        } else {
            std::unordered_set<std::string_view> seen(names.begin(), names.end());
            if (seen.size() != names.size()) throw NotCanonical{};
        }
        if (where == Where::Modules) out_.modules_count = count;
    }

    void array(int depth, Where where) {
        expect('[');
        const std::size_t count = items(depth, ']', [&] { value(depth + 1, Where::Other); });
        if (where == Where::Log) out_.log_count = count;
    }

    // After a member's value: remember the spans a sync needs.
    void record(Where where, std::string_view name) {
        if (where == Where::Top) {
            if (name == "modules") out_.modules = span_;
            else if (name == "log") out_.log = span_;
            else out_.top.emplace_back(std::string(name), span_);
        } else if (where == Where::Project && name == "updated") {
            out_.updated = span_;
        } else if (where == Where::Counters && name == "next_module") {
            out_.next_module = span_;
        } else if (where == Where::Modules) {
            // A focused sync keeps every other module's text as it is, unread: a key that could
            // name a file outside the project must stop it here, so that the full load, which
            // reports such a registry as damaged, decides.
            const bool escaped = name.find('\\') != std::string_view::npos;
            if (!(escaped ? common::is_safe_key(unescaped(name)) : common::is_safe_key(name))) throw NotCanonical{};
            if (raw_equals(name, key_)) out_.module = span_;
        }
    }

    // A raw (still escaped) name equals the key when the key needs no escape and matches.
    static bool raw_equals(std::string_view raw, const std::string& key) {
        if (raw.size() != key.size()) return false;
        for (char ch : key) {
            const unsigned char u = static_cast<unsigned char>(ch);
            if (u < 0x20 || u >= 0x7f || ch == '"' || ch == '\\') return false;
        }
        return raw == key;
    }

    const std::string& key_;
    Span span_;
    Layout out_;
};

// The writer's form of a value that sits `depth` levels deep.
std::string dump_at(const Json& v, int depth) {
    std::string s = common::dump_json(v, 2);
    if (s.find('\n') == std::string::npos) return s;
    const std::string pad(static_cast<std::size_t>(2 * depth), ' ');
    std::string out;
    out.reserve(s.size() + s.size() / 4);
    for (char c : s) {
        out.push_back(c);
        if (c == '\n') out.append(pad);
    }
    return out;
}

bool ascii_plain(const std::string& key) {
    for (char ch : key) {
        const unsigned char u = static_cast<unsigned char>(ch);
        if (u < 0x20 || u >= 0x7f || ch == '"' || ch == '\\') return false;
    }
    return true;
}

}  // namespace

std::optional<SyncLayout> scan_sync_layout(std::string_view base, const std::string& key) {
    // Keys that need escapes are rare; the full writer handles them.
    if (!ascii_plain(key)) return std::nullopt;
    try {
        return CanonicalScan(base, key).run();
    } catch (const NotCanonical&) {
        return std::nullopt;
    }
}

std::optional<std::string> splice_module_sync(std::string_view base, const Json& after, const std::string& key,
                                              std::size_t log_base) {
    auto lay = scan_sync_layout(base, key);
    if (!lay) return std::nullopt;
    return splice_module_sync(base, *lay, after, key, false, log_base);
}

std::optional<std::string> splice_module_sync(std::string_view base, const SyncLayout& lay, const Json& after,
                                              const std::string& key, bool partial, std::size_t held_from) {
    if (!ascii_plain(key) || !after.is_object()) return std::nullopt;
    if (!lay.updated.found || !lay.next_module.found || !lay.modules.found || !lay.log.found) return std::nullopt;
    const Json* project = after.contains("project") ? &after["project"] : nullptr;
    const Json* counters = after.contains("counters") ? &after["counters"] : nullptr;
    const Json* modules = after.contains("modules") ? &after["modules"] : nullptr;
    const Json* log = after.contains("log") ? &after["log"] : nullptr;
    if (!project || !counters || !modules || !log || !project->contains("updated") ||
        !counters->contains("next_module") || !modules->is_object() || !log->is_array())
        return std::nullopt;
    auto mod = modules->find(key);
    if (mod == modules->end()) return std::nullopt;
    // Only appended to: the module, when new, is the last one; the log keeps its old entries.
    const bool new_module = !lay.module.found;
    if (partial ? modules->size() != 1 : modules->size() != lay.modules_count + (new_module ? 1 : 0)) return std::nullopt;
    if (new_module && std::prev(modules->end()).key() != key) return std::nullopt;
    // The entries of `log` are numbered from `log_base` on.
    const std::size_t log_base = partial ? lay.log_count : held_from;
    const std::size_t log_size = log_base + log->size();
    // Entries the base has but `after` does not hold cannot be written from here.
    if (log_size < lay.log_count || log_base > lay.log_count) return std::nullopt;

    struct Edit {
        std::size_t begin, end;
        std::string text;
    };
    std::vector<Edit> edits;
    edits.push_back({lay.updated.begin, lay.updated.end, dump_at((*project)["updated"], 2)});
    edits.push_back({lay.next_module.begin, lay.next_module.end, dump_at((*counters)["next_module"], 2)});
    const std::string member = "\"" + key + "\": " + dump_at(*mod, 2);
    if (!new_module) {
        edits.push_back({lay.module.begin, lay.module.end, dump_at(*mod, 2)});
    } else if (lay.modules_count == 0) {
        edits.push_back({lay.modules.begin, lay.modules.end, "{\n    " + member + "\n  }"});
    } else {
        // Just before the "\n  }" that closes the object.
        const std::size_t at = lay.modules.end - 4;
        edits.push_back({at, at, ",\n    " + member});
    }
    if (log_size > lay.log_count) {
        std::string tail;
        for (std::size_t i = lay.log_count; i < log_size; ++i) {
            if (i > 0) tail += ",";
            tail += "\n    " + dump_at((*log)[i - log_base], 2);
        }
        if (lay.log_count == 0) {
            edits.push_back({lay.log.begin, lay.log.end, "[" + tail + "\n  ]"});
        } else {
            const std::size_t at = lay.log.end - 4;
            edits.push_back({at, at, tail});
        }
    }
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
    for (std::size_t i = 1; i < edits.size(); ++i)
        if (edits[i].begin < edits[i - 1].end) return std::nullopt;

    std::size_t size = base.size();
    for (const Edit& e : edits) size += e.text.size() - (e.end - e.begin);
    std::string out;
    out.reserve(size);
    std::size_t at = 0;
    for (const Edit& e : edits) {
        out.append(base.data() + at, e.begin - at);
        out += e.text;
        at = e.end;
    }
    out.append(base.data() + at, base.size() - at);
    return out;
}

}  // namespace tarvik::project_model
