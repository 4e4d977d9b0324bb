// Tests of the Python syntax-tree module (common/pyast.hpp).
//
// Besides hand-checked cases, PyastFidelity compares a full dump of our tree (types, positions,
// names, constants, field shapes, source segments) with the same dump made by /usr/bin/python3's
// own `ast` module over a tricky sample and a slice of the standard library.
#include "common/pyast.hpp"
#include "common/pyast_internal.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace tarvik::common::pyast;

namespace {

// Returns the first node in storage order that has the given kind and, when name is not empty,
// that name. Returns nullptr when none matches.
const Node* find(const Tree& t, Kind kind, std::string_view name = {}) {
    for (const Node& n : t.nodes())
        if (n.kind == kind && (name.empty() || n.name == name)) return &n;
    return nullptr;
}


// Copies a string_view into a std::string so the constant pairs below compare by value.
std::string text(std::string_view s) { return std::string(s); }

// ---- the dump shared with the Python side ------------------------------------------------------

// zlib's CRC-32, as Python's zlib.crc32 computes it.
std::uint32_t crc32(std::string_view s) {
    // The 256-entry table is built once, on the first call, and is shared by every later call.
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    // Starting from all ones and inverting at the end makes these values equal Python's zlib.crc32
    // over the same bytes. Empty input gives 0, which is also what the script prints for an empty
    // constant.
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : s) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// These names must be the exact strings the script's const() returns, since the two dumps are
// compared line by line.
const char* const_kind_text(ConstKind k) {
    switch (k) {
    case ConstKind::NotConstant: return "-";
    case ConstKind::None: return "None";
    case ConstKind::Bool: return "bool";
    case ConstKind::Int: return "int";
    case ConstKind::Float: return "float";
    case ConstKind::Complex: return "complex";
    case ConstKind::Str: return "str";
    case ConstKind::Bytes: return "bytes";
    case ConstKind::Ellipsis: return "ellipsis";
    case ConstKind::Other: return "other";
    }
    // This is reached only for a value outside the enumerators.
    return "?";
}

// Writes one line per node in walk order, with the same field order and spacing as the Python
// script's format string. Constants and source segments are reduced to byte length and CRC, so
// binary, multi-line or very long values still fit on one line and compare exactly.
std::string dump(const Tree& t) {
    std::ostringstream out;
    t.walk([&](const Node& n) {
        out << n.type_name << ' ' << n.lineno << ':' << n.col_offset << '-' << n.end_lineno << ':' << n.end_col_offset
            << " n=" << n.name << " a=" << n.asname << " m=" << n.module << " l=" << n.level << " i=" << n.int_value
            << " c=" << const_kind_text(n.const_kind) << ':' << n.value_text.size() << ':' << crc32(n.value_text)
            << " ids=";
        // Each identifier is followed by a comma, as in the script's join, so an empty list prints
        // nothing after "ids=".
        for (auto id : n.identifiers) out << id << ',';
        out << " f=";
        // Each field prints as name:count, the same as the script's '%s:%d' form.
        for (const FieldSpan& f : n.fields) out << field_name(f.field) << ':' << f.nodes.size() << ',';
        // The segment is printed as length:crc, so a position that is off by one byte changes the
        // line even when the text looks alike.
        auto seg = t.source_segment(n);
        out << " s=" << seg.size() << ':' << crc32(seg) << " k=" << n.children.size() << '\n';
    });
    return out.str();
}

// The script runs over every path in argv. Each file gets a "=== path" header, then one line per
// node, or an ERROR line holding str() of the SyntaxError. The fields name, id, attr, arg and rest
// all go into n=. Load/Store context objects are not counted as children, and lists of strings
// become ids=. Popping a stack that is extended with reversed children visits nodes in the same
// pre-order as Tree::walk. Backslashreplace makes a lone surrogate print as its escape.
const char* const PY_DUMP = R"PY(
import ast, sys, zlib

# ast.get_source_segment re-splits the whole source for every node; memoise that split (same
# function, same result) so that the dump of a large file is not quadratic.
_split = ast._splitlines_no_ff
_memo = {}
def _split_memo(source, *rest):
    key = id(source)
    if key not in _memo:
        _memo.clear()
        _memo[key] = (source, _split(source, *rest))
    return _memo[key][1]
ast._splitlines_no_ff = _split_memo

def crc32(b):
    return zlib.crc32(b)

def u8(s):
    return s.encode('utf-8', 'backslashreplace')

def const(v):
    if v is None: return 'None', b'None'
    if v is True or v is False: return 'bool', str(v).encode()
    if v is Ellipsis: return 'ellipsis', b'...'
    if isinstance(v, str): return 'str', u8(v)
    if isinstance(v, bytes): return 'bytes', v
    if isinstance(v, int):
        try: return 'int', str(v).encode()
        except ValueError: return 'int', hex(v).encode()
    if isinstance(v, float): return 'float', repr(v).encode()
    if isinstance(v, complex): return 'complex', repr(v).encode()
    return 'other', u8(repr(v))

def is_node(v):
    return isinstance(v, ast.AST) and not isinstance(v, ast.expr_context)

def dump(src, tree, out):
    stack = [tree]
    while stack:
        n = stack.pop()
        name = asname = module = ''
        level = ival = 0
        ck, cv = '-', b''
        ids = []
        fields = []
        kids = []
        for f in n._fields:
            v = getattr(n, f, None)
            if f in ('name', 'id', 'attr', 'arg', 'rest'):
                if isinstance(v, str): name = v
            elif f == 'asname':
                if isinstance(v, str): asname = v
            elif f == 'module':
                if isinstance(v, str): module = v
            elif f == 'level':
                level = v or 0
            elif f in ('conversion', 'is_async', 'simple'):
                ival = v or 0
            elif f == 'value' and type(n).__name__ in ('Constant', 'MatchSingleton'):
                ck, cv = const(v)
            elif isinstance(v, list):
                if v and isinstance(v[0], str):
                    ids.extend(v)
                elif v:
                    fields.append('%s:%d' % (f, len(v)))
                    kids.extend(x for x in v if is_node(x))
            elif is_node(v):
                fields.append('%s:1' % f)
                kids.append(v)
        pos = [getattr(n, a, None) or 0 for a in ('lineno', 'col_offset', 'end_lineno', 'end_col_offset')]
        seg = ''
        if hasattr(n, 'lineno') and hasattr(n, 'end_col_offset'):
            seg = ast.get_source_segment(src, n) or ''
        seg = u8(seg)
        out.append('%s %d:%d-%d:%d n=%s a=%s m=%s l=%d i=%d c=%s:%d:%d ids=%s f=%s s=%d:%d k=%d' % (
            type(n).__name__, *pos, u8(name).decode(), u8(asname).decode(), u8(module).decode(), level, ival,
            ck, len(cv), crc32(cv), ''.join(u8(i).decode() + ',' for i in ids), ''.join(x + ',' for x in fields),
            len(seg), crc32(seg), len(kids)))
        stack.extend(reversed(kids))

for path in sys.argv[1:]:
    src = open(path, 'rb').read().decode('utf-8')
    out = ['=== ' + path]
    try:
        dump(src, ast.parse(src), out)
    except SyntaxError as e:
        out.append('ERROR ' + str(e))
    sys.stdout.buffer.write(('\n'.join(out) + '\n').encode('utf-8'))
)PY";

// Creates a unique folder under the temp directory from the XXXXXX template and removes it, with
// its contents, on destruction. The error_code overload keeps a cleanup failure from throwing in
// the destructor.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "pyast_test_XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Binary mode keeps CR LF and every other byte exactly as on disk, which the CRC comparison
// depends on.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Binary mode writes CR bytes in the samples untranslated.
void write_file(const fs::path& p, std::string_view s) {
    std::ofstream out(p, std::ios::binary);
    out.write(s.data(), static_cast<std::streamsize>(s.size()));
}

