// Python syntax trees: CPython's own parser, embedded, turned into plain C++ structures.
//
// Why and how (see also ARCHITECTURE.md, "Python syntax trees"):
// - Every rule about definitions, lines, decorators, segments and syntax errors is CPython's
//   `ast` behaviour, so the tree *is* what `ast.parse(source)` gives: same node types, same
//   fields in `_fields` order, lineno/col_offset/end_lineno/end_col_offset exactly as CPython
//   reports them (lines 1-based, columns UTF-8 byte offsets within the line), and syntax-error
//   messages equal to `str(SyntaxError)`, e.g. "invalid syntax (<unknown>, line 3)".
// - Route: `Py_CompileStringObject(src, "<unknown>", Py_file_input, PyCF_ONLY_AST |
//   PyCF_IGNORE_COOKIE)` (exactly what `ast.parse(str)` runs), then one non-recursive C-API walk
//   over the resulting objects that reads each node's instance dict in field order. The faster
//   route through CPython's internal C AST (`_PyParser_ASTFromString`) is not available with
//   Debian's libpython3.11.so: the symbol is hidden (not in `nm -D`), and the only copy, in
//   libpython3.11.a, is non-PIC code that cannot be linked into our PIE executables.
// - One interpreter per process, started lazily (std::call_once) on the first parse with an
//   isolated PyConfig: environment variables (PYTHONHOME, PYTHONPATH, ...) are ignored, `site` is
//   not imported (no .pth file ever runs), no signal handlers are installed, warnings are
//   ignored, the cyclic GC is off (syntax trees hold no cycles; this only saves time). Its home
//   is the prefix of the libpython that is actually loaded, so a pyenv `python3` earlier on PATH
//   cannot redirect it. If the host process already started an interpreter, that one is used.
//   The GIL is released after start-up and taken for each parse, so `parse` works from any thread,
//   concurrently (parses are serialised by the GIL; building the C++ tree is too, it is cheap).
//   The interpreter is never finalised: worker threads may still be parsing at exit, and
//   finalisation would race with them; the OS reclaims everything.
// - Nothing outside this module touches a Python object: a Tree is plain, immutable C++ data
//   (copies share it; reading it from several threads is safe).
// - Bad input never crashes: NUL bytes and invalid UTF-8 are refused before the parser sees them
//   (a syntax error naming the line of the first bad byte); CPython's own limits refuse deep
//   nesting (tokenizer: 200 nested brackets, 100 indentation levels; parser: a 6000-frame stack
//   -> MemoryError; AST construction: 3x the recursion limit -> RecursionError), and any such
//   exception becomes a SyntaxErrorInfo with line 1 when it has none. The C++ conversion and every
//   walk here use explicit stacks, never recursion. CPython's parser itself recurses in C and
//   needs up to about 1 MB of stack: a caller with less than 2 MB left parses on a helper thread
//   with a 16 MB stack, so small-stack threads are safe too.
// - Cost: CPython's parse plus its ast objects is most of it; the walk adds roughly 10-15 %.
//   The GC being off offsets part of that (bench/pyast_corpus.cpp compares with ast.parse).
//   CPython holds about 150 bytes of objects per byte of a module of short statements while it
//   builds them, so a module over 256 KiB is parsed in runs of whole top-level statements, each
//   converted and released before the next (pyast_pieces.cpp); the tree, its lines and columns
//   are those of a whole parse. A run that does not parse sends the parse back to the whole
//   module, whose syntax error is the one reported.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvik::common::pyast {

