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
        bool filled = false;              // the rest is made on first use
        NameMap<ClassTab> classes;        // node-based: addresses stay put
        std::vector<std::string> fn_keys;
        // Classes first, then functions: a function that shares a class's name takes the name.
        NameMap<const std::string*> names;
    };
    const Graph* graph = nullptr;
    std::vector<ModTab> mods;             // graph order
    NameMap<const ModTab*> by_qual;       // module dotted name -> module
    NameMap<const ModTab*> by_key;

    // The module's tables, made now if they were not: one module's change on a large project
    // needs the tables of a few modules, not of all.
    const ModTab* ready(const ModTab* m) const;

    const std::string* name_in(const ModTab* m, std::string_view name) const {
        auto p = lookup(m->names, name);
        return p ? *p : nullptr;
    }
};

namespace {

void fill_module(EdgeAnalyzer::Tables::ModTab& m, const GraphModule& gm) {
    m.key = gm.key;
    m.filled = true;
    m.classes.clear();
    m.fn_keys.clear();
    m.names.clear();
    for (const GraphClass& gc : gm.classes) {
        auto& c = m.classes[gc.name];
        c.key = node_key(gm.key, gc.name);
        for (const auto& [meth, id] : gc.functions) c.methods[meth] = c.key + "." + meth;
    }
    m.fn_keys.reserve(gm.functions.size());
    for (const auto& [fn, id] : gm.functions) m.fn_keys.push_back(node_key(gm.key, fn));
    for (auto& [name, c] : m.classes) m.names[name] = &c.key;
    for (std::size_t f = 0; f < gm.functions.size(); ++f) m.names[gm.functions[f].first] = &m.fn_keys[f];
}

}  // namespace

const EdgeAnalyzer::Tables::ModTab* EdgeAnalyzer::Tables::ready(const ModTab* m) const {
    if (!m->filled) {
        // Only this object's own tables change; `mods` is never resized after construction.
        auto* tab = const_cast<ModTab*>(m);
        fill_module(*tab, graph->modules[static_cast<std::size_t>(m - mods.data())]);
    }
    return m;
}

EdgeAnalyzer::EdgeAnalyzer(const Graph& graph) : _t(std::make_unique<Tables>()) {
    Tables& t = *_t;
    t.graph = &graph;
    t.mods.resize(graph.modules.size());
    for (std::size_t i = 0; i < graph.modules.size(); ++i) t.mods[i].key = graph.modules[i].key;
    // Later modules win a shared dotted name (e.g. "a/b.py" and "a.b.py"), like a dict built in order.
    for (const auto& m : t.mods) {
        t.by_qual[_qual(m.key)] = &m;
        t.by_key[m.key] = &m;
    }
}

void EdgeAnalyzer::rebind(const Graph& graph) { _t->graph = &graph; }

void EdgeAnalyzer::update_module(const GraphModule& module) {
    auto p = lookup(_t->by_key, module.key);
    if (!p) return;
    fill_module(_t->mods[static_cast<std::size_t>(*p - _t->mods.data())], module);
}

EdgeAnalyzer::~EdgeAnalyzer() = default;

