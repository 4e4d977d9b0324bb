// Reading and writing the registry: the fast JSON reader agrees with nlohmann, the scan's
// no-change check agrees with the scan, a sync's spliced text equals a full rewrite, and
// concurrent writers never leave a broken file.
#include "common/atomic_file.hpp"
#include "common/chain.hpp"
#include "common/stamps.hpp"
#include "project_model/designations.hpp"
#include "project_model/json_fast.hpp"
#include "project_model/registry_splice.hpp"
#include "support/temp_project.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tarvik::project_model {
namespace {

using testing::TempProject;

// Same value (including number kinds and member order), or the same parse error.
TEST(JsonFast, AgreesWithNlohmann) {
    const std::vector<std::string> docs = {
        R"({"b": 1, "a": [true, false, null, -0, 0, 18446744073709551615, -9223372036854775808, 1.5e3, -2.25E-2]})",
        R"({"s": "plain", "e": "q\"b\\s\/ \b\f\n\r\t", "u": "\u00e9\u2192\ud83d\ude00\u0000", "raw": "é→😀"})",
        R"( [ {}, [], [[]], {"x": {}} ] )",
        "\xEF\xBB\xBF{\"bom\": 1}",
        R"({"dup": 1, "dup": 2})",
        R"({"big": 18446744073709551616, "neg": -9223372036854775809, "huge": 1e400})",
        R"("top-level string")",
        "42",
        // malformed: each must fail with nlohmann's own message
        "", "{", R"({"a": })", R"({"a": 1,})", "[1 2]", R"({"a": "\x"})", R"({"a": "\ud800"})",
        R"({"a": "\udc00x"})", "{\"a\": \"\xff\"}", "{\"a\": \"\xe2\x82\"}", "{\"a\": \"tab\there\"}", "01", "1.", "-",
        "[1] [2]", "nul", R"({"a": tru})", "\"unterminated",
    };
    for (const auto& doc : docs) {
        std::string want, got;
        common::Json a, b;
        try {
            a = common::parse_json(doc);
        } catch (const std::exception& e) {
            want = e.what();
        }
        try {
            b = parse_json_fast(doc);
        } catch (const std::exception& e) {
            got = e.what();
        }
        EXPECT_EQ(got, want) << doc;
        EXPECT_EQ(common::dump_json(b), common::dump_json(a)) << doc;
        EXPECT_EQ(b.type(), a.type()) << doc;
        if (a.is_object() && a.contains("a") && a["a"].is_array())
            for (std::size_t i = 0; i < a["a"].size(); ++i) EXPECT_EQ(b["a"][i].type(), a["a"][i].type()) << doc << " #" << i;
    }
}

TEST(JsonFast, AppendMemberKeepsOrderAndReplacesInPlace) {
    common::Json obj = common::Json::object();
    for (int i = 0; i < 100; ++i) append_member(obj, "k" + std::to_string(i), common::Json::object({{"n", i}}));
    append_member(obj, "k5", 7);
    EXPECT_EQ(obj.size(), 100u);
    EXPECT_EQ(obj.begin().key(), "k0");
    EXPECT_EQ(obj["k5"], 7);
    EXPECT_EQ(obj["k99"]["n"], 99);
    EXPECT_EQ(std::next(obj.begin(), 5).key(), "k5");
}

