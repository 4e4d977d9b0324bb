// The only file of the project that touches Python objects: it starts the embedded interpreter
// and turns the `ast` objects of one parse into a detail::TreeData (see pyast.hpp for the why).
//
// Conversion: `Py_CompileStringObject(..., PyCF_ONLY_AST | PyCF_IGNORE_COOKIE)` returns the same
// ast.Module that `ast.parse(str)` returns. Every AST node object stores its fields in its
// instance dict (at tp_dictoffset), inserted in `_fields` + `_attributes` order, with keys that
// are interned strings. The walk reads that dict directly with PyDict_Next and dispatches on the
// key's address through a small open-addressing table (a slow by-name path covers any key that
// is not the interned object), so no attribute lookup and no allocation happens per field. The
// walk is an explicit stack: nodes are numbered in pre-order, each node's child slots are
// reserved when the node is read and filled when the child is reached.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "common/pyast_internal.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace tarvik::common::pyast::detail {
namespace {

constexpr std::uint32_t NONE = 0xffffffffu;
constexpr std::uint32_t NULL_SLOT = 0xfffffffeu;
constexpr std::uint32_t ROOT_BODY = 0xfffffffdu;  // a top-level statement of a piece

// The cut into pieces follows the 3.11 tokenizer; later ones read nested quotes inside
// f-strings, which the cut does not follow, so they parse modules whole.
constexpr bool PIECES_FOLLOW_TOKENIZER = PY_VERSION_HEX < 0x030C0000;

// ---------------------------------------------------------------------------------------------
// Tables built once at start-up (under the GIL), read-only afterwards.

struct TypeInfo {
    PyTypeObject* type = nullptr;
    Kind kind = Kind::Other;
    Category category = Category::Other;
    Ctx ctx = Ctx::None;          // != None: an expr_context type (Load/Store/Del), not a node
    bool const_holder = false;    // Constant, MatchSingleton: `value` is a Python constant
    const char* name = "";
    Py_ssize_t dictoffset = 0;
};

enum class Act : std::uint8_t {
    Ignore, Lineno, ColOffset, EndLineno, EndColOffset, Name, Asname, Module, Level, IntValue,
    Context, IdentifierList, NodeField
};
struct KeyInfo {
    Act act = Act::Ignore;
    Field field = Field::Count_;
};

template <class V, std::size_t N> struct PtrTable {
    struct Entry { const void* key = nullptr; V value{}; };
    Entry entries[N];
    static std::size_t hash(const void* p) {
        auto x = reinterpret_cast<std::uintptr_t>(p);
        x ^= x >> 17;
        x *= 0x9E3779B97F4A7C15ull;
        return static_cast<std::size_t>(x >> 40);
    }
    void put(const void* k, V v) {
        for (std::size_t i = hash(k);; ++i) {
            Entry& e = entries[i % N];
            if (e.key == nullptr || e.key == k) { e.key = k; e.value = v; return; }
        }
    }
    const V* get(const void* k) const {
        for (std::size_t i = hash(k);; ++i) {
            const Entry& e = entries[i % N];
            if (e.key == k) return &e.value;
            if (e.key == nullptr) return nullptr;
        }
    }
};

struct State {
    PtrTable<TypeInfo, 512> types;
    PtrTable<KeyInfo, 512> keys;
    std::unordered_map<std::string, KeyInfo> keys_by_name;
    PyObject* filename = nullptr;  // "<unknown>"
};
State* g_state = nullptr;
const char* (*g_field_name)(Field) = nullptr;  // the host's table of field names
std::string g_init_error;

Kind kind_from_name(std::string_view n) {
    static const std::pair<std::string_view, Kind> table[] = {
        {"Module", Kind::Module}, {"ClassDef", Kind::ClassDef},
        {"FunctionDef", Kind::FunctionDef}, {"AsyncFunctionDef", Kind::AsyncFunctionDef},
        {"Import", Kind::Import}, {"ImportFrom", Kind::ImportFrom}, {"alias", Kind::alias},
        {"If", Kind::If}, {"For", Kind::For}, {"AsyncFor", Kind::AsyncFor}, {"While", Kind::While},
        {"Try", Kind::Try}, {"TryStar", Kind::TryStar}, {"ExceptHandler", Kind::ExceptHandler},
        {"With", Kind::With}, {"AsyncWith", Kind::AsyncWith}, {"withitem", Kind::withitem},
        {"Match", Kind::Match}, {"match_case", Kind::match_case}, {"Assign", Kind::Assign},
        {"AugAssign", Kind::AugAssign}, {"AnnAssign", Kind::AnnAssign}, {"Expr", Kind::Expr},
        {"Return", Kind::Return}, {"Call", Kind::Call}, {"Attribute", Kind::Attribute},
        {"Name", Kind::Name}, {"Constant", Kind::Constant}, {"keyword", Kind::keyword},
        {"arguments", Kind::arguments}, {"arg", Kind::arg},
    };
    for (const auto& [name, kind] : table)
        if (name == n) return kind;
    return Kind::Other;
}

bool is_subtype(PyObject* t, PyObject* base) {
    return base && PyType_Check(base) &&
           PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(t), reinterpret_cast<PyTypeObject*>(base));
}

