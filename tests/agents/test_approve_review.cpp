// The review behind Approve: rows per definition, selections written onto the disk text, the
// merge with outside edits, the refusals, and rejections reaching the next run's prompts.
#include "agents/approve_review.hpp"
#include "agents/evolution.hpp"
#include "agents/rejections.hpp"
#include "common/pyast.hpp"
#include "engine_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace tarvik;
using namespace tarvik::testing;
using agents::ApproveReview;
using agents::ReviewError;
using common::Json;

namespace {

// The imported text: the base the product was made from, and in most tests also the disk text. Its
// imports, two functions, a class with two methods and a constant give each kind of row something
// to change.
const char* const BASE =
    "import os\n"
    "\n"
    "\n"
    "def helper():\n"
    "    return 1\n"
    "\n"
    "\n"
    "def caller():\n"
    "    return os.sep\n"
    "\n"
    "\n"
    "class Store:\n"
    "    \"\"\"Keeps things.\"\"\"\n"
    "\n"
    "    def load(self):\n"
    "        return 1\n"
    "\n"
    "    def save(self):\n"
    "        return 2\n"
    "\n"
    "\n"
    "CONST = 1\n";

// The agents' product: caller now uses a new helper, save is rewritten, Store gains clear(),
// helper is gone, json is imported and CONST changed.
const char* const PRODUCT =
    "import os\n"
    "import json\n"
    "\n"
    "\n"
    "def caller():\n"
    "    return fresh(os.sep)\n"
    "\n"
    "\n"
    "def fresh(x):\n"
    "    return json.dumps(x)\n"
    "\n"
    "\n"
    "class Store:\n"
    "    \"\"\"Keeps things.\"\"\"\n"
    "\n"
    "    def load(self):\n"
    "        return 1\n"
    "\n"
    "    def save(self):\n"
    "        return self.clear()\n"
    "\n"
    "    def clear(self):\n"
    "        return 0\n"
    "\n"
    "\n"
    "CONST = 2\n";

// Flattens each row to "chain change", adding " conflict" when flagged, so one vector comparison
// checks the order, the names and the kind of change of every row.
std::vector<std::string> chains(const ApproveReview& r) {
    std::vector<std::string> out;
    for (const auto& row : r.rows) out.push_back(row.chain + " " + row.change + (row.conflict ? " conflict" : ""));
    return out;
}

// Replaces only the first occurrence. A missing `from` is recorded as a failure naming the text,
// and the string comes back unchanged so the test goes on and shows the mismatch.
std::string replace(std::string s, const std::string& from, const std::string& to) {
    const auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

// Plain substring test, used for the diff, error and merged-text checks.
bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

}  // namespace

TEST(ApproveReview, RowsPerDefinition) {
    // Disk equals base here, so nothing was edited outside: no conflicts, and outside_kept stays
    // 0.
    const ApproveReview r = agents::build_review(BASE, PRODUCT, BASE);
    // The imports row comes first, then the product's definitions in product order, and the
    // removed helper last.
    EXPECT_EQ(chains(r), (std::vector<std::string>{"(imports) added", "caller replaced", "fresh added",
                                                   "Store.save replaced", "Store.clear added", "CONST replaced",
                                                   "helper removed"}));
    const auto* save = r.row("Store.save");
    ASSERT_TRUE(save);
    EXPECT_EQ(save->kind, "method");
    // One line out and one in: "return 2" becomes "return self.clear()", as the diff text shows.
    EXPECT_EQ(save->added, 1);
    EXPECT_EQ(save->removed, 1);
    EXPECT_TRUE(contains(save->diff, "-        return 2\n+        return self.clear()\n")) << save->diff;
    EXPECT_EQ(r.row("(imports)")->kind, "imports");
    // A removed definition has no product text.
    EXPECT_EQ(r.row("helper")->product_text, "");
    EXPECT_EQ(r.outside_kept, 0);
    // With no conflicts the default selection ticks every row.
    EXPECT_EQ(r.default_selection().size(), r.rows.size());
}

TEST(ApproveReview, Selections) {
    const ApproveReview r = agents::build_review(BASE, PRODUCT, BASE);
    struct Case {
        const char* name;
        std::vector<std::string> pick;
        std::string expected;
    };
    const std::string only_save = replace(BASE, "        return 2\n", "        return self.clear()\n");
    // An empty expected text marks a pick whose result is checked by pieces, where the new
    // definitions land, rather than as a whole text.
    const std::vector<Case> cases = {
        {"all rows give the product", r.default_selection(), PRODUCT},
        {"no rows keep the disk text", {}, BASE},
        {"a subset: one method and the constant",
         {"Store.save", "Store.clear", "CONST"},
         replace(replace(BASE, "        return 2\n", "        return self.clear()\n\n    def clear(self):\n        return 0\n"),
                 "CONST = 1", "CONST = 2")},
        {"additions only", {"(imports)", "fresh", "Store.clear"}, ""},
        {"imports only", {"(imports)"}, replace(BASE, "import os\n", "import os\nimport json\n")},
        {"a removal only", {"helper"}, replace(BASE, "def helper():\n    return 1\n\n\n", "")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string got;
        // Each pick here carries the rows its code depends on, so none may be refused.
        ASSERT_NO_THROW(got = agents::apply_selection(r, c.pick));
        // Additions only: fresh after caller, json after os, and clear after save, while caller
        // and save keep their disk bodies.
        if (c.expected.empty()) {
            // fresh has no neighbour of its own on disk: it follows caller, its predecessor.
            EXPECT_TRUE(contains(got, "def caller():\n    return os.sep\n\n\ndef fresh(x):\n    return json.dumps(x)\n")) << got;
            EXPECT_TRUE(contains(got, "import os\nimport json\n")) << got;
            EXPECT_TRUE(contains(got, "        return 2\n\n    def clear(self):\n        return 0\n")) << got;
        } else {
            EXPECT_EQ(got, c.expected);
        }
        // Whatever subset was applied, the result must still compile as Python.
        EXPECT_FALSE(common::pyast::compile_error(got).has_value());
    }
}

TEST(ApproveReview, SelectionsThatNeedAnotherRowAreRefusedWithItsName) {
    const ApproveReview r = agents::build_review(BASE, PRODUCT, BASE);
    struct Case {
        std::vector<std::string> pick;
        std::string needs;
    };
    // Each pick leaves out a row its code relies on; the refusal must name that row in quotes.
    const std::vector<Case> cases = {
        {{"caller"}, "'fresh'"},                   // a call to an unticked new function
        {{"fresh"}, "'(imports)'"},                // a new import the function uses
        {{"Store.save"}, "'Store.clear'"},         // self.clear() of an unticked new method
        {{"(imports)", "caller"}, "'fresh'"},
    };
    for (const Case& c : cases) {
        try {
            // If this returns, the pick was wrongly accepted and the failure names its last row;
            // the catch checks for "needs row 'x'".
            agents::apply_selection(r, c.pick);
            ADD_FAILURE() << "accepted " << c.pick.back();
        } catch (const ReviewError& e) {
            EXPECT_TRUE(contains(e.what(), "needs row " + c.needs)) << e.what();
        }
    }
    // A chain that names no row is refused as well.
    EXPECT_THROW(agents::apply_selection(r, {"nope"}), ReviewError);
}

TEST(ApproveReview, MergesOutsideEditsByDefinition) {
    // The user edited load and added a function on disk after the import.
    const std::string disk = replace(BASE, "        return 1\n", "        return 'edited'\n") +
                             "\n\ndef mine():\n    return 'user'\n";
    // Load and mine differ only on disk and the product left them alone, so both count as outside
    // edits kept, and load gets no row.
    const ApproveReview r = agents::build_review(BASE, PRODUCT, disk);
    EXPECT_EQ(r.outside_kept, 2);
    for (const auto& row : r.rows) EXPECT_FALSE(row.conflict) << row.chain;
    EXPECT_FALSE(r.row("Store.load"));
    // The default selection takes every product change and still keeps the two outside edits.
    const std::string got = agents::apply_selection(r, r.default_selection());
    EXPECT_TRUE(contains(got, "        return 'edited'\n")) << got;
    EXPECT_TRUE(contains(got, "def mine():\n    return 'user'\n")) << got;
    EXPECT_TRUE(contains(got, "        return self.clear()\n")) << got;
    EXPECT_FALSE(contains(got, "def helper")) << got;
}

TEST(ApproveReview, ConflictsAreUntickedAndReplaceOnlyTheirDefinition) {
    const std::string disk = replace(BASE, "        return 2\n", "        return 'disk'\n");
    // Save was changed both on disk and in the product, so its row is a conflict.
    const ApproveReview r = agents::build_review(BASE, PRODUCT, disk);
    const auto* save = r.row("Store.save");
    ASSERT_TRUE(save);
    EXPECT_TRUE(save->conflict);
    // The row carries both texts, so the user can compare them.
    EXPECT_EQ(save->disk_text, "    def save(self):\n        return 'disk'\n");
    EXPECT_EQ(save->product_text, "    def save(self):\n        return self.clear()\n");
    const auto def = r.default_selection();
    // Conflicting rows start unticked, so by default the disk's own save survives.
    EXPECT_EQ(std::count(def.begin(), def.end(), "Store.save"), 0);

    const std::string kept = agents::apply_selection(r, def);
    EXPECT_TRUE(contains(kept, "return 'disk'")) << kept;
    // Ticking the conflict swaps in the product's save and nothing else; clear must be ticked too,
    // since the new save calls it.
    const std::string taken = agents::apply_selection(r, {"Store.save", "Store.clear"});
    EXPECT_EQ(taken, replace(BASE, "        return 2\n", "        return self.clear()\n\n    def clear(self):\n        return 0\n"));

    // Both sides added the same name differently: a conflict too; the same change on both is none.
    const ApproveReview both = agents::build_review(BASE, PRODUCT, std::string(BASE) + "\n\ndef fresh(x):\n    return x\n");
    // A name both sides added with different bodies conflicts.
    EXPECT_TRUE(both.row("fresh")->conflict);
    const ApproveReview same = agents::build_review(BASE, PRODUCT, replace(BASE, "CONST = 1", "CONST = 2"));
    // The same change on both sides yields no row at all.
    EXPECT_FALSE(same.row("CONST"));
}

TEST(ApproveReview, BadTexts) {
    struct Case {
        const char* name;
        std::string product, disk;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"disk no longer parses", PRODUCT, std::string(BASE) + "def broken(:\n", "the file on disk does not parse (line 23)"},
        {"product does not parse", "def x(:\n", BASE, "the product does not parse (line 1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            agents::build_review(BASE, c.product, c.disk);
            ADD_FAILURE() << "accepted";
        } catch (const ReviewError& e) {
            EXPECT_TRUE(contains(e.what(), c.message)) << e.what();
        }
    }
    // A base that no longer parses is not a reason to refuse: the disk stands in for it.
    const ApproveReview r = agents::build_review("def x(:\n", PRODUCT, BASE);
    EXPECT_TRUE(r.row("caller"));
}

TEST(ApproveReview, LineEndingsBomAndRepeatedNames) {
    // Rewrites every "\n" in the text to the given line ending.
    auto with = [](std::string s, const std::string& eol) {
        std::string out;
        for (char c : s) out += c == '\n' ? eol : std::string(1, c);
        return out;
    };
    for (const std::string eol : {"\r\n", "\r"}) {
        SCOPED_TRACE(eol == "\r" ? "lone CR" : "CR LF");
        // The disk text starts with a UTF-8 byte order mark and uses the other line ending
        // throughout.
        const std::string disk = "\xEF\xBB\xBF" + with(BASE, eol);
        const ApproveReview r = agents::build_review(BASE, PRODUCT, disk);
        EXPECT_EQ(r.rows.size(), 7u);  // line ends and the mark are not changes
        // An empty selection returns the disk text byte for byte.
        EXPECT_EQ(agents::apply_selection(r, {}), disk);
        const std::string got = agents::apply_selection(r, r.default_selection());
        // The full selection gives the product, carried in the disk's line endings and with its
        // mark kept.
        EXPECT_EQ(got, "\xEF\xBB\xBF" + with(PRODUCT, eol));
    }
    // A property and its setter share a name: the second is its own row.
    const std::string base = "class P:\n    @property\n    def x(self):\n        return 1\n\n    @x.setter\n    def x(self, v):\n        pass\n";
    const std::string product = replace(base, "        pass\n", "        self._x = v\n");
    const ApproveReview r = agents::build_review(base, product, base);
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0].chain, "P.x#2");
    EXPECT_EQ(agents::apply_selection(r, {"P.x#2"}), product);
}