namespace {

// The class an instance is made from, as written: `Name(...)` or `alias.Name(...)`.
std::optional<NameRef> instance_ref(const Node& assign) {
    const Node* v = assign.value();
    if (!v || v->kind != Kind::Call) return std::nullopt;
    const Node* e = v->func();
    if (!e) return std::nullopt;
    if (e->kind == Kind::Name) return NameRef{NameRef::Bare, {}, std::string(e->name)};
    if (e->kind == Kind::Attribute) {
        const Node* b = e->value();
        if (b && b->kind == Kind::Name) return NameRef{NameRef::Attr, std::string(b->name), std::string(e->name)};
    }
    return std::nullopt;
}

// Every target inside `scope`'s subtree that an assignment binds to a new instance
// (`x = Name(...)`, `self.x = alias.Name(...)`), with the instance's class as written.
template <class F> void each_instance_binding(std::span<const Node> nodes, const Node& scope, F&& take) {
    for (std::uint32_t i = scope.index + 1; i < scope.subtree_end; ++i) {
        const Node& n = nodes[i];
        const auto targets = bound_targets(n);
        if (targets.empty()) continue;
        const auto ref = instance_ref(n);
        if (!ref) continue;
        for (const Node* tgt : targets) take(*tgt, *ref);
    }
}

// The callee shapes resolution can follow; anything else is left out here already.
std::optional<NameRef> callee_ref(const Node& call) {
    const Node* f = call.func();
    if (!f) return std::nullopt;
    if (f->kind == Kind::Name) return NameRef{NameRef::Bare, {}, std::string(f->name)};
    if (f->kind != Kind::Attribute) return std::nullopt;
    const Node* v = f->value();
    if (!v) return std::nullopt;
    if (v->kind == Kind::Name) return NameRef{NameRef::Attr, std::string(v->name), std::string(f->name)};
    if (v->kind == Kind::Attribute && is_name(v->value(), "self"))
        return NameRef{NameRef::SelfAttr, std::string(v->name), std::string(f->name)};
    return std::nullopt;
}

}  // namespace

std::optional<ModuleFacts> extract_facts(std::string_view source) {
    if (!common::is_valid_utf8(source)) return std::nullopt;
    pyast::ParseResult parsed = pyast::parse(source);
    if (!parsed.ok()) return std::nullopt;
    const pyast::Tree& tree = parsed.tree();
    const auto nodes = tree.nodes();
    ModuleFacts facts;

    // Names a plain import binds: only they (with self and a function's instances) can start
    // an `x.name(...)` call that resolves, so other such calls are not kept.
    std::set<std::string, std::less<>> alias_names;
    for (const Node& n : nodes) {
        if (n.kind == Kind::Import) {
            for (const Node* a : n.names()) {
                ImportFact f{false, std::string(a->name), {}};
                if (!a->asname.empty()) f.names.emplace_back(std::string(a->asname), std::string());
                else if (a->name.find('.') == std::string_view::npos) f.names.emplace_back(std::string(a->name), std::string());
                for (const auto& b : f.names) alias_names.insert(b.first);
                facts.imports.push_back(std::move(f));
            }
        } else if (n.kind == Kind::ImportFrom) {
            if (n.module.empty()) continue;  // "from . import x" names no module
            ImportFact f{true, std::string(n.module), {}};
            for (const Node* a : n.names())
                f.names.emplace_back(std::string(a->asname.empty() ? a->name : a->asname), std::string(a->name));
            facts.imports.push_back(std::move(f));
        }
    }

    for (const Node& cls : nodes) {
        if (cls.kind != Kind::ClassDef) continue;
        each_instance_binding(nodes, cls, [&](const Node& tgt, const NameRef& ref) {
            if (tgt.kind == Kind::Attribute && is_name(tgt.value(), "self"))
                facts.held.push_back(Binding{std::string(cls.name), std::string(tgt.name), ref});
        });
    }

    // Scope walk over direct bodies only; an explicit stack keeps deep nesting off the C stack.
    struct Frame {
        const Node* scope;
        std::string_view cls;
        std::size_t next = 0;
    };
    std::vector<Frame> stack{{&tree.root(), {}, 0}};
    std::set<NameRef> calls;
    std::set<std::string, std::less<>> local_names;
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

        DefFact def{std::string(cls), std::string(st->name), {}, {}};
        local_names.clear();
        each_instance_binding(nodes, *st, [&](const Node& tgt, const NameRef& ref) {
            if (tgt.kind != Kind::Name) return;
            def.locals.push_back(Binding{{}, std::string(tgt.name), ref});
            local_names.insert(std::string(tgt.name));
        });
        calls.clear();
        for (std::uint32_t i = st->index + 1; i < st->subtree_end;) {
            const Node& n = nodes[i];
            if (n.is_def()) {  // nested definitions are scopes of their own
                i = n.subtree_end;
                continue;
            }
            if (n.kind == Kind::Call)
                if (auto ref = callee_ref(n)) {
                    const bool reachable = ref->kind != NameRef::Attr || ref->base == "self" ||
                                           alias_names.count(ref->base) || local_names.count(ref->base);
                    if (reachable) calls.insert(std::move(*ref));
                }
            ++i;
        }
        def.calls.assign(calls.begin(), calls.end());
        facts.defs.push_back(std::move(def));
        stack.push_back({st, cls, 0});  // `fr` may dangle from here on
    }
    return facts;
}

