// The designation registry: numbering, revisions, renames, deletions, the action log, the
// exact file text, opening damaged files, the start-up scan, lookups and the line map.
#include "common/atomic_file.hpp"
#include "common/stamps.hpp"
#include "project_model/designations.hpp"
#include "project_model/revision.hpp"
#include "support/temp_project.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <tuple>

namespace fs = std::filesystem;

namespace tarvik::project_model {
namespace {

using testing::TempProject;
using Entry = std::tuple<std::string, std::string, std::string>;  // action, designation, name

// The log entries appended since `from`, without their stamps.
std::vector<Entry> log_since(const DesignationManager& dm, std::size_t from) {
    std::vector<Entry> out;
    const Json log = dm.log();
    // Entries before from are skipped, and a from at or past the end gives an empty list.
    for (std::size_t i = from; i < log.size(); ++i)
        out.emplace_back(log[i]["action"], log[i]["designation"], log[i]["name"]);
    return out;
}

std::string full(const DesignationManager& dm, const std::string& key, const Chain& chain) {
    auto d = dm.designation(key, chain);
    // designation() yields nothing when the module or any link of the chain is missing; a deleted
    // function is still returned with its flag, while a deleted module is not.
    return d ? d->designation : "<none>";
}

// One class with one method plus one top-level function, so the first sync logs four additions:
// the module, the class, its method, then main.
const char* const SERVER_APP =
    "class Server:\n"
    "    def run(self):\n"
    "        return 1\n"
    "\n"
    "def main():\n"
    "    Server().run()\n";

TEST(RevisionSuffix, LetterCyclesAndRomanNumerals) {
    // Zero and negatives give no suffix; otherwise r = rev - 1 picks letter r % 26 and cycle r /
    // 26. For example 53 gives r = 52, letter a, cycle 2, "(a)(ii)", and 104 gives r = 103, letter
    // z, cycle 3. Tens are written as repeated x, so 1041 (cycle 40) gives "(xxxx)" and 1301
    // (cycle 50) gives "(xxxxx)".
    const std::vector<std::pair<long long, std::string>> table = {
        {-3, ""},         {0, ""},          {1, "(a)"},        {2, "(b)"},        {26, "(z)"},        {27, "(a)(i)"},
        {28, "(b)(i)"},   {52, "(z)(i)"},   {53, "(a)(ii)"},   {104, "(z)(iii)"}, {235, "(a)(ix)"},   {261, "(a)(x)"},
        {391, "(a)(xv)"}, {1041, "(a)(xxxx)"}, {1301, "(a)(xxxxx)"}, {26 * 14 + 1, "(a)(xiv)"}};
    for (const auto& [rev, suffix] : table) EXPECT_EQ(rev_suffix(rev), suffix) << rev;
}

TEST(RevisionSuffix, BareFormDropsOnlyLowercaseSuffixes) {
    // Only parenthesized groups of lowercase letters are removed, so "(X)" and an empty "()" stay.
    EXPECT_EQ(bare_designation("P1M2C1(a)F3(b)(ii)"), "P1M2C1F3");
    EXPECT_EQ(bare_designation("P1M2"), "P1M2");
    EXPECT_EQ(bare_designation("P1M2(X)F1()"), "P1M2(X)F1()");
}

// The sequence of edits a module lives through, checkpoint by checkpoint.
TEST(DesignationSync, LifecycleOfAModule) {
    TempProject tp;
    DesignationManager dm(tp.root());
    ASSERT_TRUE(dm.sync_module("app.py", SERVER_APP));
    EXPECT_EQ(log_since(dm, 0), (std::vector<Entry>{{"added", "P1M1", "app.py"},
                                                   {"added", "P1M1C1", "Server"},
                                                   {"added", "P1M1C1F1", "run"},
                                                   {"added", "P1M1F1", "main"}}));
    // A chain lists (kind, name) pairs from outermost to innermost; this one walks class Server,
    // then its function run.
    EXPECT_EQ(full(dm, "app.py", {{"C", "Server"}, {"F", "run"}}), "P1M1C1F1");
    for (const auto& e : dm.log()) EXPECT_EQ(e["module"], "app.py");

    // Takes a mark, syncs, and returns only the entries that this sync appended.
    auto step = [&](const std::string& text) {
        std::size_t mark = dm.log().size();
        EXPECT_TRUE(dm.sync_module("app.py", text));
        return log_since(dm, mark);
    };
    std::string text = SERVER_APP;
    // Only run's body changes, so only run is revised; revision 1 gives suffix (a) and Server is
    // untouched.
    text.replace(text.find("return 1"), 8, "return 2");
    EXPECT_EQ(step(text), (std::vector<Entry>{{"revised", "P1M1C1F1(a)", "run"}}));

    // A class's hash covers only its header line, as the exact-file test shows, so editing the
    // header revises Server. The full designation joins each level's id and suffix, hence the two
    // (a)s.
    text.replace(text.find("class Server:"), 13, "class Server(Base):");
    EXPECT_EQ(step(text), (std::vector<Entry>{{"revised", "P1M1C1(a)", "Server"}}));
    EXPECT_EQ(full(dm, "app.py", {{"C", "Server"}, {"F", "run"}}), "P1M1C1(a)F1(a)");

    // The same body under a new name is logged as a rename with a revision bump, and the name
    // field joins the old and new names with a separator.
    text.replace(text.find("def main():"), 11, "def start():");
    EXPECT_EQ(step(text), (std::vector<Entry>{{"renamed", "P1M1F1(a)", "main \xE2\x86\x92 start"}}));

    const std::string without_start = text.substr(0, text.find("def start():"));
    // A deletion is logged with the bare designation, without the (a) the record carried.
    EXPECT_EQ(step(without_start), (std::vector<Entry>{{"deleted", "P1M1F1", "start"}}));
    // util gets F2 rather than the freed F1, because the function counter is not wound back when
    // start is deleted.
    EXPECT_EQ(step(without_start + "def util():\n    pass\n"), (std::vector<Entry>{{"added", "P1M1F2", "util"}}));
    // start returns with another signature and body yet keeps F1: the deleted record is matched by
    // name, restored, and revised to (b).
    EXPECT_EQ(step(without_start + "def util():\n    pass\n\ndef start(x):\n    return x * 3\n"),
              (std::vector<Entry>{{"restored", "P1M1F1(b)", "start"}}));
    // A deleted record is still found by lookup, flagged.
    step(without_start);
    auto d = dm.designation("app.py", {{"F", "start"}});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->designation, "P1M1F1(b)");
    EXPECT_TRUE(d->record["deleted"].get<bool>());
    // The stored signature stops before the colon.
    EXPECT_EQ(dm.data["modules"]["app.py"]["functions"]["util"]["signature"], "def util()");
}

// What counts as a revision: each row is (before, after, expected log of the second save).
// Several renames in one sync move their records to the end of the bucket in the order the
// new names appear, as one move at a time would.
TEST(DesignationSync, SeveralRenamesInOneSync) {
    TempProject tp;
    DesignationManager dm(tp.root());
    const std::string before =
        "def a():\n    return 1\n\ndef b():\n    return 2\n\ndef c():\n    return 3\n\ndef d():\n    return 4\n";
    ASSERT_TRUE(dm.sync_module("m.py", before));
    const std::size_t mark = dm.log().size();
    // y carries c's body and x carries a's body, so both pair by body with those records. b and d
    // are unchanged, and e is new and takes F5 because the counter stood at 5.
    const std::string after =
        "def y():\n    return 3\n\ndef b():\n    return 2\n\ndef x():\n    return 1\n\ndef d():\n    return 4\n"
        "\ndef e():\n    return 5\n";
    ASSERT_TRUE(dm.sync_module("m.py", after));
    // The renames are logged in the order the new names appear, y before x, and the addition comes
    // last.
    EXPECT_EQ(log_since(dm, mark), (std::vector<Entry>{{"renamed", "P1M1F3(a)", "c \xE2\x86\x92 y"},
                                                      {"renamed", "P1M1F1(a)", "a \xE2\x86\x92 x"},
                                                      {"added", "P1M1F5", "e"}}));
    std::vector<std::string> order;
    for (const auto& [name, rec] : dm.data["modules"]["m.py"]["functions"].items()) order.push_back(name);
    // The unchanged b and d keep their places, the renamed records move to the end as y then x,
    // and e is appended after them.
    EXPECT_EQ(order, (std::vector<std::string>{"b", "d", "y", "x", "e"}));
    // x inherits a's F1 with one revision.
    EXPECT_EQ(full(dm, "m.py", {{"F", "x"}}), "P1M1F1(a)");
}

// Two registries over one project (the IDE's, and a git hook's tarvik-cli): each change starts
// from what the other wrote, so neither erases the other's work or reuses its numbers.
TEST(DesignationSharing, RegistriesOfOneProjectKeepEachOthersWrites) {
    TempProject tp;
    DesignationManager ide(tp.root());
    ASSERT_TRUE(ide.sync_module("a.py", "def f():\n    pass\n"));
    DesignationManager hook(tp.root());
    ASSERT_TRUE(hook.sync_module("b.py", "def g():\n    pass\n"));
    // This sync starts from the file, so c.py takes M3 past the hook's M2 and b.py is kept.
    ASSERT_TRUE(ide.sync_module("c.py", "def h():\n    pass\n"));  // the IDE has not seen b.py
    // The rename also starts from the file, so c.py survives it and z.py keeps M1.
    hook.rename_path("a.py", "z.py");                                // the hook has not seen c.py
    // update_current writes the stale flag on top of all the hook wrote; the checks below read the
    // file.
    ide.update_current("c.py", "def h():\n    return 1\n");
    const Json disk = common::parse_json(tp.read("designations.json"));
    EXPECT_EQ(disk, ide.whole());
    std::vector<std::pair<std::string, std::string>> modules;
    for (const auto& [key, rec] : disk["modules"].items()) modules.emplace_back(key, rec["id"]);
    // z.py is listed last because a renamed key is moved to the end of modules.
    EXPECT_EQ(modules, (std::vector<std::pair<std::string, std::string>>{{"b.py", "M2"}, {"c.py", "M3"}, {"z.py", "M1"}}));
    EXPECT_TRUE(disk["modules"]["c.py"]["stale"].get<bool>());
    // Three modules were numbered, so the next is 4.
    EXPECT_EQ(disk["counters"]["next_module"], 4);
    EXPECT_EQ(disk["log"].size(), 7u);  // 3 x (module, function) + the rename
}

TEST(DesignationSync, WhatRevisesWhat) {
    struct Case {
        const char* name;
        std::string before, after;
        std::vector<Entry> log;
    };
    // Decorators lie outside the hash, so changing them logs nothing, while a comment in the body
    // does. A nested change revises the outer function before the inner one, and a method change
    // leaves its class alone. Two one-line functions with different names and bodies still pair as
    // a rename. When two names vanish for one new name, the lower by code point (yy) is renamed
    // and zz is deleted after it. Moving into a class is not a rename: the addition is logged
    // before the deletion, and class deletions come before function deletions.
    const std::vector<Case> cases = {
        {"decorator change alone", "@a\ndef f():\n    pass\n", "@b\n@c\ndef f():\n    pass\n", {}},
        {"comment inside the body", "def f():\n    pass\n", "def f():\n    # why\n    pass\n",
         {{"revised", "P1M1F1(a)", "f"}}},
        {"nested change revises the enclosing function first",
         "def f():\n    def g():\n        return 1\n    return g\n", "def f():\n    def g():\n        return 2\n    return g\n",
         {{"revised", "P1M1F1(a)", "f"}, {"revised", "P1M1F1F1(a)", "g"}}},
        {"method change leaves the class alone", "class A:\n    def m(self):\n        return 1\n",
         "class A:\n    def m(self):\n        return 2\n", {{"revised", "P1M1C1F1(a)", "m"}}},
        {"one-line functions swapped are a rename", "def a(): pass\n", "def b(): return 5\n",
         {{"renamed", "P1M1F1(a)", "a \xE2\x86\x92 b"}}},
        {"rename takes the first vanished name by code point", "def zz():\n    x = 1\ndef yy():\n    x = 1\n",
         "def new():\n    x = 1\n", {{"renamed", "P1M1F2(a)", "yy \xE2\x86\x92 new"}, {"deleted", "P1M1F1", "zz"}}},
        {"a function moved into a class is a deletion and an addition", "class A:\n    pass\ndef f():\n    pass\n",
         "class A:\n    def f():\n        pass\n",
         {{"added", "P1M1C1F1", "f"}, {"deleted", "P1M1F1", "f"}}},
        {"classes are deleted before functions", "def f():\n    pass\nclass A:\n    pass\n", "x = 1\n",
         {{"deleted", "P1M1C1", "A"}, {"deleted", "P1M1F1", "f"}}},
        {"async def counts as a function", "x = 1\n", "async def f():\n    await g()\n", {{"added", "P1M1F1", "f"}}},
    };
    // A fresh TempProject and manager per case, so every case numbers from P1M1 and the mark
    // isolates the second save.
    for (const auto& c : cases) {
        TempProject tp;
        DesignationManager dm(tp.root());
        ASSERT_TRUE(dm.sync_module("m.py", c.before)) << c.name;
        std::size_t mark = dm.log().size();
        ASSERT_TRUE(dm.sync_module("m.py", c.after)) << c.name;
        EXPECT_EQ(log_since(dm, mark), c.log) << c.name;
    }
}

TEST(DesignationSync, SameNameTwiceSharesOneRecordRevisedAtEverySync) {
    TempProject tp;
    DesignationManager dm(tp.root());
    // Getter and setter share the name x, so both defs land on one record; the first sync adds it
    // and revises it with the second def, giving (a).
    const std::string text =
        "class C:\n    @property\n    def x(self):\n        return self._x\n"
        "    @x.setter\n    def x(self, v):\n        self._x = v\n";
    dm.sync_module("p.py", text);
    std::size_t mark = dm.log().size();
    // Syncing identical text revises the record once per def, giving (b) then (c), and the class
    // still holds a single x.
    dm.sync_module("p.py", text);
    EXPECT_EQ(log_since(dm, mark),
              (std::vector<Entry>{{"revised", "P1M1C1F1(b)", "x"}, {"revised", "P1M1C1F1(c)", "x"}}));
    EXPECT_EQ(dm.data["modules"]["p.py"]["classes"]["C"]["functions"].size(), 1u);
}

TEST(DesignationSync, SyntaxErrorChangesNothing) {
    TempProject tp;
    DesignationManager dm(tp.root());
    dm.sync_module("a.py", "def f():\n    pass\n");
    const Json before = dm.whole();
    const std::string file_before = tp.read("designations.json");
    std::string error;
    // A parse failure returns false, fills error with the parser's message, and leaves both memory
    // and the file untouched.
    EXPECT_FALSE(dm.sync_module("a.py", "def f(:\n", &error));
    EXPECT_EQ(error, "invalid syntax (<unknown>, line 1)");
    EXPECT_EQ(dm.whole(), before);
    EXPECT_EQ(tp.read("designations.json"), file_before);
}

TEST(IterDefs, BlocksAreTransparentLoopsAreNot) {
    // if/elif/else, try bodies and handlers, and with blocks are searched, while for, while, match
    // and except* blocks are not. For try, the body, else and finally come before the handlers. A
    // def nested in a def is not returned for the module.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"if x:\n    def a(): pass\nelif y:\n    def b(): pass\nelse:\n    def c(): pass\n", {"a", "b", "c"}},
        {"try:\n    def t(): pass\nexcept E:\n    def h1(): pass\nexcept F:\n    def h2(): pass\n"
         "else:\n    def e(): pass\nfinally:\n    def f(): pass\n",
         {"t", "e", "f", "h1", "h2"}},
        {"with a:\n    def w(): pass\n    async def aw(): pass\n", {"w", "aw"}},
        {"async def outer():\n    async with a:\n        def inner(): pass\n", {"outer"}},
        {"for i in x:\n    def no(): pass\nwhile 1:\n    def no2(): pass\n"
         "match v:\n    case 1:\n        def no3(): pass\n",
         {}},
        {"try:\n    pass\nexcept* E:\n    def no(): pass\n", {}},
        {"def a(): pass\nif __name__ == '__main__':\n    def main(): pass\nclass K: pass\n", {"a", "main", "K"}},
    };
    for (const auto& [src, names] : cases) {
        auto parsed = common::pyast::parse(src);
        ASSERT_TRUE(parsed) << src;
        std::vector<std::string> got;
        for (const auto* d : iter_defs(parsed.tree().root())) got.emplace_back(d->name);
        EXPECT_EQ(got, names) << src;
    }
    // A method's nested async with is entered for the method's own scope.
    auto parsed = common::pyast::parse("async def outer():\n    async with a:\n        def inner(): pass\n");
    // Called on a def node, iter_defs searches that def's own body, entering its async with.
    auto defs = iter_defs(parsed.tree().root());
    ASSERT_EQ(defs.size(), 1u);
    ASSERT_EQ(iter_defs(*defs[0]).size(), 1u);
    EXPECT_EQ(iter_defs(*defs[0])[0]->name, "inner");
}

