// Code surgery on text a careful editor would not produce: every line-end convention CPython
// accepts, one-line classes, a byte-order mark, future imports, results that parse but do not
// compile, and inputs past the size limits.
#include "agents/surgery.hpp"

#include "common/pyast.hpp"
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace tarvik::agents;
namespace pyast = tarvik::common::pyast;
using tarvik::common::normalize_newlines;

namespace {

Chain chain(std::initializer_list<const char*> names) {
    Chain c;
    for (const char* n : names) c.push_back({"?", n});
    return c;
}

// The module with its line feeds replaced: one ending for all lines, or (empty) a rotation of
// CR LF, lone CR and LF.
std::string with_endings(const std::string& lf_text, const std::string& ending) {
    static const char* const rotation[] = {"\r\n", "\r", "\n"};
    std::string out;
    int k = 0;
    for (char c : lf_text) {
        if (c != '\n') {
            out.push_back(c);
            continue;
        }
        std::string e = ending.empty() ? rotation[k++ % 3] : ending;
        // An empty line ending in LF right after a lone CR would be one CR LF break instead.
        if (e == "\n" && !out.empty() && out.back() == '\r') e = "\r\n";
        out += e;
    }
    return out;
}

std::string outcome(const std::function<std::string()>& op) {
    try {
        return op();
    } catch (const SurgeryError& e) {
        return std::string("ERROR: ") + e.what();
    }
}

}  // namespace

// Every operation gives, on CR LF, lone-CR and mixed endings, what it gives on LF text (once
// the endings are made LF again): the edit lands on the named definition, never at module level
// or twice. New lines in a lone-CR file end with CR, so no LF is mixed in.
TEST(SurgeryLineEnds, EveryOperationAgreesWithItsLineFeedResult) {
    const std::string lf = "import os\n\nclass A:\n    @dec\n    def m(self):\n        return 1\n\n    x = 2\n\ndef f():\n    pass\n";
    struct Op {
        const char* name;
        std::function<std::string(const std::string&)> run;
        bool edits = true;  // returns the module's text (else a report)
    };
    const std::vector<Op> ops = {
        {"splice method", [](const std::string& s) { return splice(s, chain({"A", "m"}), "def m(self):\n    return 2\n"); }},
        {"splice function", [](const std::string& s) { return splice(s, chain({"f"}), "def f():\n    return 3"); }},
        {"add to class", [](const std::string& s) { return add_definition(s, "A", "def n(self):\n    return 4"); }},
        {"add at module", [](const std::string& s) { return add_definition(s, "", "def g():\n    return 5"); }},
        {"imports", [](const std::string& s) { return ensure_imports(s, {"import os", "import sys"}).source; }},
        {"skeleton", [](const std::string& s) { return module_skeleton(s); }, false},
        {"focus", [](const std::string& s) { return traceback_focus(s, "File \"m.py\", line 6, in m").at(0); }, false},
    };
    for (const std::string& source : {lf, lf.substr(0, lf.size() - 1)}) {
        for (const Op& op : ops) {
            const std::string want = outcome([&] { return op.run(source); });
            ASSERT_EQ(want.rfind("ERROR", 0), std::string::npos) << op.name << ": " << want;
            for (const std::string ending : {"\r\n", "\r", ""}) {
                const std::string text = with_endings(source, ending);
                const std::string got = outcome([&] { return op.run(text); });
                EXPECT_EQ(normalize_newlines(got), want) << op.name << " with endings " << (ending.empty() ? "mixed" : ending == "\r" ? "CR" : "CR LF");
                if (!op.edits) continue;
                if (ending == "\r") {
                    EXPECT_EQ(got.find('\n'), std::string::npos) << op.name;
                }
                // Lines before the edit keep their bytes, endings included (imports edit above).
                const std::size_t head = text.find("class A:") + 9;
                if (op.name != std::string("imports")) {
                    EXPECT_EQ(got.substr(0, head), text.substr(0, head)) << op.name;
                }
            }
        }
    }
}