TEST(Rejections, NewestDistinctPerProduct) {
    // The third, hand-built entry for m.py, rejecting x, contributes no line to the result below.
    const Json entries = Json::array({
        agents::rejection_entry("m.py", {{"a", "old reason"}, {"b", ""}}),
        agents::rejection_entry("other.py", {{"c", "elsewhere"}}),
        Json{{"designation", "m.py"}, {"verdict", "fail"}, {"rejected", Json::array({Json{{"chain", "x"}}})}},
        agents::rejection_entry("m.py", {{"a", "new\nreason"}}),
    });
    // Only m.py's entries count. a appears once, with its newest reason and the line break turned
    // into a space. b has no reason, so its line has no dash, and b's line comes before a's.
    EXPECT_EQ(agents::rejection_lines(entries, "m.py"),
              (std::vector<std::string>{"The user rejected: b", "The user rejected: a \u2014 new reason"}));
    // A limit of 1 keeps only a's line.
    EXPECT_EQ(agents::rejection_lines(entries, "m.py", 1), (std::vector<std::string>{"The user rejected: a \u2014 new reason"}));
    EXPECT_TRUE(agents::rejection_lines(entries, "none.py").empty());
    // An object instead of an array yields no lines.
    EXPECT_TRUE(agents::rejection_lines(Json::object(), "m.py").empty());
}