// The file is compared byte for byte: member order, indentation, escapes, no final newline.
TEST(DesignationFile, ExactText) {
    TempProject tp;
    // The folder name is non-ASCII, so the project name appears escaped in the file.
    const std::string folder = tp.path("proj\xC3\xA9");
    fs::create_directories(folder);
    DesignationManager dm(folder);
    dm.sync_module("app.py", "class Server:\n    def run(self):\n        pass\n\ndef main():\n    pass\n");
    dm.sync_module("app.py", "class Server:\n    def run(self):\n        pass\n\ndef start():\n    pass\n");
    std::string text = common::read_text_file(dm.path).value();
    // Stamps differ per run, so each is replaced by TS before comparing.
    text = std::regex_replace(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)"), "TS");
    // A function's hash is taken over its def line and body without the final newline, and its
    // bhash over the body alone.
    const std::string h_run = common::sha1_text("def run(self):\n        pass");
    const std::string h_main = common::sha1_text("def main():\n    pass");
    const std::string h_start = common::sha1_text("def start():\n    pass");
    const std::string b_pass = common::sha1_text("    pass");
    const std::string file = common::sha1_text("class Server:\n    def run(self):\n        pass\n\ndef start():\n    pass\n");
    // Server's hash covers only its header line. start holds F1 at revision 1 because the rename
    // kept main's record, so the module's next_function is still 2. file_hash equals current_hash
    // because the last sync used the saved text.
    const std::string expected = R"J({
  "_schema": "tarvik.designations/1",
  "_note": "Null description/role/outline fields are completed by the configured LLM API (Tools \u25b8 Annotate\u2026). Ids: P=project, M=module, C=class, F=function/method. Revision suffixes: (a),(b)\u2026(z),(a)(i)\u2026",
  "project": {
    "id": "P1",
    "name": "proj\u00e9",
    "created": "TS",
    "updated": "TS",
    "description": null,
    "how_it_works": null,
    "outline": null
  },
  "counters": {
    "next_module": 2
  },
  "modules": {
    "app.py": {
      "id": "M1",
      "deleted": false,
      "description": null,
      "role": null,
      "major_components": null,
      "interacts_with": null,
      "next_class": 2,
      "next_function": 2,
      "classes": {
        "Server": {
          "id": "C1",
          "deleted": false,
          "revision": 0,
          "hash": ")J" + common::sha1_text("class Server:") + R"J(",
          "description": null,
          "next_class": 1,
          "next_function": 2,
          "classes": {},
          "functions": {
            "run": {
              "id": "F1",
              "deleted": false,
              "revision": 0,
              "hash": ")J" + h_run + R"J(",
              "description": null,
              "next_class": 1,
              "next_function": 1,
              "classes": {},
              "functions": {},
              "signature": "def run(self)",
              "bhash": ")J" + common::sha1_text("        pass") + R"J("
            }
          },
          "role": null,
          "bhash": ")J" + common::sha1_text("run") + R"J("
        }
      },
      "functions": {
        "start": {
          "id": "F1",
          "deleted": false,
          "revision": 1,
          "hash": ")J" + h_start + R"J(",
          "description": null,
          "next_class": 1,
          "next_function": 1,
          "classes": {},
          "functions": {},
          "signature": "def start()",
          "bhash": ")J" + b_pass + R"J("
        }
      },
      "file_hash": ")J" + file + R"J(",
      "current_hash": ")J" + file + R"J(",
      "stale": false
    }
  },
  "log": [
    {
      "ts": "TS",
      "action": "added",
      "designation": "P1M1",
      "name": "app.py",
      "module": "app.py"
    },
    {
      "ts": "TS",
      "action": "added",
      "designation": "P1M1C1",
      "name": "Server",
      "module": "app.py"
    },
    {
      "ts": "TS",
      "action": "added",
      "designation": "P1M1C1F1",
      "name": "run",
      "module": "app.py"
    },
    {
      "ts": "TS",
      "action": "added",
      "designation": "P1M1F1",
      "name": "main",
      "module": "app.py"
    },
    {
      "ts": "TS",
      "action": "renamed",
      "designation": "P1M1F1(a)",
      "name": "main \u2192 start",
      "module": "app.py"
    }
  ]
})J";
    EXPECT_EQ(text, expected);
    // The renamed function's hash differs from main's, so the rename was found without matching
    // hashes.
    EXPECT_NE(h_main, h_start);
    // Reopening reads back what was written, and saving again gives the same bytes.
    DesignationManager again(folder);
    EXPECT_EQ(again.load_error, "");
    EXPECT_EQ(again.whole(), dm.whole());
    const std::string before = common::read_text_file(dm.path).value();
    // Saving the reopened registry must reproduce the same bytes.
    again.save();
    EXPECT_EQ(common::read_text_file(dm.path).value(), before);
}