// Fills the tables. GIL held. Returns an error text or "".
std::string build_tables(State& st) {
    PyObject* m = PyImport_ImportModule("_ast");
    if (!m) return "cannot import _ast";
    PyObject* ast_base = PyObject_GetAttrString(m, "AST");
    PyObject* mod = PyObject_GetAttrString(m, "mod");
    PyObject* stmt = PyObject_GetAttrString(m, "stmt");
    PyObject* expr = PyObject_GetAttrString(m, "expr");
    PyObject* pattern = PyObject_GetAttrString(m, "pattern");
    PyObject* expr_context = PyObject_GetAttrString(m, "expr_context");
    if (!ast_base || !mod || !stmt || !expr || !pattern || !expr_context) {
        PyErr_Clear();
        return "_ast lacks its base classes";
    }
    PyObject* dict = PyModule_GetDict(m);  // borrowed
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    int count = 0;
    while (PyDict_Next(dict, &pos, &k, &v)) {
        if (!PyType_Check(v) || !is_subtype(v, ast_base)) continue;
        auto* tp = reinterpret_cast<PyTypeObject*>(v);
        TypeInfo ti;
        ti.type = tp;
        PyObject* nm = PyObject_GetAttrString(v, "__name__");
        const char* s = nm ? PyUnicode_AsUTF8(nm) : nullptr;
        if (!s) {
            PyErr_Clear();
            s = tp->tp_name;
        }
        ti.name = strdup(s);  // lives as long as the process, like the interpreter
        Py_XDECREF(nm);
        std::string_view name(ti.name);
        ti.kind = kind_from_name(name);
        if (is_subtype(v, mod)) {
            ti.category = Category::Mod;
        } else if (is_subtype(v, stmt)) {
            ti.category = Category::Stmt;
            if (ti.kind == Kind::Other) ti.kind = Kind::OtherStmt;
        } else if (is_subtype(v, expr)) {
            ti.category = Category::Expr;
            if (ti.kind == Kind::Other) ti.kind = Kind::OtherExpr;
        } else if (is_subtype(v, pattern)) {
            ti.category = Category::Pattern;
            ti.kind = Kind::OtherPattern;
        }
        if (is_subtype(v, expr_context)) {
            ti.ctx = name == "Store" ? Ctx::Store : name == "Del" ? Ctx::Del : Ctx::Load;
        }
        ti.const_holder = name == "Constant" || name == "MatchSingleton";
        ti.dictoffset = tp->tp_dictoffset;
        if (ti.dictoffset <= 0) return "AST type without an instance dict: " + std::string(name);
        st.types.put(tp, ti);
        ++count;
    }
    Py_DECREF(ast_base);
    Py_DECREF(mod);
    Py_DECREF(stmt);
    Py_DECREF(expr);
    Py_DECREF(pattern);
    Py_DECREF(expr_context);
    Py_DECREF(m);
    if (count < 50) return "_ast has too few node types";

    auto add_key = [&](const char* name, KeyInfo info) {
        st.keys_by_name[name] = info;
        PyObject* s = PyUnicode_InternFromString(name);  // kept: the table holds its address
        if (!s) {
            PyErr_Clear();
            return;
        }
        st.keys.put(s, info);
    };
    for (int f = 0; f < static_cast<int>(Field::Count_); ++f)
        add_key(g_field_name(static_cast<Field>(f)), {Act::NodeField, static_cast<Field>(f)});
    add_key("lineno", {Act::Lineno});
    add_key("col_offset", {Act::ColOffset});
    add_key("end_lineno", {Act::EndLineno});
    add_key("end_col_offset", {Act::EndColOffset});
    for (const char* n : {"name", "id", "attr", "arg", "rest"}) add_key(n, {Act::Name});
    add_key("asname", {Act::Asname});
    add_key("module", {Act::Module});
    add_key("level", {Act::Level});
    for (const char* n : {"conversion", "is_async", "simple"}) add_key(n, {Act::IntValue});
    add_key("ctx", {Act::Context});
    add_key("kwd_attrs", {Act::IdentifierList});
    for (const char* n : {"kind", "type_comment", "tag"}) add_key(n, {Act::Ignore});

    st.filename = PyUnicode_FromString("<unknown>");
    if (!st.filename) {
        PyErr_Clear();
        return "cannot create the file name";
    }
    return {};
}

