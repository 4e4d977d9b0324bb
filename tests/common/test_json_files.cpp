// Atomic files, the JSON text form, damaged-file backups, stamps and hashes, the UI-state
// store and JSON extraction from LLM replies.
#include "common/atomic_file.hpp"
#include "common/file_lock.hpp"
#include "common/json_io.hpp"
#include "common/stamps.hpp"
#include "common/ui_state.hpp"
#include "support/temp_project.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <unistd.h>
#include <regex>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace tarvik::common;
using tarvik::testing::TempProject;

TEST(JsonText, MatchesTheStoredFileForm) {
    Json v = Json::object();
    v["zeta"] = 1;
    v["alpha"] = Json::array({"a\u2192b", true, nullptr, 1.5, Json::object(), Json::array()});
    v["nested"] = {{"k", "x\"y\\z\n\t"}};
    v["emoji"] = "\U0001F600";
    v["ctl"] = std::string("\x01\x7f");
    const char* expected =
        "{\n"
        "  \"zeta\": 1,\n"
        "  \"alpha\": [\n"
        "    \"a\\u2192b\",\n"
        "    true,\n"
        "    null,\n"
        "    1.5,\n"
        "    {},\n"
        "    []\n"
        "  ],\n"
        "  \"nested\": {\n"
        "    \"k\": \"x\\\"y\\\\z\\n\\t\"\n"
        "  },\n"
        "  \"emoji\": \"\\ud83d\\ude00\",\n"
        "  \"ctl\": \"\\u0001\\u007f\"\n"
        "}";
    EXPECT_EQ(dump_json(v), expected);
    EXPECT_EQ(dump_json(Json::array({1, 2}), 1), "[\n 1,\n 2\n]");
    // Undecodable bytes are written as replacement characters, never as raw bytes.
    EXPECT_EQ(dump_json(Json(std::string("a\xff" "b\xe2\x86"))), "\"a\\ufffdb\\ufffd\"");
    EXPECT_EQ(parse_json(dump_json(v)), v);
}

TEST(JsonText, FloatsReadLikePythonRepr) {
    struct Case { double v; const char* text; };
    for (auto c : {Case{1.0, "1.0"}, Case{0.1, "0.1"}, Case{100000.0, "100000.0"}, Case{1e16, "1e+16"},
                   Case{1.5e-5, "1.5e-05"}, Case{0.0001, "0.0001"}, Case{-2.25, "-2.25"}, Case{123.456, "123.456"}}) {
        EXPECT_EQ(dump_json(Json(c.v)), c.text) << c.v;
    }
}

