/*
 * Checks the text-level Python editing helpers. chain_of turns a dotted path into the Chain that
 * splice uses to find the function it replaces. add_definition appends a def or class to a module
 * or class scope, and ensure_imports adds missing import lines at a computed point.
 * module_skeleton lists definitions, normalize_proposal dedents proposed code, and traceback_focus
 * maps the last line number named in error text to a definition. Rule breaks throw SurgeryError of
 * kind Refused and parser errors throw kind Syntax, each with an exact message. Most cases edit
 * the shared STORE module, and the last test repeats edits on four threads.
 */
#include "agents/surgery.hpp"

#include "common/pyast.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace tarvik::agents;
namespace pyast = tarvik::common::pyast;

namespace {

// The message of the SurgeryError an edit throws; fails the test when it does not throw or
// throws with another kind.
template <class Fn>
std::string error_of(Fn&& fn, SurgeryError::Kind kind = SurgeryError::Kind::Refused) {
    // Any exception type other than SurgeryError is not caught and reaches the test framework,
    // which fails the test. When nothing is thrown, the empty message returned also fails the
    // caller's comparison.
    try {
        fn();
    } catch (const SurgeryError& e) {
        EXPECT_EQ(e.kind, kind) << e.what();
        return e.what();
    }
    ADD_FAILURE() << "no SurgeryError";
    return {};
}

Chain chain(std::initializer_list<const char*> names) {
    Chain c;
    // Every link gets kind "?", the kind chain_of gives, so built chains compare equal to parsed
    // ones.
    for (const char* n : names) c.push_back({"?", n});
    return c;
}

const char* const STORE = R"PY(import os


class Store:
    """Keeps things."""

    # the save path
    @property
    @cached
    def save(self, path):
        return path

    async def load(self):
        return None

    class Meta:
        def tag(self):
            return "m"


def save(x):
    return x
)PY";

}  // namespace

TEST(ChainOf, TrimsSplitsAndDropsEmptyPieces) {
    // The whole text is trimmed and then split on dots, dropping empty pieces. "  A..b " gives A
    // and b, inner pieces keep their own spaces, and " . " leaves no pieces at all.
    const std::vector<std::pair<std::string, Chain>> cases = {
        {"  A..b ", chain({"A", "b"})},
        {"Outer.Inner.method", chain({"Outer", "Inner", "method"})},
        {"a . b", chain({"a ", " b"})},  // pieces keep their own spaces
        {"", {}},
        {" . ", {}},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(chain_of(text), expected) << "'" << text << "'";
        for (const auto& link : chain_of(text)) EXPECT_EQ(link.kind, "?");
    }
}

TEST(NormalizeProposal, DedentsByCommonMarginAndStripsOnlyLineFeeds) {
    // A line of spaces becomes empty and does not shorten the margin.
    EXPECT_EQ(normalize_proposal("\n\n        def f():\n   \n            return 1\n\n"), "def f():\n\n    return 1");
    // A tab never matches a space: no common margin, nothing removed.
    EXPECT_EQ(normalize_proposal("\tdef f():\n    \tpass"), "\tdef f():\n    \tpass");
    EXPECT_EQ(normalize_proposal("\tdef f():\n\t\tpass"), "def f():\n\tpass");
    // CR is not a line feed: it stays at the end of its line.
    EXPECT_EQ(normalize_proposal("  def f():\r\n      pass\r\n"), "def f():\r\n    pass\r");
    EXPECT_EQ(normalize_proposal(" \n\t\n"), "");
}

TEST(ModuleSkeleton, ListsDirectDefinitionsDepthFirst) {
    const std::string src =
        "import os\n"
        "@decorate\n"
        "class Store(Base,\n"
        "            Other):\n"
        "    def save(self, path):\n"
        "        def inner():\n"
        "            pass\n"
        "        return path\n"
        "    if DEBUG:\n"
        "        def hidden(self): pass\n"
        "    class Meta:\n"
        "        async def tag(self): ...\n"
        "def gr\xc3\xbc\xc3\x9f" "e(name)  :  \n"
        "    return name\n"
        "try:\n"
        "    def also_hidden(): pass\n"
        "except ImportError:\n"
        "    pass\n";
    // One line per definition: dotted name, middle dot, first header line, and line range. Store
    // spans 3-12: it starts at the class line, not its decorator, and ends at its last body line.
    // A trailing colon is removed but the spaces around it stay, while a one-line body is shown
    // whole. Functions nested in functions, and definitions under if or try, are left out.
    EXPECT_EQ(module_skeleton(src),
              "Store  \u00b7  class Store(Base,  [lines 3-12]\n"
              "Store.save  \u00b7  def save(self, path)  [lines 5-8]\n"
              "Store.Meta  \u00b7  class Meta  [lines 11-12]\n"
              "Store.Meta.tag  \u00b7  async def tag(self): ...  [lines 12-12]\n"
              "gr\xc3\xbc\xc3\x9f" "e  \u00b7  def gr\xc3\xbc\xc3\x9f" "e(name)    [lines 13-14]");
}