// The prefix of the libpython that is loaded: the first ancestor of its folder that holds
// lib/pythonX.Y/os.py. Empty when none does (then CPython's own path search applies).
std::string python_home() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&Py_InitializeFromConfig), &info) || !info.dli_fname) return {};
    char resolved[4096];
    if (!realpath(info.dli_fname, resolved)) return {};
    std::string dir(resolved);
    const std::string landmark =
        "/lib/python" + std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION) + "/os.py";
    while (true) {
        auto slash = dir.rfind('/');
        if (slash == std::string::npos) return {};
        dir.resize(slash);
        struct stat sb{};
        if (stat((dir + landmark).c_str(), &sb) == 0) return dir.empty() ? "/" : dir;
        if (dir.empty()) return {};
    }
}

void start_interpreter() {
    auto* st = new State();  // never freed: the interpreter is never finalised either
    if (Py_IsInitialized()) {
        // The host started Python itself: use its interpreter as it is.
        PyGILState_STATE g = PyGILState_Ensure();
        g_init_error = build_tables(*st);
        PyGILState_Release(g);
        if (g_init_error.empty()) g_state = st;
        return;
    }
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);  // ignores PYTHON* variables, no user site, no argv
    config.site_import = 0;                // no site-packages, no .pth code
    config.install_signal_handlers = 0;    // SIGINT & co. stay the application's
    config.configure_c_stdio = 0;
    config.write_bytecode = 0;
    config.pathconfig_warnings = 0;
    PyStatus status = PyWideStringList_Append(&config.warnoptions, L"ignore");
    if (!PyStatus_Exception(status)) {
        std::string home = python_home();
        if (!home.empty()) status = PyConfig_SetBytesString(&config, &config.home, home.c_str());
    }
    if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) {
        g_init_error = status.err_msg ? status.err_msg : "Py_InitializeFromConfig failed";
        return;
    }
    PyGC_Disable();  // AST objects form no cycles; reference counting frees them
    g_init_error = build_tables(*st);
    if (g_init_error.empty()) g_state = st;
    PyEval_SaveThread();  // release the GIL; each parse takes it
}

State& state() {
    static std::once_flag once;
    std::call_once(once, start_interpreter);
    if (!g_state) throw std::runtime_error("pyast: the embedded Python interpreter is unavailable: " + g_init_error);
    return *g_state;
}

// ---------------------------------------------------------------------------------------------
// Conversion

struct Gil {
    PyGILState_STATE s = PyGILState_Ensure();
    ~Gil() { PyGILState_Release(s); }
};

struct Ref {
    PyObject* p;
    explicit Ref(PyObject* o) : p(o) {}
    ~Ref() { Py_XDECREF(p); }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
};

std::string_view store_py_text(TreeData& d, PyObject* s) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s, &n);
    if (p) return d.store_text(p, static_cast<std::size_t>(n));
    PyErr_Clear();  // lone surrogates: keep them visible as \udXXX
    Ref b(PyUnicode_AsEncodedString(s, "utf-8", "backslashreplace"));
    if (!b.p) {
        PyErr_Clear();
        return {};
    }
    return d.store_text(PyBytes_AS_STRING(b.p), static_cast<std::size_t>(PyBytes_GET_SIZE(b.p)));
}