TEST(SurgeryHostile, OneLineClassesMarksFutureImportsCompileChecksAndSizes) {
    const std::string bom = "\xEF\xBB\xBF";
    const std::string big(MAX_MODULE_BYTES + 1, '#');
    const std::string method = "def m(self):\n    return 1";
    struct Case {
        const char* what;
        std::function<std::string()> op;
        std::string want;  // the result, or "ERROR: " and the start of the message
    };
    const std::vector<Case> cases = {
        {"one-line class", [&] { return add_definition("class A: pass\n", "A", method); },
         "class A:\n    pass\n\n    def m(self):\n        return 1\n"},
        {"one-line class, decorated, two statements and a comment",
         [&] { return add_definition("@d\nclass A(B): x = 1; y = 2  # c\nz = 3\n", "A", method); },
         "@d\nclass A(B):\n    x = 1; y = 2  # c\n\n    def m(self):\n        return 1\nz = 3\n"},
        {"nested one-line class", [&] { return add_definition("class O:\n\tclass I: pass\n", "O.I", method); },
         "class O:\n\tclass I:\n\t\tpass\n\n\t\tdef m(self):\n\t\t    return 1\n"},
        {"one-line class over two lines", [&] { return add_definition("class A: x = (1,\n 2)\n", "A", method); },
         "ERROR: class 'A' has its body on the header line"},
        {"mark: skeleton", [&] { return module_skeleton(bom + "def f(a):\n    pass\n"); },
         "f  \u00b7  def f(a)  [lines 1-2]"},
        {"mark: splice keeps it", [&] { return splice(bom + "def f():\n    pass\n", chain({"f"}), "def f():\n    return 2"); },
         bom + "def f():\n    return 2\n"},
        {"mark: imports go after it", [&] { return ensure_imports(bom + "x = 1\n", {"import sys"}).source; },
         bom + "import sys\nx = 1\n"},
        {"mark: add to class", [&] { return add_definition(bom + "class A: pass", "A", method); },
         bom + "class A:\n    pass\n\n    def m(self):\n        return 1"},
        {"future import after the docstring",
         [&] { return ensure_imports("'''Doc.'''\nimport os\n", {"from __future__ import annotations"}).source; },
         "'''Doc.'''\nfrom __future__ import annotations\nimport os\n"},
        {"future import after future imports, others after the last import",
         [&] {
             auto r = ensure_imports("from __future__ import division\nimport os\n",
                                     {"import sys", "from __future__ import annotations"});
             return r.source + "|" + r.inserted.at(0);
         },
         "from __future__ import division\nfrom __future__ import annotations\nimport os\nimport sys\n|import sys"},
        {"future import at the top of a module without docstring",
         [&] { return ensure_imports("import os\nx = 1\n", {"from __future__ import annotations"}).source; },
         "from __future__ import annotations\nimport os\nx = 1\n"},
        {"result parses but does not compile",
         [&] { return splice("def f():\n    pass\n", chain({"f"}), "def f():\n    nonlocal x\n"); },
         "ERROR: no binding for nonlocal 'x' found"},
        {"module too large: splice", [&] { return splice(big, chain({"f"}), "def f(): pass"); },
         "ERROR: module too large (8388609 bytes; the limit is 8 MB)"},
        {"module too large: add", [&] { return add_definition(big, "", "def f(): pass"); }, "ERROR: module too large"},
        {"module too large: imports", [&] { return ensure_imports(big, {"import os"}).source; }, "ERROR: module too large"},
        {"module too large: skeleton", [&] { return module_skeleton(big); },
         "(unparseable: module too large, 8388609 bytes; the limit is 8 MB)"},
        {"module too large: focus", [&] { return std::to_string(traceback_focus(big, "line 1").size()); }, "0"},
        {"proposal too large",
         [&] { return splice("def f():\n    pass\n", chain({"f"}), "def f():\n    return 1\n" + std::string(MAX_PROPOSAL_BYTES, '#')); },
         "ERROR: proposal too large"},
        {"wanted imports too large",
         [&] { return ensure_imports("x = 1\n", {"import " + std::string(MAX_PROPOSAL_BYTES, 'a')}).source; },
         "ERROR: proposal too large"},
    };
    for (const auto& c : cases) {
        const std::string got = outcome(c.op);
        if (c.want.rfind("ERROR: ", 0) == 0) {
            EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.what << ": " << got;
        } else {
            EXPECT_EQ(got, c.want) << c.what;
        }
        // Whatever an edit returns compiles, and a one-line class's method is inside the class.
        if (got.rfind("ERROR", 0) != 0 && std::string(c.what).find("one-line") != std::string::npos) {
            auto tree = pyast::parse(got);
            ASSERT_TRUE(tree.ok()) << c.what;
            EXPECT_FALSE(pyast::compile_error(got).has_value()) << c.what;
            const auto* cls = tarvik::common::locate_chain(tree.tree(), chain_of(c.what == std::string("nested one-line class") ? "O.I" : "A"));
            ASSERT_NE(cls, nullptr) << c.what;
            EXPECT_EQ(cls->body().back()->name, "m") << c.what;
        }
    }
}