// The node types callers use by name; every other type keeps its exact CPython name in
// Node::type_name and one of the Other* kinds.
enum class Kind : std::uint8_t {
    Module,
    ClassDef, FunctionDef, AsyncFunctionDef,
    Import, ImportFrom, alias,
    If, For, AsyncFor, While, Try, TryStar, ExceptHandler, With, AsyncWith, withitem,
    Match, match_case,
    Assign, AugAssign, AnnAssign, Expr, Return,
    Call, Attribute, Name, Constant, keyword, arguments, arg,
    OtherStmt,     // any other statement (Pass, Raise, Global, Delete, ...)
    OtherExpr,     // any other expression (BinOp, Lambda, Subscript, Tuple, ...)
    OtherPattern,  // match patterns (MatchAs, MatchClass, ...)
    Other,         // everything else (operators, comprehension, TypeIgnore, other mods)
};

// CPython's abstract base class of the node's type.
enum class Category : std::uint8_t { Mod, Stmt, Expr, Pattern, Other };

// expr_context of Name/Attribute/Subscript/Starred/List/Tuple. Context objects are not nodes.
enum class Ctx : std::uint8_t { None, Load, Store, Del };

// Type of Constant.value (and MatchSingleton.value).
enum class ConstKind : std::uint8_t { NotConstant, None, Bool, Int, Float, Complex, Str, Bytes, Ellipsis, Other };

// Every AST-valued field of CPython 3.11's grammar (ASDL), by its CPython name.
enum class Field : std::uint8_t {
    body, orelse, finalbody, handlers, decorator_list, returns, bases, keywords,
    targets, target, value, values, op, ops, annotation, iter, test, items, subject, cases,
    exc, cause, msg, names, left, right, operand, args, keys, elts, elt, generators, key,
    comparators, func, format_spec, slice, lower, upper, step, ifs, type,
    posonlyargs, vararg, kwonlyargs, kw_defaults, kwarg, defaults,
    context_expr, optional_vars, pattern, guard, patterns, cls, kwd_patterns,
    type_ignores, argtypes,
    Count_
};
const char* field_name(Field f);

struct Node;

// One AST-valued field of a node: a list field holds its elements in order, a single-node field
// holds one. Absent (None) and empty fields are not listed. Two list fields may hold null entries
// where CPython holds None: Dict.keys (a `**mapping` entry) and arguments.kw_defaults.
struct FieldSpan {
    Field field;
    std::span<const Node* const> nodes;
};

struct Node {
    Kind kind = Kind::Other;
    Category category = Category::Other;
    Ctx ctx = Ctx::None;
    ConstKind const_kind = ConstKind::NotConstant;
    const char* type_name = "";               // CPython type name: "FunctionDef", "BinOp", ...

    // As CPython gives them; 0 for node types without positions (Module, arguments, withitem,
    // comprehension, match_case, operators). For a definition, lineno is the `def`/`class`
    // keyword line (decorators excluded) and end_lineno the last line of its last statement.
    int lineno = 0, col_offset = 0, end_lineno = 0, end_col_offset = 0;

    // Identifier text: def/class name, Name.id, Attribute.attr, alias.name, keyword.arg (empty
    // for `**kw`), arg.arg, ExceptHandler.name, MatchAs/MatchStar.name, MatchMapping.rest.
    std::string_view name;
    std::string_view asname;  // alias.asname
    std::string_view module;  // ImportFrom.module (empty for `from . import x`)
    int level = 0;            // ImportFrom.level
    int int_value = 0;        // FormattedValue.conversion, comprehension.is_async, AnnAssign.simple
    // Constant value text: str -> its UTF-8 text (lone surrogates backslash-escaped); bytes -> the
    // raw bytes; int/float/complex -> Python's repr (ints beyond 4300 digits in hex); None, True,
    // False -> "None", "True", "False"; Ellipsis -> "...".
    std::string_view value_text;
    // Plain identifier lists: Global.names, Nonlocal.names, MatchClass.kwd_attrs.
    std::span<const std::string_view> identifiers;

    std::span<const FieldSpan> fields;        // AST-valued fields in `_fields` order
    std::span<const Node* const> children;    // all child nodes in field order, no nulls
    const Node* parent = nullptr;             // nullptr for the root
    std::uint32_t index = 0;                  // pre-order position in the tree
    std::uint32_t subtree_end = 0;            // one past the last pre-order index of the subtree