std::string_view store_repr(TreeData& d, PyObject* v) {
    Ref r(PyObject_Repr(v));
    if (!r.p) {
        PyErr_Clear();
        return {};
    }
    return store_py_text(d, r.p);
}

void set_constant(TreeData& d, Node& n, PyObject* v) {
    if (v == Py_None) {
        n.const_kind = ConstKind::None;
        n.value_text = "None";
    } else if (v == Py_True || v == Py_False) {
        n.const_kind = ConstKind::Bool;
        n.value_text = v == Py_True ? "True" : "False";
    } else if (v == Py_Ellipsis) {
        n.const_kind = ConstKind::Ellipsis;
        n.value_text = "...";
    } else if (PyUnicode_CheckExact(v)) {
        n.const_kind = ConstKind::Str;
        n.value_text = store_py_text(d, v);
    } else if (PyLong_CheckExact(v)) {
        n.const_kind = ConstKind::Int;
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (!overflow && !(x == -1 && PyErr_Occurred())) {
            char buf[32];
            auto res = std::to_chars(buf, buf + sizeof buf, x);
            n.value_text = d.store_text(buf, static_cast<std::size_t>(res.ptr - buf));
        } else {
            PyErr_Clear();
            Ref s(PyObject_Str(v));  // fails beyond sys.int_info.default_max_str_digits
            if (s.p) {
                n.value_text = store_py_text(d, s.p);
            } else {
                PyErr_Clear();
                Ref h(PyNumber_ToBase(v, 16));
                if (h.p) n.value_text = store_py_text(d, h.p);
                else PyErr_Clear();
            }
        }
    } else if (PyFloat_CheckExact(v)) {
        n.const_kind = ConstKind::Float;
        n.value_text = store_repr(d, v);
    } else if (PyComplex_CheckExact(v)) {
        n.const_kind = ConstKind::Complex;
        n.value_text = store_repr(d, v);
    } else if (PyBytes_CheckExact(v)) {
        n.const_kind = ConstKind::Bytes;
        n.value_text = d.store_text(PyBytes_AS_STRING(v), static_cast<std::size_t>(PyBytes_GET_SIZE(v)));
    } else {
        n.const_kind = ConstKind::Other;
        n.value_text = store_repr(d, v);
    }
}

int as_int(PyObject* v) {
    if (!PyLong_Check(v)) return 0;
    long x = PyLong_AsLong(v);
    if (x == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return 0;
    }
    return static_cast<int>(x);
}

const KeyInfo* key_info(const State& st, PyObject* key) {
    if (const KeyInfo* k = st.keys.get(key)) return k;
    // Not the interned object we registered (should not happen): look it up by its text.
    Py_ssize_t n = 0;
    const char* p = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &n) : nullptr;
    if (!p) {
        PyErr_Clear();
        return nullptr;
    }
    auto it = st.keys_by_name.find(std::string(p, static_cast<std::size_t>(n)));
    return it == st.keys_by_name.end() ? nullptr : &it->second;
}

struct Work {
    PyObject* obj;  // borrowed: the module object keeps every node alive
    std::uint32_t parent;
    std::uint32_t slot;
};
struct NodeTmp {
    std::uint32_t parent;
    std::uint32_t field_begin, field_count = 0;
    std::uint32_t ident_begin, ident_count = 0;
    std::uint32_t slot_begin, slot_end = 0;
    bool has_null = false;
};
struct FieldTmp {
    Field field;
    std::uint32_t begin, count;
};

// Work vectors kept per thread between parses (only their capacity survives).
struct Scratch {
    std::vector<NodeTmp> tmp;
    std::vector<FieldTmp> ftmp;
    std::vector<std::uint32_t> slots;
    std::vector<Work> stack;
    std::vector<std::uint32_t> root_body;  // the root's statements when parsed in pieces
    void reset() {
        constexpr std::size_t keep = 1u << 20;  // do not hold on to the memory of a huge file
        if (tmp.capacity() > keep) *this = Scratch{};
        tmp.clear();
        ftmp.clear();
        slots.clear();
        stack.clear();
        root_body.clear();
    }
};

