#include "kgraph/facts_cache.hpp"

#include "common/atomic_file.hpp"
#include "common/stamps.hpp"
#include "project_model/registry_journal.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <string_view>

namespace tarvik::kgraph {

std::uint64_t text_hash(std::string_view text) { return common::fnv1a64(text); }

namespace {

// Fields hold names and keys; a key with a tab or a line break cannot be written and its module
// is simply parsed again next time.
bool writable(std::string_view s) { return s.find_first_of("\t\n\r") == std::string_view::npos; }

bool writable(const NameRef& r) { return writable(r.base) && writable(r.name); }

bool writable(const ModuleFacts& f) {
    for (const ImportFact& i : f.imports) {
        if (!writable(i.module)) return false;
        for (const auto& [b, n] : i.names)
            if (!writable(b) || !writable(n)) return false;
    }
    for (const Binding& b : f.held)
        if (!writable(b.scope) || !writable(b.name) || !writable(b.cls)) return false;
    for (const DefFact& d : f.defs) {
        if (!writable(d.cls) || !writable(d.name)) return false;
        for (const Binding& b : d.locals)
            if (!writable(b.name) || !writable(b.cls)) return false;
        for (const NameRef& c : d.calls)
            if (!writable(c)) return false;
    }
    return true;
}

void put_ref(std::string& out, const NameRef& r) {
    out += '\t';
    out += static_cast<char>('0' + r.kind);
    out += '\t';
    out += r.base;
    out += '\t';
    out += r.name;
}

std::string fact_lines(const ModuleFacts& f, std::size_t* count) {
    std::string out;
    std::size_t n = 0;
    for (const ImportFact& i : f.imports) {
        out += i.from ? "I\t1\t" : "I\t0\t";
        out += i.module;
        for (const auto& [b, name] : i.names) {
            out += '\t';
            out += b;
            out += '\t';
            out += name;
        }
        out += '\n';
        ++n;
    }
    for (const Binding& b : f.held) {
        out += "H\t";
        out += b.scope;
        out += '\t';
        out += b.name;
        put_ref(out, b.cls);
        out += '\n';
        ++n;
    }
    for (const DefFact& d : f.defs) {
        out += "D\t";
        out += d.cls;
        out += '\t';
        out += d.name;
        out += '\n';
        ++n;
        for (const Binding& b : d.locals) {
            out += "L\t";
            out += b.name;
            put_ref(out, b.cls);
            out += '\n';
            ++n;
        }
        for (const NameRef& c : d.calls) {
            out += 'C';
            put_ref(out, c);
            out += '\n';
            ++n;
        }
    }
    *count = n;
    return out;
}

template <class T> bool number(std::string_view s, T* out, int base = 10) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, base);
    return ec == std::errc() && p == s.data() + s.size();
}

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        auto tab = line.find('\t', start);
        if (tab == std::string_view::npos) {
            out.push_back(line.substr(start));
            return out;
        }
        out.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
}

std::optional<NameRef> ref_at(const std::vector<std::string_view>& f, std::size_t i) {
    if (f.size() != i + 3 || f[i].size() != 1 || f[i][0] < '0' || f[i][0] > '2') return std::nullopt;
    return NameRef{static_cast<NameRef::Kind>(f[i][0] - '0'), std::string(f[i + 1]), std::string(f[i + 2])};
}

// One module's fact lines; nothing when any is malformed.
std::optional<ModuleFacts> parse_facts(const std::vector<std::string_view>& lines) {
    ModuleFacts facts;
    for (std::string_view line : lines) {
        const auto f = fields(line);
        const std::string_view tag = f[0];
        if (tag == "I") {
            if (f.size() < 3 || f.size() % 2 != 1 || (f[1] != "0" && f[1] != "1")) return std::nullopt;
            ImportFact imp{f[1] == "1", std::string(f[2]), {}};
            for (std::size_t i = 3; i + 1 < f.size(); i += 2) imp.names.emplace_back(std::string(f[i]), std::string(f[i + 1]));
            facts.imports.push_back(std::move(imp));
        } else if (tag == "H") {
            auto ref = f.size() >= 3 ? ref_at(f, 3) : std::nullopt;
            if (!ref) return std::nullopt;
            facts.held.push_back(Binding{std::string(f[1]), std::string(f[2]), std::move(*ref)});
        } else if (tag == "D") {
            if (f.size() != 3) return std::nullopt;
            facts.defs.push_back(DefFact{std::string(f[1]), std::string(f[2]), {}, {}});
        } else if (tag == "L") {
            auto ref = f.size() >= 2 ? ref_at(f, 2) : std::nullopt;
            if (!ref || facts.defs.empty()) return std::nullopt;
            facts.defs.back().locals.push_back(Binding{{}, std::string(f[1]), std::move(*ref)});
        } else if (tag == "C") {
            auto ref = ref_at(f, 1);
            if (!ref || facts.defs.empty()) return std::nullopt;
            facts.defs.back().calls.push_back(std::move(*ref));
        } else {
            return std::nullopt;
        }
    }
    return facts;
}

