// The journal of checkpoint saves on a registry large enough to use it: a save leaves
// designations.json as it was and every registry still sees it, compaction folds it in,
// damage is read as far as it is sound, and concurrent writers lose nothing.
#include "common/atomic_file.hpp"
#include "common/json_io.hpp"
#include "common/stamps.hpp"
#include "project_model/designations.hpp"
#include "project_model/registry_journal.hpp"
#include "support/temp_project.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace tarvik::project_model {
namespace {

using common::Json;
using testing::TempProject;

std::string module_source(int i, int functions, const std::string& extra = "") {
    std::string s;
    for (int f = 0; f < functions; ++f)
        s += "def f" + std::to_string(i) + "_" + std::to_string(f) + "(x):\n    return x + " + std::to_string(f) + "\n\n";
    return s + extra;
}

// A project whose registry is past the size where saves go to the journal.
void make_large(const TempProject& tp, int modules = 14) {
    for (int i = 0; i < modules; ++i) tp.write("pkg/m" + std::to_string(i) + ".py", module_source(i, 200));
    DesignationManager dm(tp.root());
    dm.open_scan();
    ASSERT_GE(fs::file_size(dm.path), JOURNAL_FROM_BYTES);
    ASSERT_TRUE(tp.exists(JOURNAL_FILE));
}

Json functions_of(const Json& data, const std::string& key) { return data["modules"][key]["functions"]; }

TEST(RegistryJournal, AFullWriteIsTheWritersFormWithAnIndexOfEveryRecord) {
    // Past the size where the text is written piece by piece: a name that needs escapes and a
    // non-ASCII one must come out exactly as the one-string writer makes them.
    TempProject tp;
    tp.write("pkg/caf\xC3\xA9.py", "def r\xC3\xA9sum\xC3\xA9():\n    return '\\u00e9 \" \\\\'\n");
    tp.write("pkg/q\"uote.py", "class K:\n    def m(self):\n        pass\n");
    make_large(tp);
    const std::string text = tp.read("designations.json");
    DesignationManager dm(tp.root());
    EXPECT_EQ(text, common::dump_json(dm.whole(), 2));

    const JournalRead j = read_journal((fs::path(tp.root()) / JOURNAL_FILE).string());
    ASSERT_TRUE(j.header);
    const auto expected = index_registry_text(text, j.header->base, dm.log_size(),
                                              dm.data["counters"]["next_module"].get<long long>());
    ASSERT_TRUE(expected);
    EXPECT_EQ(j.header->log_count, expected->log_count);
    EXPECT_EQ(j.header->next_module, expected->next_module);
    EXPECT_EQ(j.header->project.begin, expected->project.begin);
    EXPECT_EQ(j.header->project.end, expected->project.end);
    ASSERT_EQ(j.header->modules.size(), expected->modules.size());
    ASSERT_EQ(j.header->modules.size(), 16u);
    for (const auto& [key, span] : expected->modules) {
        ASSERT_TRUE(j.header->modules.count(key)) << key;
        EXPECT_EQ(j.header->modules.at(key).begin, span.begin) << key;
        EXPECT_EQ(j.header->modules.at(key).end, span.end) << key;
    }
}

TEST(RegistryJournal, ASaveLeavesTheFileAndEveryRegistrySeesIt) {
    TempProject tp;
    make_large(tp);
    const std::string before = tp.read("designations.json");
    const std::string edited = module_source(3, 200, "def added(y):\n    return y\n");
    {
        DesignationManager ide(tp.root());
        ASSERT_TRUE(ide.sync_module("pkg/m3.py", edited));
        ASSERT_TRUE(ide.sync_module("pkg/new.py", "class K:\n    pass\n"));
        ide.update_current("pkg/m1.py", "changed outside\n");
        EXPECT_EQ(ide.write_error, "");
        EXPECT_EQ(ide.journal_pending(), 3u);
    }
    EXPECT_EQ(tp.read("designations.json"), before);  // nothing rewritten

    // A full load, a one-module command and a deferred writer's sync all start from the saves.
    DesignationManager fresh(tp.root());
    EXPECT_TRUE(functions_of(fresh.data, "pkg/m3.py").contains("added"));
    EXPECT_EQ(fresh.data["modules"]["pkg/new.py"]["id"], "M15");
    EXPECT_EQ(fresh.data["modules"]["pkg/m1.py"]["stale"], true);
    DesignationManager one(tp.root(), RegistryAccess::ReadOnly, RegistryLoad::Deferred);
    ASSERT_TRUE(one.load_module("pkg/m3.py"));
    EXPECT_EQ(one.data["modules"]["pkg/m3.py"], fresh.data["modules"]["pkg/m3.py"]);
    DesignationManager cli(tp.root(), RegistryAccess::Write, RegistryLoad::Deferred);
    ASSERT_TRUE(cli.sync_module("pkg/other.py", "def z():\n    pass\n"));
    EXPECT_EQ(tp.read("designations.json"), before);

    // Every registry that reads now agrees, number for number and log entry for log entry.
    DesignationManager after(tp.root());
    EXPECT_EQ(after.data["modules"]["pkg/other.py"]["id"], "M16");
    const std::size_t log = after.log_size();
    EXPECT_EQ(log, fresh.log_size() + 2);  // the module and its function

    // Compaction: the file now holds everything, exactly as a full write of the same data.
    ASSERT_TRUE(after.compact());
    EXPECT_EQ(after.journal_pending(), 0u);
    EXPECT_EQ(common::parse_json(tp.read("designations.json")), after.whole());
    EXPECT_EQ(tp.read("designations.json"), common::dump_json(after.whole(), 2));
    DesignationManager reread(tp.root());
    EXPECT_EQ(reread.whole(), after.whole());
}

TEST(RegistryJournal, ReplayIsIdempotentAndTheRebaseMarkerIsHonoured) {
    Json base = DesignationManager::fresh_registry("p");
    base["log"] = Json::array({Json{{"action", "a"}}});
    JournalRecord r;
    r.key = "m.py";
    r.record = Json{{"id", "M1"}, {"deleted", false}};
    r.next_module = 2;
    r.log_from = 1;
    r.log = Json::array({Json{{"action", "added"}}});
    Json once = base;
    apply_journal_record(once, r);
    Json twice = once;
    apply_journal_record(twice, r);
    EXPECT_EQ(twice, once);
    EXPECT_EQ(once["log"].size(), 2u);
    EXPECT_EQ(once["counters"]["next_module"], 2);

    common::FileSignature old_base{true, 1, 10, 500, 1000}, new_base{true, 1, 11, 700, 2000};
    JournalRead j;
    j.header = JournalHeader{};
    j.header->base = old_base;
    struct Case {
        const char* what;
        bool marker;
        common::FileSignature now;
        bool in_base;
    };
    const common::FileSignature copied_new{true, 2, 99, 700, 3000}, copied_old{true, 2, 98, 500, 3000};
    for (const Case& c : {Case{"no marker", false, new_base, false}, Case{"killed before the rename", true, old_base, false},
                          Case{"killed after the rename", true, new_base, true},
                          Case{"copied after the rename", true, copied_new, true},
                          Case{"copied before the rename", true, copied_old, false}}) {
        j.rebase = c.marker ? std::optional(new_base) : std::nullopt;
        EXPECT_EQ(journal_in_base(j, c.now), c.in_base) << c.what;
    }
}

// Damage at the journal's end or in its middle: the sound part is read, the rest reported once,
// and the next save cuts the torn tail instead of writing after it.
TEST(RegistryJournal, DamageIsReadAsFarAsItIsSound) {
    TempProject tp;
    make_large(tp);
    {
        DesignationManager dm(tp.root());
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(dm.sync_module("pkg/m" + std::to_string(i) + ".py", module_source(i, 200, "def g" + std::to_string(i) + "():\n    pass\n")));
    }
    const std::string journal = tp.read(JOURNAL_FILE);
    std::vector<std::size_t> line_ends;
    for (std::size_t p = journal.find('\n'); p != std::string::npos; p = journal.find('\n', p + 1)) line_ends.push_back(p + 1);
    ASSERT_EQ(line_ends.size(), 4u);  // header and three saves

    struct Case {
        const char* what;
        std::string text;
        int saves_kept;
    };
    std::string flipped = journal;
    flipped[line_ends[1] + 40] ^= 0x01;  // inside the second save
    const std::vector<Case> cases = {
        {"torn last line", journal.substr(0, line_ends[3] - 7), 2},
        {"flipped byte in the middle", flipped, 1},
        {"damaged header", "0000000000000000 {\"journal\": \"tarvik.designations-journal/9\"}\n" + journal.substr(line_ends[0]), 0},
    };
    for (const Case& c : cases) {
        common::atomic_write(tp.path(JOURNAL_FILE), c.text);
        DesignationManager dm(tp.root());
        EXPECT_NE(dm.journal_note, "") << c.what;
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(functions_of(dm.data, "pkg/m" + std::to_string(i) + ".py").contains("g" + std::to_string(i)), i < c.saves_kept)
                << c.what << " save " << i;
        // The next save is readable after whatever damage was there.
        ASSERT_TRUE(dm.sync_module("pkg/m9.py", module_source(9, 200, "def late():\n    pass\n"))) << c.what;
        DesignationManager again(tp.root());
        EXPECT_TRUE(functions_of(again.data, "pkg/m9.py").contains("late")) << c.what;
        EXPECT_EQ(again.journal_note, "") << c.what;
    }
}

// Registries in several threads (each its own, as separate processes are) saving modules while
// another renames folders with full writes: every save and every rename is there at the end.
TEST(RegistryJournal, ConcurrentSavesAndFullWritesLoseNothing) {
    TempProject tp;
    make_large(tp);
    const int writers = 3, saves = 8;
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([&, w] {
            DesignationManager dm(tp.root());
            for (int s = 0; s < saves; ++s)
                dm.sync_module("pkg/m" + std::to_string(w) + ".py",
                               module_source(w, 200, "def s" + std::to_string(s) + "():\n    return " + std::to_string(s) + "\n"));
        });
    threads.emplace_back([&] {
        DesignationManager dm(tp.root());
        for (int s = 0; s < saves; ++s) dm.rename_path("pkg/m" + std::to_string(5 + s % 2) + ".py", "moved/m" + std::to_string(s) + ".py");
        dm.apply_project_annotation(Json{{"description", "annotated"}});
    });
    for (auto& t : threads) t.join();
    DesignationManager dm(tp.root());
    for (int w = 0; w < writers; ++w) {
        const Json fns = functions_of(dm.data, "pkg/m" + std::to_string(w) + ".py");
        for (int s = 0; s < saves; ++s) EXPECT_TRUE(fns.contains("s" + std::to_string(s))) << w << " " << s;
        EXPECT_EQ(fns["s" + std::to_string(saves - 1)]["deleted"], false);
    }
    EXPECT_TRUE(dm.data["modules"].contains("moved/m0.py"));
    EXPECT_TRUE(dm.data["modules"].contains("moved/m1.py"));
    EXPECT_EQ(dm.data["project"]["description"], "annotated");
    // Each save added one function and deleted the one before it: the log holds every entry once.
    std::size_t adds = 0;
    for (const Json& e : dm.log())
        if (e["action"] == "added" && e["name"].get<std::string>().rfind("s", 0) == 0) ++adds;
    EXPECT_EQ(adds, static_cast<std::size_t>(writers * saves));
}

}  // namespace
}  // namespace tarvik::project_model