// A reopened registry keeps the log it read apart from the entries it appends; every way of
// writing must still put the whole log, in order, into the file.
TEST(DesignationFile, ReopenedRegistryWritesItsWholeLog) {
    struct Case {
        const char* what;
        std::function<void(DesignationManager&)> change;
        const char* last_action;
    };
    std::string iteration_text;
    // Three ways of writing, each checked to carry the whole earlier log into the file ahead of
    // its new entry.
    const std::vector<Case> cases = {
        {"a sync (spliced into the file's text)", [](DesignationManager& dm) { dm.sync_module("b.py", "def g():\n    pass\n"); }, "added"},
        {"a rename (whole write)", [](DesignationManager& dm) { dm.rename_path("a.py", "c.py"); }, "renamed"},
        {"an iteration (text made first)",
         [&](DesignationManager& dm) { dm.log_iteration("a.py", "a_1.py", [&](const std::string& t) { iteration_text = t; }); },
         "iteration"},
    };
    for (const Case& c : cases) {
        TempProject tp;
        Json first_log;
        {
            DesignationManager dm(tp.root());
            dm.sync_module("a.py", "def f():\n    pass\n\nclass K:\n    pass\n");
            first_log = dm.log();
        }
        // Syncing a.py logs three additions: the module, f and K.
        ASSERT_EQ(first_log.size(), 3u) << c.what;
        DesignationManager dm(tp.root());
        EXPECT_EQ(dm.log(), first_log) << c.what;
        c.change(dm);
        EXPECT_EQ(dm.write_error, "") << c.what;
        const std::string text = tp.read("designations.json");
        const Json disk = common::parse_json(text);
        EXPECT_EQ(disk, dm.whole()) << c.what;
        // The file equals its own dump at indent 2, whichever way it was written.
        EXPECT_EQ(text, common::dump_json(disk, 2)) << c.what;
        ASSERT_GT(disk["log"].size(), first_log.size()) << c.what;
        for (std::size_t i = 0; i < first_log.size(); ++i) EXPECT_EQ(disk["log"][i], first_log[i]) << c.what;
        EXPECT_EQ(disk["log"].back()["action"], c.last_action) << c.what;
        // The text given to the log_iteration callback is exactly the file's bytes.
        if (std::string(c.last_action) == "iteration") EXPECT_EQ(iteration_text, text);
        EXPECT_EQ(DesignationManager(tp.root()).log(), disk["log"]) << c.what;
    }
}