TEST(Rejections, ReachTheNextRunsPromptsAndItsRecord) {
    EngineFixture f;
    f.import("m.py", BASE);
    // The rejections are recorded on disk before the run, so the engine must read them from the
    // project.
    agents::record_rejections(f.project.root(), "m.py", {{"Store.save", "keep saving to disk"}, {"helper", ""}});
    const Json mission{{"objectives", Json::array({Json{{"id", "O1"}, {"goal", "g"}, {"status", "open"}}})},
                       {"builder_directive", "tidy"}};
    const Json build{{"changes", Json{{"caller", "def caller():\n    return os.sep + ''\n"}}},
                     {"additions", Json::array()}, {"imports", Json::array()}, {"summary", "s"}};
    const Json verdict{{"satisfactory", true}, {"working_percentage", 100}, {"notes", "n"}, {"message_to_mission", ""}};
    // Replies are queued in the order the run asks for them: mission, build, verdict.
    for (const Json& r : {mission, build, verdict}) f.fake.push(FakeReply::reply(json_reply(r)));
    const Json record = f.engine().run();

    const std::vector<std::string> lines = {"The user rejected: Store.save \u2014 keep saving to disk",
                                            "The user rejected: helper"};
    ASSERT_GE(f.fake.request_count(), 2u);
    // Requests 0 and 1 are the mission and builder prompts; each must carry every rejection line.
    for (std::size_t n : {0u, 1u}) {
        SCOPED_TRACE(n == 0 ? "mission" : "builder");
        for (const auto& line : lines) EXPECT_NE(f.prompt_of(n).find(line), std::string::npos) << f.prompt_of(n);
    }
    // The run's returned record lists the lines in the order they were recorded.
    EXPECT_EQ(record["rejected"], Json(lines));
    // The record written on disk lists the same lines; its path is made relative because read_json
    // takes a project-relative path.
    EXPECT_EQ(f.read_json(std::filesystem::relative(f.engine().last_run_record(), f.project.root()).string())["rejected"],
              Json(lines));
}