TEST(ModuleSkeleton, ReportsEmptyAndUnparseableModules) {
    EXPECT_EQ(module_skeleton("x = 1\nprint(x)\n"), "(no definitions)");
    EXPECT_EQ(module_skeleton(""), "(no definitions)");
    const std::string bad = module_skeleton("def f(:\n    pass\n");
    EXPECT_EQ(bad.rfind("(unparseable: ", 0), 0u) << bad;
    EXPECT_NE(bad.find("line 1"), std::string::npos) << bad;
    EXPECT_EQ(bad.back(), ')');
    // The string is built with an explicit length so that it keeps its NUL byte, which makes the
    // module unparseable.
    EXPECT_EQ(module_skeleton(std::string("x = 1\0\n", 7)).rfind("(unparseable: ", 0), 0u);
}

TEST(Splice, ReplacesDecoratedMethodFromItsFirstDecorator) {
    // The replaced span starts at the first decorator, so a proposal without decorators removes
    // the old ones.
    const std::string out = splice(STORE, chain({"Store", "save"}), "def save(self, path):\n    return None\n");
    const std::string expected = std::string(STORE).replace(
        std::string(STORE).find("    @property"),
        std::string("    @property\n    @cached\n    def save(self, path):\n        return path\n").size(),
        "    def save(self, path):\n        return None\n");
    EXPECT_EQ(out, expected);  // the comment above the decorators stays, the decorators go

    // The proposal's own decorator takes their place, reindented to the class body.
    const std::string with_own = splice(STORE, chain({"Store", "save"}), "@staticmethod\ndef save(path):\n    return 1");
    EXPECT_NE(with_own.find("    @staticmethod\n    def save(path):\n        return 1\n\n    async def load"),
              std::string::npos)
        << with_own;
    EXPECT_EQ(with_own.find("@cached"), std::string::npos);
}

TEST(Splice, ReindentsProposalAndEmptiesBlankLines) {
    const std::string proposal =
        "        async def tag(self):\n"
        "            '''Doc\n"
        "\n"
        "            more'''\n"
        "            \n"
        "            return 'n'\n";
    // The proposal's 8-space margin is removed and Meta's method indentation is added back to
    // every non-blank line.
    const std::string out = splice(STORE, chain({"Store", "Meta", "tag"}), proposal);
    // Continuation lines of the docstring are prefixed too; the line of spaces is empty.
    EXPECT_NE(out.find("    class Meta:\n"
                       "        async def tag(self):\n"
                       "            '''Doc\n"
                       "\n"
                       "            more'''\n"
                       "\n"
                       "            return 'n'\n"
                       "\n\ndef save(x):"),
              std::string::npos)
        << out;
}

TEST(Splice, KeepsLineEndingsOutsideTheSpanAndTheFinalLineFeedState) {
    const std::string crlf = "import os\r\n\r\nclass A:\r\n    def f(self):\r\n        return 0\r\n\r\nx = 1\r\n";
    // Lines outside the replaced span keep CR LF, while the new lines take the proposal's LF
    // endings.
    EXPECT_EQ(splice(crlf, chain({"A", "f"}), "def f(self):\n    return 1"),
              "import os\r\n\r\nclass A:\r\n    def f(self):\n        return 1\n\r\nx = 1\r\n");
    // A CR LF proposal keeps its CRs; its blank CR line becomes empty.
    EXPECT_EQ(splice(crlf, chain({"A", "f"}), "def f(self):\r\n\r\n    return 1\r\n"),
              "import os\r\n\r\nclass A:\r\n    def f(self):\r\n\n        return 1\r\n\r\nx = 1\r\n");
    // The result's final line feed follows the source, not the proposal: added when the source had
    // one, dropped when it had none.
    EXPECT_EQ(splice("def f():\n    pass", chain({"f"}), "def f():\n    return 2\n"), "def f():\n    return 2");
    EXPECT_EQ(splice("def f():\n    pass\n", chain({"f"}), "def f():\n    return 2"), "def f():\n    return 2\n");
}