    bool has_position() const { return lineno > 0; }
    bool is_def() const {
        return kind == Kind::FunctionDef || kind == Kind::AsyncFunctionDef || kind == Kind::ClassDef;
    }

    // Nodes of one field (empty when absent), or its single node (nullptr when absent).
    std::span<const Node* const> field(Field f) const {
        for (const FieldSpan& fs : fields)
            if (fs.field == f) return fs.nodes;
        return {};
    }
    const Node* one(Field f) const {
        auto s = field(f);
        return s.empty() ? nullptr : s.front();
    }

    // Shorthands for the fields the IDE uses most.
    std::span<const Node* const> body() const { return field(Field::body); }
    std::span<const Node* const> orelse() const { return field(Field::orelse); }
    std::span<const Node* const> finalbody() const { return field(Field::finalbody); }
    std::span<const Node* const> handlers() const { return field(Field::handlers); }
    std::span<const Node* const> decorator_list() const { return field(Field::decorator_list); }
    std::span<const Node* const> targets() const { return field(Field::targets); }
    std::span<const Node* const> args() const { return field(Field::args); }
    std::span<const Node* const> keywords() const { return field(Field::keywords); }
    std::span<const Node* const> items() const { return field(Field::items); }
    std::span<const Node* const> cases() const { return field(Field::cases); }
    std::span<const Node* const> names() const { return field(Field::names); }  // aliases
    std::span<const Node* const> bases() const { return field(Field::bases); }
    const Node* value() const { return one(Field::value); }
    const Node* func() const { return one(Field::func); }
    const Node* test() const { return one(Field::test); }
    const Node* target() const { return one(Field::target); }
    const Node* context_expr() const { return one(Field::context_expr); }    // withitem
    const Node* optional_vars() const { return one(Field::optional_vars); }  // withitem

    // First line of each decorator, in order (empty when undecorated).
    std::vector<int> decorator_lines() const;
    // The first decorator's line when decorated, else lineno.
    int first_line_with_decorators() const;
};

namespace detail {
struct TreeData;
}

// An immutable parsed module. Cheap to copy (copies share the data); safe to read from any
// number of threads. A default-constructed Tree is empty (size() == 0, no root).
class Tree {
public:
    Tree() = default;

    const Node& root() const { return nodes_[0]; }  // the Module node
    std::span<const Node> nodes() const { return nodes_; }  // pre-order
    std::size_t size() const { return nodes_.size(); }
    std::string_view source() const;

    // Every node pre-order (parents before children, children in field order); expression
    // contexts are not nodes (see Node::ctx). fn(const Node&).
    template <class Fn> void walk(Fn&& fn) const {
        for (const Node& n : nodes_) fn(n);
    }
    // The subtree of `node` (node first), pre-order.
    template <class Fn> void walk(const Node& node, Fn&& fn) const {
        for (std::uint32_t i = node.index; i < node.subtree_end; ++i) fn(nodes_[i]);
    }

    // The exact source text from (lineno, col_offset) to (end_lineno, end_col_offset), like
    // ast.get_source_segment(source, node) without padding; empty for nodes without positions.
    // Points into the tree's copy of the source.
    std::string_view source_segment(const Node& node) const;
    // Offset in source() of line `lineno` (1-based; a line ends at LF, CR LF or a lone CR, as
    // CPython counts lines); source().size() past the end.
    std::size_t line_offset(int lineno) const;
    int line_count() const;

private:
    friend struct detail::TreeData;
    explicit Tree(std::shared_ptr<const detail::TreeData> d);
    std::shared_ptr<const detail::TreeData> data_;
    std::span<const Node> nodes_;
};