TEST(DesignationFile, NothingIsWrittenUntilTheFirstSave) {
    TempProject tp;
    DesignationManager dm(tp.root());
    EXPECT_FALSE(tp.exists("designations.json"));
    // Before any save, the project is named after the folder and module numbering starts at 1.
    EXPECT_EQ(dm.data["project"]["name"], fs::path(tp.root()).filename().string());
    EXPECT_EQ(dm.data["counters"]["next_module"], 1);
}

TEST(DesignationCurrency, AutosaveRecordsOnlyHashAndStale) {
    TempProject tp;
    DesignationManager dm(tp.root());
    dm.sync_module("a.py", "def f():\n    pass\n");
    const std::size_t log_size = dm.log().size();
    // update_current stores the text's hash and marks the module stale; revisions and the log stay
    // as they were, yet the flag is saved.
    dm.update_current("a.py", "def f():\n    return 1\n");
    const Json& m = dm.data["modules"]["a.py"];
    EXPECT_TRUE(m["stale"].get<bool>());
    EXPECT_EQ(m["current_hash"], common::sha1_text("def f():\n    return 1\n"));
    EXPECT_EQ(m["functions"]["f"]["revision"], 0);
    EXPECT_EQ(dm.log().size(), log_size);
    EXPECT_EQ(DesignationManager(tp.root()).data["modules"]["a.py"]["stale"], true);

    // The same text again writes nothing: the file keeps what was put there behind its back.
    tp.write("designations.json", "sentinel");
    dm.update_current("a.py", "def f():\n    return 1\n");
    EXPECT_EQ(tp.read("designations.json"), "sentinel");

    // Syncing the same text clears stale.
    dm.sync_module("a.py", "def f():\n    return 1\n");
    EXPECT_FALSE(dm.data["modules"]["a.py"]["stale"].get<bool>());
    dm.update_current("unknown.py", "x");  // no record: nothing happens
    EXPECT_FALSE(dm.data["modules"].contains("unknown.py"));
}

