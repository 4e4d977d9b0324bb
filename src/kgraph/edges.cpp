#include "kgraph/edges.hpp"

#include "common/atomic_file.hpp"
#include "common/project_paths.hpp"
#include "common/pyast.hpp"
#include "common/text.hpp"

#include <filesystem>
#include <unordered_map>

namespace tarvik::kgraph {

namespace pyast = common::pyast;
using pyast::Kind;
using pyast::Node;

namespace {

struct SvHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V> using NameMap = std::unordered_map<std::string, V, SvHash, std::equal_to<>>;
// Per-file maps keyed by text inside the parsed tree, which outlives them.
template <class V> using ViewMap = std::unordered_map<std::string_view, V, SvHash, std::equal_to<>>;

template <class M> auto* lookup(M& map, std::string_view k) {
    auto it = map.find(k);
    return it == map.end() ? nullptr : &it->second;
}

bool is_name(const Node* n, std::string_view id) { return n && n->kind == Kind::Name && n->name == id; }

// Where an assignment binds its value: `a = b = V()` binds a and b; `x: T = V()` binds x just as
// plainly (typed code would otherwise lose its call edges). An annotation without a value binds
// nothing.
std::span<const Node* const> bound_targets(const Node& n) {
    if (n.kind == Kind::Assign) return n.targets();
    if (n.kind == Kind::AnnAssign && n.value()) return n.field(pyast::Field::target);
    return {};
}

}  // namespace

struct EdgeAnalyzer::Tables {
    struct ClassTab {
        std::string key;                  // node key of the class
        NameMap<std::string> methods;     // method name -> node key
    };
    struct ModTab {
        std::string key;
        NameMap<ClassTab> classes;        // node-based: addresses stay put
        std::vector<std::string> fn_keys;
        // Classes first, then functions: a function that shares a class's name takes the name.
        NameMap<const std::string*> names;
    };
    std::vector<ModTab> mods;             // graph order
    NameMap<const ModTab*> by_qual;       // module dotted name -> module
    NameMap<const ModTab*> by_key;

