/*
 * Keeps a per-module cache of the facts extracted from Python source, stored as tab-separated text
 * lines, and persists them to one text file alongside a serialized graph ("G" block) and a
 * resolved-links block ("R"). refresh and refresh_some compare each file's signature with its
 * entry. They re-read and re-parse a file only when its content hash moved, and record touched
 * keys as pending. save either appends blocks for the pending keys (an "X" line for a key that is
 * gone) or, when the file on disk is not the one this cache last left or too much of it is
 * superseded, writes the whole text atomically. load replays the blocks in file order, so a later
 * block for a key replaces an earlier one; it verifies each block by its line count and hash and
 * stops at the first damaged one.
 */
#include "kgraph/facts_cache.hpp"

#include "common/atomic_file.hpp"
#include "common/stamps.hpp"
#include "project_model/registry_journal.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

namespace tarvik::kgraph {

// FNV-1a 64 over the whole text: used both to tell changed file content from a mere touch and as
// the check value of every stored block.
std::uint64_t text_hash(std::string_view text) { return common::fnv1a64(text); }

namespace {

// Fields hold names and keys; a key with a tab or a line break cannot be written and its module
// is simply parsed again next time.
bool writable(std::string_view s) { return s.find_first_of("\t\n\r") == std::string_view::npos; }

// The kind is written as one digit, so only the two strings can hold a separator.
bool writable(const NameRef& r) { return writable(r.base) && writable(r.name); }

// Checks every string that fact_lines writes as a field; a single field with a tab or line break
// rejects the whole module. A local binding's scope is not written, so it is not checked.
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

// Appends three tab-led fields: kind digit (Bare 0, Attr 1, SelfAttr 2 by enum order), base, name;
// a ref with base "m" and name "f" gives "\t1\tm\tf".
void put_ref(std::string& out, const NameRef& r) {
    out += '\t';
    out += static_cast<char>('0' + r.kind);
    out += '\t';
    out += r.base;
    out += '\t';
    out += r.name;
}

// Writes imports first (importers scans only that leading run), then held bindings, then each
// def's "D" line followed by its "L" and "C" lines, which parse_facts attaches to the nearest
// preceding D. `from a import b as c` gives "I\t1\ta\tc\tb". `count` receives the number of lines,
// which load needs to find where the block ends.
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

// The whole field must be the number: trailing text, signs or spaces fail. Hash fields are read
// with base 16.
template <class T> bool number(std::string_view s, T* out, int base = 10) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, base);
    return ec == std::errc() && p == s.data() + s.size();
}

// Splits on every tab and keeps empty fields: "C\t0\t\tf" gives four fields, the third empty.
// Always yields at least one field, so f[0] exists even for an empty line.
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

// The ref must be exactly the last three fields starting at `i`, with a kind digit from 0 to 2.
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

// Always 16 lowercase, zero-padded hex digits, read back by number() with base 16.
std::string hex64(std::uint64_t v) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(v));
    return hex;
}

// Five fields per signature: exists as 0 or 1, dev, ino, size, mtime_ns. Two of them fill fields
// 1–10 of the G line.
void put_sig(std::string& out, const common::FileSignature& s) {
    for (std::uint64_t v : {std::uint64_t(s.exists), s.dev, s.ino, s.size}) (out += '\t') += std::to_string(v);
    (out += '\t') += std::to_string(s.mtime_ns);
}

// Reads the five fields that put_sig wrote, starting at `i`; the caller must already have checked
// that f has at least i + 5 fields.
bool sig_at(const std::vector<std::string_view>& f, std::size_t i, common::FileSignature* s) {
    int exists = 0;
    if (!number(f[i], &exists) || exists < 0 || exists > 1) return false;
    s->exists = exists == 1;
    return number(f[i + 1], &s->dev) && number(f[i + 2], &s->ino) && number(f[i + 3], &s->size) &&
           number(f[i + 4], &s->mtime_ns);
}

// Same rule as for facts: a graph with any unwritable key, name or id is not kept at all.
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

// One line per node: N for a module, K for a class, f for a method of the latest K, F for a module
// function. The order alone encodes the nesting that parse_graph rebuilds.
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