TEST(Splice, TabIndentedClassAndFirstOfTwoDefinitions) {
    const std::string src = "class A:\n\tdef f(self):\n\t\treturn 1\n\tdef f(self):\n\t\treturn 2\n";
    // Tabs are reused as the indentation, and only the first of two same-named methods is
    // replaced.
    EXPECT_EQ(splice(src, chain({"A", "f"}), "def f(self):\n\treturn 9\n"),
              "class A:\n\tdef f(self):\n\t\treturn 9\n\tdef f(self):\n\t\treturn 2\n");
}

TEST(Splice, KeepsTrailingCommentAndNonAsciiNames) {
    const std::string src = "def \xc3\xa9t\xc3\xa9(x):\n    return x\n    # trailing note\n\ny = 2\n";
    // A comment after the last body statement is not part of the replaced span, and def may become
    // async def.
    EXPECT_EQ(splice(src, chain({"\xc3\xa9t\xc3\xa9"}), "async def \xc3\xa9t\xc3\xa9(x):\n    return -x"),
              "async def \xc3\xa9t\xc3\xa9(x):\n    return -x\n    # trailing note\n\ny = 2\n");
}

TEST(Splice, RefusesWithExactMessages) {
    const Chain save = chain({"Store", "save"});
    struct Case {
        Chain chain;
        std::string proposal;
        std::string message;
    };
    // Only function definitions match a chain, and the chain starts at module level. So a class
    // named Store is not found, and neither is Meta.tag, which is nested in Store. An empty chain
    // gives an empty dotted name before " not found". The proposal must hold one def whose name
    // equals the chain's last link.
    const std::vector<Case> cases = {
        {chain({"Store"}), "def Store(): pass", "Store not found"},  // a class, not a function
        {chain({"Store", "missing"}), "def missing(): pass", "Store.missing not found"},
        {chain({"Meta", "tag"}), "def tag(): pass", "Meta.tag not found"},  // not at module level
        {{}, "def f(): pass", " not found"},
        {save, "def save(): pass\ndef other(): pass", "proposal must be exactly one function definition"},
        {save, "class save: pass", "proposal must be exactly one function definition"},
        {save, "x = 1", "proposal must be exactly one function definition"},
        {save, "", "proposal must be exactly one function definition"},
        {save, "def store(self): pass", "proposal defines 'store', expected 'save'"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { splice(STORE, c.chain, c.proposal); }), c.message) << c.message;
}

TEST(Splice, FailsWithParserMessagesForModuleProposalAndResult) {
    const auto syntax = SurgeryError::Kind::Syntax;
    EXPECT_NE(error_of([] { splice("def f(:\n", chain({"f"}), "def f(): pass"); }, syntax).find("line 1"),
              std::string::npos);
    EXPECT_NE(error_of([] { splice("def f(): pass\n", chain({"f"}), "def f():\nreturn 1"); }, syntax).find("line 2"),
              std::string::npos);
    // The proposal parses alone, but a form feed inside the new indentation resets CPython's
    // column count: the result has an unindented body and must be refused.
    const std::string msg =
        error_of([] { splice("class A:\n    def f(self):\n        return 0\n", chain({"A", "f"}), "def f(self):\n\f    return 1"); },
                 syntax);
    EXPECT_NE(msg.find("line 3"), std::string::npos) << msg;
}

TEST(AddDefinition, ModuleScopeGetsTwoEmptyLinesAndOneFinalLineFeed) {
    // Trailing line feeds of the source are removed, then two empty lines, the dedented proposal
    // and one final line feed are appended.
    EXPECT_EQ(add_definition("x = 1\n\n\n\n", "", "\n  def g():\n      return 2\n\n"),
              "x = 1\n\n\ndef g():\n    return 2\n");
    EXPECT_EQ(add_definition("x = 1", "", "class K:\n    pass"), "x = 1\n\n\nclass K:\n    pass\n");
    // Only line feeds are removed from the end: a CR LF source keeps its last CR.
    EXPECT_EQ(add_definition("x = 1\r\n", "", "def g(): pass"), "x = 1\r\n\n\ndef g(): pass\n");
}

