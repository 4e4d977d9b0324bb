// The per-module half of the edge analysis, kept: each module's facts with the file signature
// and the text hash they were read from, so that only modules whose text changed are parsed
// again. Held in memory by the IDE across Runs and written to GRAPH_CACHE_FILE for tarvik-cli.
// In memory each module's facts stay in their written form (a few bytes per call site), read
// back when a resolution needs them: the parsed form of a large project's facts is several
// times larger than the registry's share of memory the graph may take.
//
// The file is line-oriented text, fast to read without a JSON parser:
//   tarvik.graph-cache/1
//   M <key> <dev> <ino> <size> <mtime ns> <text hash> <parsed 0|1> <lines> <check>
//   ...the module's <lines> fact lines (I import, H held instance, D function, L local, C call)
//   X <key>   (the module went away)
// with tab-separated fields; <check> is the FNV-1a of the fact lines. A later block for a key
// replaces an earlier one: a save that changed a few modules appends their blocks, and the file
// is written whole only when what was appended has grown past half of it. Reading stops at the
// first block whose lines are missing or fail their check; what came before is kept, the rest is
// parsed again from the files. A file of another version is ignored as a whole.
// It may also hold the graph of the registry as a command read it (the latest such block
// counts), for commands that would otherwise load the whole registry only to learn its nodes:
//   G <signatures of designations.json and its journal (5 numbers each)> <lines> <check>
//   ...N <module key> <id>, K <class> <id>, f <method of that class> <id>, F <function> <id>
// valid while both files keep those signatures. And the edges of the last whole resolution, by
// node place (the latest such block counts):
//   R <digest of the graph's names> <digest of the module texts> <lines> <check>
//   ...one line per edge: <source module> <class> <function> <target module> <class> <function> <c|i>
// valid for a graph and facts with those digests, so that a process with nothing changed since
// does not resolve every module again.
#pragma once

#include "common/file_lock.hpp"
#include "common/project_paths.hpp"
#include "kgraph/edges.hpp"
#include "kgraph/graph.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarvik::kgraph {

inline constexpr const char* GRAPH_CACHE_FILE = "agents/graph_cache.txt";
inline constexpr const char* GRAPH_CACHE_SCHEMA = "tarvik.graph-cache/1";

// FNV-1a, 64 bits: tells an edited text from an untouched one (nothing adversarial here).
std::uint64_t text_hash(std::string_view text);

// designations.json and its journal as a graph was read from them: while neither file changes,
// neither does the graph.
struct RegistryStamp {
    common::FileSignature registry, journal;

    static RegistryStamp of(const std::string& project_folder);
    bool operator==(const RegistryStamp&) const = default;
};

class FactsCache {
public:
    struct Entry {
        common::FileSignature sig;
        std::uint64_t hash = 0;
        bool parsed = false;  // false: the text does not parse, there are no facts
        std::string lines;    // the facts as the file holds them
        std::size_t count = 0;  // lines in `lines`
    };

    // Brings the entries in line with these module files as they are now: a module whose
    // signature is unchanged is kept unread; one whose text hashes the same is kept with its new
    // signature; any other is parsed. Entries of modules not listed are dropped. Answers the keys
    // whose facts changed, appeared or went away.
    std::vector<std::string> refresh(const std::vector<common::ModuleFile>& files);
    // The same for these files alone; the other entries stay as they are.
    std::vector<std::string> refresh_some(const std::vector<common::ModuleFile>& files);

    const Entry* find(const std::string& key) const;
    // The module's facts, read back from the entry; nothing without an entry or facts.
    std::optional<ModuleFacts> facts(const std::string& key) const;
    std::size_t size() const { return _entries.size(); }
    // Module texts parsed by refresh() over this cache's life.
    std::size_t parses() const { return _parses; }
    // Whether the entries differ from what was last loaded or saved.
    bool dirty() const { return _dirty; }

    // The graph of the registry with this stamp, kept with the facts (and in the file).
    // Kept in its written form (a fraction of the parsed graph's memory) and read back on request.
    void keep_graph(const RegistryStamp& stamp, const Graph& graph);
    std::optional<Graph> graph_for(const RegistryStamp& stamp) const;

    // The edges resolved over a graph and facts with these digests (see facts_digest), in the
    // form the file keeps them; kept until drop_links() or replaced.
    void keep_links(std::uint64_t graph_digest, std::uint64_t facts_digest, std::string lines, std::size_t count);
    const std::string* links_for(std::uint64_t graph_digest, std::uint64_t facts_digest) const;
    void drop_links();
    // Tells whether any module of the graph has other facts than when the digest was taken.
    std::uint64_t facts_digest(const Graph& graph) const;
    // The modules whose facts import this dotted module name (as written, resolved or not),
    // read from their import lines alone: a few milliseconds on a large project, and no index
    // to keep in memory.
    std::vector<std::string> importers(std::string_view dotted) const;

    // Replaces the entries with the file's. A missing file loads nothing and is no problem; a
    // damaged one or one of another version answers false with `problem` set, after keeping what
    // was sound.
    bool load(const std::string& path, std::string* problem);
    // Appends what changed since the last load or save to the file that load or save left, or
    // writes the file whole (atomically) when there is none, it was damaged, or the appended
    // part has grown past half of it. Throws common::FileError.
    void save(const std::string& path);

    std::string to_text() const;

private:
    void _changed(const std::string& key);
    // False when the file is missing or unreadable (its entry is then the caller's to drop).
    bool _refresh_one(const common::ModuleFile& file, std::vector<std::string>& changed);
    std::string _block(const std::string& key, const Entry& e) const;
    std::string _graph_block() const;
    std::string _links_block() const;

    std::unordered_map<std::string, Entry> _entries;
    struct KeptGraph {
        RegistryStamp stamp;
        std::string lines;  // N/K/f/F lines
        std::size_t count = 0;
    };
    std::optional<KeptGraph> _graph;
    struct KeptLinks {
        std::uint64_t graph = 0, facts = 0;
        std::string lines;
        std::size_t count = 0;
    };
    std::optional<KeptLinks> _links;
    bool _links_pending = false;
    std::size_t _parses = 0;
    bool _dirty = false;
    // What the next save appends: keys changed or gone, the graph; or everything.
    std::set<std::string> _pending;
    bool _graph_pending = false;
    bool _whole_pending = true;
    std::uint64_t _file_size = 0, _appended = 0;  // the file as this cache last left it
};

}  // namespace tarvik::kgraph