// Whether nodes of this type belong in the tree being built (see parse_statements).
bool kept(const TreeData& d, const TypeInfo& t) {
    return !d.statements_only || t.category == Category::Mod || t.category == Category::Stmt ||
           t.kind == Kind::ExceptHandler || t.kind == Kind::match_case;
}

// A line of a piece as a line of the module.
int shifted(int line, int shift) { return line > 0 ? line + shift : line; }

// Reads the nodes on the scratch stack into d (pre-order, as indices), lines moved down by
// line_shift.
void walk(const State& st, TreeData& d, Scratch& scratch, int line_shift) {
    auto& tmp = scratch.tmp;
    auto& ftmp = scratch.ftmp;
    auto& slots = scratch.slots;
    auto& stack = scratch.stack;
    while (!stack.empty()) {
        const Work w = stack.back();
        stack.pop_back();
        const auto idx = static_cast<std::uint32_t>(d.nodes.size());
        if (w.slot == ROOT_BODY) scratch.root_body.push_back(idx);
        else if (w.slot != NONE) slots[w.slot] = idx;
        Node& n = d.nodes.emplace_back();
        NodeTmp& t = tmp.emplace_back();
        t.parent = w.parent;
        t.field_begin = static_cast<std::uint32_t>(ftmp.size());
        t.ident_begin = static_cast<std::uint32_t>(d.identifiers.size());
        t.slot_begin = static_cast<std::uint32_t>(slots.size());
        const std::size_t stack_mark = stack.size();

        const TypeInfo* ti = st.types.get(Py_TYPE(w.obj));  // pushed objects are known types
        n.kind = ti->kind;
        n.category = ti->category;
        n.type_name = ti->name;
        PyObject* dict = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(w.obj) + ti->dictoffset);
        Py_ssize_t pos = 0;
        PyObject *key, *v;
        while (dict && PyDict_Next(dict, &pos, &key, &v)) {
            const KeyInfo* ki = key_info(st, key);
            if (!ki) continue;
            switch (ki->act) {
            case Act::Ignore: break;
            case Act::Lineno: n.lineno = shifted(as_int(v), line_shift); break;
            case Act::ColOffset: n.col_offset = as_int(v); break;
            case Act::EndLineno: n.end_lineno = shifted(as_int(v), line_shift); break;
            case Act::EndColOffset: n.end_col_offset = as_int(v); break;
            case Act::Name:
                if (PyUnicode_Check(v)) n.name = store_py_text(d, v);
                break;
            case Act::Asname:
                if (PyUnicode_Check(v)) n.asname = store_py_text(d, v);
                break;
            case Act::Module:
                if (PyUnicode_Check(v)) n.module = store_py_text(d, v);
                break;
            case Act::Level: n.level = as_int(v); break;
            case Act::IntValue: n.int_value = as_int(v); break;
            case Act::Context:
                if (const TypeInfo* ci = st.types.get(Py_TYPE(v))) n.ctx = ci->ctx;
                break;
            case Act::IdentifierList:
                if (PyList_CheckExact(v)) {
                    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i) {
                        PyObject* item = PyList_GET_ITEM(v, i);
                        if (!PyUnicode_Check(item)) continue;
                        d.identifiers.push_back(store_py_text(d, item));
                        ++t.ident_count;
                    }
                }
                break;
            case Act::NodeField: {
                if (v == Py_None) {
                    if (ki->field == Field::value && ti->const_holder) set_constant(d, n, v);
                    break;
                }
                if (PyList_CheckExact(v)) {
                    const Py_ssize_t len = PyList_GET_SIZE(v);
                    if (len == 0) break;
                    if (PyUnicode_Check(PyList_GET_ITEM(v, 0))) {  // Global/Nonlocal.names
                        for (Py_ssize_t i = 0; i < len; ++i) {
                            PyObject* item = PyList_GET_ITEM(v, i);
                            if (!PyUnicode_Check(item)) continue;
                            d.identifiers.push_back(store_py_text(d, item));
                            ++t.ident_count;
                        }
                        break;
                    }
                    if (d.statements_only) {  // a list holds one sort of node
                        PyObject* first = PyList_GET_ITEM(v, 0);
                        const TypeInfo* fi = first == Py_None ? nullptr : st.types.get(Py_TYPE(first));
                        if (!fi || !kept(d, *fi)) break;
                    }
                    const auto begin = static_cast<std::uint32_t>(slots.size());
                    for (Py_ssize_t i = 0; i < len; ++i) {
                        PyObject* item = PyList_GET_ITEM(v, i);
                        const TypeInfo* ci = item == Py_None ? nullptr : st.types.get(Py_TYPE(item));
                        if (!ci || ci->ctx != Ctx::None) {
                            slots.push_back(NULL_SLOT);
                            t.has_null = true;
                        } else {
                            stack.push_back({item, idx, static_cast<std::uint32_t>(slots.size())});
                            slots.push_back(NONE);
                        }
                    }
                    ftmp.push_back({ki->field, begin, static_cast<std::uint32_t>(len)});
                    ++t.field_count;
                    break;
                }
                const TypeInfo* ci = st.types.get(Py_TYPE(v));
                if (ci && ci->ctx == Ctx::None && kept(d, *ci)) {
                    ftmp.push_back({ki->field, static_cast<std::uint32_t>(slots.size()), 1});
                    ++t.field_count;
                    stack.push_back({v, idx, static_cast<std::uint32_t>(slots.size())});
                    slots.push_back(NONE);
                } else if (!ci && ki->field == Field::value && ti->const_holder) {
                    set_constant(d, n, v);
                }
                break;
            }
            }
        }
        t.slot_end = static_cast<std::uint32_t>(slots.size());
        std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(stack_mark), stack.end());
    }
}