// Wraps s in single quotes for /bin/sh. Each embedded quote becomes '\'' (close, escaped quote,
// reopen), so it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs cmd through the shell and returns everything it wrote to stdout, or an empty string when
// popen fails. pclose waits for the child to end.
std::string run_capture(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// A sample that exercises every construct the module maps specially.
const char* const SAMPLE = R"PY(#!/usr/bin/env python3
"""Module docstring: héllo ✓."""
from __future__ import annotations
import os, sys as system, xml.dom.minidom
from . import sibling
from ..pkg.sub import (a as b, c)
from .mod import *

CONST: int = 0x10
big = 0xffffffffffffffffffffffffffffffffff
values = [1, 2.5, 3j, b"\x00\xff", None, True, False, ..., 'ünï', "\ud800"]
d = {"a": 1, **other, 'é': 2}

@decorator
@decorator.with_args(1, key="v")
class Base(Parent, metaclass=Meta):
    """Class doc."""
    attr = 1

    @property
    def prop(self) -> int:
        return self.attr

    async def run(self, a, /, b=1, *args, c, d=2, **kw):
        async with lock as (x, y), other():
            await x
        async for i in agen():
            pass
        return [j async for j in agen() if j]

    def body(self):
        global counter
        nonlocal_names = 1
        if a:
            pass
        elif b:
            x = y = 3
        else:
            x += 1
        try:
            risky()
        except (ValueError, TypeError) as err:
            raise RuntimeError("x") from err
        except Exception:
            pass
        else:
            ok()
        finally:
            done()
        with open("f") as fh, ctx():
            data = fh.read()
        for k, v in items:
            continue
        else:
            pass
        while cond:
            break
        else:
            pass
        return lambda q, *r: q + r


def outer():
    def inner(x=(yield)):
        nonlocal y
        return f"{x!r:>{width}} and {y=}"
    try:
        pass
    except* OSError as eg:
        pass
    match command.split():
        case [action]:
            pass
        case ["go", direction] | ["move", direction] if direction:
            pass
        case {"k": v, **rest}:
            pass
        case Point(x=0, y=yy) as p:
            pass
        case None | True:
            pass
        case _:
            pass
    return (n := 10), [i * 2 for i in range(n)], {k: v for k, v in pairs}, (g for g in gen)


print(outer(), *args, sep="", **kw)
del x, y[0], z.a
assert x, "msg"
value = a if b else c
sl = seq[1:2, ::3]
)PY";

}  // namespace

// ---- definitions ---------------------------------------------------------------------------

TEST(Pyast, DefinitionsLinesAndDecorators) {
    // The source has two decorators, the second spanning two lines, plus a class with a docstring,
    // an async method and a def nested under an if.
    const char* src =
        "import os\n"
        "\n"
        "@dec\n"
        "@dec2(\n"
        "    1)\n"
        "def f(a, b):\n"
        "    x = 1\n"
        "    return x\n"
        "\n"
        "class C(B):\n"
        "    '''doc'''\n"
        "    async def m(self):\n"
        "        pass\n"
        "    if True:\n"
        "        def hidden(): pass\n";
    Tree t = parse_or_throw(src);
    const Node& mod = t.root();
    EXPECT_EQ(mod.kind, Kind::Module);
    EXPECT_STREQ(mod.type_name, "Module");
    // There are three direct statements: the import, f and C. The decorators belong to f.
    ASSERT_EQ(mod.body().size(), 3u);

    const Node* f = mod.body()[1];
    EXPECT_EQ(f->kind, Kind::FunctionDef);
    EXPECT_EQ(f->category, Category::Stmt);
    EXPECT_EQ(f->name, "f");
    EXPECT_EQ(f->lineno, 6);  // the def keyword, not the decorator
    EXPECT_EQ(f->col_offset, 0);
    EXPECT_EQ(f->end_lineno, 8);
    // 12 is the byte length of "    return x", the last line of the body.
    EXPECT_EQ(f->end_col_offset, 12);
    // Each decorator counts once by its first line, so @dec2, which spans two lines, gives only 4.
    EXPECT_EQ(f->decorator_lines(), (std::vector<int>{3, 4}));
    EXPECT_EQ(f->first_line_with_decorators(), 3);
    ASSERT_EQ(f->body().size(), 2u);
    EXPECT_EQ(f->body()[0]->kind, Kind::Assign);
    EXPECT_EQ(f->body()[1]->kind, Kind::Return);
    // The segment starts at def, not at the first decorator, and ends without the final line
    // break.
    EXPECT_EQ(t.source_segment(*f), "def f(a, b):\n    x = 1\n    return x");
    const Node* args = f->one(Field::args);
    ASSERT_NE(args, nullptr);
    EXPECT_EQ(args->kind, Kind::arguments);
    ASSERT_EQ(args->args().size(), 2u);
    EXPECT_EQ(args->args()[1]->name, "b");

    const Node* c = mod.body()[2];
    EXPECT_EQ(c->kind, Kind::ClassDef);
    EXPECT_EQ(c->name, "C");
    EXPECT_TRUE(c->decorator_lines().empty());
    // With no decorators, the first line is the class keyword's own line.
    EXPECT_EQ(c->first_line_with_decorators(), 10);
    EXPECT_EQ(c->end_lineno, 15);
    ASSERT_EQ(c->bases().size(), 1u);
    EXPECT_EQ(c->bases()[0]->name, "B");
    // The body holds the docstring expression, the async method and the if statement.
    ASSERT_EQ(c->body().size(), 3u);
    const Node* doc = c->body()[0];
    EXPECT_EQ(doc->kind, Kind::Expr);
    ASSERT_NE(doc->value(), nullptr);
    EXPECT_EQ(doc->value()->kind, Kind::Constant);
    EXPECT_EQ(doc->value()->const_kind, ConstKind::Str);
    EXPECT_EQ(doc->value()->value_text, "doc");
    const Node* m = c->body()[1];
    EXPECT_EQ(m->kind, Kind::AsyncFunctionDef);
    EXPECT_EQ(m->name, "m");
    EXPECT_EQ(m->lineno, 12);
    EXPECT_EQ(m->col_offset, 4);
    // Nodes point back at the node that encloses them.
    EXPECT_EQ(m->parent, c);

    // direct bodies: the def inside `if` is not a direct definition of the class
    auto defs = direct_defs(*c);
    ASSERT_EQ(defs.size(), 1u);
    EXPECT_EQ(defs[0], m);
    auto top = direct_defs(mod);
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[0], f);
    EXPECT_EQ(top[1], c);
    // There are fifteen lines, because a final line break does not start a sixteenth.
    EXPECT_EQ(t.line_count(), 15);
}

