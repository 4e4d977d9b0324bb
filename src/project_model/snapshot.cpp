/*
 * Writes a Markdown snapshot of a Python source file, either as an outline of every definition or,
 * in "open" mode, with ticked top-level definitions shown as code. Writer holds what one snapshot
 * shares: the parsed tree, the open states looked up by dotted chain, the optional designation
 * registry and key, and the output lines, which snapshot_body joins with newlines. write_snapshot
 * parses the source, makes the Snapshots folder under the base folder, names a stamped file, and
 * writes the document atomically. Every failure comes back as an outcome marked "err" instead of
 * an exception; success is marked "meta" and carries the written path.
 */
#include "project_model/snapshot.hpp"

#include "common/atomic_file.hpp"
#include "common/paths.hpp"
#include "common/stamps.hpp"
#include "common/text.hpp"
#include "project_model/designations.hpp"

#include <QDateTime>

#include <algorithm>
#include <filesystem>
#include <vector>

namespace fs = std::filesystem;

namespace tarvik::project_model {

namespace {

using common::pyast::Node;
using common::pyast::Tree;

// Aggregate context for one snapshot; out gathers the finished lines in order.
struct Writer {
    const Tree& tree;
    const OpenStates& states;
    const std::string& key;
    const DesignationManager* registry;
    std::vector<std::string_view> src;  // source lines, 1-based through line(n)
    std::vector<std::string> out;

    // A number outside the source gives an empty line, so a node's line range can never index past
    // the end.
    std::string_view line(int n) const {
        return n >= 1 && static_cast<std::size_t>(n) <= src.size() ? src[n - 1] : std::string_view();
    }

    // Only the line at lineno is used, so "def f(x):" becomes "def f(x)" and decorators are left
    // out.
    std::string signature(const Node& d) const {
        std::string s = common::trim(line(d.lineno));
        if (!s.empty() && s.back() == ':') s.pop_back();
        return s;
    }

    std::string suffix(const Chain& chain) const {
        if (!registry || key.empty()) return {};
        auto d = registry->designation(key, chain);
        return d ? "  `[" + d->designation + "]`" : std::string();
    }

    // A chain absent from states counts as not ticked.
    bool ticked(const Chain& chain) const {
        auto it = states.find(common::chain_dotted(chain));
        return it != states.end() && it->second;
    }

    // Classes add a "C" link and every other definition an "F" link, so nested chains mirror the
    // nesting in the source.
    static Chain child_chain(const Chain& parent, const Node& d) {
        Chain c = parent;
        c.push_back({d.kind == common::pyast::Kind::ClassDef ? "C" : "F", std::string(d.name)});
        return c;
    }

    // Each nesting level indents its bullet by two more spaces.
    void outline(const Node& scope, const Chain& chain, int depth) {
        for (const Node* d : common::pyast::direct_defs(scope)) {
            Chain c = child_chain(chain, *d);
            out.push_back(std::string(2 * depth, ' ') + "- `" + signature(*d) + "`" + suffix(c));
            outline(*d, c, depth + 1);
        }
    }

    // The folded ranges inside a ticked definition: every collapsed definition of its body,
    // looking further only into ticked ones.
    void collect_folds(const Node& scope, const Chain& chain, std::vector<const Node*>& folds) const {
        for (const Node* d : common::pyast::direct_defs(scope)) {
            Chain c = child_chain(chain, *d);
            if (ticked(c)) collect_folds(*d, c, folds);
            else folds.push_back(d);
        }
    }

