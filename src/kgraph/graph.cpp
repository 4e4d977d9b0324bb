/*
 * Builds a graph of modules, their classes with methods and their functions from a registry JSON
 * object, leaving out records marked deleted, and writes it back as JSON. build_graph walks
 * data["modules"] in stored order and calls graph_module on each record; the lookup methods scan
 * those vectors in order. It also turns module keys into dotted names and joins and splits node
 * keys at "::".
 */
#include "kgraph/graph.hpp"

#include "kgraph/json_object.hpp"

namespace tarvik::kgraph {

namespace {

// A non-object is never live; a "deleted" that is not a boolean, such as the string "yes", leaves
// the record live.
bool is_live(const Json& rec) {
    if (!rec.is_object()) return false;
    auto it = rec.find("deleted");
    return it == rec.end() || !(it->is_boolean() && it->get<bool>());
}

std::string id_of(const Json& rec) {
    auto it = rec.find("id");
    // A missing or non-string id gives an empty string rather than failing.
    return it != rec.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The live members of a record's "classes" or "functions" bucket, in stored order.
template <class Fn> void each_live(const Json& rec, const char* bucket, Fn&& fn) {
    auto it = rec.find(bucket);
    if (it == rec.end() || !it->is_object()) return;
    for (auto m = it->begin(); m != it->end(); ++m)
        if (is_live(m.value())) fn(m.key(), m.value());
}

// Answers the first match, so of two members with one name the earlier wins.
template <class V> const V* find_named(const std::vector<V>& items, std::string_view name) {
    for (const V& v : items)
        if (v.first == name) return &v;
    return nullptr;
}

}  // namespace

const NamedId* GraphClass::method(std::string_view n) const { return find_named(functions, n); }

const GraphClass* GraphModule::cls(std::string_view n) const {
    for (const GraphClass& c : classes)
        if (c.name == n) return &c;
    return nullptr;
}

const NamedId* GraphModule::function(std::string_view n) const { return find_named(functions, n); }

const GraphModule* Graph::module(std::string_view key) const {
    for (const GraphModule& m : modules)
        if (m.key == key) return &m;
    return nullptr;
}

// Gives modules keyed by module key, each with id, classes (id and functions) and functions;
// unlike the input it has no "modules" wrapper and no deleted flags.
Json Graph::to_json() const {
    JsonObjectBuilder out(modules.size());
    for (const GraphModule& m : modules) {
        JsonObjectBuilder classes(m.classes.size());
        for (const GraphClass& c : m.classes) {
            JsonObjectBuilder methods(c.functions.size());
            for (const auto& [name, id] : c.functions) methods.set(name, id);
            classes.set(c.name, Json{{"id", c.id}, {"functions", methods.take()}});
        }
        JsonObjectBuilder functions(m.functions.size());
        for (const auto& [name, id] : m.functions) functions.set(name, id);
        out.set(m.key, Json{{"id", m.id}, {"classes", classes.take()}, {"functions", functions.take()}});
    }
    return out.take();
}

// A live record always gives a module, with an empty id when it has none.
std::optional<GraphModule> graph_module(const std::string& key, const Json& rec) {
    if (!is_live(rec)) return std::nullopt;
    GraphModule m;
    m.key = key;
    m.id = id_of(rec);
    each_live(rec, "classes", [&](const std::string& name, const Json& crec) {
        GraphClass c;
        c.name = name;
        c.id = id_of(crec);
        each_live(crec, "functions", [&](const std::string& fname, const Json& frec) {
            c.functions.emplace_back(fname, id_of(frec));
        });
        m.classes.push_back(std::move(c));
    });
    each_live(rec, "functions", [&](const std::string& name, const Json& frec) {
        m.functions.emplace_back(name, id_of(frec));
    });
    return m;
}

// Anything but an object holding an object "modules" gives an empty graph.
Graph build_graph(const Json& data) {
    Graph g;
    if (!data.is_object()) return g;
    auto mods = data.find("modules");
    if (mods == data.end() || !mods->is_object()) return g;
    g.modules.reserve(mods->size());
    for (auto it = mods->begin(); it != mods->end(); ++it)
        if (auto m = graph_module(it.key(), it.value())) g.modules.push_back(std::move(*m));
    return g;
}

// Drops a trailing ".py" and turns slashes into dots: "pkg/sub/mod.py" gives "pkg.sub.mod"; a key
// without ".py" only has its slashes changed.
std::string _qual(std::string_view key) {
    std::string q(key);
    if (q.size() >= 3 && q.compare(q.size() - 3, 3, ".py") == 0) q.resize(q.size() - 3);
    for (char& ch : q)
        if (ch == '/') ch = '.';
    return q;
}

// With an empty dotted name the module key alone is the node key; "a/b.py" and "C.m" give
// "a/b.py::C.m".
std::string node_key(std::string_view module_key, std::string_view dotted) {
    std::string k(module_key);
    if (!dotted.empty()) {
        k += "::";
        k += dotted;
    }
    return k;
}

// Splits at the first "::", so "a.py::C::m" gives "a.py" and "C::m"; without "::" the whole key is
// the module and the second part is empty.
std::pair<std::string, std::string> split_key(std::string_view key) {
    auto pos = key.find("::");
    if (pos == std::string_view::npos) return {std::string(key), std::string()};
    return {std::string(key.substr(0, pos)), std::string(key.substr(pos + 2))};
}

}  // namespace tarvik::kgraph