bool EdgeAnalyzer::add_module(std::string_view module_key, std::string_view source, EdgeSet& out) const {
    if (!lookup(_t->by_key, module_key)) return false;
    auto facts = extract_facts(source);
    return facts && add_facts(module_key, *facts, out);
}

bool EdgeAnalyzer::add_facts(std::string_view module_key, const ModuleFacts& facts, EdgeSet& out) const {
    using ModTab = Tables::ModTab;
    using ClassTab = Tables::ClassTab;
    const Tables& t = *_t;

    auto mp = lookup(t.by_key, module_key);
    if (!mp) return false;
    const ModTab* self_mod = t.ready(*mp);

    // Imports anywhere in the file bind for the whole file; a later binding of a name wins.
    ViewMap<const ModTab*> aliases;                                    // name -> module
    ViewMap<std::pair<const ModTab*, std::string_view>> imported;      // name -> (module, name there)
    for (const ImportFact& imp : facts.imports) {
        auto found = lookup(t.by_qual, imp.module);
        if (!found) continue;
        const ModTab* target = t.ready(*found);
        out.insert(Edge{self_mod->key, target->key, EDGE_IMPORT});
        for (const auto& [bound, name] : imp.names) {
            if (imp.from) imported[bound] = {target, name};
            else aliases[bound] = target;
        }
    }

    auto class_target = [&](const NameRef& r) -> const ClassTab* {
        if (r.kind == NameRef::Bare) {
            if (auto c = lookup(self_mod->classes, r.name)) return c;
            if (auto imp = lookup(imported, r.name)) return lookup(imp->first->classes, imp->second);
            return nullptr;
        }
        if (r.kind == NameRef::Attr)
            if (auto m = lookup(aliases, r.base)) return lookup((*m)->classes, r.name);
        return nullptr;
    };

    // Held instances: self.<attr> = <project class>(...) anywhere inside a class, per class name.
    ViewMap<ViewMap<const ClassTab*>> held;
    for (const Binding& b : facts.held)
        if (const ClassTab* c = class_target(b.cls)) held[b.scope][b.name] = c;

    auto method_key = [](const ClassTab* c, std::string_view meth) -> const std::string* {
        if (!c) return nullptr;
        return lookup(c->methods, meth);
    };

    ViewMap<const ClassTab*> locals;
    for (const DefFact& def : facts.defs) {
        const std::string& cls = def.cls;
        const std::string* src = !cls.empty() ? method_key(lookup(self_mod->classes, cls), def.name)
                                              : t.name_in(self_mod, def.name);
        if (!src) continue;
        locals.clear();
        for (const Binding& b : def.locals)
            if (const ClassTab* c = class_target(b.cls)) locals[b.name] = c;

        auto resolve = [&](const NameRef& r) -> const std::string* {
            switch (r.kind) {
            case NameRef::Bare:
                if (auto k = t.name_in(self_mod, r.name)) return k;
                if (auto imp = lookup(imported, r.name)) return t.name_in(imp->first, imp->second);
                return nullptr;
            case NameRef::Attr:
                if (r.base == "self" && !cls.empty())
                    if (auto k = method_key(lookup(self_mod->classes, cls), r.name)) return k;
                if (auto m = lookup(aliases, r.base))
                    if (auto k = t.name_in(*m, r.name)) return k;
                if (auto c = lookup(locals, r.base)) return method_key(*c, r.name);
                return nullptr;
            case NameRef::SelfAttr:
                if (cls.empty()) return nullptr;
                if (auto h = lookup(held, cls))
                    if (auto c = lookup(*h, r.base)) return method_key(*c, r.name);
                return nullptr;
            }
            return nullptr;
        };
        for (const NameRef& call : def.calls)
            if (const std::string* dst = resolve(call); dst && *dst != *src) out.insert(Edge{*src, *dst, EDGE_CALL});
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