TEST(DesignationPaths, RenameAndDeleteFolders) {
    TempProject tp;
    DesignationManager dm(tp.root());
    // Creates four modules, numbered M1 to M4 in this order.
    for (const char* k : {"pkg/a.py", "pkg/sub/b.py", "pkg2/c.py", "top.py"}) dm.sync_module(k, "def f():\n    pass\n");
    std::size_t mark = dm.log().size();
    // "pkg/" with its trailing slash still selects the folder; pkg2/c.py shares the prefix but is
    // not under pkg. Moved keys go to the end in their old order.
    dm.rename_path("pkg/", "lib");
    EXPECT_EQ(log_since(dm, mark), (std::vector<Entry>{{"renamed", "P1M1", "pkg/a.py \xE2\x86\x92 lib/a.py"},
                                                      {"renamed", "P1M2", "pkg/sub/b.py \xE2\x86\x92 lib/sub/b.py"}}));
    std::vector<std::string> keys;
    for (auto it = dm.data["modules"].begin(); it != dm.data["modules"].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"pkg2/c.py", "top.py", "lib/a.py", "lib/sub/b.py"}));
    // A rename entry's module field holds the new key.
    EXPECT_EQ(dm.log().back()["module"], "lib/sub/b.py");
    EXPECT_EQ(full(dm, "lib/sub/b.py", {{"F", "f"}}), "P1M2F1");

    // A move onto an existing key replaces that record.
    dm.rename_path("top.py", "pkg2/c.py");
    // top.py's M4 now sits under the key pkg2/c.py, and the old M3 record is gone.
    EXPECT_EQ(dm.data["modules"]["pkg2/c.py"]["id"], "M4");
    EXPECT_EQ(dm.data["modules"].size(), 3u);

    mark = dm.log().size();
    dm.mark_deleted_under("lib");
    dm.mark_deleted_under("pkg");  // nothing is under pkg any more; pkg2 is not under pkg
    EXPECT_EQ(log_since(dm, mark), (std::vector<Entry>{{"deleted", "P1M1", "lib/a.py"}, {"deleted", "P1M2", "lib/sub/b.py"}}));
    EXPECT_FALSE(dm.data["modules"]["pkg2/c.py"]["deleted"].get<bool>());
    // A deleted module is not found by lookup, unlike a deleted function.
    EXPECT_FALSE(dm.designation("lib/a.py", {}));
    // Entities keep their flags; syncing the module again restores it.
    mark = dm.log().size();
    dm.sync_module("lib/a.py", "def f():\n    pass\n");
    EXPECT_EQ(log_since(dm, mark), (std::vector<Entry>{{"restored", "P1M1", "lib/a.py"}}));

    // An iteration entry carries an empty designation, and the new name is saved.
    dm.log_iteration("lib/a.py", "a_1_20260314-090507.py");
    EXPECT_EQ(dm.log().back()["action"], "iteration");
    EXPECT_EQ(dm.log().back()["designation"], "");
    EXPECT_EQ(DesignationManager(tp.root()).log().back()["name"], "a_1_20260314-090507.py");
}