TEST(AtomicWrite, CreatesFoldersAndKeepsLineEndsByteForByte) {
    TempProject p;
    std::string target = p.path("a/b/c/file.txt");
    atomic_write(target, "x\r\ny\n");
    EXPECT_EQ(p.read("a/b/c/file.txt"), "x\r\ny\n");
    atomic_write(target, "only\nlf\n");
    EXPECT_EQ(p.read("a/b/c/file.txt"), "only\nlf\n");
    // No temporary file is left beside the target.
    int entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(p.path("a/b/c"))) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(AtomicWrite, FailureLeavesTheOldTargetAndNoTemporaryFile) {
    TempProject p;
    std::string target = p.write("d/keep.json", "old content");
    // A non-empty folder where the file should go: the rename fails after the temporary exists.
    p.write("d/blocked.json/inside", "x");
    EXPECT_THROW(atomic_write(p.path("d/blocked.json"), "new"), FileError);
    for (auto& e : fs::directory_iterator(p.path("d")))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();

    // A read-only folder: the rename cannot happen; the old file survives untouched.
    if (::geteuid() != 0) {
        fs::permissions(p.path("d"), fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_THROW(atomic_write(target, "new"), FileError);
        fs::permissions(p.path("d"), fs::perms::owner_all);
        EXPECT_EQ(p.read("d/keep.json"), "old content");
    }
}

// Links planted where a temporary could be named, pointing outside the project: the write
// must neither follow them nor move them over the target.
TEST(AtomicWrite, NeverWritesThroughAPlantedLink) {
    TempProject p;
    const std::string outside = p.write("outside/secret.txt", "keep");
    const std::string target = p.write("proj/designations.json", "old");
    const std::string pid = std::to_string(::getpid());
    const std::vector<std::pair<std::string, std::string>> planted = {
        {".designations.json.tmp" + pid, outside},                      // the name a fixed-name writer uses
        {".designations.json.tmp" + pid + "-0", p.path("outside/new")},  // dangling
    };
    for (const auto& [name, to] : planted) fs::create_symlink(to, p.path("proj/" + name));
    for (int i = 0; i < 20; ++i) atomic_write(target, "new " + std::to_string(i));
    EXPECT_EQ(p.read("outside/secret.txt"), "keep");
    EXPECT_FALSE(fs::exists(p.path("outside/new")));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_EQ(p.read("proj/designations.json"), "new 19");
    for (const auto& [name, to] : planted) EXPECT_TRUE(fs::is_symlink(fs::symlink_status(p.path("proj/" + name)))) << name;
}

// Inside a guarded project no write (file, folder, lock file) passes a folder link leading out
// of it, whichever folder the window or a command writes into; links that stay inside, and
// folders of unguarded places, are written as before.
TEST(AtomicWrite, GuardedProjectsKeepWritesInside) {
    TempProject p, outside;
    fs::create_directories(p.path("proj/real"));
    fs::create_directories(outside.path("dest"));
    for (const char* folder : {"Snapshots", "chats", "mappings", "agents"})
        fs::create_symlink(outside.path("dest"), p.path("proj/" + std::string(folder)));
    fs::create_symlink(p.path("proj/real"), p.path("proj/inner"));
    guard_project_writes(p.path("proj"));

    const std::vector<std::function<void()>> refused = {
        [&] { atomic_write(p.path("proj/Snapshots/m_open_1.md"), "x"); },
        [&] { atomic_write(p.path("proj/chats/chat_1.md"), "x"); },
        [&] { create_folders(p.path("proj/mappings/sub")); },
        [&] { atomic_write(p.path("proj/agents/verification/latest.json"), "x"); },
        [&] { FileLock hold(p.path("proj/agents/spec.json")); },
    };
    for (std::size_t i = 0; i < refused.size(); ++i) EXPECT_THROW(refused[i](), FileError) << i;
    EXPECT_TRUE(fs::is_empty(outside.path("dest")));

    atomic_write(p.path("proj/inner/kept.md"), "y");
    EXPECT_EQ(p.read("proj/real/kept.md"), "y");
    atomic_write(p.path("unguarded/x.md"), "z");  // beside the project, not under it
    EXPECT_EQ(p.read("unguarded/x.md"), "z");
}

// Leftovers of killed runs go when the file is opened again; other files, and the temporaries
// of a live writer, stay.
TEST(AtomicWrite, StaleTemporariesAreRemoved) {
    TempProject p;
    const std::string target = p.write("designations.json", "{}");
    const std::string me = std::to_string(::getpid());
    const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    struct Case {
        std::string name;
        bool old;
        bool removed;
    };
    const std::vector<Case> cases = {
        {".designations.json.tmp999999999", false, true},           // process gone (above pid_max)
        {".designations.json.tmp999999999-k3x9a0bq", false, true},  // the same, with its suffix
        {".designations.json.tmp" + me + "-livewrtr", false, false},  // a live writer, fresh
        {".designations.json.tmp" + me + "-oldwritr", true, true},    // live pid but an hour old
        {".designations.json.tmpfoo", true, false},                   // not a name the writer makes
        {"designations.json.tmp1", true, false},                      // no leading dot
        {".other.json.tmp999999999", true, false},                    // another file's temporary
    };
    for (const Case& c : cases) {
        p.write(c.name, "partial");
        if (c.old) fs::last_write_time(p.path(c.name), hour_ago);
    }
    EXPECT_EQ(remove_stale_temporaries(target), 3);
    for (const Case& c : cases) EXPECT_EQ(p.exists(c.name), !c.removed) << c.name;
    EXPECT_EQ(p.read("designations.json"), "{}");
}

TEST(AtomicWrite, JsonArrowRoundTrips) {
    TempProject p;
    atomic_write_json(p.path("x.json"), Json{{"log", "a \u2192 b"}});
    EXPECT_EQ(p.read("x.json"), "{\n  \"log\": \"a \\u2192 b\"\n}");
    auto back = read_json_file(p.path("x.json"));
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)["log"], "a \u2192 b");
}