// The root of a tree read in pieces: the first piece's Module, its body filled in by finish().
void add_root(const State& st, TreeData& d, Scratch& scratch, PyObject* module) {
    const TypeInfo* ti = st.types.get(Py_TYPE(module));
    Node& n = d.nodes.emplace_back();
    n.kind = ti->kind;
    n.category = ti->category;
    n.type_name = ti->name;
    NodeTmp& t = scratch.tmp.emplace_back();
    t.parent = NONE;
    t.field_begin = t.ident_begin = t.slot_begin = 0;
}

// Queues a piece's top-level statements as children of the root. False when the module has
// no statement list (not a Module).
bool queue_statements(const State& st, Scratch& scratch, PyObject* module) {
    Ref body(PyObject_GetAttrString(module, "body"));
    if (!body.p || !PyList_CheckExact(body.p)) {
        PyErr_Clear();
        return false;
    }
    for (Py_ssize_t i = PyList_GET_SIZE(body.p); i-- > 0;) {
        PyObject* item = PyList_GET_ITEM(body.p, i);  // the module keeps it alive during the walk
        const TypeInfo* ti = st.types.get(Py_TYPE(item));
        if (ti && ti->ctx == Ctx::None) scratch.stack.push_back({item, 0, ROOT_BODY});
    }
    return true;
}