TEST(Pyast, Imports) {
    Tree t = parse_or_throw(
        "import os, sys as system, a.b.c\n"
        "from . import sibling\n"
        "from ..pkg.sub import (x as y, z)\n"
        "from m import *\n");
    auto body = t.root().body();
    ASSERT_EQ(body.size(), 4u);
    EXPECT_EQ(body[0]->kind, Kind::Import);
    ASSERT_EQ(body[0]->names().size(), 3u);
    EXPECT_EQ(body[0]->names()[0]->kind, Kind::alias);
    EXPECT_EQ(body[0]->names()[0]->name, "os");
    EXPECT_EQ(body[0]->names()[0]->asname, "");
    EXPECT_EQ(body[0]->names()[1]->name, "sys");
    EXPECT_EQ(body[0]->names()[1]->asname, "system");
    // A dotted module stays a single alias name rather than a chain of nodes.
    EXPECT_EQ(body[0]->names()[2]->name, "a.b.c");
    EXPECT_EQ(body[0]->names()[1]->lineno, 1);
    // Alias nodes carry positions: "sys" starts after "import os, ", 11 bytes in.
    EXPECT_EQ(body[0]->names()[1]->col_offset, 11);

    EXPECT_EQ(body[1]->kind, Kind::ImportFrom);
    // "from . import" has an empty module and level 1, since level counts the leading dots.
    EXPECT_EQ(body[1]->module, "");
    EXPECT_EQ(body[1]->level, 1);
    EXPECT_EQ(body[1]->names()[0]->name, "sibling");
    EXPECT_EQ(body[2]->module, "pkg.sub");
    EXPECT_EQ(body[2]->level, 2);
    ASSERT_EQ(body[2]->names().size(), 2u);
    EXPECT_EQ(body[2]->names()[0]->asname, "y");
    EXPECT_EQ(body[3]->module, "m");
    EXPECT_EQ(body[3]->level, 0);
    // A star import is an alias named "*".
    EXPECT_EQ(body[3]->names()[0]->name, "*");
}

TEST(Pyast, BlocksAndBranches) {
    Tree t = parse_or_throw(
        "if a:\n"
        "    x = 1\n"
        "elif b:\n"
        "    x = 2\n"
        "else:\n"
        "    x = 3\n"
        "try:\n"
        "    f()\n"
        "except E as e:\n"
        "    g()\n"
        "else:\n"
        "    h()\n"
        "finally:\n"
        "    i()\n"
        "try:\n"
        "    pass\n"
        "except* OSError:\n"
        "    pass\n"
        "with open(p) as fh, lock:\n"
        "    pass\n"
        "for k in ks:\n"
        "    pass\n"
        "else:\n"
        "    pass\n"
        "while w:\n"
        "    pass\n"
        "match v:\n"
        "    case 1:\n"
        "        pass\n"
        "    case _:\n"
        "        pass\n"
        "async def co():\n"
        "    async with x:\n"
        "        pass\n"
        "    async for y in z:\n"
        "        pass\n");
    auto body = t.root().body();
    // There are eight top-level statements: if, try, try*, with, for, while, match and the async
    // def.
    ASSERT_EQ(body.size(), 8u);
    const Node* iff = body[0];
    EXPECT_EQ(iff->kind, Kind::If);
    EXPECT_EQ(iff->test()->name, "a");
    ASSERT_EQ(iff->body().size(), 1u);
    ASSERT_EQ(iff->orelse().size(), 1u);
    // An elif is an If nested in the outer If's orelse, positioned at the elif keyword's line.
    const Node* elif = iff->orelse()[0];
    EXPECT_EQ(elif->kind, Kind::If);
    EXPECT_EQ(elif->lineno, 3);
    EXPECT_EQ(elif->orelse()[0]->kind, Kind::Assign);

    const Node* tr = body[1];
    EXPECT_EQ(tr->kind, Kind::Try);
    ASSERT_EQ(tr->handlers().size(), 1u);
    EXPECT_EQ(tr->handlers()[0]->kind, Kind::ExceptHandler);
    EXPECT_EQ(tr->handlers()[0]->name, "e");
    EXPECT_EQ(tr->handlers()[0]->one(Field::type)->name, "E");
    EXPECT_EQ(tr->orelse().size(), 1u);
    EXPECT_EQ(tr->finalbody().size(), 1u);
    EXPECT_EQ(tr->end_lineno, 14);

    // except* gives a TryStar, which has the same handlers field.
    EXPECT_EQ(body[2]->kind, Kind::TryStar);
    EXPECT_EQ(body[2]->handlers().size(), 1u);

    const Node* w = body[3];
    EXPECT_EQ(w->kind, Kind::With);
    ASSERT_EQ(w->items().size(), 2u);
    EXPECT_EQ(w->items()[0]->kind, Kind::withitem);
    EXPECT_EQ(w->items()[0]->context_expr()->kind, Kind::Call);
    EXPECT_EQ(w->items()[0]->optional_vars()->name, "fh");
    // The as target of a with item is in Store context.
    EXPECT_EQ(w->items()[0]->optional_vars()->ctx, Ctx::Store);
    // An item without as has no optional_vars.
    EXPECT_EQ(w->items()[1]->optional_vars(), nullptr);
    // A withitem carries no position, as in Python's own ast.
    EXPECT_FALSE(w->items()[0]->has_position());

    EXPECT_EQ(body[4]->kind, Kind::For);
    EXPECT_EQ(body[4]->target()->name, "k");
    EXPECT_EQ(body[4]->orelse().size(), 1u);
    EXPECT_EQ(body[5]->kind, Kind::While);
    EXPECT_EQ(body[6]->kind, Kind::Match);
    ASSERT_EQ(body[6]->cases().size(), 2u);
    EXPECT_EQ(body[6]->cases()[0]->kind, Kind::match_case);
    // The pattern of a match_case has its own category.
    EXPECT_EQ(body[6]->cases()[0]->one(Field::pattern)->category, Category::Pattern);
    EXPECT_EQ(body[7]->body()[0]->kind, Kind::AsyncWith);
    EXPECT_EQ(body[7]->body()[1]->kind, Kind::AsyncFor);
}

TEST(Pyast, AssignmentsCallsAttributesNames) {
    Tree t = parse_or_throw("a = b = obj.method(1, *rest, key=val, **kw).attr\nx += 1\ny: int = 2\n");
    const Node* as = t.root().body()[0];
    EXPECT_EQ(as->kind, Kind::Assign);
    // "a = b = ..." has two targets, in source order.
    ASSERT_EQ(as->targets().size(), 2u);
    EXPECT_EQ(as->targets()[0]->name, "a");
    EXPECT_EQ(as->targets()[0]->ctx, Ctx::Store);
    // The right side's outermost node is the trailing .attr, and the call is its value.
    const Node* attr = as->value();
    EXPECT_EQ(attr->kind, Kind::Attribute);
    EXPECT_EQ(attr->name, "attr");
    EXPECT_EQ(attr->ctx, Ctx::Load);
    const Node* call = attr->value();
    EXPECT_EQ(call->kind, Kind::Call);
    EXPECT_EQ(t.source_segment(*call), "obj.method(1, *rest, key=val, **kw)");
    EXPECT_EQ(call->func()->kind, Kind::Attribute);
    EXPECT_EQ(call->func()->name, "method");
    EXPECT_EQ(call->func()->value()->name, "obj");
    ASSERT_EQ(call->args().size(), 2u);
    // Integer constants keep their literal source text in value_text.
    EXPECT_EQ(call->args()[0]->value_text, "1");
    // Starred is identified here by type_name alone.
    EXPECT_STREQ(call->args()[1]->type_name, "Starred");
    ASSERT_EQ(call->keywords().size(), 2u);
    EXPECT_EQ(call->keywords()[0]->kind, Kind::keyword);
    EXPECT_EQ(call->keywords()[0]->name, "key");
    EXPECT_EQ(call->keywords()[1]->name, "");  // **kw
    EXPECT_EQ(call->keywords()[1]->value()->name, "kw");

    const Node* aug = t.root().body()[1];
    EXPECT_EQ(aug->kind, Kind::AugAssign);
    EXPECT_EQ(aug->target()->name, "x");
    EXPECT_STREQ(aug->one(Field::op)->type_name, "Add");
    // Operator nodes such as Add fall in Category::Other.
    EXPECT_EQ(aug->one(Field::op)->category, Category::Other);
    const Node* ann = t.root().body()[2];
    EXPECT_EQ(ann->kind, Kind::AnnAssign);
    EXPECT_EQ(ann->int_value, 1);  // simple
    EXPECT_EQ(ann->one(Field::annotation)->name, "int");
}

