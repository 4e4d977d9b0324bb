// Snapshot bodies of a small module: the outline, open entities with folded parts, and the
// designation suffixes from a real registry.
#include "common/pyast.hpp"
#include "project_model/designations.hpp"
#include "project_model/snapshot.hpp"
#include "support/temp_project.hpp"

#include <gtest/gtest.h>

namespace tarvik::project_model {
namespace {

// The module text that both the registry and the parser read. It has a decorated top-level
// function, a class with two methods, and a function nested under an `if`. The expected outlines
// below list only the first two and the class's methods, so `cond` never shows up.
const char* const SOURCE =
    "import os\n"
    "\n"
    "@decorator\n"
    "def top(a):\n"
    "    return a\n"
    "\n"
    "class Shape:\n"
    "    def area(self):\n"
    "        return 0\n"
    "\n"
    "    def name(self):\n"
    "        return 's'\n"
    "\n"
    "if os.name:\n"
    "    def cond():\n"
    "        pass\n";

// Each test gets its own temporary project, a registry rooted in it and the parsed tree. The
// registry is synced before parsing, so the designations shown in the expected texts already exist
// when a snapshot asks for them.
struct SnapshotTest : ::testing::Test {
    testing::TempProject tp;
    DesignationManager dm{tp.root()};
    common::pyast::Tree tree;
    void SetUp() override {
        // A fatal assertion in SetUp keeps the test body from running, so a failed sync or parse
        // never reaches snapshot_body with an empty tree.
        ASSERT_TRUE(dm.sync_module("shapes.py", SOURCE));
        auto parsed = common::pyast::parse(SOURCE);
        ASSERT_TRUE(parsed);
        tree = parsed.tree();
    }
    // Fixes the module key and the registry. The last two checks of the first test call
    // snapshot_body directly so they can vary exactly those two arguments.
    std::string body(std::string_view kind, const OpenStates& states) {
        return snapshot_body(tree, kind, states, "shapes.py", &dm);
    }
};

TEST_F(SnapshotTest, OverviewListsDirectDefinitionsWithDesignations) {
    EXPECT_EQ(body("overview", {}),
              "- `def top(a)`  `[P1M1F1]`\n"
              "- `class Shape`  `[P1M1C1]`\n"
              "  - `def area(self)`  `[P1M1C1F1]`\n"
              "  - `def name(self)`  `[P1M1C1F2]`");
    // Without a registry (or a module key) the suffixes are left out.
    EXPECT_EQ(snapshot_body(tree, "overview", {}, "", &dm).find('['), std::string::npos);
    EXPECT_EQ(snapshot_body(tree, "overview", {}, "shapes.py", nullptr).find('['), std::string::npos);
}

// In open mode an entity ticked true gets a heading and a source block. Inside an open class, a
// child ticked false (area) or not listed (name) has its body replaced by `...`. An entity left
// out of the map (top) stays a plain outline line.
TEST_F(SnapshotTest, OpenShowsTickedSourceAndFoldsTheRest) {
    EXPECT_EQ(body("open", {{"Shape", true}, {"Shape.area", false}}),
              "- `def top(a)`  `[P1M1F1]`\n"
              "\n"
              "### `class Shape`  `[P1M1C1]`\n"
              "```python\n"
              "class Shape:\n"
              "    def area(self):\n"
              "        ...\n"
              "\n"
              "    def name(self):\n"
              "        ...\n"
              "```\n");
    // Ticking top shows its decorator too, so the block starts at the decorator line rather than
    // at `def`.
    EXPECT_EQ(body("open", {{"top", true}, {"Shape", true}, {"Shape.name", true}}),
              "### `def top(a)`  `[P1M1F1]`\n"
              "```python\n"
              "@decorator\n"
              "def top(a):\n"
              "    return a\n"
              "```\n"
              "\n"
              "### `class Shape`  `[P1M1C1]`\n"
              "```python\n"
              "class Shape:\n"
              "    def area(self):\n"
              "        ...\n"
              "\n"
              "    def name(self):\n"
              "        return 's'\n"
              "```\n");
}

// The message carries the written path after a fixed prefix, and the test reads the file back
// through that relative path. So the file must land under Snapshots/ in the root given as the
// third argument.
TEST_F(SnapshotTest, WritesTheFileOrSaysWhyNot) {
    const std::string file = tp.write("shapes.py", SOURCE);
    auto ok = write_snapshot(file, SOURCE, tp.root(), {}, false, "shapes.py", &dm);
    ASSERT_TRUE(ok.ok) << ok.message;
    EXPECT_EQ(ok.tag, "meta");
    EXPECT_EQ(ok.message.rfind("Snapshot \xE2\x86\x92 Snapshots/shapes_overview_", 0), 0u) << ok.message;
    const std::string rel = ok.message.substr(std::string("Snapshot \xE2\x86\x92 ").size());
    const std::string text = tp.read(rel);
    // The file starts with a title naming the module and the kind, then a line opening with an
    // underscore. The check at 100 shows that line is followed by a blank line and then the
    // outline. Unlike body() above, the file ends with a newline.
    EXPECT_EQ(text.rfind("# shapes.py \xE2\x80\x94 overview\n_", 0), 0u);
    EXPECT_TRUE(text.ends_with("  - `def name(self)`  `[P1M1C1F2]`\n"));
    EXPECT_NE(text.find("_\n\n- `def top(a)`"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');

    // The same file and registry with unparseable source give ok false, tag "err" and a
    // syntax-error message instead of a file.
    auto bad = write_snapshot(file, "def broken(:\n", tp.root(), {}, false, "shapes.py", &dm);
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.tag, "err");
    EXPECT_EQ(bad.message.rfind("Snapshot: syntax error: ", 0), 0u);

    // A regular file is passed as the root, so the snapshot folder cannot be created beneath it,
    // and the failure is reported with its own prefix.
    tp.write("blocker", "a file where the folder should go");
    auto no_dir = write_snapshot(file, SOURCE, tp.path("blocker"), {}, false, "shapes.py", &dm);
    EXPECT_FALSE(no_dir.ok);
    EXPECT_EQ(no_dir.message.rfind("Snapshot dir: ", 0), 0u);
}

}  // namespace
}  // namespace tarvik::project_model