TEST(DesignationScan, OpeningAProjectRegistersReportsAndReconciles) {
    TempProject tp;
    tp.write("main.py", "def main():\n    pass\n");
    tp.write("pkg/util.py", "def u():\n    pass\n");
    tp.write("pkg/tool.pyw", "x = 1\n");
    tp.write("broken.py", "def f(:\n");
    // These folders, and hidden folders such as pkg/.hidden, are passed over by the scan with
    // SCAN_SKIP_DIRS.
    for (const char* skipped : {"originals/o.py", "iterations/i.py", "Snapshots/s.py", "agents/a.py", "chats/c.py",
                                "venv/v.py", ".venv/v.py", "env/e.py", ".git/g.py", "__pycache__/p.py", "pkg/.hidden/h.py"})
        tp.write(skipped, "x = 1\n");
    tp.write("notes.txt", "not python");
    {
        DesignationManager dm(tp.root());
        // .py and .pyw files are registered; broken.py fails to parse and is left out without a
        // note, and notes.txt is not a module.
        auto notes = dm.reconcile_files(SCAN_SKIP_DIRS);
        std::sort(notes.begin(), notes.end());  // listing order within a folder is the file system's
        EXPECT_EQ(notes, (std::vector<std::string>{"registered new module: main.py",
                                                   "registered new module: pkg/tool.pyw",
                                                   "registered new module: pkg/util.py"}));
        // A folder's files come before its subfolders'.
        const Json& mods = dm.data["modules"];
        EXPECT_EQ(mods.begin().key(), "main.py");
        EXPECT_FALSE(mods.contains("broken.py"));
    }
    // Edited outside: reported once; a vanished file is deleted at the next open.
    tp.write("pkg/util.py", "def u():\n    return 2\n");
    fs::remove(tp.path("main.py"));
    {
        DesignationManager dm(tp.root());
        std::size_t mark = dm.log().size();
        // reconcile returns true when it changed something, here marking main.py deleted, and a
        // second call finds nothing.
        EXPECT_TRUE(dm.reconcile());
        EXPECT_EQ(log_since(dm, mark), (std::vector<Entry>{{"deleted", "P1M1", "main.py"}}));
        EXPECT_FALSE(dm.reconcile());
        // A file whose text differs from the registry is reported stale without being synced, so u
        // stays at revision 0.
        EXPECT_EQ(dm.reconcile_files(), (std::vector<std::string>{"stale (edited outside a checkpoint save): pkg/util.py"}));
        EXPECT_EQ(dm.data["modules"]["pkg/util.py"]["functions"]["u"]["revision"], 0);
    }
    {
        DesignationManager dm(tp.root());
        EXPECT_EQ(dm.data["modules"]["main.py"]["deleted"], true);
        // The stale flag was saved, so reopening does not report pkg/util.py again.
        EXPECT_TRUE(dm.reconcile_files().empty());  // still stale: no second report
        tp.write("main.py", "def main():\n    pass\n");
        // main.py reappearing is reported as a new module but logged as a restore of its old
        // record.
        EXPECT_EQ(dm.reconcile_files(), (std::vector<std::string>{"registered new module: main.py"}));
        EXPECT_EQ(dm.log().back()["action"], "restored");
    }
}

// Files as they come from other editors and tools, read by the start-up scan.
TEST(DesignationScan, SourceBytesAsOtherToolsWriteThem) {
    TempProject tp;
    const std::string lf = "def f():\n    return 1\n";
    // CRLF and bare CR endings become LF before hashing, so both files hash like lf.
    tp.write("crlf.py", "def f():\r\n    return 1\r\n");
    tp.write("cr.py", "def f():\r    return 1\r");
    // Invalid UTF-8 bytes are replaced, and the expected text shows the sequence each one becomes.
    tp.write("bytes.py", "def f():\n    return '\xff\xfe'\n");
    tp.write("tabs.py", "class A:\n\tdef m(self):\n\t\tif 1:\n\t\t\treturn 1\n");
    tp.write("bom.py", "\xEF\xBB\xBF" + lf);  // the encoding mark Python strips from a file
    std::string big;
    // Each function spans four lines, the last one blank, so 2500 of them fill 10000 lines.
    for (int i = 0; i < 2500; ++i) big += "def f" + std::to_string(i) + "(a):\n    b = a\n    return b\n\n";
    tp.write("big.py", big);
    DesignationManager dm(tp.root());
    auto notes = dm.reconcile_files();
    EXPECT_EQ(notes.size(), 6u);
    const Json& mods = dm.data["modules"];
    EXPECT_EQ(mods["crlf.py"]["file_hash"], common::sha1_text(lf));
    EXPECT_EQ(mods["cr.py"]["file_hash"], common::sha1_text(lf));
    EXPECT_EQ(mods["crlf.py"]["functions"]["f"]["hash"], common::sha1_text("def f():\n    return 1"));
    EXPECT_EQ(mods["bytes.py"]["file_hash"], common::sha1_text("def f():\n    return '\xEF\xBF\xBD\xEF\xBF\xBD'\n"));
    EXPECT_EQ(mods["tabs.py"]["classes"]["A"]["functions"]["m"]["signature"], "def m(self)");
    EXPECT_EQ(mods["bom.py"]["functions"]["f"]["signature"], "def f()");
    EXPECT_EQ(mods["big.py"]["functions"].size(), 2500u);
    // next_function is one past the last id handed out.
    EXPECT_EQ(mods["big.py"]["next_function"], 2501);
    const std::string module = full(dm, "big.py", {});
    auto map = designation_line_map(big, "big.py", &dm);
    EXPECT_EQ(map.size(), 10000u);
    EXPECT_EQ(map[9999], module + "F2500");
    EXPECT_EQ(map[10000], module);
}

TEST(DesignationLookup, ChainsAndKinds) {
    TempProject tp;
    DesignationManager dm(tp.root());
    // A holds class B and method f, and B holds its own f. A top-level function is also named A;
    // classes and functions have separate buckets, so both A records exist.
    dm.sync_module("m.py", "class A:\n    class B:\n        def f(self): pass\n    def f(self): pass\ndef A(): pass\n");
    EXPECT_EQ(full(dm, "m.py", {}), "P1M1");
    EXPECT_EQ(full(dm, "m.py", {{"C", "A"}, {"C", "B"}, {"F", "f"}}), "P1M1C1C1F1");
    EXPECT_EQ(full(dm, "m.py", {{"C", "A"}, {"?", "f"}}), "P1M1C1F1");  // any kind but C looks in functions
    EXPECT_EQ(full(dm, "m.py", {{"F", "A"}}), "P1M1F1");
    // B is a class, so asking for it as a function finds nothing.
    EXPECT_EQ(full(dm, "m.py", {{"C", "A"}, {"F", "B"}}), "<none>");
    EXPECT_EQ(full(dm, "other.py", {}), "<none>");
    // record is the stored entry itself, which keeps only its local id.
    auto rec = dm.designation("m.py", {{"C", "A"}});
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->record["id"], "C1");
}