TEST(Pyast, Constants) {
    Tree t = parse_or_throw(
        "'s'\nb'\\x00\\xff'\n42\n-7\n2.5\n1e400\n3j\nNone\nTrue\nFalse\n...\n"
        "0xffffffffffffffffffffffffffffffff\n'\\ud800'\n'ünï'\n");
    // Every statement here is an expression statement whose value is a Constant. For -7 it is a
    // UnaryOp whose operand is 7, so the loop prefixes "-" to the operand's text.
    std::vector<std::pair<ConstKind, std::string>> got;
    for (const Node* s : t.root().body()) {
        const Node* v = s->value();
        if (v->kind == Kind::Constant) got.emplace_back(v->const_kind, text(v->value_text));
        else got.emplace_back(v->one(Field::operand)->const_kind, "-" + text(v->one(Field::operand)->value_text));
    }
    // The bytes entry keeps raw bytes, including the NUL, so it is built with an explicit length
    // of 2. 1e400 overflows to inf. The 32-digit hex literal, 2**128 - 1, is given in decimal. The
    // lone surrogate keeps its backslash escape.
    std::vector<std::pair<ConstKind, std::string>> want = {
        {ConstKind::Str, "s"},
        {ConstKind::Bytes, std::string("\0\xff", 2)},
        {ConstKind::Int, "42"},
        {ConstKind::Int, "-7"},
        {ConstKind::Float, "2.5"},
        {ConstKind::Float, "inf"},
        {ConstKind::Complex, "3j"},
        {ConstKind::None, "None"},
        {ConstKind::Bool, "True"},
        {ConstKind::Bool, "False"},
        {ConstKind::Ellipsis, "..."},
        {ConstKind::Int, "340282366920938463463374607431768211455"},
        {ConstKind::Str, "\\ud800"},
        {ConstKind::Str, "ünï"},
    };
    EXPECT_EQ(got, want);

    // The value has too many digits for Python's str() of an int, so value_text keeps the literal
    // hex text, matching the dump script's hex() fallback.
    std::string huge = "x = 0x" + std::string(4000, 'f') + "\n";  // 4817 decimal digits
    Tree h = parse_or_throw(huge);
    const Node* v = h.root().body()[0]->value();
    EXPECT_EQ(v->value_text, "0x" + std::string(4000, 'f'));
}

TEST(Pyast, NullEntriesAndIdentifierLists) {
    Tree t = parse_or_throw("d = {1: 2, **m}\ndef f(*, a, b=1): global g, h\n");
    const Node* dict = t.root().body()[0]->value();
    // keys has one slot per entry, with a null for the **m entry, which has no key.
    auto keys = dict->field(Field::keys);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_NE(keys[0], nullptr);
    EXPECT_EQ(keys[1], nullptr);
    // children skip null slots, so the dict has only 1, 2 and m.
    EXPECT_EQ(dict->children.size(), 3u);  // 1, 2, m: no nulls
    for (const Node* c : dict->children) EXPECT_NE(c, nullptr);
    const Node* fn = t.root().body()[1];
    const Node* args = fn->one(Field::args);
    auto kwd = args->field(Field::kw_defaults);
    // kw_defaults has one slot per keyword-only argument: a null for a, which has no default, then
    // the constant for b.
    ASSERT_EQ(kwd.size(), 2u);
    EXPECT_EQ(kwd[0], nullptr);
    EXPECT_EQ(kwd[1]->value_text, "1");
    const Node* glob = fn->body()[0];
    EXPECT_STREQ(glob->type_name, "Global");
    // global is of kind OtherStmt, and its names are kept as plain identifiers rather than child
    // nodes.
    EXPECT_EQ(glob->kind, Kind::OtherStmt);
    ASSERT_EQ(glob->identifiers.size(), 2u);
    EXPECT_EQ(glob->identifiers[0], "g");
    EXPECT_EQ(glob->identifiers[1], "h");
}

TEST(Pyast, WalkIsPreOrderAndSubtreesAreRanges) {
    Tree t = parse_or_throw(SAMPLE);
    std::vector<const Node*> order;
    // walk visits every node exactly once, as the size check confirms.
    t.walk([&](const Node& n) { order.push_back(&n); });
    ASSERT_EQ(order.size(), t.size());
    // explicit-stack pre-order over `children` gives the same sequence
    std::vector<const Node*> expect, stack{&t.root()};
    while (!stack.empty()) {
        const Node* n = stack.back();
        stack.pop_back();
        expect.push_back(n);
        for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) stack.push_back(*it);
    }
    EXPECT_EQ(order, expect);
    for (const Node& n : t.nodes()) {
        // Every child's parent pointer names the node whose children list holds it.
        for (const Node* c : n.children) EXPECT_EQ(c->parent, &n);
        std::size_t count = 0;
        // A walk from n covers only n's descendants: each visited node reaches n by climbing
        // parents.
        t.walk(n, [&](const Node& d) {
            ++count;
            const Node* p = &d;
            while (p && p != &n) p = p->parent;
            EXPECT_EQ(p, &n);
        });
        // Nodes are stored in pre-order, so a subtree is exactly the index range from index up to
        // subtree_end.
        EXPECT_EQ(count, n.subtree_end - n.index);
    }
    const Node* cls = find(t, Kind::ClassDef, "Base");
    ASSERT_NE(cls, nullptr);
    int defs = 0;
    // The walk includes its start node, so Base counts itself.
    t.walk(*cls, [&](const Node& d) { defs += d.is_def(); });
    EXPECT_EQ(defs, 4);  // Base, prop, run, body
}

TEST(Pyast, SourceSegmentsWithLineEndingsAndUnicode) {
    // CR LF, lone CR and a form feed; columns are UTF-8 byte offsets.
    std::string src = "x = 'é'\r\ndef f():\r  return \"ü\" + é\n\x0c\ny = (1,\r\n     2)\n";
    Tree t = parse_or_throw(src);
    auto body = t.root().body();
    ASSERT_EQ(body.size(), 3u);
    // 8 bytes: "x = " is 4, the two quotes are 2, and é is 2.
    EXPECT_EQ(body[0]->end_col_offset, 8);  // 'é' is 2 bytes
    EXPECT_EQ(t.source_segment(*body[0]), "x = 'é'");
    EXPECT_EQ(body[1]->lineno, 2);
    EXPECT_EQ(body[1]->end_lineno, 3);
    EXPECT_EQ(t.source_segment(*body[1]), "def f():\r  return \"ü\" + é");
    // A non-ASCII identifier is found by its UTF-8 name.
    const Node* name = find(t, Kind::Name, "é");
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(t.source_segment(*name), "é");
    EXPECT_EQ(body[2]->lineno, 5);
    EXPECT_EQ(t.source_segment(*body[2]), "y = (1,\r\n     2)");
    EXPECT_EQ(t.source_segment(t.root()), "");  // Module has no position
    EXPECT_EQ(t.line_offset(2), 10u);
    EXPECT_EQ(t.line_offset(3), 19u);
}

// ---- fidelity against CPython's own ast module ------------------------------------------------