// Indices -> pointers, once every node is read.
void finish(TreeData& d, Scratch& scratch, bool in_pieces) {
    auto& tmp = scratch.tmp;
    auto& ftmp = scratch.ftmp;
    auto& slots = scratch.slots;
    if (in_pieces && !scratch.root_body.empty()) {
        // The statements of every piece, as the one body list of a whole parse.
        NodeTmp& root = tmp[0];
        root.field_begin = static_cast<std::uint32_t>(ftmp.size());
        root.field_count = 1;
        ftmp.push_back({Field::body, static_cast<std::uint32_t>(slots.size()),
                        static_cast<std::uint32_t>(scratch.root_body.size())});
        root.slot_begin = static_cast<std::uint32_t>(slots.size());
        slots.insert(slots.end(), scratch.root_body.begin(), scratch.root_body.end());
        root.slot_end = static_cast<std::uint32_t>(slots.size());
    }
    const std::size_t count = d.nodes.size();
    Node* nodes = d.nodes.data();
    d.slots.resize(slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i)
        d.slots[i] = slots[i] >= NULL_SLOT ? nullptr : nodes + slots[i];
    d.fields.resize(ftmp.size());
    for (std::size_t i = 0; i < ftmp.size(); ++i)
        d.fields[i] = {ftmp[i].field, {d.slots.data() + ftmp[i].begin, ftmp[i].count}};
    std::size_t extra = 0;
    for (const NodeTmp& t : tmp)
        if (t.has_null) extra += t.slot_end - t.slot_begin;
    d.extra_children.reserve(extra);
    for (std::size_t i = 0; i < count; ++i) {
        Node& n = nodes[i];
        const NodeTmp& t = tmp[i];
        n.index = static_cast<std::uint32_t>(i);
        n.parent = t.parent == NONE ? nullptr : nodes + t.parent;
        n.fields = {d.fields.data() + t.field_begin, t.field_count};
        n.identifiers = {d.identifiers.data() + t.ident_begin, t.ident_count};
        if (!t.has_null) {
            n.children = {d.slots.data() + t.slot_begin, t.slot_end - t.slot_begin};
        } else {
            const std::size_t b = d.extra_children.size();
            for (std::uint32_t s = t.slot_begin; s < t.slot_end; ++s)
                if (d.slots[s]) d.extra_children.push_back(d.slots[s]);
            n.children = {d.extra_children.data() + b, d.extra_children.size() - b};
        }
    }
    for (std::size_t i = count; i-- > 0;) {
        Node& n = nodes[i];
        n.subtree_end = n.children.empty() ? static_cast<std::uint32_t>(i + 1) : n.children.back()->subtree_end;
    }
    scratch.reset();  // lets go of the work vectors of a large module now, not at the next parse
}

// About one node per 15 bytes of source in the standard library; reserving a little more
// avoids reallocating the node array on all but unusually dense files.
void reserve_nodes(TreeData& d) { d.nodes.reserve(d.source.size() / 10 + 16); }

// After the first piece, the rest of the module likely holds as many nodes per byte.
void reserve_like(TreeData& d, Scratch& scratch, std::size_t bytes_read, std::size_t bytes_total) {
    if (bytes_read == 0) return;
    const double per_byte = static_cast<double>(d.nodes.size()) / static_cast<double>(bytes_read);
    const auto want = static_cast<std::size_t>(per_byte * static_cast<double>(bytes_total) * 1.05) + 16;
    if (want > d.nodes.capacity()) d.nodes.reserve(want);
    if (want > scratch.tmp.capacity()) scratch.tmp.reserve(want);
}

std::string text_of(PyObject* o) {
    if (!o) return {};
    Ref s(PyObject_Str(o));
    if (!s.p) {
        PyErr_Clear();
        return {};
    }
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.p, &n);
    if (!p) {
        PyErr_Clear();
        return {};
    }
    return std::string(p, static_cast<std::size_t>(n));
}

// The pending exception as a SyntaxErrorInfo; clears it.
SyntaxErrorInfo take_error() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Ref rt(type), rv(value), rb(tb);
    SyntaxErrorInfo e;
    const std::string suffix_unknown = " (<unknown>, line 1)";
    if (type && PyErr_GivenExceptionMatches(type, PyExc_SyntaxError) && value) {
        Ref ln(PyObject_GetAttrString(value, "lineno"));
        if (!ln.p) PyErr_Clear();
        Ref off(PyObject_GetAttrString(value, "offset"));
        if (!off.p) PyErr_Clear();
        if (off.p && PyLong_Check(off.p)) e.offset = std::max(0, as_int(off.p));
        e.message = text_of(value);
        if (ln.p && PyLong_Check(ln.p)) {
            e.lineno = std::max(1, as_int(ln.p));
        } else {
            // No line from CPython: name line 1 as the message's form requires.
            Ref msg(PyObject_GetAttrString(value, "msg"));
            if (!msg.p) PyErr_Clear();
            std::string m = text_of(msg.p);
            e.message = (m.empty() ? std::string("invalid syntax") : m) + suffix_unknown;
        }
        if (e.message.empty()) e.message = "invalid syntax" + suffix_unknown;
        return e;
    }
    // MemoryError (parser stack overflow), RecursionError (AST too deep), ValueError, ...
    std::string name = type && PyType_Check(type) ? reinterpret_cast<PyTypeObject*>(type)->tp_name : "Error";
    std::string text = text_of(value);
    if (text.empty() && type && PyErr_GivenExceptionMatches(type, PyExc_MemoryError))
        text = "source too complex to parse";
    e.message = name + (text.empty() ? "" : ": " + text) + suffix_unknown;
    return e;
}