TEST(AddDefinition, ClassScopeIndentsLikeTheFirstBodyStatement) {
    const std::string src = "class A:\n    \"\"\"Doc.\"\"\"\n    x = 1\n# after\ny = 2\n";
    // The docstring is the first body statement, so its 4 spaces set the indentation. The
    // definition goes after the class's last body line, one empty line below it and before the
    // column-0 comment.
    EXPECT_EQ(add_definition(src, "A", "def m(self):\n    return self.x\n"),
              "class A:\n    \"\"\"Doc.\"\"\"\n    x = 1\n\n    def m(self):\n        return self.x\n# after\ny = 2\n");

    // Decorated first method: its def line sets the indentation; nested scope by dotted chain.
    const std::string nested = "class O:\n\tclass I:\n\t\t@d\n\t\tdef a(self): pass\nz = 0";
    // The nested scope is reached by its dotted chain. Each proposal line gets "\t\t" before its
    // own spaces, the empty line stays empty, and no final line feed is added because the source
    // had none.
    EXPECT_EQ(add_definition(nested, "O.I", "async def b(self):\n\n    pass"),
              "class O:\n\tclass I:\n\t\t@d\n\t\tdef a(self): pass\n\n\t\tasync def b(self):\n\n\t\t    pass\nz = 0");
    // Adding to Store places the class after nested Meta's last line, keeping the two empty lines
    // before the module-level save.
    EXPECT_NE(add_definition(STORE, "Store", "class Nested:\n    pass").find("            return \"m\"\n\n    class Nested:\n        pass\n\n\ndef save"),
              std::string::npos);
}