// The cheap check must say "nothing to do" exactly when the real scan does nothing.
// Each step is a checkpoint sync on the registry the previous steps left: the text spliced
// from the old file must be the very text a full rewrite gives, and it is what reaches disk.
TEST(RegistrySplice, SameBytesAsAFullRewrite) {
    TempProject tp;
    DesignationManager dm(tp.root());
    struct Step {
        const char* what;
        std::string key, source;
        bool delete_first = false;
    };
    const std::vector<Step> steps = {
        {"first module, empty modules and log", "a.py", "def f():\n    return 1\n"},
        {"second module appended", "pkg/b.py", "class K:\n    def m(self):\n        pass\n\ndef g():\n    pass\n"},
        {"revision of the first module", "a.py", "def f():\n    return 2\n\ndef h():\n    pass\n"},
        {"nothing changed but the stamps", "pkg/b.py", "class K:\n    def m(self):\n        pass\n\ndef g():\n    pass\n"},
        {"non-ASCII names and text", "c.py", "def caf\xC3\xA9():\n    return '\xE2\x86\x92 \xF0\x9F\x98\x80'\n"},
        {"rename in a middle module", "pkg/b.py", "class K:\n    def m(self):\n        pass\n\ndef g2():\n    pass\n"},
        {"deleted module restored", "a.py", "def f():\n    return 2\n", true},
    };
    // The same sync by a registry that reads only the module's places (a deferred one, as
    // `tarvik-cli sync` opens it) must leave the same bytes, stamps aside.
    auto unstamped = [](std::string text) {
        static const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)");
        return std::regex_replace(text, stamp, "STAMP");
    };
    TempProject focused;
    for (const Step& step : steps) {
        if (step.delete_first) dm.mark_deleted_under(step.key);
        const std::string base = common::dump_json(dm.whole(), 2);
        focused.write("designations.json", base);
        ASSERT_TRUE(dm.sync_module(step.key, step.source)) << step.what;
        const Json after = dm.whole();
        const std::string full = common::dump_json(after, 2);
        auto spliced = splice_module_sync(base, after, step.key);
        ASSERT_TRUE(spliced) << step.what;
        EXPECT_EQ(*spliced, full) << step.what;
        EXPECT_EQ(tp.read("designations.json"), full) << step.what;

        DesignationManager one(focused.root(), RegistryAccess::Write, RegistryLoad::Deferred);
        ASSERT_TRUE(one.sync_module(step.key, step.source)) << step.what;
        EXPECT_EQ(one.write_error, "") << step.what;
        EXPECT_EQ(unstamped(focused.read("designations.json")), unstamped(full)) << step.what;
    }

    // What the focused read cannot vouch for goes the full way: a hand-indented file, and a
    // damaged record of the module (set aside and reported, as any full load does).
    focused.write("designations.json", "{\n    \"modules\": {}\n}\n");
    {
        DesignationManager one(focused.root(), RegistryAccess::Write, RegistryLoad::Deferred);
        ASSERT_TRUE(one.sync_module("a.py", "def f():\n    pass\n"));
        EXPECT_NE(one.load_error.find("is DAMAGED"), std::string::npos) << one.load_error;
    }
    std::string damaged = common::dump_json(dm.whole(), 2);
    const std::string id = "\"id\": \"M1\"";
    ASSERT_NE(damaged.find(id), std::string::npos);
    damaged.replace(damaged.find(id), id.size(), "\"id\": 7");
    focused.write("designations.json", damaged);
    {
        DesignationManager one(focused.root(), RegistryAccess::Write, RegistryLoad::Deferred);
        ASSERT_TRUE(one.sync_module("a.py", "def f():\n    pass\n"));
        EXPECT_NE(one.load_error.find("is DAMAGED"), std::string::npos) << one.load_error;
    }
}

// Anything the splice cannot prove to be the writer's own form is left to the full writer.
TEST(RegistrySplice, DeclinesTextItCannotVouchFor) {
    Json before = DesignationManager::fresh_registry("p");
    Json rec = Json::object();
    rec["id"] = "M1";
    Json after = before;
    after["modules"]["a.py"] = rec;
    after["counters"]["next_module"] = 2;
    const std::string base = common::dump_json(before, 2);
    ASSERT_TRUE(splice_module_sync(base, after, "a.py"));
    auto with = [&](const std::string& from, const std::string& to) {
        std::string t = base;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"extra space", with("\"modules\": {}", "\"modules\":  {}")},
        {"tab indentation", with("\n  \"log\"", "\n\t\"log\"")},
        {"float counter", with("\"next_module\": 1", "\"next_module\": 1.0")},
        {"repeated name", with("\"log\": []", "\"log\": [],\n  \"log\": []")},
        {"trailing newline", base + "\n"},
        {"raw non-ASCII", with("\"p\"", "\"\xC3\xA9\"")},
    };
    for (const auto& [what, text] : cases) {
        EXPECT_FALSE(splice_module_sync(text, after, "a.py")) << what;
    }
    // Escapes: the writer's lower-case form is accepted, upper case is not.
    Json named = before;
    named["project"]["name"] = "\xC3\xAA";
    Json named_after = after;
    named_after["project"]["name"] = "\xC3\xAA";
    const std::string lower = common::dump_json(named, 2);
    ASSERT_NE(lower.find("\\u00ea"), std::string::npos);
    EXPECT_TRUE(splice_module_sync(lower, named_after, "a.py"));
    std::string upper = lower;
    upper.replace(upper.find("\\u00ea"), 6, "\\u00EA");
    EXPECT_FALSE(splice_module_sync(upper, named_after, "a.py"));
    // Keys the splice would have to escape go to the full writer too.
    Json quoted_after = before;
    quoted_after["modules"]["a\"b.py"] = rec;
    EXPECT_FALSE(splice_module_sync(base, quoted_after, "a\"b.py"));
}