// The source's text from `at` to `end` as a C string: a NUL stands in at `end` while it lives.
class CutAt {
public:
    CutAt(std::string& text, std::size_t end) : text_(text), end_(end) {
        if (end_ < text_.size()) {
            kept_ = text_[end_];
            text_[end_] = '\0';
        }
    }
    ~CutAt() {
        if (end_ < text_.size()) text_[end_] = kept_;
    }
    CutAt(const CutAt&) = delete;
    CutAt& operator=(const CutAt&) = delete;

private:
    std::string& text_;
    std::size_t end_;
    char kept_ = 0;
};

// The Module of one parse (a new reference), or nullptr with err filled.
PyObject* parse_text(const State& st, const char* text, SyntaxErrorInfo& err) {
    PyCompilerFlags flags = _PyCompilerFlags_INIT;
    flags.cf_flags = PyCF_ONLY_AST | PyCF_IGNORE_COOKIE;  // what compile() sets for a str source
    PyObject* module = Py_CompileStringObject(text, st.filename, Py_file_input, &flags, -1);
    if (!module) {
        err = take_error();
        return nullptr;
    }
    if (!st.types.get(Py_TYPE(module))) {
        Py_DECREF(module);
        err = SyntaxErrorInfo{"unexpected parser result (<unknown>, line 1)", 1, 0};
        return nullptr;
    }
    return module;
}

}  // namespace

bool python_parse(TreeData& d, const Piece* pieces, std::size_t count, SyntaxErrorInfo& err) {
    State& st = state();
    Gil gil;
    thread_local Scratch scratch;
    scratch.reset();
    reserve_nodes(d);
    if (count <= 1 || !PIECES_FOLLOW_TOKENIZER) {
        Ref module(parse_text(st, d.source.c_str() + d.text_start, err));
        if (!module.p) return false;
        scratch.stack.push_back({module.p, NONE, NONE});
        walk(st, d, scratch, 0);
        finish(d, scratch, false);
        if (PyErr_Occurred()) PyErr_Clear();
        return true;
    }
    for (std::size_t k = 0; k < count; ++k) {
        const Piece& piece = pieces[k];
        // Each piece's objects are converted and released before the next piece is parsed.
        Ref module(nullptr);
        {
            CutAt cut(d.source, piece.end);
            module.p = parse_text(st, d.source.c_str() + piece.begin, err);
        }
        if (!module.p) return false;
        if (k == 0) add_root(st, d, scratch, module.p);
        if (!queue_statements(st, scratch, module.p)) {
            err = SyntaxErrorInfo{"unexpected parser result (<unknown>, line 1)", 1, 0};
            return false;
        }
        walk(st, d, scratch, piece.first_line - 1);
        if (k == 0) reserve_like(d, scratch, piece.end - piece.begin, d.source.size() - piece.begin);
    }
    finish(d, scratch, true);
    if (PyErr_Occurred()) PyErr_Clear();
    return true;
}

bool python_compile(const char* text, SyntaxErrorInfo& err) {
    State& st = state();
    Gil gil;
    PyCompilerFlags flags = _PyCompilerFlags_INIT;
    flags.cf_flags = PyCF_IGNORE_COOKIE;
    Ref code(Py_CompileStringObject(text, st.filename, Py_file_input, &flags, -1));
    if (!code.p) {
        err = take_error();
        return false;
    }
    return true;
}

}  // namespace tarvik::common::pyast::detail

extern "C" __attribute__((visibility("default"))) const tarvik::common::pyast::detail::EmbedApi*
tarvik_pyembed_api(const char* (*field_name)(tarvik::common::pyast::Field)) {
    namespace d = tarvik::common::pyast::detail;
    d::g_field_name = field_name;
    static const d::EmbedApi api{d::EMBED_API_VERSION, sizeof(d::TreeData), &d::python_parse, &d::python_compile};
    return &api;
}