    const std::string* name_in(const ModTab* m, std::string_view name) const {
        auto p = lookup(m->names, name);
        return p ? *p : nullptr;
    }
};

EdgeAnalyzer::EdgeAnalyzer(const Graph& graph) : _t(std::make_unique<Tables>()) {
    Tables& t = *_t;
    t.mods.resize(graph.modules.size());
    for (std::size_t i = 0; i < graph.modules.size(); ++i) {
        const GraphModule& gm = graph.modules[i];
        Tables::ModTab& m = t.mods[i];
        m.key = gm.key;
        for (const GraphClass& gc : gm.classes) {
            Tables::ClassTab& c = m.classes[gc.name];
            c.key = node_key(gm.key, gc.name);
            for (const auto& [meth, id] : gc.functions) c.methods[meth] = c.key + "." + meth;
        }
        m.fn_keys.reserve(gm.functions.size());
        for (const auto& [fn, id] : gm.functions) m.fn_keys.push_back(node_key(gm.key, fn));
        for (auto& [name, c] : m.classes) m.names[name] = &c.key;
        for (std::size_t f = 0; f < gm.functions.size(); ++f) m.names[gm.functions[f].first] = &m.fn_keys[f];
    }
    // Later modules win a shared dotted name (e.g. "a/b.py" and "a.b.py"), like a dict built in order.
    for (const auto& m : t.mods) {
        t.by_qual[_qual(m.key)] = &m;
        t.by_key[m.key] = &m;
    }
}

EdgeAnalyzer::~EdgeAnalyzer() = default;

bool EdgeAnalyzer::add_module(std::string_view module_key, std::string_view source, EdgeSet& out) const {
    using ModTab = Tables::ModTab;
    using ClassTab = Tables::ClassTab;
    const Tables& t = *_t;

    auto mp = lookup(t.by_key, module_key);
    if (!mp) return false;
    const ModTab* self_mod = *mp;
    if (!common::is_valid_utf8(source)) return false;
    pyast::ParseResult parsed = pyast::parse(source);
    if (!parsed.ok()) return false;
    const pyast::Tree& tree = parsed.tree();
    const auto nodes = tree.nodes();

    // Imports anywhere in the file bind for the whole file.
    ViewMap<const ModTab*> aliases;                                    // name -> module
    ViewMap<std::pair<const ModTab*, std::string_view>> imported;      // name -> (module, name there)
    for (const Node& n : nodes) {
        if (n.kind == Kind::Import) {
            for (const Node* a : n.names()) {
                auto target = lookup(t.by_qual, a->name);
                if (!target) continue;
                out.insert(Edge{self_mod->key, (*target)->key, EDGE_IMPORT});
                if (!a->asname.empty()) aliases[a->asname] = *target;
                else if (a->name.find('.') == std::string_view::npos) aliases[a->name] = *target;
            }
        } else if (n.kind == Kind::ImportFrom) {
            if (n.module.empty()) continue;  // "from . import x" names no module
            auto target = lookup(t.by_qual, n.module);
            if (!target) continue;
            out.insert(Edge{self_mod->key, (*target)->key, EDGE_IMPORT});
            for (const Node* a : n.names())
                imported[a->asname.empty() ? a->name : a->asname] = {*target, a->name};
        }
    }

    auto class_target = [&](const Node* e) -> const ClassTab* {
        if (!e) return nullptr;
        if (e->kind == Kind::Name) {
            if (auto c = lookup(self_mod->classes, e->name)) return c;
            if (auto imp = lookup(imported, e->name)) return lookup(imp->first->classes, imp->second);
            return nullptr;
        }
        if (e->kind == Kind::Attribute) {
            const Node* v = e->value();
            if (v && v->kind == Kind::Name)
                if (auto m = lookup(aliases, v->name)) return lookup((*m)->classes, e->name);
        }
        return nullptr;
    };
    auto instance_class = [&](const Node& assign) -> const ClassTab* {
        const Node* v = assign.value();
        return v && v->kind == Kind::Call ? class_target(v->func()) : nullptr;
    };

    // Held instances: self.<attr> = <project class>(...) anywhere inside a class, per class name.
    ViewMap<ViewMap<const ClassTab*>> held;
    for (const Node& cls : nodes) {
        if (cls.kind != Kind::ClassDef) continue;
        for (std::uint32_t i = cls.index + 1; i < cls.subtree_end; ++i) {
            const Node& n = nodes[i];
            const auto targets = bound_targets(n);
            if (targets.empty()) continue;
            const ClassTab* c = instance_class(n);
            if (!c) continue;
            for (const Node* tgt : targets)
                if (tgt->kind == Kind::Attribute && is_name(tgt->value(), "self")) held[cls.name][tgt->name] = c;
        }
    }

    const ViewMap<const ClassTab*>* locals = nullptr;
    std::string_view cur_class;

    auto method_key = [](const ClassTab* c, std::string_view meth) -> const std::string* {
        if (!c) return nullptr;
        return lookup(c->methods, meth);
    };

    auto resolve = [&](const Node& call) -> const std::string* {
        const Node* f = call.func();
        if (!f) return nullptr;
        if (f->kind == Kind::Name) {
            if (auto k = t.name_in(self_mod, f->name)) return k;
            if (auto imp = lookup(imported, f->name)) return t.name_in(imp->first, imp->second);
            return nullptr;
        }
        if (f->kind != Kind::Attribute) return nullptr;
        const Node* v = f->value();
        if (!v) return nullptr;
        if (v->kind == Kind::Name) {
            if (v->name == "self" && !cur_class.empty())
                if (auto k = method_key(lookup(self_mod->classes, cur_class), f->name)) return k;
            if (auto m = lookup(aliases, v->name))
                if (auto k = t.name_in(*m, f->name)) return k;
            if (locals)
                if (auto c = lookup(*locals, v->name)) return method_key(*c, f->name);
            return nullptr;
        }
        if (v->kind == Kind::Attribute && is_name(v->value(), "self") && !cur_class.empty()) {
            if (auto h = lookup(held, cur_class))
                if (auto c = lookup(*h, v->name)) return method_key(*c, f->name);
        }
        return nullptr;
    };

    // Scope walk over direct bodies only; an explicit stack keeps deep nesting off the C stack.
    struct Frame {
        const Node* scope;
        std::string_view cls;
        std::size_t next = 0;
    };
    std::vector<Frame> stack{{&tree.root(), {}, 0}};
    ViewMap<const ClassTab*> fn_locals;
    while (!stack.empty()) {
        Frame& fr = stack.back();
        auto body = fr.scope->body();
        if (fr.next >= body.size()) {
            stack.pop_back();
            continue;
        }
        const Node* st = body[fr.next++];
        const std::string_view cls = fr.cls;
        if (st->kind == Kind::ClassDef) {
            stack.push_back({st, st->name, 0});
            continue;
        }
        if (st->kind != Kind::FunctionDef && st->kind != Kind::AsyncFunctionDef) continue;

        const std::string* src = nullptr;
        if (!cls.empty()) src = method_key(lookup(self_mod->classes, cls), st->name);
        else src = t.name_in(self_mod, st->name);
        if (src) {
            fn_locals.clear();
            for (std::uint32_t i = st->index + 1; i < st->subtree_end; ++i) {
                const Node& n = nodes[i];
                const auto targets = bound_targets(n);
                if (targets.empty()) continue;
                const ClassTab* c = instance_class(n);
                if (!c) continue;
                for (const Node* tgt : targets)
                    if (tgt->kind == Kind::Name) fn_locals[tgt->name] = c;
            }
            locals = &fn_locals;
            cur_class = cls;
            for (std::uint32_t i = st->index + 1; i < st->subtree_end;) {
                const Node& n = nodes[i];
                if (n.is_def()) {  // nested definitions are scopes of their own
                    i = n.subtree_end;
                    continue;
                }
                if (n.kind == Kind::Call)
                    if (const std::string* dst = resolve(n); dst && *dst != *src)
                        out.insert(Edge{*src, *dst, EDGE_CALL});
                ++i;
            }
            locals = nullptr;
        }
        stack.push_back({st, cls, 0});  // `fr` may dangle from here on
    }
    return true;
}

EdgeSet analyze_edges(const std::string& project_folder, const Graph& graph) {
    EdgeSet out;
    if (graph.empty()) return out;
    EdgeAnalyzer analyzer(graph);
    std::vector<std::string> keys;
    keys.reserve(graph.modules.size());
    for (const GraphModule& m : graph.modules) keys.push_back(m.key);
    // Keys come from the registry file; only files really inside the project are read.
    for (const common::ModuleFile& file : common::module_files(project_folder, keys)) {
        if (file.path.empty()) continue;
        auto text = common::read_text_file(file.path.string());
        if (text) analyzer.add_module(file.key, *text, out);
    }
    return out;
}

Json edges_to_json(const EdgeSet& edges) {
    Json arr = Json::array();
    for (const Edge& e : edges) arr.push_back(Json::array({e.source, e.target, e.kind}));
    return arr;
}

}  // namespace tarvik::kgraph