// Graph lines are read straight from the text: a large project's graph has hundreds of
// thousands of them.
std::optional<Graph> parse_graph(std::string_view text) {
    // Any malformed line rejects the whole graph, so a caller gets either the full graph or none.
    Graph g;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        // Each line needs the tag at position 0, a tab at position 1 and exactly one more tab:
        // "K\tFoo\tx" gives a = "Foo" and b = "x".
        const auto tab1 = line.find('\t');
        const auto tab2 = tab1 == std::string_view::npos ? tab1 : line.find('\t', tab1 + 1);
        if (tab1 != 1 || tab2 == std::string_view::npos || line.find('\t', tab2 + 1) != std::string_view::npos)
            return std::nullopt;
        std::string a(line.substr(2, tab2 - 2)), b(line.substr(tab2 + 1));
        const char tag = line[0];
        if (tag == 'N') {
            g.modules.push_back(GraphModule{std::move(a), std::move(b), {}, {}});
            continue;
        }
        // A class or function line before any module fails, as does an f line with no class before
        // it, which falls through to the final else.
        if (g.modules.empty()) return std::nullopt;
        GraphModule& m = g.modules.back();
        if (tag == 'K') m.classes.push_back(GraphClass{std::move(a), std::move(b), {}});
        else if (tag == 'f' && !m.classes.empty()) m.classes.back().functions.emplace_back(std::move(a), std::move(b));
        else if (tag == 'F') m.functions.emplace_back(std::move(a), std::move(b));
        else return std::nullopt;
    }
    return g;
}