TEST(BackupDamaged, CopiesWithStampAndKeepsModeAndTime) {
    TempProject p;
    EXPECT_FALSE(backup_damaged(p.path("missing.json")));
    EXPECT_TRUE(fs::is_empty(p.root()));
    EXPECT_FALSE(backup_damaged(p.root()));  // a folder is not a state file

    std::string f = p.write("designations.json", "{broken");
    ::chmod(f.c_str(), 0640);
    auto old_time = fs::last_write_time(f) - std::chrono::hours(5);
    fs::last_write_time(f, old_time);
    auto copy = backup_damaged(f);
    ASSERT_TRUE(copy);
    EXPECT_TRUE(std::regex_match(fs::path(*copy).filename().string(),
                                 std::regex(R"(designations\.json\.corrupt_\d{8}-\d{6})")));
    EXPECT_EQ(p.read(fs::path(*copy).filename().string()), "{broken");
    EXPECT_EQ(fs::status(*copy).permissions() & fs::perms::all, fs::status(f).permissions() & fs::perms::all);
    EXPECT_EQ(fs::last_write_time(*copy), old_time);
}

TEST(Stamps, FormsAndShortHash) {
    EXPECT_TRUE(std::regex_match(now_iso(), std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})")));
    EXPECT_TRUE(std::regex_match(file_stamp(), std::regex(R"(\d{8}-\d{6})")));
    EXPECT_EQ(sha1_text(""), "da39a3ee5e6b");
    EXPECT_EQ(sha1_text("abc"), "a9993e364706");
    // Undecodable bytes hash as "?" would.
    EXPECT_EQ(sha1_text("a\xff" "b"), sha1_text("a?b"));
}

TEST(UIStateStore, ChangedMarkAndRoundTrip) {
    TempProject p;
    std::string path = p.path("ui.json");
    {
        UIState s(path);
        EXPECT_EQ(s.get("main.window", "1240x800"), "1240x800");
        s.save();
        EXPECT_FALSE(fs::exists(path)) << "an unchanged store must not touch the disk";
        s.set("main.chat_visible", true);
        s.set("main.sashes", Json{{"outer", Json::array({Json::array({250, 1})})}});
        s.save();
        EXPECT_FALSE(s.changed());
    }
    UIState again(path);
    EXPECT_EQ(again.get("main.chat_visible"), true);
    EXPECT_EQ(again.get("main.sashes")["outer"][0][0], 250);
    auto before = fs::last_write_time(path);
    fs::last_write_time(path, before - std::chrono::hours(1));
    again.set("main.chat_visible", true);  // equal value: no change, no write
    EXPECT_FALSE(again.changed());
    again.save();
    EXPECT_EQ(fs::last_write_time(path), before - std::chrono::hours(1));
}

TEST(UIStateStore, DamagedOrNonObjectFilesStartEmptyWithoutBackup) {
    for (const char* text : {"{not json", "[1, 2]", "\"text\"", ""}) {
        TempProject p;
        std::string path = p.write("ui.json", text);
        UIState s(path);
        EXPECT_EQ(s.get("x", 7), 7) << text;
        int entries = 0;
        for ([[maybe_unused]] auto& e : fs::directory_iterator(p.root())) ++entries;
        EXPECT_EQ(entries, 1) << "no backup for the UI-state file";
    }
    UIState home_store;
    EXPECT_EQ(home_store.path(), std::string(std::getenv("HOME")) + "/.tarvik_ui.json");
}