TEST(ScanNoop, AgreesWithTheScan) {
    struct Case {
        const char* name;
        std::function<void(TempProject&)> change;  // applied after a first full scan
    };
    const std::vector<Case> cases = {
        {"unchanged", [](TempProject&) {}},
        {"edited outside", [](TempProject& tp) { tp.write("pkg/b.py", "def b():\n    return 2\n"); }},
        {"new module", [](TempProject& tp) { tp.write("new.py", "x = 1\n"); }},
        {"new module with a syntax error", [](TempProject& tp) { tp.write("new.py", "def (\n"); }},
        {"new module in a skipped folder", [](TempProject& tp) { tp.write("venv/new.py", "x = 1\n"); }},
        {"file deleted", [](TempProject& tp) { fs::remove(tp.path("a.py")); }},
        {"deleted module back", [](TempProject& tp) {
             DesignationManager dm(tp.root());
             dm.mark_deleted_under("a.py");
         }},
        {"already stale and edited again", [](TempProject& tp) {
             tp.write("pkg/b.py", "def b():\n    return 2\n");
             DesignationManager(tp.root()).reconcile_files();
             tp.write("pkg/b.py", "def b():\n    return 3\n");
         }},
        {"stale then reverted", [](TempProject& tp) {
             tp.write("pkg/b.py", "def b():\n    return 2\n");
             DesignationManager(tp.root()).reconcile_files();
             tp.write("pkg/b.py", "def b():\n    pass\n");
         }},
        {"damaged registry", [](TempProject& tp) { tp.write("designations.json", "{\"project\": "); }},
        {"wrongly shaped registry", [](TempProject& tp) {
             auto j = common::Json::parse(tp.read("designations.json"));
             j["modules"]["a.py"]["functions"]["a"]["revision"] = "2";
             tp.write("designations.json", common::dump_json(j));
         }},
        {"record nested deep", [](TempProject& tp) {
             auto j = common::Json::parse(tp.read("designations.json"));
             common::Json* rec = &j["modules"]["a.py"];
             for (int i = 0; i < 201; ++i) {
                 (*rec)["classes"] = common::Json::object({{"C", common::Json::object({{"id", "C1"}})}});
                 rec = &(*rec)["classes"]["C"];
             }
             tp.write("designations.json", common::dump_json(j));
         }},
        {"annotation texts of any type", [](TempProject& tp) {
             auto j = common::Json::parse(tp.read("designations.json"));
             j["modules"]["a.py"]["description"] = common::Json::array({1, 2.5, "\xE2\x86\x92"});
             j["modules"]["a.py"]["verified"] = common::Json::object({{"spec_state", "draft"}});
             tp.write("designations.json", common::dump_json(j));
         }},
        {"registry missing", [](TempProject& tp) { fs::remove(tp.path("designations.json")); }},
    };
    for (const auto& c : cases) {
        TempProject tp;
        tp.write("a.py", "def a():\n    pass\n");
        tp.write("pkg/b.py", "def b():\n    pass\n");
        DesignationManager(tp.root()).reconcile_files();
        c.change(tp);

        const bool noop = scan_is_noop(tp.root());
        const std::string before = tp.read("designations.json");
        std::vector<std::string> files_before;
        for (const auto& e : fs::directory_iterator(tp.root())) files_before.push_back(e.path().string());
        DesignationManager dm(tp.root());
        const bool reconciled = dm.reconcile();
        const auto notes = dm.reconcile_files();
        std::vector<std::string> files_after;
        for (const auto& e : fs::directory_iterator(tp.root())) files_after.push_back(e.path().string());
        const bool did_nothing = dm.load_error.empty() && !reconciled && notes.empty() &&
                                 tp.read("designations.json") == before && files_after.size() == files_before.size();
        EXPECT_EQ(noop, did_nothing) << c.name;
    }
}