// A trailing newline yields no empty last line ("a\nb\n" gives two lines). Needed because
// parse_facts rejects an empty line as an unknown tag.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        out.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// One write(2) at the end of the file: blocks appended by two processes at once do not mix
// (and a block torn by a kill fails its check). A link in the last place is not written through.
void append_text(const std::string& path, const std::string& text) {
    common::check_write_inside(path);
    // No O_CREAT: the file must already exist, which save ensures by appending only when it does.
    // O_APPEND places each write at the current end.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw common::FileError("cannot append to " + path + ": " + std::strerror(errno));
    std::size_t done = 0;
    // A partial write continues from where it stopped and EINTR is retried. A zero-byte write or
    // any other error closes the descriptor and throws.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = errno;
            ::close(fd);
            throw common::FileError("cannot append to " + path + ": " + std::strerror(err));
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace

// The kept graph is valid only while both designations.json and the journal keep these exact
// signatures.
RegistryStamp RegistryStamp::of(const std::string& project_folder) {
    const std::filesystem::path root(project_folder);
    return {common::FileSignature::of((root / "designations.json").string()),
            common::FileSignature::of((root / project_model::JOURNAL_FILE).string())};
}

// A graph with an unwritable field also drops any older kept graph, so graph_for misses rather
// than answering with an outdated one. Otherwise the G block becomes pending for the next save.
void FactsCache::keep_graph(const RegistryStamp& stamp, const Graph& graph) {
    if (_graph && _graph->stamp == stamp) return;
    if (!writable(graph)) {
        _graph.reset();
        return;
    }
    KeptGraph kept{stamp, {}, 0};
    kept.lines = graph_lines(graph, &kept.count);
    _graph = std::move(kept);
    _graph_pending = true;
    _dirty = true;
}

// A missing registry never matches, even when both stamps record "missing". The graph is parsed
// again from its lines on each call.
std::optional<Graph> FactsCache::graph_for(const RegistryStamp& stamp) const {
    if (!_graph || !(_graph->stamp == stamp) || !stamp.registry.exists) return std::nullopt;
    return parse_graph(_graph->lines);
}

// The lines arrive already serialized; they are kept for the pair of digests they were resolved
// from.
void FactsCache::keep_links(std::uint64_t graph_digest, std::uint64_t facts_digest, std::string lines, std::size_t count) {
    _links = KeptLinks{graph_digest, facts_digest, std::move(lines), count};
    _links_pending = true;
    _dirty = true;
}

// Hits only when both digests match exactly, so a change to the graph or to any module's facts
// misses.
const std::string* FactsCache::links_for(std::uint64_t graph_digest, std::uint64_t facts_digest) const {
    if (!_links || _links->graph != graph_digest || _links->facts != facts_digest) return nullptr;
    return &_links->lines;
}

void FactsCache::drop_links() {
    // What the file holds stays: its digests tell the next reader that it is out of date.
    _links.reset();
    _links_pending = false;
}

// Folds in each module key plus a 10-byte mark: the entry's 8 hash bytes, its parsed flag, and
// '+'. The '+' makes a present entry's mark differ from an absent one's zero bytes, whatever its
// hash, so the digest moves when a module's content, parse status, presence or position changes.
std::uint64_t FactsCache::facts_digest(const Graph& graph) const {
    std::uint64_t h = common::FNV1A64_BASIS;
    for (const GraphModule& m : graph.modules) {
        h = common::fnv1a64(m.key, h);
        char mark[10] = {};
        if (const Entry* e = find(m.key)) {
            std::memcpy(mark, &e->hash, sizeof e->hash);
            mark[8] = e->parsed ? '1' : '0';
            mark[9] = '+';
        }
        h = common::fnv1a64(std::string_view(mark, sizeof mark), h);
    }
    return h;
}

std::vector<std::string> FactsCache::importers(std::string_view dotted) const {
    std::vector<std::string> out;
    for (const auto& [key, e] : _entries) {
        // Import lines come first: "I\t<0|1>\t<module>[\t...]".
        std::string_view rest(e.lines);
        while (rest.rfind("I\t", 0) == 0) {
            const auto nl = rest.find('\n');
            const std::string_view line = rest.substr(0, nl);
            rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
            if (line.size() < 4) break;
            std::string_view module = line.substr(4);
            module = module.substr(0, module.find('\t'));
            if (module == dotted) {
                out.push_back(key);
                break;
            }
        }
    }
    return out;
}

// Marks a key so the next save writes its block, or an X line if the entry is gone.
void FactsCache::_changed(const std::string& key) {
    _pending.insert(key);
    _dirty = true;
}

// Returns true when the module ends with a current entry. Returns false for an empty path, a file
// that does not exist, or unreadable text, and the callers then drop any entry. An equal signature
// costs no read. An equal hash only renews the signature (still pending, so the saved block
// carries it) and is not reported as changed. Text that fails to parse still gets an entry with
// parsed false, so it is not parsed again until it changes.
bool FactsCache::_refresh_one(const common::ModuleFile& file, std::vector<std::string>& changed) {
    if (file.path.empty() || !file.sig.exists) return false;
    auto old = _entries.find(file.key);
    if (old != _entries.end() && old->second.sig == file.sig) return true;
    auto text = common::read_text_file(file.path.string());
    if (!text) return false;
    const std::uint64_t hash = text_hash(*text);
    _changed(file.key);
    if (old != _entries.end() && old->second.hash == hash) {
        old->second.sig = file.sig;  // touched, not changed
        return true;
    }
    ++_parses;
    Entry e;
    e.sig = file.sig;
    e.hash = hash;
    // Facts hold identifiers only; facts that could not be written back as they are would
    // come back wrong, so such a module gives no edges rather than wrong ones.
    if (auto facts = extract_facts(*text); facts && writable(*facts)) {
        e.parsed = true;
        e.lines = fact_lines(*facts, &e.count);
    }
    changed.push_back(file.key);
    _entries.insert_or_assign(file.key, std::move(e));
    return true;
}

// `files` is taken as the complete module list: entries for keys it does not yield are removed,
// reported as changed and written as X lines on save. The set of present keys is built only when
// such entries can exist.
std::vector<std::string> FactsCache::refresh(const std::vector<common::ModuleFile>& files) {
    std::vector<std::string> changed;
    // Entries are brought up to date where they are: with nothing changed this is one lookup
    // per module, no allocation.
    std::size_t listed = 0;
    std::vector<const std::string*> listed_keys;
    listed_keys.reserve(files.size());
    for (const common::ModuleFile& file : files)
        if (_refresh_one(file, changed)) {
            ++listed;
            listed_keys.push_back(&file.key);
        }
    // Whatever is left was not listed (deleted, renamed) or is no longer readable.
    if (listed < _entries.size()) {
        std::unordered_map<std::string_view, bool> present;
        present.reserve(listed_keys.size());
        for (const std::string* k : listed_keys) present.emplace(*k, true);
        for (auto it = _entries.begin(); it != _entries.end();) {
            if (present.count(it->first)) {
                ++it;
                continue;
            }
            changed.push_back(it->first);
            _changed(it->first);
            it = _entries.erase(it);
        }
    }
    return changed;
}

// Touches only the listed modules; a listed one that is no longer readable or present loses its
// entry.
std::vector<std::string> FactsCache::refresh_some(const std::vector<common::ModuleFile>& files) {
    std::vector<std::string> changed;
    for (const common::ModuleFile& file : files) {
        if (_refresh_one(file, changed)) continue;
        if (auto it = _entries.find(file.key); it != _entries.end()) {
            changed.push_back(file.key);
            _changed(file.key);
            _entries.erase(it);
        }
    }
    return changed;
}

const FactsCache::Entry* FactsCache::find(const std::string& key) const {
    auto it = _entries.find(key);
    return it == _entries.end() ? nullptr : &it->second;
}

// Parses the stored lines again on every call; a module that did not parse gives nothing.
std::optional<ModuleFacts> FactsCache::facts(const std::string& key) const {
    const Entry* e = find(key);
    if (!e || !e->parsed) return std::nullopt;
    return parse_facts(split_lines(e->lines));
}

// Ten fields: tag, key, dev, ino, size, mtime_ns, content hash, parsed flag, line count, and the
// hash of the lines that follow. `exists` is not stored because entries exist only for files that
// exist.
std::string FactsCache::_block(const std::string& key, const Entry& e) const {
    return "M\t" + key + "\t" + std::to_string(e.sig.dev) + "\t" + std::to_string(e.sig.ino) + "\t" +
           std::to_string(e.sig.size) + "\t" + std::to_string(e.sig.mtime_ns) + "\t" + hex64(e.hash) +
           (e.parsed ? "\t1\t" : "\t0\t") + std::to_string(e.count) + "\t" + hex64(text_hash(e.lines)) + "\n" +
           e.lines;
}

// Thirteen fields: tag, two five-field signatures, line count, and the hash of the graph lines.
std::string FactsCache::_graph_block() const {
    if (!_graph) return {};
    std::string out = "G";
    put_sig(out, _graph->stamp.registry);
    put_sig(out, _graph->stamp.journal);
    out += "\t" + std::to_string(_graph->count) + "\t" + hex64(text_hash(_graph->lines)) + "\n";
    return out + _graph->lines;
}

std::string FactsCache::_links_block() const {
    if (!_links) return {};
    return "R\t" + hex64(_links->graph) + "\t" + hex64(_links->facts) + "\t" + std::to_string(_links->count) + "\t" +
           hex64(text_hash(_links->lines)) + "\n" + _links->lines;
}

// Keys are sorted bytewise so equal caches write equal files. Keys with a tab or line break are
// left out, so those modules are parsed again after the next load.
std::string FactsCache::to_text() const {
    std::vector<const std::pair<const std::string, Entry>*> sorted;
    sorted.reserve(_entries.size());
    for (const auto& kv : _entries)
        if (writable(kv.first)) sorted.push_back(&kv);
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
    std::string out = std::string(GRAPH_CACHE_SCHEMA) + "\n";
    for (const auto* kv : sorted) out += _block(kv->first, kv->second);
    return out + _graph_block() + _links_block();
}

// Appends only when no whole write is pending, the file still has exactly the size this cache last
// left it, and appended or superseded bytes are at most half the file. For a 10000-byte file, 4000
// appended bytes still append, while 6000 force an atomic rewrite that starts the count again.
void FactsCache::save(const std::string& path) {
    const common::FileSignature on_disk = common::FileSignature::of(path);
    // Another writer's file (its size tells) is replaced by this cache's whole picture.
    const bool append = !_whole_pending && on_disk.exists && on_disk.size == _file_size && _appended * 2 <= _file_size;
    if (append) {
        std::string text;
        for (const std::string& key : _pending) {
            if (!writable(key)) continue;
            auto it = _entries.find(key);
            text += it == _entries.end() ? "X\t" + key + "\n" : _block(key, it->second);
        }
        if (_graph_pending) text += _graph_block();
        if (_links_pending) text += _links_block();
        if (!text.empty()) append_text(path, text);
        _file_size += text.size();
        _appended += text.size();
    } else {
        const std::string text = to_text();
        common::atomic_write(path, text);
        _file_size = text.size();
        _appended = 0;
    }
    _pending.clear();
    _graph_pending = false;
    _links_pending = false;
    _whole_pending = false;
    _dirty = false;
}

// Starts empty with a whole write pending, so a missing or damaged file is replaced entirely on
// the next save. On damage, entries read before that point stay loaded.
bool FactsCache::load(const std::string& path, std::string* problem) {
    _entries.clear();
    _graph.reset();
    _links.reset();
    _dirty = false;
    _pending.clear();
    _graph_pending = false;
    _links_pending = false;
    _whole_pending = true;
    _file_size = _appended = 0;
    auto text = common::read_text_file(path);
    if (!text) return true;  // no cache yet: everything is parsed once
    std::string_view rest(*text);
    // A last line without its newline counts as torn, so the block holding it fails.
    auto next_line = [&](std::string_view* line) {
        auto nl = rest.find('\n');
        if (nl == std::string_view::npos) return false;  // a line without its end was torn
        *line = rest.substr(0, nl);
        rest.remove_prefix(nl + 1);
        return true;
    };
    // Skips `count` lines; answers the text they span, or nothing when the file ends first or
    // they fail their check.
    auto block = [&](std::size_t count, std::uint64_t check) -> std::optional<std::string_view> {
        const std::string_view start = rest;
        std::string_view line;
        for (std::size_t i = 0; i < count; ++i)
            if (!next_line(&line)) return std::nullopt;
        const std::string_view lines = start.substr(0, start.size() - rest.size());
        if (text_hash(lines) != check) return std::nullopt;
        return lines;
    };
    std::string_view line;
    if (!next_line(&line) || line != GRAPH_CACHE_SCHEMA) {
        *problem = "graph cache " + path + " is damaged or of another version; it is rebuilt from the files";
        _dirty = true;
        return false;
    }
    // `live` counts the bytes of each key's current M block; graph_size and links_size hold only
    // the last G and R blocks, since each replaces the earlier one.
    std::size_t read = 0, live = 0, graph_size = 0, links_size = 0;
    while (!rest.empty()) {
        const std::string_view block_start = rest;
        bool ok = next_line(&line);
        const auto f = ok ? fields(line) : std::vector<std::string_view>{};
        if (ok && f.size() == 13 && f[0] == "G") {
            RegistryStamp stamp;
            std::size_t count = 0;
            std::uint64_t check = 0;
            ok = sig_at(f, 1, &stamp.registry) && sig_at(f, 6, &stamp.journal) && number(f[11], &count) &&
                 number(f[12], &check, 16);
            const auto lines = ok ? block(count, check) : std::nullopt;
            if (!lines) {
                *problem = "graph cache " + path + " has a damaged graph; it is read from the registry";
                _dirty = true;
                return false;
            }
            _graph = KeptGraph{stamp, std::string(*lines), count};
            graph_size = block_start.size() - rest.size();
            continue;
        }
        if (ok && f.size() == 5 && f[0] == "R") {
            KeptLinks kept;
            std::uint64_t check = 0;
            ok = number(f[1], &kept.graph, 16) && number(f[2], &kept.facts, 16) && number(f[3], &kept.count) &&
                 number(f[4], &check, 16);
            const auto lines = ok ? block(kept.count, check) : std::nullopt;
            if (!lines) {
                *problem = "graph cache " + path + " has damaged edges; they are resolved again";
                _dirty = true;
                return false;
            }
            kept.lines = std::string(*lines);
            _links = std::move(kept);
            links_size = block_start.size() - rest.size();
            continue;
        }
        // An X for a key not held is ignored. Otherwise the entry's block bytes, measured by
        // writing the block again, stop counting as live.
        if (ok && f.size() == 2 && f[0] == "X") {
            if (auto it = _entries.find(std::string(f[1])); it != _entries.end()) {
                live -= _block(it->first, it->second).size();
                _entries.erase(it);
            }
            continue;
        }
        Entry e;
        std::uint64_t check = 0;
        ok = ok && f.size() == 10 && f[0] == "M" && number(f[2], &e.sig.dev) && number(f[3], &e.sig.ino) &&
             number(f[4], &e.sig.size) && number(f[5], &e.sig.mtime_ns) && number(f[6], &e.hash, 16) &&
             (f[7] == "0" || f[7] == "1") && number(f[8], &e.count) && number(f[9], &check, 16);
        const auto lines = ok ? block(e.count, check) : std::nullopt;
        if (!lines) {
            *problem = "graph cache " + path + " is damaged after " + std::to_string(read) +
                       " modules; the rest is rebuilt from the files";
            _dirty = true;
            return false;
        }
        e.sig.exists = true;
        e.parsed = f[7] == "1";
        e.lines = std::string(*lines);
        const std::string key(f[1]);
        // A later block for the same key supersedes the earlier one, whose bytes move from live to
        // superseded.
        if (auto it = _entries.find(key); it != _entries.end()) live -= _block(it->first, it->second).size();
        live += block_start.size() - rest.size();
        _entries.insert_or_assign(key, std::move(e));
        ++read;
    }
    // Sound to the end: later saves append to it, until the superseded part grows too large.
    _whole_pending = false;
    _file_size = text->size();
    // What the live blocks, the last G and R blocks and the schema line do not explain is
    // superseded text. For 12000 bytes with 7000 live, 2000 graph, 500 links and a 20-byte schema
    // line, that gives 2480. min keeps the subtraction from wrapping.
    _appended = _file_size - std::min(_file_size, live + graph_size + links_size + std::string(GRAPH_CACHE_SCHEMA).size() + 1);
    return true;
}

}  // namespace tarvik::kgraph