TEST(DesignationLineMap, DeepestLiveDesignationPerLine) {
    TempProject tp;
    DesignationManager dm(tp.root());
    const std::string v1 =
        "import os\n"            // 1
        "\n"                     // 2
        "class A:\n"             // 3
        "    @staticmethod\n"    // 4
        "    def f():\n"         // 5
        "        return 1\n"     // 6
        "\n"                     // 7
        "    def g(self):\n"     // 8
        "        pass\n"         // 9
        "def gone():\n"          // 10
        "    pass\n";            // 11
    dm.sync_module("m.py", v1);
    dm.sync_module("m.py", v1.substr(0, v1.find("def gone")));
    // The current text has a definition the registry has not seen, and still shows `gone`.
    const std::string now = v1 + "def fresh():\n    pass\n";
    auto map = designation_line_map(now, "m.py", &dm);
    const std::vector<std::string> expected = {"P1M1", "P1M1", "P1M1C1", "P1M1C1F1", "P1M1C1F1", "P1M1C1F1", "P1M1C1",
                                               "P1M1C1F2", "P1M1C1F2", "P1M1", "P1M1", "P1M1", "P1M1"};
    ASSERT_EQ(map.size(), expected.size());
    // The map is keyed by 1-based line number.
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(map[static_cast<int>(i + 1)], expected[i]) << i + 1;

    auto broken = designation_line_map("class A:\n    def f(:\n", "m.py", &dm);
    // When the text does not parse, every line maps to the module.
    EXPECT_EQ(broken, (LineMap{{1, "P1M1"}, {2, "P1M1"}}));
    EXPECT_TRUE(designation_line_map(now, "unknown.py", &dm).empty());
    // An unknown module or a null manager gives an empty map.
    EXPECT_TRUE(designation_line_map(now, "m.py", nullptr).empty());
    // Empty text still counts as one line.
    EXPECT_EQ(designation_line_map("", "m.py", &dm), (LineMap{{1, "P1M1"}}));
}

TEST(DesignationSkeleton, LiveRecordsOnly) {
    TempProject tp;
    DesignationManager dm(tp.root());
    dm.sync_module("m.py", "class A:\n    class In:\n        def x(self): pass\n    def m(self):\n        def inner(): pass\n"
                           "def f(): pass\ndef gone(): pass\nclass Gone: pass\n");
    dm.sync_module("m.py", "class A:\n    class In:\n        def x(self): pass\n    def m(self):\n        def inner(): pass\n"
                           "def f(): pass\n");
    // The deleted gone and Gone are left out. Nested classes keep ids local to their parent (In is
    // C1 inside A), functions appear as id strings, and inner inside m is not listed.
    EXPECT_EQ(dm.skeleton_for("m.py").value(), Json::parse(R"({"module": "m.py", "id": "M1",
        "classes": {"A": {"id": "C1", "classes": {"In": {"id": "C1", "classes": {}, "functions": {"x": "F1"}}},
                          "functions": {"m": "F1"}}},
        "functions": {"f": "F1"}})"));
    // An unknown module gives an empty result.
    EXPECT_FALSE(dm.skeleton_for("none.py"));
}

// A registry file that cannot serve is set aside byte for byte, reported, and replaced by a
// fresh registry in memory; the next save replaces it on disk.
TEST(DesignationOpen, DamagedFilesAreSetAside) {
    // The cases span text that fails to parse and parsed values of the wrong shape: at the top
    // level, in a counter, in a record, and in a nested bucket.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"truncated", R"({"_schema": "tarvik.designations/1", "project": {"id": "P1")"},
        {"empty", ""},
        {"not JSON", "designations"},
        {"invalid UTF-8", "{\"project\": \"\xff\"}"},
        {"top-level array", "[1, 2]"},
        {"modules is a list", R"({"project": {}, "counters": {"next_module": 1}, "modules": [], "log": []})"},
        {"log missing", R"({"project": {}, "counters": {"next_module": 1}, "modules": {}})"},
        {"counter not an integer", R"({"project": {}, "counters": {"next_module": "2"}, "modules": {}, "log": []})"},
        {"record without id",
         R"({"project": {}, "counters": {"next_module": 2}, "modules": {"a.py": {"deleted": false}}, "log": []})"},
        {"nested revision is text",
         R"({"project": {}, "counters": {"next_module": 2}, "modules": {"a.py": {"id": "M1", "functions":
             {"f": {"id": "F1", "revision": "1"}}}}, "log": []})"},
        {"bucket is a list",
         R"({"project": {}, "counters": {"next_module": 2}, "modules": {"a.py": {"id": "M1", "classes": []}}, "log": []})"},
    };
    for (const auto& [name, bytes] : cases) {
        TempProject tp;
        tp.write("designations.json", bytes);
        DesignationManager dm(tp.root());
        EXPECT_EQ(dm.load_error.rfind("designations.json is DAMAGED (", 0), 0u) << name << ": " << dm.load_error;
        std::smatch m;
        // The backup name ends in digit groups taken from the clock, so it is captured here to
        // read the copy back.
        ASSERT_TRUE(std::regex_search(dm.load_error, m,
                                      std::regex(" \xE2\x80\x94 the damaged file was preserved as (designations\\.json\\.corrupt_"
                                                 "\\d{8}-\\d{6}) and a fresh index was started$")))
            << name << ": " << dm.load_error;
        EXPECT_EQ(tp.read(m[1].str()), bytes) << name;
        EXPECT_EQ(tp.read("designations.json"), bytes) << name;  // untouched until a save
        // The fresh registry numbers from M1, and its save replaces the damaged file, so a reopen
        // reports no error.
        ASSERT_TRUE(dm.sync_module("a.py", "x = 1\n"));
        EXPECT_EQ(dm.data["modules"]["a.py"]["id"], "M1") << name;
        EXPECT_EQ(DesignationManager(tp.root()).load_error, "") << name;
    }
}

