// The per-module half of the edge analysis, kept: each module's facts with the file signature
// and the text hash they were read from, so that only modules whose text changed are parsed
// again. Held in memory by the IDE across Runs and written to GRAPH_CACHE_FILE for tarvik-cli.
//
// The file is line-oriented text, fast to read without a JSON parser:
//   tarvik.graph-cache/1
//   M <key> <dev> <ino> <size> <mtime ns> <text hash> <parsed 0|1> <lines> <check>
//   ...the module's <lines> fact lines (I import, H held instance, D function, L local, C call)
// with tab-separated fields; <check> is the FNV-1a of the fact lines. Reading stops at the first
// module whose lines are missing or fail their check; what came before is kept, the rest is
// parsed again from the files. A file of another version is ignored as a whole.
// It may end with the graph of the registry as a command read it, for commands that would
// otherwise load the whole registry only to learn its nodes:
//   G <signatures of designations.json and its journal (5 numbers each)> <lines> <check>
//   ...N <module key> <id>, K <class> <id>, f <method of that class> <id>, F <function> <id>
// valid while both files keep those signatures.
#pragma once

#include "common/file_lock.hpp"
#include "common/project_paths.hpp"
#include "kgraph/edges.hpp"
#include "kgraph/graph.hpp"

#include <cstdint>
#include <optional>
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
        std::optional<ModuleFacts> facts;  // nothing: the text does not parse
    };

    // Brings the entries in line with these module files as they are now: a module whose
    // signature is unchanged is kept unread; one whose text hashes the same is kept with its new
    // signature; any other is parsed. Entries of modules not listed are dropped. Answers the keys
    // whose facts changed, appeared or went away.
    std::vector<std::string> refresh(const std::vector<common::ModuleFile>& files);

    const Entry* find(const std::string& key) const;
    std::size_t size() const { return _entries.size(); }
    // Module texts parsed by refresh() over this cache's life.
    std::size_t parses() const { return _parses; }
    // Whether the entries differ from what was last loaded or saved.
    bool dirty() const { return _dirty; }

    // The graph of the registry with this stamp, kept with the facts (and in the file).
    void keep_graph(const RegistryStamp& stamp, const Graph& graph);
    const Graph* graph_for(const RegistryStamp& stamp) const;

    // Replaces the entries with the file's. A missing file loads nothing and is no problem; a
    // damaged one or one of another version answers false with `problem` set, after keeping what
    // was sound.
    bool load(const std::string& path, std::string* problem);
    // Atomic write; throws common::FileError.
    void save(const std::string& path);

    std::string to_text() const;

private:
    std::unordered_map<std::string, Entry> _entries;
    std::optional<std::pair<RegistryStamp, Graph>> _graph;
    std::size_t _parses = 0;
    bool _dirty = false;
};

}  // namespace tarvik::kgraph