std::string hex64(std::uint64_t v) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(v));
    return hex;
}

void put_sig(std::string& out, const common::FileSignature& s) {
    for (std::uint64_t v : {std::uint64_t(s.exists), s.dev, s.ino, s.size}) (out += '\t') += std::to_string(v);
    (out += '\t') += std::to_string(s.mtime_ns);
}

bool sig_at(const std::vector<std::string_view>& f, std::size_t i, common::FileSignature* s) {
    int exists = 0;
    if (!number(f[i], &exists) || exists < 0 || exists > 1) return false;
    s->exists = exists == 1;
    return number(f[i + 1], &s->dev) && number(f[i + 2], &s->ino) && number(f[i + 3], &s->size) &&
           number(f[i + 4], &s->mtime_ns);
}

bool writable(const Graph& g) {
    for (const GraphModule& m : g.modules) {
        if (!writable(m.key) || !writable(m.id)) return false;
        for (const GraphClass& c : m.classes) {
            if (!writable(c.name) || !writable(c.id)) return false;
            for (const auto& [n, id] : c.functions)
                if (!writable(n) || !writable(id)) return false;
        }
        for (const auto& [n, id] : m.functions)
            if (!writable(n) || !writable(id)) return false;
    }
    return true;
}

std::string graph_lines(const Graph& g, std::size_t* count) {
    std::string out;
    std::size_t n = 0;
    auto line = [&](char tag, const std::string& a, const std::string& b) {
        out += tag;
        ((out += '\t') += a) += '\t';
        (out += b) += '\n';
        ++n;
    };
    for (const GraphModule& m : g.modules) {
        line('N', m.key, m.id);
        for (const GraphClass& c : m.classes) {
            line('K', c.name, c.id);
            for (const auto& [name, id] : c.functions) line('f', name, id);
        }
        for (const auto& [name, id] : m.functions) line('F', name, id);
    }
    *count = n;
    return out;
}

std::optional<Graph> parse_graph(const std::vector<std::string_view>& lines) {
    Graph g;
    for (std::string_view line : lines) {
        const auto f = fields(line);
        if (f.size() != 3 || f[0].size() != 1) return std::nullopt;
        const char tag = f[0][0];
        if (tag == 'N') {
            g.modules.push_back(GraphModule{std::string(f[1]), std::string(f[2]), {}, {}});
            continue;
        }
        if (g.modules.empty()) return std::nullopt;
        GraphModule& m = g.modules.back();
        if (tag == 'K') m.classes.push_back(GraphClass{std::string(f[1]), std::string(f[2]), {}});
        else if (tag == 'f' && !m.classes.empty()) m.classes.back().functions.emplace_back(std::string(f[1]), std::string(f[2]));
        else if (tag == 'F') m.functions.emplace_back(std::string(f[1]), std::string(f[2]));
        else return std::nullopt;
    }
    return g;
}

}  // namespace

RegistryStamp RegistryStamp::of(const std::string& project_folder) {
    const std::filesystem::path root(project_folder);
    return {common::FileSignature::of((root / "designations.json").string()),
            common::FileSignature::of((root / project_model::JOURNAL_FILE).string())};
}

void FactsCache::keep_graph(const RegistryStamp& stamp, const Graph& graph) {
    if (_graph && _graph->first == stamp) return;
    _graph.emplace(stamp, graph);
    _dirty = true;
}

const Graph* FactsCache::graph_for(const RegistryStamp& stamp) const {
    return _graph && _graph->first == stamp && stamp.registry.exists ? &_graph->second : nullptr;
}

std::vector<std::string> FactsCache::refresh(const std::vector<common::ModuleFile>& files) {
    std::vector<std::string> changed;
    std::unordered_map<std::string, Entry> next;
    next.reserve(files.size());
    for (const common::ModuleFile& file : files) {
        if (file.path.empty() || !file.sig.exists) continue;
        auto old = _entries.find(file.key);
        if (old != _entries.end() && old->second.sig == file.sig) {
            next.emplace(file.key, std::move(old->second));
            _entries.erase(old);
            continue;
        }
        auto text = common::read_text_file(file.path.string());
        if (!text) continue;
        Entry e;
        e.sig = file.sig;
        e.hash = text_hash(*text);
        _dirty = true;
        if (old != _entries.end() && old->second.hash == e.hash) {
            e.facts = std::move(old->second.facts);  // touched, not changed
            _entries.erase(old);
        } else {
            ++_parses;
            e.facts = extract_facts(*text);
            changed.push_back(file.key);
            if (old != _entries.end()) _entries.erase(old);
        }
        next.emplace(file.key, std::move(e));
    }
    // Whatever is left was not listed (deleted, renamed) or is no longer readable.
    for (auto& [key, e] : _entries) {
        changed.push_back(key);
        _dirty = true;
    }
    _entries = std::move(next);
    return changed;
}