TEST(ExtractJson, LenientSpanAndFailures) {
    EXPECT_EQ(extract_json("Sure:\n```json\n{\"a\": [1, {\"b\": 2}]}\n```\nDone.")["a"][1]["b"], 2);
    try {
        extract_json("no braces here");
        FAIL() << "expected a failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "no JSON object in reply");
    }
    EXPECT_THROW(extract_json("{\"a\": 1} and then {\"b\": 2}"), nlohmann::json::parse_error);
    EXPECT_THROW(extract_json("} backwards {"), nlohmann::json::parse_error);
}

namespace {
// `depth` nested containers around a scalar: "[[[...1...]]]" or the same as objects.
std::string nested(int depth, bool objects = false) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += objects ? "{\"k\": " : "[";
    s += "1";
    for (int i = 0; i < depth; ++i) s += objects ? "}" : "]";
    return s;
}
}  // namespace

// Every reader refuses text nested deeper than the cap (before anything recursive sees it) and
// still reads text at the cap; quoted brackets do not count.
TEST(JsonDepth, EveryReaderCapsNesting) {
    TempProject p;
    struct Reader {
        const char* name;
        std::function<bool(const std::string&)> reads;  // false when the text is refused
    };
    const std::vector<Reader> readers = {
        {"parse_json", [](const std::string& t) {
             try {
                 parse_json(t);
                 return true;
             } catch (const Json::parse_error&) {
                 return false;
             }
         }},
        {"read_json_file", [&](const std::string& t) { return read_json_file(p.write("r.json", t)).has_value(); }},
        {"extract_json", [](const std::string& t) {
             try {
                 extract_json("reply: {\"a\": " + t + "} done");
                 return true;
             } catch (const Json::parse_error&) {
                 return false;
             }
         }},
        {"UIState", [&](const std::string& t) {
             UIState s(p.write("ui.json", "{\"a\": " + t + "}"));
             return !s.get("a").is_null();
         }},
    };
    // extract_json and UIState wrap the text in one more object level.
    struct Case {
        std::string text;
        bool deep;
    };
    const std::vector<Case> cases = {
        {nested(MAX_JSON_DEPTH - 1), false},
        {nested(MAX_JSON_DEPTH - 1, true), false},
        {"[\"" + std::string(5000, '[') + "\\\"" + std::string(5000, '{') + "\"]", false},
        {nested(MAX_JSON_DEPTH + 1), true},
        {nested(MAX_JSON_DEPTH + 1, true), true},
        {nested(200000), true},
        {std::string(200000, '['), true},  // malformed as well as deep
    };
    for (const auto& r : readers)
        for (const auto& c : cases)
            EXPECT_EQ(r.reads(c.text), !c.deep) << r.name << " on " << c.text.substr(0, 40) << "... ("
                                                << c.text.size() << " bytes)";
    try {
        parse_json(nested(MAX_JSON_DEPTH + 1));
    } catch (const Json::parse_error& e) {
        EXPECT_NE(std::string(e.what()).find("nested deeper than 512 levels"), std::string::npos) << e.what();
    }
}

// The writer keeps its own stack: a value far deeper than any reader accepts (built in memory)
// is written without exhausting the thread's stack, in both forms, and exactly.
TEST(JsonDepth, WriterDoesNotRecurse) {
    const int depth = 200000;
    Json v = Json::array();
    Json* cur = &v;
    for (int i = 1; i < depth; ++i) cur = &cur->emplace_back(Json::array());
    cur->push_back(7);
    const std::string compact = dump_json(v, -1);
    EXPECT_EQ(compact, std::string(depth, '[') + "7" + std::string(depth, ']'));
    Json shallow = Json::array({Json::object({{"a", Json::array({1, 2})}, {"b", Json::object()}}), Json::array()});
    EXPECT_EQ(dump_json(shallow, 2), "[\n  {\n    \"a\": [\n      1,\n      2\n    ],\n    \"b\": {}\n  },\n  []\n]");
    // A number beyond double's range is malformed input like any other, not a second kind of error.
    EXPECT_THROW(parse_json("[1e999]"), Json::parse_error);
}