// Threads sharing one registry (the UI thread and the engine's worker), and two registries of
// the same project written at once: every operation stays whole and the file always parses.
TEST(RegistryThreads, ConcurrentUseNeverTearsTheFile) {
    TempProject tp;
    DesignationManager dm(tp.root());
    std::atomic<bool> done{false};
    std::atomic<int> bad_reads{0}, reads{0};
    std::thread reader([&] {
        while (!done) {
            auto text = common::read_text_file(dm.path);
            if (!text) continue;
            try {
                common::Json::parse(*text);
                ++reads;
            } catch (...) {
                ++bad_reads;
            }
        }
    });
    auto writer = [&](int id) {
        for (int i = 0; i < 25; ++i) {
            const std::string key = "w" + std::to_string(id) + "/m" + std::to_string(i % 5) + ".py";
            dm.sync_module(key, "def f" + std::to_string(i) + "():\n    return " + std::to_string(i) + "\n");
            std::size_t live = 0;
            {
                auto lock = dm.lock();  // an outside reader walking `data`
                for (auto it = dm.data["modules"].begin(); it != dm.data["modules"].end(); ++it)
                    live += !it.value()["deleted"];
            }
            dm.update([&](common::Json& data) {  // an outside writer, as the engine's "verified"
                data["modules"][key]["verified"] = common::Json::object({{"spec_state", "draft"}, {"live", live}});
                return true;
            });
        }
    };
    std::thread a(writer, 1), b(writer, 2);
    std::thread other([&] {  // a second registry of the same project, as after a tree refresh
        DesignationManager second(tp.root());
        for (int i = 0; i < 25; ++i) second.sync_module("other.py", "x = " + std::to_string(i) + "\n");
    });
    a.join();
    b.join();
    other.join();
    done = true;
    reader.join();
    EXPECT_EQ(bad_reads, 0);
    EXPECT_GT(reads, 0);
    // Every operation of both registries is in the file: the shared registry's 10 modules and
    // the second registry's one, each registered once.
    dm.update([](common::Json&) { return false; });  // take up the second registry's last writes
    EXPECT_EQ(dm.data["counters"]["next_module"], 12);
    EXPECT_EQ(dm.data["modules"].size(), 11u);
    EXPECT_TRUE(dm.data["modules"]["w1/m4.py"].contains("verified"));
    EXPECT_EQ(dm.data["modules"]["other.py"]["file_hash"], common::sha1_text("x = 24\n"));
    EXPECT_EQ(common::parse_json(tp.read("designations.json")), dm.whole());
    EXPECT_FALSE(fs::exists(tp.path(".designations.json.tmp" + std::to_string(::getpid()))));
}

// A registry whose read is deferred stands in with a fresh one until its first change: that
// change (or scan) must start from the file, never write the stand-in over it.
TEST(RegistryLoad, ADeferredRegistryReadsItsFileBeforeTheFirstChange) {
    const std::vector<std::pair<std::string, std::function<void(DesignationManager&)>>> firsts = {
        {"sync", [](DesignationManager& r) { ASSERT_TRUE(r.sync_module("b.py", "def g():\n    pass\n")); }},
        {"save", [](DesignationManager& r) { r.save(); }},
        {"autosave", [](DesignationManager& r) { r.update_current("a.py", "def f():\n    return 2\n"); }},
        {"scan", [](DesignationManager& r) { r.open_scan(); }},
    };
    for (const auto& [what, first] : firsts) {
        SCOPED_TRACE(what);
        TempProject p;
        p.write("a.py", "def f():\n    pass\n");
        {
            DesignationManager reg(p.root());
            ASSERT_TRUE(reg.sync_module("a.py", "def f():\n    pass\n"));
            ASSERT_TRUE(reg.sync_module("gone.py", "X = 1\n"));
        }
        DesignationManager later(p.root(), RegistryAccess::Write, RegistryLoad::Deferred);
        EXPECT_FALSE(later.loaded());
        EXPECT_FALSE(later.designation("a.py", {})) << "nothing is read before the first change";
        first(later);
        later.save();  // and a whole write after it (a sync may have read only its own module)
        DesignationManager again(p.root());
        ASSERT_TRUE(again.designation("a.py", {}));
        EXPECT_EQ(again.designation("a.py", {})->designation, "P1M1");
        EXPECT_TRUE(again.designation("a.py", tarvik::common::chain_from_dotted("f"))) << "the file's records are kept";
        if (what != "scan") EXPECT_TRUE(again.designation("gone.py", {})) << "a scan marks it deleted: its file is gone";
    }

    // A damaged file is set aside by the first change, which reports it.
    TempProject p;
    p.write("designations.json", "{ damaged");
    DesignationManager later(p.root(), RegistryAccess::Write, RegistryLoad::Deferred);
    EXPECT_EQ(later.load_error, "");
    ASSERT_TRUE(later.sync_module("b.py", "def g():\n    pass\n"));
    EXPECT_NE(later.load_error.find("is DAMAGED"), std::string::npos) << later.load_error;
    bool kept = false;
    for (const auto& e : fs::directory_iterator(p.root()))
        kept = kept || e.path().filename().string().find(".corrupt_") != std::string::npos;
    EXPECT_TRUE(kept);
}

}  // namespace
}  // namespace tarvik::project_model