TEST(PyastFidelity, DumpMatchesPythonAst) {
    // The test is skipped, not failed, on machines without that interpreter.
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    TempDir dir;
    std::vector<std::string> paths;
    write_file(dir.path / "sample.py", SAMPLE);
    paths.push_back((dir.path / "sample.py").string());
    // This sample has CR LF endings and non-ASCII text inside a method.
    write_file(dir.path / "crlf.py", "import os\r\nclass A:\r\n  def f(self): return 'ä'\r\n\r\nx = [\r\n 1]\r\n");
    paths.push_back((dir.path / "crlf.py").string());
    // Both sides must print the same ERROR line, so our message must equal str() of Python's
    // SyntaxError.
    write_file(dir.path / "bad.py", "def f(:\n  pass\n");
    paths.push_back((dir.path / "bad.py").string());
    // A slice of the standard library, when present.
    std::vector<std::string> stdlib;
    std::error_code ec;
    // The stdlib folder is fixed to python3.11; when it is absent, only the three samples are
    // compared.
    if (fs::is_directory("/usr/lib/python3.11", ec))
        for (const auto& e : fs::recursive_directory_iterator("/usr/lib/python3.11", ec))
            if (e.path().extension() == ".py") stdlib.push_back(e.path().string());
    // Sorting makes the stride pick the same files on every run, since directory order is
    // unspecified.
    std::sort(stdlib.begin(), stdlib.end());
    // Every 23rd file by default; PYAST_FIDELITY_STRIDE=1 checks them all (slow).
    std::size_t stride = 23;
    // atoi gives 0 for a non-number and max raises it to 1, so a bad value checks every file
    // instead of never advancing.
    if (const char* e = std::getenv("PYAST_FIDELITY_STRIDE")) stride = std::max(1, std::atoi(e));
    for (std::size_t i = 0; i < stdlib.size(); i += stride) paths.push_back(stdlib[i]);

    write_file(dir.path / "dump.py", PY_DUMP);
    // -I runs Python isolated from PYTHON* variables and the user's site folder, so local settings
    // cannot change its output.
    std::string cmd = "/usr/bin/python3 -I " + shell_quote((dir.path / "dump.py").string());
    for (const auto& p : paths) cmd += " " + shell_quote(p);
    // One interpreter process dumps all the files at once.
    const std::string py = run_capture(cmd);
    ASSERT_FALSE(py.empty());

    std::string ours;
    for (const auto& p : paths) {
        ours += "=== " + p + "\n";
        const std::string source = read_file(p);
        ParseResult r = parse(source);
        if (r.ok()) ours += dump(r.tree());
        else ours += "ERROR " + r.error().message + "\n";
        // The same file cut into as many pieces as it has top-level statements.
        ParseResult pieces = detail::parse_in_pieces(source, 1);
        ASSERT_EQ(pieces.ok(), r.ok()) << p;
        if (r.ok()) EXPECT_EQ(dump(pieces.tree()), dump(r.tree())) << p;
        else EXPECT_EQ(pieces.error().message, r.error().message) << p;
    }
    // Compare line by line to report the first difference readably.
    std::istringstream a(ours), b(py);
    std::string la, lb, file;
    int line = 0;
    // Both streams are read in step, so a shorter dump shows up as a mismatch at its end.
    while (true) {
        bool ga = static_cast<bool>(std::getline(a, la));
        bool gb = static_cast<bool>(std::getline(b, lb));
        ++line;
        if (!ga && !gb) break;
        // Tracks the current file header so a failure names the file.
        if (ga && la.rfind("=== ", 0) == 0) file = la;
        ASSERT_EQ(la, lb) << "first difference at dump line " << line << " in " << file;
    }
    // More than 1000 compared lines shows that the dumps covered real trees, not just headers.
    EXPECT_GT(line, 1000);
}

// ---- syntax errors ------------------------------------------------------------------------------

TEST(PyastErrors, MessagesAreStrOfSyntaxError) {
    // Messages are exactly str() of Python's SyntaxError, with "<unknown>" as the file name, and
    // the line is the error's own.
    struct Case {
        const char* src;
        const char* message;
        int line;
    } cases[] = {
        {"x = 1\ny = 2\nz = = 3\n", "invalid syntax (<unknown>, line 3)", 3},
        {"def f(:\n  pass\n", "invalid syntax (<unknown>, line 1)", 1},
        {"x = (1,\n2\n", "'(' was never closed (<unknown>, line 1)", 1},
        {"if x:\npass\n", "expected an indented block after 'if' statement on line 1 (<unknown>, line 2)", 2},
        {"x = 1\n  y = 2\n", "unexpected indent (<unknown>, line 2)", 2},
        {"s = 'abc\n", "unterminated string literal (detected at line 1) (<unknown>, line 1)", 1},
        {"x = 1\ny = \xef\xbf\xbd\n", "invalid character '\xef\xbf\xbd' (U+FFFD) (<unknown>, line 2)", 2},
        {"\n\nfor x in y:\n  break\nelse\n", "expected ':' (<unknown>, line 5)", 5},
    };
    for (const Case& c : cases) {
        ParseResult r = parse(c.src);
        ASSERT_FALSE(r.ok()) << c.src;
        EXPECT_EQ(r.error().message, c.message) << c.src;
        EXPECT_EQ(r.error().lineno, c.line) << c.src;
    }
}

TEST(PyastErrors, ParseOrThrowThrowsWithLine) {
    try {
        parse_or_throw("a = 1\nb = (\n");
        FAIL() << "no exception";
    } catch (const PySyntaxError& e) {
        EXPECT_EQ(e.lineno, 2);
        // what() gives the same text as the parse error message.
        EXPECT_STREQ(e.what(), "'(' was never closed (<unknown>, line 2)");
    }
    EXPECT_NO_THROW(parse_or_throw("pass\n"));
}

TEST(PyastErrors, NulBytesAndInvalidUtf8) {
    // The explicit length of 20 keeps the embedded NUL, and the characters after it, in the
    // string.
    ParseResult r = parse(std::string("x = 1\ny = 2\nz = '\0'\n", 20));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().lineno, 3);
    EXPECT_EQ(r.error().message, "source code string cannot contain null bytes (<unknown>, line 3)");

    r = parse("x = 1\r\n# comment \xff\n");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().lineno, 2);
    EXPECT_EQ(r.error().message,
              "(unicode error) 'utf-8' codec can't decode byte 0xff in position 10: invalid start byte (<unknown>, line 2)");
    for (const char* bad : {"a = '\xc3'\n", "a = '\xed\xa0\x80'\n", "a = '\xc0\xaf'\n", "a = '\xf4\x90\x80\x80'\n",
                            "\n\n'\xe2\x82"}) {
        ParseResult e = parse(bad);
        ASSERT_FALSE(e.ok()) << bad;
        EXPECT_NE(e.error().message.find("(unicode error) 'utf-8' codec can't decode byte"), std::string::npos);
        EXPECT_EQ(e.error().lineno, bad[0] == '\n' ? 3 : 1);
    }
    // valid 4-byte sequences pass
    EXPECT_TRUE(parse("s = '\xf0\x9f\x90\x8d'\n").ok());
}