TEST(AddDefinition, RefusesWithExactMessages) {
    struct Case {
        std::string scope, proposal, message;
    };
    // The scope must be a class reachable from module level, which is why save (a function) and a
    // bare Meta both fail. A name already in the target scope is refused.
    const std::vector<Case> cases = {
        {"", "x = 1", "addition must be exactly one def or class"},
        {"", "def a(): pass\ndef b(): pass", "addition must be exactly one def or class"},
        {"", "", "addition must be exactly one def or class"},
        {"", "def save(y): pass", "'save' already exists at module scope \u2014 use changes to replace it"},
        {"", "class Store: pass", "'Store' already exists at module scope \u2014 use changes to replace it"},
        {"Nope", "def a(self): pass", "class 'Nope' not found"},
        {"save", "def a(self): pass", "class 'save' not found"},  // a function, not a class
        {"Meta", "def a(self): pass", "class 'Meta' not found"},
        {"Store", "def load(self): pass", "'Store.load' already exists \u2014 use changes to replace it"},
        {"Store", "class Meta: pass", "'Store.Meta' already exists \u2014 use changes to replace it"},
        {"Store.Meta", "def tag(self): pass", "'Store.Meta.tag' already exists \u2014 use changes to replace it"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of([&] { add_definition(STORE, c.scope, c.proposal); }), c.message) << c.message;
    // The proposal is judged before the module: a bad proposal is refused even for a broken module.
    EXPECT_EQ(error_of([] { add_definition("def (:", "", "y = 2"); }), "addition must be exactly one def or class");
    // With a valid proposal, the broken module is parsed next and fails with a Syntax error.
    EXPECT_NE(error_of([] { add_definition("def (:", "", "def y(): pass"); }, SurgeryError::Kind::Syntax).find("line 1"),
              std::string::npos);
}

TEST(EnsureImports, SkipsPresentInvalidAndNonImportEntries) {
    const std::string src = "def f():\n    import os\n    return os\n";
    // import os is treated as present even though it appears only inside a function body. The
    // other entries are not a single import statement, so each is skipped silently and nothing is
    // inserted.
    const std::vector<std::string> wanted = {"import os", "x = 1", "import (", "", "   ", "import a; import b", "if x: import y"};
    ImportsResult r = ensure_imports(src, wanted);
    EXPECT_EQ(r.source, src);
    EXPECT_TRUE(r.inserted.empty());
}

TEST(EnsureImports, InsertsAtTheRightPoint) {
    struct Case {
        std::string src, expected;
    };
    // Entries are trimmed before use. The insertion point is after the last top-level import,
    // including its continuation lines, or else after a leading docstring, or else the top. The
    // inserted line ends with LF even in a CR LF source, and a source without a final line feed
    // gets the line feed before the import instead.
    const std::vector<Case> cases = {
        // The last top-level import wins, wherever it stands.
        {"import a\nx = 1\nfrom b import (c,\n    d)\n", "import a\nx = 1\nfrom b import (c,\n    d)\nimport sys\n"},
        // A docstring counts only until an import sets the point; imports inside blocks do not.
        {"'''Doc\nmore'''\ntry:\n    import json\nexcept ImportError:\n    pass\n",
         "'''Doc\nmore'''\nimport sys\ntry:\n    import json\nexcept ImportError:\n    pass\n"},
        {"import a\n'''not a docstring'''\n", "import a\nimport sys\n'''not a docstring'''\n"},
        {"x = 1\n", "import sys\nx = 1\n"},
        {"", "import sys\n"},
        {"import a\r\nx = 1\r\n", "import a\r\nimport sys\nx = 1\r\n"},
        {"import a", "import a\nimport sys"},
    };
    for (const auto& c : cases) {
        ImportsResult r = ensure_imports(c.src, {"  import sys  "});
        EXPECT_EQ(r.source, c.expected) << c.src;
        EXPECT_EQ(r.inserted, std::vector<std::string>{"import sys"});
    }
    // Entries are compared with the source only, not with one another.
    ImportsResult twice = ensure_imports("import a\n", {"from x import y", "import a", "from x import y"});
    // Because entries are checked only against the source, a duplicate entry is inserted twice.
    EXPECT_EQ(twice.source, "import a\nfrom x import y\nfrom x import y\n");
    EXPECT_EQ(twice.inserted, (std::vector<std::string>{"from x import y", "from x import y"}));
}

TEST(EnsureImports, FailsOnUnparseableModuleOrResult) {
    const auto syntax = SurgeryError::Kind::Syntax;
    EXPECT_NE(error_of([] { ensure_imports("import (\n", {"import sys"}); }, syntax).find("line"), std::string::npos);
    // The import's statement line continues into a bracket on the next line.
    EXPECT_NE(error_of([] { ensure_imports("import os; x = (1,\n2)\n", {"import sys"}); }, syntax).find("line 2"),
              std::string::npos);
}

TEST(TracebackFocus, NamesTheInnermostDefinitionAndItsNearestClass) {
    const std::string src =
        "class Outer:\n"               // 1
        "    class Inner:\n"           // 2
        "        @dec\n"               // 3
        "        def m(self):\n"       // 4
        "            def helper():\n"  // 5
        "                return 1\n"   // 6
        "            return helper()\n"// 7
        "    def run(self):\n"         // 8
        "        return 0\n"           // 9
        "x = Outer()\n"                // 10
        "def f(): return 1\n";         // 11
    struct Case {
        std::string evidence;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"  File \"a.py\", line 9, in run\n", {"Outer.run"}},
        {"line 6", {"Inner.helper"}},
        {"line 7", {"Inner.m"}},
        {"line 2", {"Outer.Inner"}},
        {"line 3", {"Outer.Inner"}},  // a decorator line is not inside its def
        {"line 11", {"f"}},
        {"line 10", {}},
        {"Traceback: line 9\n  File \"a.py\", line\t\t 6", {"Inner.helper"}},  // the last one wins
        {"Pipeline 9", {"Outer.run"}},                                           // "line" ending a word
        {"line9 line  12  Line 9", {}},
        {"no numbers here", {}},
        {"line 99999999999999999999", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(traceback_focus(src, c.evidence), c.expected) << c.evidence;
    // An unparseable source yields no focus rather than an error.
    EXPECT_TRUE(traceback_focus("def f(:\n", "line 1").empty());
}

TEST(Surgery, ConcurrentEditsMatchSerialResults) {
    // Serial results computed first are the reference for each concurrent call.
    const std::string expected = splice(STORE, chain({"Store", "save"}), "def save(self, p):\n    return p");
    const std::string skeleton = module_skeleton(STORE);
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    // Four threads make 25 splice and skeleton calls each on the same input, and the atomic
    // counter collects any difference from the serial results.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                if (splice(STORE, chain({"Store", "save"}), "def save(self, p):\n    return p") != expected) ++mismatches;
                if (module_skeleton(STORE) != skeleton) ++mismatches;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
}