// The texts are cut along the base's units and only changed pieces are parsed; these are the
// shapes where a piece that looks unchanged is not, or does not stand on its own.
TEST(ApproveReview, RowsAreThoseOfAWholeParse) {
    struct Case {
        const char* name;
        std::string base, product;
        std::vector<std::string> rows;
    };
    const std::string cls = "class A:\n    def m(self):\n        return 1\n\n    def n(self):\n        return 2\n";
    const std::vector<Case> cases = {
        {"a definition grown at its end", "def f():\n    return 1\n\n\nX = 1\n", "def f():\n    return 1\n    print()\n\n\nX = 1\n",
         {"f replaced"}},
        {"an unchanged text inside a new string", "def f():\n    return 1\n", "S = \"\"\"\ndef f():\n    return 1\n\"\"\"\n",
         {"S added", "f removed"}},
        {"a method grown at its end", cls, cls + "        print()\n", {"A.n replaced"}},
        {"a method holding a string at column 0", cls,
         "class A:\n    def m(self):\n        return 1\n\n    def n(self):\n        s = \"\"\"\nraw\n\"\"\"\n        return s\n",
         {"A.n replaced"}},
        {"a decorator added", cls + "\n\nY = 2\n",
         "class A:\n    @staticmethod\n    def m():\n        return 1\n\n    def n(self):\n        return 2\n\n\nY = 2\n",
         {"A.m replaced"}},
        {"a class attribute changed", "class B:\n    x = 1\n\n    def m(self):\n        return 1\n",
         "class B:\n    x = 2\n\n    def m(self):\n        return 1\n", {"B replaced"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ApproveReview r = agents::build_review(c.base, c.product, c.base);
        EXPECT_EQ(chains(r), c.rows);
        // Every case must round-trip: all rows rebuild the product exactly, and no rows give back
        // the base.
        EXPECT_EQ(agents::apply_selection(r, r.default_selection()), c.product);
        EXPECT_EQ(agents::apply_selection(r, {}), c.base);
    }
}