TEST(PyastErrors, DeepNestingNeverCrashes) {
    struct Case {
        std::string src;
        const char* needle;
    } cases[] = {
        {std::string(200000, '('), "too many nested parentheses"},
        {"x = " + std::string(1000, '[') + std::string(1000, ']'), "too many nested parentheses"},
        {"x" + [] {
             std::string s;
             for (int i = 0; i < 100000; ++i) s += ".a";
             return s;
         }(),
         "RecursionError"},
        {std::string(100000, '-') + "1", "MemoryError"},
        {[] {
             std::string s;
             for (int i = 0; i < 100000; ++i) s += "1+";
             return s + "1";
         }(),
         "RecursionError"},
        {"x = " + [] {
             std::string s;
             for (int i = 0; i < 3000; ++i) s += "not ";
             return s;
         }() + "y",
         ""},
    };
    for (const Case& c : cases) {
        ParseResult r = parse(c.src);
        ASSERT_FALSE(r.ok()) << c.src.substr(0, 40);
        EXPECT_EQ(r.error().lineno, 1);
        EXPECT_NE(r.error().message.find(c.needle), std::string::npos) << r.error().message;
        EXPECT_NE(r.error().message.find("(<unknown>, line 1)"), std::string::npos) << r.error().message;
    }
    // 10 000 nested ifs: the tokenizer's indentation limit
    std::string ifs;
    for (int i = 0; i < 10000; ++i) ifs += std::string(static_cast<std::size_t>(i), ' ') + "if x:\n";
    ifs += std::string(10000, ' ') + "pass\n";
    ParseResult r = parse(ifs);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "too many levels of indentation (<unknown>, line 101)");
    EXPECT_EQ(r.error().lineno, 101);
    // Nesting that CPython accepts converts fine (explicit stacks, no recursion here).
    std::string deep = "x = ";
    // Each of the 190 levels adds a BinOp, its operator and a constant 1, giving more than 570
    // nodes.
    for (int i = 0; i < 190; ++i) deep += "(";
    deep += "1";
    for (int i = 0; i < 190; ++i) deep += "+1)";
    ParseResult ok = parse(deep);
    ASSERT_TRUE(ok.ok()) << ok.error().message;
    EXPECT_GT(ok.tree().size(), 190u * 3);
}

TEST(PyastErrors, LargeFiles) {
    // 5 MB with few nodes and long lines: CPython's own cost grows with the node count
    // (about 1 KB of memory per node while it builds its objects), not with the bytes.
    std::string big;
    big.reserve(5u << 20);
    int defs = 0;
    while (big.size() < (5u << 20)) {
        big += "def f" + std::to_string(defs++) + "(a, b=2):\n    '''" + std::string(5000, 'd') +
               "'''\n    return a.b(c, d=[1, 2, 3])  # " + std::string(2000, 'c') + "\n\n";
    }
    ParseResult r = parse(big);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r.tree().root().body().size(), static_cast<std::size_t>(defs));
    const Node* last = r.tree().root().body().back();
    EXPECT_EQ(last->name, "f" + std::to_string(defs - 1));
    EXPECT_EQ(last->end_lineno, defs * 4 - 1);
    // The docstring text is kept whole.
    EXPECT_EQ(last->body()[0]->value()->value_text, std::string(5000, 'd'));

    ParseResult e = parse(big + "def broken(:\n");
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().message, "invalid syntax (<unknown>, line " + std::to_string(defs * 4 + 1) + ")");
    EXPECT_EQ(e.error().lineno, defs * 4 + 1);
    ParseResult g = parse(std::string(5u << 20, '@'));
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error().lineno, 1);
    std::string lines;
    for (int i = 0; i < 350000; ++i) lines += "# comment line\n";
    lines += "x = (\n";
    ParseResult c = parse(lines);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().lineno, 350001);
    EXPECT_EQ(c.error().message, "'(' was never closed (<unknown>, line 350001)");
}

// ---- threads, sharing, environment ------------------------------------------------------------

TEST(PyastThreads, ConcurrentParsesAgreeWithSerialOnes) {
    // The sources include ones that fail, one with a NUL byte, and one with 5000 blank lines, so
    // error paths also run concurrently.
    std::vector<std::string> sources = {SAMPLE, "x = (\n", "def f():\n    return 1\n", std::string("a\0b", 3),
                                        "class A:\n  pass\n" + std::string(5000, '\n') + "y = 1\n"};
    std::vector<std::string> expected;
    for (const auto& s : sources) {
        ParseResult r = parse(s);
        // The serial answer is a dump for a tree, or the message for an error.
        expected.push_back(r.ok() ? dump(r.tree()) : r.error().message);
    }
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                // (t + i) mod 5 spreads the sources so that threads parse different texts at the
                // same time.
                std::size_t k = static_cast<std::size_t>(t + i) % sources.size();
                ParseResult r = parse(sources[k]);
                if ((r.ok() ? dump(r.tree()) : r.error().message) != expected[k]) ++mismatches;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

// A thread with a small stack (CPython's parser needs about 1 MB for the worst sources) is
// served by a helper thread with a large one.
TEST(PyastThreads, SmallStackThreads) {
    struct Out {
        std::vector<std::string> messages;
        bool ok = false;
    } out;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 128 << 10 = 131,072 bytes of stack, far below the roughly 1 MB the worst sources need.
    pthread_attr_setstacksize(&attr, 128u << 10);
    pthread_t th;
    auto body = [](void* p) -> void* {
        auto* o = static_cast<Out*>(p);
        std::string minus(100000, '-');
        std::string attrs = "x";
        for (int i = 0; i < 100000; ++i) attrs += ".a";
        // The unary-minus chain and the attribute chain must fail with the same messages as on an
        // ordinary thread.
        for (const std::string& s : {minus + "1", attrs}) o->messages.push_back(parse(s).error().message);
        // 199 nested brackets must still parse on this thread.
        o->ok = parse("x = " + std::string(199, '(') + "1" + std::string(199, ')')).ok();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&th, &attr, body, &out), 0);
    // out is filled by the thread, so it is read only after the join.
    pthread_join(th, nullptr);
    pthread_attr_destroy(&attr);
    ASSERT_EQ(out.messages.size(), 2u);
    EXPECT_EQ(out.messages[0], "MemoryError: source too complex to parse (<unknown>, line 1)");
    EXPECT_EQ(out.messages[1], "RecursionError: maximum recursion depth exceeded during ast construction (<unknown>, line 1)");
    EXPECT_TRUE(out.ok);
}

TEST(PyastThreads, TreesAreSharedImmutableValues) {
    Tree a = parse_or_throw("def f():\n    pass\n");
    Tree b = a;  // shares the data
    // A copy shares the nodes, so both roots have the same address.
    EXPECT_EQ(&a.root(), &b.root());
    Tree moved = std::move(a);
    EXPECT_EQ(moved.root().body()[0]->name, "f");
    // The lambda holds its own copy, and the thread reads the shared nodes through it.
    std::thread([copy = b] { EXPECT_EQ(copy.root().body()[0]->name, "f"); }).join();
    // A default Tree is empty: it has no nodes, an empty source and zero lines.
    Tree empty;
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(empty.source(), "");
    EXPECT_EQ(empty.line_count(), 0);
}