const FactsCache::Entry* FactsCache::find(const std::string& key) const {
    auto it = _entries.find(key);
    return it == _entries.end() ? nullptr : &it->second;
}

std::string FactsCache::to_text() const {
    std::vector<const std::pair<const std::string, Entry>*> sorted;
    sorted.reserve(_entries.size());
    for (const auto& kv : _entries)
        if (writable(kv.first) && (!kv.second.facts || writable(*kv.second.facts))) sorted.push_back(&kv);
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
    std::string out = std::string(GRAPH_CACHE_SCHEMA) + "\n";
    for (const auto* kv : sorted) {
        const Entry& e = kv->second;
        std::size_t count = 0;
        const std::string lines = e.facts ? fact_lines(*e.facts, &count) : std::string();
        out += "M\t" + kv->first + "\t" + std::to_string(e.sig.dev) + "\t" + std::to_string(e.sig.ino) + "\t" +
               std::to_string(e.sig.size) + "\t" + std::to_string(e.sig.mtime_ns) + "\t" + hex64(e.hash) +
               (e.facts ? "\t1\t" : "\t0\t") + std::to_string(count) + "\t" + hex64(text_hash(lines)) + "\n";
        out += lines;
    }
    if (_graph && writable(_graph->second)) {
        std::size_t count = 0;
        const std::string lines = graph_lines(_graph->second, &count);
        out += 'G';
        put_sig(out, _graph->first.registry);
        put_sig(out, _graph->first.journal);
        out += "\t" + std::to_string(count) + "\t" + hex64(text_hash(lines)) + "\n";
        out += lines;
    }
    return out;
}

void FactsCache::save(const std::string& path) {
    common::atomic_write(path, to_text());
    _dirty = false;
}

bool FactsCache::load(const std::string& path, std::string* problem) {
    _entries.clear();
    _graph.reset();
    _dirty = false;
    auto text = common::read_text_file(path);
    if (!text) return true;  // no cache yet: everything is parsed once
    std::string_view rest(*text);
    auto next_line = [&](std::string_view* line) {
        auto nl = rest.find('\n');
        if (nl == std::string_view::npos) return false;  // a line without its end was torn
        *line = rest.substr(0, nl);
        rest.remove_prefix(nl + 1);
        return true;
    };
    std::string_view line;
    if (!next_line(&line) || line != GRAPH_CACHE_SCHEMA) {
        *problem = "graph cache " + path + " is damaged or of another version; it is rebuilt from the files";
        _dirty = true;
        return false;
    }
    std::vector<std::string_view> lines;
    std::size_t read = 0;
    while (!rest.empty()) {
        bool ok = next_line(&line);
        const auto f = ok ? fields(line) : std::vector<std::string_view>{};
        if (ok && f.size() == 13 && f[0] == "G") {
            RegistryStamp stamp;
            std::size_t count = 0;
            std::uint64_t check = 0;
            ok = sig_at(f, 1, &stamp.registry) && sig_at(f, 6, &stamp.journal) && number(f[11], &count) &&
                 number(f[12], &check, 16);
            const std::string_view block_start = rest;
            lines.clear();
            for (std::size_t i = 0; ok && i < count; ++i)
                if ((ok = next_line(&line))) lines.push_back(line);
            ok = ok && text_hash(block_start.substr(0, block_start.size() - rest.size())) == check;
            std::optional<Graph> g = ok ? parse_graph(lines) : std::nullopt;
            if (!g || !rest.empty()) {
                *problem = "graph cache " + path + " has a damaged graph; it is read from the registry";
                _dirty = true;
                return false;
            }
            _graph.emplace(stamp, std::move(*g));
            break;
        }
        Entry e;
        std::size_t count = 0;
        std::uint64_t check = 0;
        ok = ok && f.size() == 10 && f[0] == "M" && number(f[2], &e.sig.dev) && number(f[3], &e.sig.ino) &&
             number(f[4], &e.sig.size) && number(f[5], &e.sig.mtime_ns) && number(f[6], &e.hash, 16) &&
             (f[7] == "0" || f[7] == "1") && number(f[8], &count) && number(f[9], &check, 16);
        const std::string_view block_start = rest;
        lines.clear();
        for (std::size_t i = 0; ok && i < count; ++i) {
            ok = next_line(&line);
            if (ok) lines.push_back(line);
        }
        ok = ok && text_hash(block_start.substr(0, block_start.size() - rest.size())) == check;
        if (ok && f[7] == "1") {
            e.facts = parse_facts(lines);
            ok = e.facts.has_value();
        }
        if (!ok) {
            *problem = "graph cache " + path + " is damaged after " + std::to_string(read) +
                       " modules; the rest is rebuilt from the files";
            _dirty = true;
            return false;
        }
        e.sig.exists = true;
        _entries.insert_or_assign(std::string(f[1]), std::move(e));
        ++read;
    }
    return true;
}

}  // namespace tarvik::kgraph