    // Folds are sorted by their first line (decorators included), so the single index next meets
    // them in source order while the loop walks the definition's lines. On a fold's first line
    // only its def line and a "..." at the same indent are emitted, and n jumps to the fold's end:
    // a fold from 10 to 20 with its def on 11 becomes two lines, and copying resumes at 21.
    void open_source(const Node& d, const Chain& chain) {
        std::vector<const Node*> folds;
        collect_folds(d, chain, folds);
        std::sort(folds.begin(), folds.end(),
                  [](const Node* a, const Node* b) { return a->first_line_with_decorators() < b->first_line_with_decorators(); });
        std::size_t next = 0;
        for (int n = d.first_line_with_decorators(); n <= d.end_lineno; ++n) {
            if (next < folds.size() && n == folds[next]->first_line_with_decorators()) {
                const Node& f = *folds[next++];
                const std::string_view def_line = line(f.lineno);
                // A blank def line gives npos, treated as no indent.
                const std::size_t indent = def_line.find_first_not_of(" \t");
                out.emplace_back(def_line);
                out.push_back(std::string(def_line.substr(0, indent == std::string_view::npos ? 0 : indent)) +
                              "    ...");
                n = f.end_lineno;
                continue;
            }
            out.emplace_back(line(n));
        }
    }
};

// A trailing newline adds no empty last line, an empty source gives no lines, and a '\r' before
// each break is dropped.
std::vector<std::string_view> source_lines(std::string_view s) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t end = s.find('\n', start);
        if (end == std::string_view::npos) end = s.size();
        std::string_view l = s.substr(start, end - start);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        lines.push_back(l);
        start = end + 1;
    }
    return lines;
}

}  // namespace

std::string snapshot_body(const Tree& tree, std::string_view kind, const OpenStates& states, const std::string& key,
                          const DesignationManager* registry) {
    Writer w{tree, states, key, registry, source_lines(tree.source()), {}};
    // Any kind other than "open" gives the outline of the whole file.
    if (kind != "open") {
        w.outline(tree.root(), {}, 0);
    } else {
        for (const Node* d : common::pyast::direct_defs(tree.root())) {
            Chain c = Writer::child_chain({}, *d);
            // An unticked top-level definition stays an outline bullet with its nested outline,
            // then a blank line.
            if (!w.ticked(c)) {
                w.out.push_back("- `" + w.signature(*d) + "`" + w.suffix(c));
                w.outline(*d, c, 1);
                w.out.emplace_back();
                continue;
            }
            // A ticked one becomes a heading and a fenced python block of its source.
            w.out.push_back("### `" + w.signature(*d) + "`" + w.suffix(c));
            w.out.emplace_back("```python");
            w.open_source(*d, c);
            w.out.emplace_back("```");
            w.out.emplace_back();
        }
    }
    return common::join(w.out, "\n");
}

std::string snapshot_document(const std::string& file_name, std::string_view kind, const std::string& when,
                              const std::string& body) {
    // A heading with file name and kind, an italic time line, a blank line, the body, and a final
    // newline.
    return "# " + file_name + " \xE2\x80\x94 " + std::string(kind) + "\n_" + when + "_\n\n" + body + "\n";
}

SnapshotOutcome write_snapshot(const std::string& file_path, std::string_view source, const std::string& base_folder,
                               const OpenStates& states, bool any_open, const std::string& key,
                               const DesignationManager* registry) {
    // A syntax error is reported before any folder or file is made.
    auto parsed = common::pyast::parse(source);
    if (!parsed) return {false, "err", "Snapshot: syntax error: " + parsed.error().message, {}};
    const std::string kind = any_open ? "open" : "overview";
    const fs::path dir = fs::path(base_folder) / "Snapshots";
    try {
        common::create_folders(dir.string());
    } catch (const common::FileError& e) {
        return {false, "err", std::string("Snapshot dir: ") + e.what(), {}};
    }
    const fs::path file(file_path);
    // For "tool.py" in open mode the name is "tool_open_" followed by the stamp and ".md".
    const std::string target = (dir / (file.stem().string() + "_" + kind + "_" + common::file_stamp() + ".md")).string();
    const std::string when = QDateTime::currentDateTime().toString("yyyy-MM-dd HH:mm:ss").toStdString();
    const std::string text =
        snapshot_document(file.filename().string(), kind, when, snapshot_body(parsed.tree(), kind, states, key, registry));
    try {
        // Any standard exception from the write is turned into an "err" outcome.
        common::atomic_write(target, text);
    } catch (const std::exception& e) {
        return {false, "err", std::string("Snapshot failed: ") + e.what(), {}};
    }
    std::string rel = common::relative_key(base_folder, target);
    // Falls back to the full target path when no relative key is found.
    if (rel.empty()) rel = target;
    return {true, "meta", "Snapshot \xE2\x86\x92 " + rel, target};
}

}  // namespace tarvik::project_model