// The interpreter is configured in isolation: a broken PYTHONHOME/PYTHONPATH and a PATH whose
// python3 is something else must not matter. Runs in a fresh process (threadsafe death-test
// style re-executes this test alone) so that this parse is the process's first.
TEST(PyastEnvironment, IsolatedFromPythonVariables) {
    // The threadsafe style re-runs the test binary for this test alone, so no earlier parse in
    // that process has set the interpreter up.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits with 0 only when the parse succeeds with both statements, even with every
    // Python variable and PATH pointing nowhere.
    EXPECT_EXIT(
        {
            setenv("PYTHONHOME", "/nonexistent", 1);
            setenv("PYTHONPATH", "/nonexistent/lib", 1);
            setenv("PYTHONSTARTUP", "/nonexistent/startup.py", 1);
            setenv("PATH", "/nonexistent/bin", 1);
            ParseResult r = parse("import os\nx = 1\n");
            std::exit(r.ok() && r.tree().root().body().size() == 2 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A leading byte-order mark is the encoding mark, not code: the tree keeps it in its source,
// line 1 starts after it, and segments come out right. compile_error is compile() to bytecode:
// it catches what parses but cannot compile, and refuses what parse() refuses in its words.
TEST(Pyast, ByteOrderMarkAndCompileErrors) {
    const std::string bom = "\xEF\xBB\xBF";
    ParseResult r = parse(bom + "x = f(1)\ny = 2\n");
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r.tree().source().substr(0, 3), bom);
    EXPECT_EQ(r.tree().line_offset(1), 3u);
    EXPECT_EQ(r.tree().line_count(), 2);
    const Node* call = r.tree().root().body()[0]->value();
    EXPECT_EQ(r.tree().source_segment(*call), "f(1)");
    // Columns are counted after the mark, and "x = " is 4 bytes.
    EXPECT_EQ(call->col_offset, 4);

    struct Case {
        std::string source;
        std::string error;  // "" when it compiles; else the start of the message
    };
    // Errors that parse() does not see, such as a late future import, a nonlocal with no binding,
    // and return outside a function, come from compiling. Errors that parse() raises are expected
    // in its exact words.
    const std::vector<Case> cases = {
        {"import os\nx = 1\n", ""},
        {bom + "from __future__ import annotations\nx: int = 1\n", ""},
        {"import os\nfrom __future__ import annotations\n", "from __future__ imports must occur at the beginning of the file"},
        {"def f():\n    nonlocal x\n", "no binding for nonlocal 'x' found"},
        {"return 1\n", "'return' outside function"},
        {"def f(:\n", parse("def f(:\n").error().message},
        {std::string("x = 1\0\n", 7), "source code string cannot contain null bytes (<unknown>, line 1)"},
        {"x = '\xff'\n", parse("x = '\xff'\n").error().message},
    };
    for (const auto& c : cases) {
        const auto err = compile_error(c.source);
        if (c.error.empty()) {
            EXPECT_FALSE(err.has_value()) << c.source << ": " << err->message;
        } else {
            ASSERT_TRUE(err.has_value()) << c.source;
            EXPECT_EQ(err->message.substr(0, c.error.size()), c.error) << c.source;
        }
    }
}

// Recently parsed texts are handed out again: only the very same text may get a kept tree, even
// when it arrives in the same buffer rewritten in place.
TEST(Pyast, AKeptTreeIsOnlyReusedForTheSameText) {
    std::string buffer = "def alpha():\n    return 1\n";
    const auto first = parse(buffer);
    ASSERT_TRUE(first.ok());
    // nodes()[1] is the def, right after the module root.
    EXPECT_EQ(first.tree().nodes()[1].name, "alpha");

    // Offset 4 with length 5 covers "alpha". The text changes while its address and length stay,
    // so reuse must compare the text itself.
    buffer.replace(4, 5, "omega");  // same length, same place in memory
    const auto second = parse(buffer);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second.tree().nodes()[1].name, "omega");
    EXPECT_EQ(second.tree().source(), buffer);

    buffer = "def broken(:\n";
    EXPECT_FALSE(parse(buffer).ok());
    EXPECT_FALSE(parse(buffer).ok()) << "an error is never answered by a kept tree";
    // The same text arriving anew still gets alpha back.
    EXPECT_EQ(parse("def alpha():\n    return 1\n").tree().nodes()[1].name, "alpha");
}

// ---- large modules are parsed in runs of top-level statements ----------------------------------

namespace {

// Everything a caller can see of a tree: dump() plus how the nodes hang together.
std::string full_dump(const Tree& t) {
    // Adds to dump() each node's index, parent index (-1 for the root), subtree end, child indices
    // and per-field slots (-1 for a null). Two trees therefore match only when they are built the
    // same way, not merely when they print alike.
    std::ostringstream out;
    out << dump(t) << "lines=" << t.line_count() << '\n';
    for (const Node& n : t.nodes()) {
        out << n.index << " p=" << (n.parent ? static_cast<long>(n.parent->index) : -1L) << " e=" << n.subtree_end
            << " k=";
        for (const Node* c : n.children) out << c->index << ',';
        for (const FieldSpan& f : n.fields) {
            out << ' ' << field_name(f.field) << '=';
            for (const Node* c : f.nodes) out << (c ? static_cast<long>(c->index) : -1L) << ',';
        }
        out << '\n';
    }
    return out.str();
}

// The first line of each piece the source is cut into when every piece may be one statement.
std::vector<int> piece_lines(std::string_view src) {
    std::vector<int> lines;
    const std::size_t start = src.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    // A piece size of 1 byte lets every top-level statement start a piece.
    for (const detail::Piece& p : detail::split_top_level(src, start, 1)) lines.push_back(p.first_line);
    return lines;
}

// Sources that put statement-like text where no statement starts.
const char* const TRICKY = "import os\n"
                           "@decorator(\n"
                           "x)\n"
                           "# a comment between decorator and def\n"
                           "@other\n"
                           "def f(a,\n"
                           "b=')'):\n"
                           "    return a\n"
                           "if os:\n"
                           "    pass\n"
                           "elif f:\n"
                           "    pass\n"
                           "else:\n"
                           "    pass\n"
                           "try:\n"
                           "    pass\n"
                           "except* ValueError:\n"
                           "    pass\n"
                           "try:\n"
                           "    pass\n"
                           "except ValueError:\n"
                           "    pass\n"
                           "else:\n"
                           "    pass\n"
                           "finally:\n"
                           "    pass\n"
                           "s = '''\n"
                           "def not_code():\n"
                           "'''\n"
                           "t = f\"{os.sep!r} ( [ {{\" + \"\"\"\n"
                           "x = 1\n"
                           "\"\"\"\n"
                           "u = [1,\n"
                           "2,\n"
                           "]  # ] ) ' \"\n"
                           "v = 1 + \\\n"
                           "2\n"
                           "w = 'a\\\n"
                           "b'\n"
                           "elsewhere = r'\\'' \n"
                           "\f\n"
                           "class K: pass\n"
                           "for i in u:\n"
                           "    pass\n"
                           "else:\n"
                           "    pass\n"
                           "last = 'é'";

}  // namespace

TEST(PyastPieces, CutOnlyWhereATopLevelStatementStarts) {
    struct Case {
        const char* what;
        std::string source;
        std::vector<int> lines;
    };
    const std::vector<Case> cases = {
        {"every statement", TRICKY, {1, 2, 9, 15, 19, 27, 30, 33, 36, 38, 40, 42, 43, 47}},
        {"CR LF and lone CR count as line ends", "a = 1\r\nb = (\r\n1)\rc = 3\n", {1, 2, 4}},
        {"a byte-order mark is not a statement", "\xEF\xBB\xBFx = 1\ny = 2\n", {1, 2}},
        {"an unclosed bracket leaves the module whole", "a = 1\nb = (\nc = 3\n", {1}},
        {"an unclosed string leaves the module whole", "a = 1\nb = 'x\nc = 3\n", {1}},
        {"a stray closing bracket leaves the module whole", "a = 1\n)\nc = 3\n", {1}},
        {"a future import that changes the tokenizer", "from __future__ import barry_as_FLUFL\nx = 1 <> 2\n", {1}},
    };
    for (const Case& c : cases) EXPECT_EQ(piece_lines(c.source), c.lines) << c.what;
    // Pieces reach the requested size before they end.
    std::string many;
    for (int i = 0; i < 100; ++i) many += "x" + std::to_string(i) + " = " + std::to_string(i) + "\n";
    // With a 200-byte minimum, each piece but the last has at least 200 bytes, and the pieces
    // follow one another without a gap up to the end of the source.
    const auto pieces = detail::split_top_level(many, 0, 200);
    ASSERT_GT(pieces.size(), 2u);
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        EXPECT_GE(pieces[i].end - pieces[i].begin, 200u);
        EXPECT_EQ(pieces[i].end, pieces[i + 1].begin);
    }
    EXPECT_EQ(pieces.back().end, many.size());
}

TEST(PyastPieces, APieceByPieceParseIsTheWholeParse) {
    const std::vector<std::string> sources = {
        TRICKY, SAMPLE, "import os\r\nclass A:\r\n  def f(self): return 'ä'\r\n\r\nx = [\r\n 1]\r\n",
        "\xEF\xBB\xBF# coding: latin-1\nx = 'ü'\ny = x\n", "a = 1\n\n\n# trailing comment\nb = 2  # no final line break"};
    for (const std::string& src : sources) {
        // size_t(-1) is the largest size, so the whole module is one piece, which serves as the
        // reference parse.
        const ParseResult whole = detail::parse_in_pieces(src, std::size_t(-1));
        const ParseResult pieces = detail::parse_in_pieces(src, 1);
        ASSERT_TRUE(whole.ok()) << whole.error().message;
        ASSERT_TRUE(pieces.ok()) << pieces.error().message;
        // There must be more than one piece, so the comparison really joins several trees.
        EXPECT_GT(piece_lines(src).size(), 1u);
        EXPECT_EQ(full_dump(pieces.tree()), full_dump(whole.tree())) << src;
        // The joined tree's source is the whole text, not the last piece.
        EXPECT_EQ(pieces.tree().source(), src);
    }
}

TEST(PyastPieces, AnErrorInAnyPieceIsTheWholeModulesError) {
    const std::vector<std::string> sources = {
        std::string(TRICKY) + "\ndef late(:\n    pass\n",  // a syntax error far down
        "x = 1\n    y = 2\nz = 3\n",                       // indented where no block opens
        "def f():\n    pass\nelse_ = 1\nreturn_ = (\n",      // never closed
        "x = 1\nelse:\n    pass\n",                         // an else that continues nothing
    };
    for (const std::string& src : sources) {
        const ParseResult whole = detail::parse_in_pieces(src, std::size_t(-1));
        const ParseResult pieces = detail::parse_in_pieces(src, 1);
        ASSERT_FALSE(whole.ok()) << src;
        ASSERT_FALSE(pieces.ok()) << src;
        // The message, line and offset must all match those of the one-piece parse.
        EXPECT_EQ(pieces.error().message, whole.error().message);
        EXPECT_EQ(pieces.error().lineno, whole.error().lineno);
        EXPECT_EQ(pieces.error().offset, whole.error().offset);
    }
    const ParseResult late = detail::parse_in_pieces(std::string(TRICKY) + "\ndef late(:\n", 1);
    EXPECT_EQ(late.error().message, "invalid syntax (<unknown>, line 48)");
}

// A statements-only tree is the full tree with everything below the statements left out.
TEST(PyastPieces, AStatementsTreeIsTheFullTreesStatements) {
    // Statement-level nodes are the module, statements, except handlers and match cases.
    auto is_statement = [](const Node& n) {
        return n.category == Category::Mod || n.category == Category::Stmt || n.kind == Kind::ExceptHandler ||
               n.kind == Kind::match_case;
    };
    // Describes a node by kind, position, name, segment CRC, parent kind and line, and the lines
    // of its children, so it compares across two trees without using indices.
    auto line = [](const Tree& t, const Node& n) {
        std::ostringstream out;
        out << n.type_name << ' ' << n.lineno << ':' << n.col_offset << '-' << n.end_lineno << ':' << n.end_col_offset
            << " n=" << n.name << " s=" << crc32(t.source_segment(n)) << " p="
            << (n.parent ? n.parent->type_name : "-") << (n.parent ? n.parent->lineno : 0) << " k=";
        for (const Node* c : n.children) out << c->lineno << ',';
        return out.str();
    };
    for (const std::string& src : {std::string(SAMPLE), std::string(TRICKY)}) {
        for (std::size_t piece_bytes : {std::size_t(1), std::size_t(-1)}) {
            const ParseResult full = parse(src);
            // Passing true asks parse_in_pieces for a statements-only tree, tried both as one
            // piece and cut at every statement.
            const ParseResult stmts = detail::parse_in_pieces(src, piece_bytes, true);
            ASSERT_TRUE(stmts.ok()) << stmts.error().message;
            std::vector<std::string> want, got;
            for (const Node& n : full.tree().nodes()) {
                if (!is_statement(n)) continue;
                std::string l = line(full.tree(), n);
                // Children that are not statements are not in the smaller tree.
                std::string kids;
                for (const Node* c : n.children)
                    if (is_statement(*c)) kids += std::to_string(c->lineno) + ",";
                // The full tree's line, with its children list rebuilt from statement children
                // only.
                want.push_back(l.substr(0, l.find(" k=")) + " k=" + kids);
            }
            for (const Node& n : stmts.tree().nodes()) got.push_back(line(stmts.tree(), n));
            ASSERT_EQ(got.size(), want.size());
            for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "node " << i;
            EXPECT_GT(got.size(), 20u);
        }
    }
    const ParseResult bad = parse_statements("x = 1\ndef f(:\n");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, "invalid syntax (<unknown>, line 2)");
    // A statements tree is never the one parse() hands out for the same text.
    const std::string text = "def kept_apart(a):\n    return a + 1\n";
    ASSERT_TRUE(parse_statements(text).ok());
    // Parsing the same text after parse_statements still yields expression nodes such as the Name
    // a.
    EXPECT_NE(find(parse(text).tree(), Kind::Name, "a"), nullptr);
}