TEST(DesignationOpen, UnreadableFileIsReportedWithoutBackup) {
    TempProject tp;
    // A directory in the file's place cannot be read, so the error quotes the system's reason and
    // no backup is made.
    fs::create_directories(tp.path("designations.json"));
    DesignationManager dm(tp.root());
    EXPECT_EQ(dm.load_error, "designations.json unreadable: Is a directory");
    EXPECT_EQ(dm.data["counters"]["next_module"], 1);
    EXPECT_FALSE(dm.save());  // a failed write is not raised
    EXPECT_NE(dm.write_error, "");
    // The sync reports success in memory, while write_error names the file it could not write.
    EXPECT_TRUE(dm.sync_module("a.py", "x = 1\n"));  // synced in memory; the reason is kept
    EXPECT_NE(dm.write_error.find("designations.json"), std::string::npos) << dm.write_error;
}

TEST(DesignationOpen, ReadOnlyOpenReportsDamageAndCopiesNothing) {
    TempProject tp;
    tp.write("designations.json", "[1, 2]");
    // A ReadOnly open reports the damage with a different ending, refuses to save, and creates no
    // backup.
    DesignationManager dm(tp.root(), RegistryAccess::ReadOnly);
    EXPECT_EQ(dm.load_error.rfind("designations.json is DAMAGED (the top-level value is not an object) \xE2\x80\x94 left as it is", 0),
              0u)
        << dm.load_error;
    EXPECT_FALSE(dm.save());
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tp.root())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"designations.json"});
    EXPECT_EQ(tp.read("designations.json"), "[1, 2]");
}

// Annotation replies are applied member by member; anything of an unexpected type is skipped.
TEST(DesignationAnnotation, ApplyingAReply) {
    TempProject tp;
    DesignationManager dm(tp.root());
    dm.sync_module("m.py", "class A:\n    class B:\n        def n(self): pass\n    def m(self): pass\n    def k(self): pass\n"
                           "    def j(self): pass\ndef f(): pass\ndef g(): pass\ndef gone(): pass\n");
    dm.sync_module("m.py", "class A:\n    class B:\n        def n(self): pass\n    def m(self): pass\n    def k(self): pass\n"
                           "    def j(self): pass\ndef f(): pass\ndef g(): pass\n");
    Json& fns = dm.data["modules"]["m.py"]["classes"]["A"]["functions"];
    fns["k"]["description"] = "keep me";
    fns["j"]["description"] = "clear me";
    dm.data["modules"]["m.py"]["role"] = "old role";
    // The reply mixes valid members with wrong types, nulls, objects in place of strings, and
    // unknown names.
    dm.apply_annotation("m.py", Json::parse(R"({
        "description": "a module", "role": null, "major_components": 3, "interacts_with": ["x.py", "y.py"],
        "classes": {"A": {"description": "class A", "role": "holds",
                          "methods": {"m": "does m", "k": 42, "j": null, "missing": "ignored"},
                          "classes": {"B": {"description": "inner B", "methods": {"n": {"role": "no description"}}}}},
                    "Nope": {"description": "ignored"}},
        "functions": {"f": "does f", "g": {"description": "does g"}, "gone": "still applied to a deleted record",
                      "nothing": "ignored"}
    })"));
    const Json& mod = dm.data["modules"]["m.py"];
    EXPECT_EQ(mod["description"], "a module");
    // A null role at module level is skipped, so the old role stays.
    EXPECT_EQ(mod["role"], "old role");
    // A non-string value such as 3 is stored at module level.
    EXPECT_EQ(mod["major_components"], 3);
    EXPECT_EQ(mod["interacts_with"], Json::parse(R"(["x.py", "y.py"])"));
    EXPECT_EQ(mod["classes"]["A"]["description"], "class A");
    EXPECT_EQ(mod["classes"]["A"]["role"], "holds");
    EXPECT_EQ(fns["m"]["description"], "does m");
    // k's 42 is not text and is skipped, while j's null below clears its description.
    EXPECT_EQ(fns["k"]["description"], "keep me");
    EXPECT_TRUE(fns["j"]["description"].is_null());
    EXPECT_EQ(mod["classes"]["A"]["classes"]["B"]["description"], "inner B");
    // n is given an object without a description, so its description stays null, whereas g's
    // object supplies one.
    EXPECT_TRUE(mod["classes"]["A"]["classes"]["B"]["functions"]["n"]["description"].is_null());
    EXPECT_EQ(mod["functions"]["f"]["description"], "does f");
    EXPECT_EQ(mod["functions"]["g"]["description"], "does g");
    // A deleted record still takes its description.
    EXPECT_EQ(mod["functions"]["gone"]["description"], "still applied to a deleted record");
    // Unknown names are ignored and no record is created for them.
    EXPECT_FALSE(mod["functions"].contains("nothing"));
    EXPECT_EQ(DesignationManager(tp.root()).data["modules"]["m.py"]["description"], "a module");

    // Replies of the wrong shape change nothing and never throw.
    const Json before = dm.snapshot()["modules"];
    for (const char* bad : {R"([1, 2])", R"("text")", R"({"classes": [1], "functions": "x"})",
                            R"({"classes": {"A": "not an object"}, "functions": {"f": 5}})"})
        EXPECT_NO_THROW(dm.apply_annotation("m.py", Json::parse(bad))) << bad;
    // After the wrongly shaped replies, modules equal the snapshot taken before them.
    EXPECT_EQ(dm.snapshot()["modules"], before);
    dm.apply_annotation("none.py", Json::parse(R"({"description": "x"})"));
    // An unknown module gets no record.
    EXPECT_FALSE(dm.data["modules"].contains("none.py"));
}

}  // namespace
}  // namespace tarvik::project_model