// Why a source does not parse. `message` is str(SyntaxError) as ast.parse gives it, e.g.
// "invalid syntax (<unknown>, line 3)". The other refusals take the same form:
// "RecursionError: maximum recursion depth exceeded during ast construction (<unknown>, line 1)",
// "MemoryError: source too complex to parse (<unknown>, line 1)" (the parser's stack limit),
// "source code string cannot contain null bytes (<unknown>, line N)", and for bytes that are not
// UTF-8 "(unicode error) 'utf-8' codec can't decode byte 0xff in position C: invalid start byte
// (<unknown>, line N)" with C the byte's offset in its line.
struct SyntaxErrorInfo {
    std::string message;
    int lineno = 1;  // 1 when CPython gave no line (MemoryError, RecursionError)
    int offset = 0;  // SyntaxError.offset (1-based column) or 0
};

class ParseResult {
public:
    ParseResult(Tree t) : v_(std::move(t)) {}
    ParseResult(SyntaxErrorInfo e) : v_(std::move(e)) {}
    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    const Tree& tree() const { return std::get<0>(v_); }
    Tree& tree() { return std::get<0>(v_); }
    const SyntaxErrorInfo& error() const { return std::get<1>(v_); }

private:
    std::variant<Tree, SyntaxErrorInfo> v_;
};

// Parses UTF-8 Python source as `ast.parse(source)` does (filename "<unknown>", mode "exec"),
// except that a leading UTF-8 byte-order mark is taken as Python takes it in a file: as the
// encoding mark, not code. The tree's source() keeps it; line 1 starts after it.
// Any thread. Never throws for bad source; throws std::runtime_error only when the embedded
// interpreter cannot start at all (a broken installation), and std::bad_alloc.
ParseResult parse(std::string_view utf8_source);

// What compile(source, "<unknown>", "exec") refuses, as a SyntaxErrorInfo in parse()'s form;
// nullopt when the source compiles to bytecode. Nothing is run. Catches what parses but cannot
// compile: a late `from __future__ import`, `return` outside a function, `nonlocal` at module
// level, ... Any thread.
std::optional<SyntaxErrorInfo> compile_error(std::string_view utf8_source);

class PySyntaxError : public std::runtime_error {
public:
    explicit PySyntaxError(SyntaxErrorInfo info)
        : std::runtime_error(info.message), lineno(info.lineno), offset(info.offset) {}
    int lineno;
    int offset;
};

// parse() for callers that read statements only (definitions, their lines and segments, the
// blocks that hold them): the tree holds the Module, every statement, ExceptHandler and
// match_case, with the same positions, names and pre-order as parse() gives them, and none of
// the expressions, arguments, aliases, patterns or other nodes below them (their fields are not
// listed). The tree of a module of short statements takes a third of parse()'s memory or less.
// Such trees are never handed out by parse().
ParseResult parse_statements(std::string_view utf8_source);

// parse_statements() a run of whole top-level statements at a time, for a reader of a large
// module that must never hold the whole tree: `piece` gets each run's tree in order, and the
// run's bytes start at `offset` in the source (its lines and segments are the run's own;
// columns are the module's, since a run starts at the start of a line). A run that does not
// parse sends the parse back to the whole module: `restart` is called first, then `piece` once
// with the whole tree (offset 0), as parse_statements() makes it. Answers the syntax error,
// or nothing when every call was made. Any thread.
std::optional<SyntaxErrorInfo> parse_statements_in_runs(std::string_view utf8_source,
                                                        const std::function<void(const Tree& piece, std::size_t offset)>& piece,
                                                        const std::function<void()>& restart);

// parse() for callers that prefer exceptions: throws PySyntaxError.
Tree parse_or_throw(std::string_view utf8_source);

// Definitions directly in a scope's body (module, class or function), in order: FunctionDef,
// AsyncFunctionDef and ClassDef nodes of node.body() only (no nested blocks).
std::vector<const Node*> direct_defs(const Node& scope);

const char* kind_name(Kind k);

}  // namespace tarvik::common::pyast