// A reader taking a module run by run sees every statement where the whole tree has it: each
// run's segments are the module's bytes at the run's offset. A run that does not parse restarts
// the reader on the whole module, whose error is the one answered.
TEST(PyAst, RunsGiveTheWholeModulesStatementsAtTheirOffsets) {
    // Gives a node's type, its byte offset in the whole module and its segment text. The offset is
    // the segment's offset within the run's source plus the run's start offset.
    auto at = [](const Tree& t, const Node& n, std::size_t offset) {
        const std::string_view seg = t.source_segment(n);
        return std::string(n.type_name) + "@" + std::to_string(offset + static_cast<std::size_t>(seg.data() - t.source().data())) +
               ":" + std::string(seg);
    };
    for (const std::string& src : {std::string(SAMPLE), std::string(TRICKY)}) {
        const ParseResult full = parse_statements(src);
        ASSERT_TRUE(full.ok());
        std::vector<std::string> want, got;
        for (const Node* n : full.tree().root().body()) want.push_back(at(full.tree(), *n, 0));
        int runs = 0;
        // The first callback gets each run's tree and byte offset; the second is called on each
        // restart after a run fails.
        auto error = detail::parse_statements_in_runs(
            src, 1,
            [&](const Tree& t, std::size_t offset) {
                ++runs;
                for (const Node* n : t.root().body()) got.push_back(at(t, *n, offset));
            },
            [&] { ADD_FAILURE() << "no run should fail"; });
        ASSERT_FALSE(error) << error->message;
        // More than three runs shows that the module was really split.
        EXPECT_GT(runs, 3);
        EXPECT_EQ(got, want);
    }
    const std::string late = std::string(SAMPLE) + "\nx = = 1\n";
    int restarts = 0;
    // The syntax error in the last statement makes one run fail, which triggers exactly one
    // restart on the whole module, and that module's error is the one returned.
    auto error = detail::parse_statements_in_runs(late, 1, [](const Tree&, std::size_t) {}, [&] { ++restarts; });
    ASSERT_TRUE(error);
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(error->message, parse(late).error().message);
}
