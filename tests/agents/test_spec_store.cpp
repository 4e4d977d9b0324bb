/*
 * Checks how the agent spec store loads, repairs and writes agents/spec.json under a project root.
 * Loading fills missing defaults, migrates the older levels layout into roles, strips API key
 * material, and sets a damaged file aside. Saving writes the spec together with a mission file and
 * one instructions mirror per role. The mission text loader, the per-role configuration resolver
 * and the provider presets are checked here too. Each test builds a temporary project, writes the
 * files it needs, then inspects both the in-memory spec and the bytes on disk.
 */
#include "agents/spec_store.hpp"

#include "common/json_io.hpp"
#include "support/temp_project.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace tarvik::agents;
using tarvik::common::dump_json;
using tarvik::common::Json;
using tarvik::common::parse_json;
using tarvik::testing::TempProject;

namespace fs = std::filesystem;

namespace {

// A key-shaped marker: every test searches written files and dumped JSON for it, so any leak shows
// up as a match.
const char* const SECRET = "sk-test-DO-NOT-STORE-1234567890";

// Every file under agents/ as one text, to prove a secret never reached any of them.
std::string all_agent_files(const TempProject& p) {
    // The error_code overload leaves the walk empty when agents/ does not exist, instead of
    // throwing. Paths are made relative to the root before reading, as the read helper takes them.
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(p.path("agents"), ec))
        if (e.is_regular_file()) all += p.read(fs::relative(e.path(), p.root()).string());
    return all;
}

std::vector<std::string> corrupt_copies(const TempProject& p) {
    // Full paths of the set-aside copies, so a test can require exactly one, named by
    // store.damaged.
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(p.path("agents"), ec))
        if (e.path().filename().string().rfind("spec.json.corrupt_", 0) == 0) out.push_back(e.path().string());
    return out;
}

}  // namespace

// A project with no agents/ directory: the store builds defaults in memory and creates nothing on
// disk.
TEST(AgentSpecStore, FreshProjectGetsDefaultsAndNoFiles) {
    TempProject p;
    AgentSpecStore store(p.root());
    EXPECT_EQ(store.path, p.path("agents/spec.json"));
    EXPECT_EQ(store.spec["_schema"], "tarvik.agents/3");
    std::vector<std::string> keys;
    for (auto& [k, v] : store.spec.items()) keys.push_back(k);
    // The check fixes the key order too. That order is not alphabetical, so it relies on the Json
    // type keeping insertion order.
    EXPECT_EQ(keys, (std::vector<std::string>{"_schema", "updated", "mission", "roles", "agents", "test_cmd", "interpreter"}));
    for (const char* role : ROLES)
        EXPECT_EQ(store.spec["roles"][role], (Json{{"agent", ""}, {"instructions", ""}, {"files", Json::array()}}));
    EXPECT_FALSE(store.spec.contains("run_gate"));
    EXPECT_EQ(store.scrubbed, 0);
    EXPECT_FALSE(store.damaged.has_value());
    EXPECT_FALSE(p.exists("agents"));
}

// Three agents: a has a key, b has a key plus its own key_ref, and c has an empty key. Only the
// two non-empty keys count as scrubbed, and because this file already uses the current schema it
// is rewritten during construction.
TEST(AgentSpecStore, CurrentFileIsScrubbedOfKeysAndRewrittenAtOnce) {
    TempProject p;
    Json file = {{"_schema", "tarvik.agents/3"},
                 {"agents",
                  {{"a", {{"provider", "openai"}, {"api_key", SECRET}}},
                   {"b", {{"provider", "openai"}, {"api_key", SECRET}, {"key_ref", "B_KEY"}}},
                   {"c", {{"model", "m"}, {"api_key", ""}}}}},
                 {"roles", {{"builder", {{"agent", "a"}, {"instructions", "be brief"}, {"files", Json::array()}}}}},
                 {"custom_field", 7}};
    p.write("agents/spec.json", dump_json(file));
    AgentSpecStore store(p.root());
    EXPECT_EQ(store.scrubbed, 2);
    // A dropped key leaves an empty key_ref in its place, while b's existing key_ref is kept as it
    // was.
    EXPECT_EQ(store.spec["agents"]["a"], (Json{{"provider", "openai"}, {"key_ref", ""}}));
    EXPECT_EQ(store.spec["agents"]["b"], (Json{{"provider", "openai"}, {"key_ref", "B_KEY"}}));
    EXPECT_EQ(store.spec["agents"]["c"], (Json{{"model", "m"}}));  // an empty key is not counted
    // Missing top-level keys and role records come from the defaults; the file's own stay.
    EXPECT_EQ(store.spec["custom_field"], 7);
    EXPECT_EQ(store.spec["roles"]["builder"]["instructions"], "be brief");
    EXPECT_EQ(store.spec["roles"]["reviewer"]["agent"], "");
    EXPECT_EQ(store.spec["mission"], "");

    const std::string on_disk = p.read("agents/spec.json");
    EXPECT_EQ(on_disk.find(SECRET), std::string::npos);
    EXPECT_EQ(on_disk.find("api_key"), std::string::npos);
}

// Removing only an empty key changes nothing worth saving, so the file stays byte-identical while
// memory loses the member.
TEST(AgentSpecStore, EmptyKeyAloneDoesNotRewriteTheFile) {
    TempProject p;
    const std::string text = "{\"_schema\": \"tarvik.agents/3\", \"agents\": {\"c\": {\"api_key\": \"\"}}}";
    p.write("agents/spec.json", text);
    AgentSpecStore store(p.root());
    EXPECT_EQ(store.scrubbed, 0);
    EXPECT_FALSE(store.spec["agents"]["c"].contains("api_key"));
    EXPECT_EQ(p.read("agents/spec.json"), text);
}

// The levels layout is converted in memory only. Each case is traced below.
TEST(AgentSpecStore, OlderFileIsMigratedWithoutWriting) {
    struct Case {
        Json levels;
        std::string builder_agent, builder_instructions, mission_agent, mission;
    };
    // Case 1: project's agent and text become the mission role and mission. The class agent wins
    // for builder, and "  classes  " and "functions\n" join into "classes  \nfunctions", which
    // loses only the joined text's outer white space. Case 2: the empty class agent falls through
    // to the function agent. Case 3: empty levels leave every field empty.
    const std::vector<Case> cases = {
        {{{"project", {{"agent", "m"}, {"instructions", "Build a CLI."}}},
          {"class", {{"agent", "a"}, {"instructions", "  classes  "}}},
          {"function", {{"agent", "b"}, {"instructions", "functions\n"}}}},
         "a", "classes  \nfunctions", "m", "Build a CLI."},
        {{{"class", {{"agent", ""}}}, {"function", {{"agent", "b"}, {"instructions", "fn"}}}}, "b", "fn", "", ""},
        {Json::object(), "", "", "", ""},
    };
    for (const auto& c : cases) {
        TempProject p;
        Json file = {{"agents", {{"a", {{"api_key", SECRET}}}, {"b", {{"model", "x"}}}}}, {"levels", c.levels}};
        const std::string text = dump_json(file);
        p.write("agents/spec.json", text);
        AgentSpecStore store(p.root());
        EXPECT_EQ(store.spec["_schema"], "tarvik.agents/3");
        EXPECT_EQ(store.spec["roles"]["builder"]["agent"], c.builder_agent);
        EXPECT_EQ(store.spec["roles"]["builder"]["instructions"], c.builder_instructions);
        EXPECT_EQ(store.spec["roles"]["mission"]["agent"], c.mission_agent);
        EXPECT_EQ(store.spec["roles"]["reviewer"]["agent"], "");
        EXPECT_EQ(store.spec["mission"], c.mission);
        EXPECT_FALSE(store.spec.contains("levels"));
        // Agent a's key is scrubbed in memory even though, unlike a current-schema file, the old
        // file is not rewritten.
        EXPECT_EQ(store.scrubbed, 1);
        EXPECT_EQ(store.spec["agents"]["a"], (Json{{"key_ref", ""}}));
        EXPECT_EQ(p.read("agents/spec.json"), text);  // the next save writes the new format
    }
}

TEST(AgentSpecStore, DamagedFileIsSetAsideAndReplacedOnlyBySave) {
    // A truncated text, an array and a bare string: valid JSON that is not an object is treated as
    // damaged too.
    for (const std::string bad : {"{\"_schema\": ", "[1, 2]", "\"text\""}) {
        TempProject p;
        p.write("agents/spec.json", bad);
        AgentSpecStore store(p.root());
        ASSERT_TRUE(store.damaged.has_value()) << bad;
        // Exactly one copy named with the spec.json.corrupt_ prefix is made, holding the bad text
        // unchanged.
        EXPECT_EQ(corrupt_copies(p), std::vector<std::string>{*store.damaged});
        EXPECT_EQ(p.read(fs::relative(*store.damaged, p.root()).string()), bad);
        EXPECT_EQ(store.spec["roles"]["builder"]["agent"], "");
        // Loading leaves the damaged original in place; only the explicit save below replaces it.
        EXPECT_EQ(p.read("agents/spec.json"), bad);
        store.save();
        EXPECT_EQ(parse_json(p.read("agents/spec.json"))["_schema"], "tarvik.agents/3");
    }
}

TEST(AgentSpecStore, SaveWritesSpecMissionAndMirrors) {
    TempProject p;
    p.write("agents/instructions.md", "old contract\n");
    // The legacy file's text, trimmed, becomes the mission, and the file itself is removed during
    // construction.
    AgentSpecStore store(p.root());  // the legacy text becomes the mission, the file moves
    EXPECT_EQ(store.spec["mission"], "old contract");
    EXPECT_FALSE(p.exists("agents/instructions.md"));

    store.spec["mission"] = "\n  Ship it.  \n\n";
    store.spec["roles"]["builder"]["agent"] = "opus";
    store.spec["roles"]["builder"]["instructions"] = "Small diffs.\nNo globals.";
    p.write("agents/instructions.md", "stale legacy");
    // The legacy file is written again just before this save, to show that save removes it as
    // well.
    store.save();

    // save stamps updated once; the same stamp appears in spec.json and in every mirror heading.
    const std::string updated = store.spec["updated"];
    EXPECT_EQ(p.read("agents/spec.json"), dump_json(store.spec));
    // The mission is trimmed and written with a single final line feed.
    EXPECT_EQ(p.read("agents/instructions_mission.md"), "Ship it.\n");
    EXPECT_FALSE(p.exists("agents/instructions.md"));
    EXPECT_EQ(p.read("agents/instructions_builder.md"),
              "# Builder instructions\n_agent: opus \u2014 updated " + updated + "_\n\nSmall diffs.\nNo globals.\n");
    // An unassigned role's mirror still exists, with "(unassigned)" as its agent and "(empty)" as
    // its text.
    EXPECT_EQ(p.read("agents/instructions_reviewer.md"),
              "# Reviewer instructions\n_agent: (unassigned) \u2014 updated " + updated + "_\n\n(empty)\n");
}

TEST(AgentSpecStore, NoKeyMaterialReachesAnyFileWhateverMemoryHolds) {
    TempProject p;
    p.write("agents/spec.json", dump_json(Json{{"agents", {{"a", {{"api_key", SECRET}, {"keys", {SECRET}}}}}}}));
    AgentSpecStore store(p.root());
    // A window that put key material back into memory must not get it onto the disk.
    store.spec["agents"]["b"] = {{"provider", "openai"}, {"api_key", SECRET}, {"keys", {{"x", SECRET}}}};
    store.spec["api_key"] = SECRET;
    store.spec["roles"]["builder"]["agent"] = "b";
    store.save();
    EXPECT_EQ(all_agent_files(p).find(SECRET), std::string::npos);
    EXPECT_EQ(p.read("agents/spec.json").find("\"keys\""), std::string::npos);
    // save also strips the key material from memory, not only from what it writes.
    EXPECT_EQ(store.spec.dump().find(SECRET), std::string::npos);
}

TEST(MissionSpec, ChoosesBetweenCanonicalLegacyAndFallback) {
    {  // a generated stub counts as empty when legacy text exists
        TempProject p;
        p.write("agents/instructions_mission.md", "\n# Mission instructions\n_agent: x_\n\nstub\n");
        p.write("agents/instructions.md", "  Real contract.\n\n\n");
        EXPECT_EQ(load_mission_spec(p.root()), "Real contract.");
        EXPECT_EQ(p.read("agents/instructions_mission.md"), "  Real contract.\n");
        EXPECT_FALSE(p.exists("agents/instructions.md"));
    }
    {  // the canonical text wins over legacy text; the legacy file still goes
        TempProject p;
        p.write("agents/instructions_mission.md", "Canonical.\r\n");
        p.write("agents/instructions.md", "Legacy.");
        EXPECT_EQ(load_mission_spec(p.root(), "fallback"), "Canonical.");
        // Rewriting normalizes CR LF to LF.
        EXPECT_EQ(p.read("agents/instructions_mission.md"), "Canonical.\n");
        EXPECT_FALSE(p.exists("agents/instructions.md"));
    }
    {  // both missing: the fallback becomes the canonical file
        TempProject p;
        EXPECT_EQ(load_mission_spec(p.root(), "  From spec.  \n"), "From spec.");
        // The fallback is returned trimmed but written with its leading spaces kept and one final
        // line feed.
        EXPECT_EQ(p.read("agents/instructions_mission.md"), "  From spec.\n");
    }
    {  // nothing at all: empty answer, no file
        TempProject p;
        EXPECT_EQ(load_mission_spec(p.root()), "");
        // Nothing to read and no fallback: no directory is created.
        EXPECT_FALSE(p.exists("agents"));
    }
    {  // a canonical file of white space is chosen over the fallback and is not rewritten
        TempProject p;
        p.write("agents/instructions_mission.md", "  \n");
        EXPECT_EQ(load_mission_spec(p.root(), "fallback"), "");
        EXPECT_EQ(p.read("agents/instructions_mission.md"), "  \n");
    }
    {  // without migration nothing is written or deleted
        TempProject p;
        p.write("agents/instructions.md", "Legacy.");
        // The third argument turns migration off, so the legacy text is returned but no file is
        // moved or written.
        EXPECT_EQ(load_mission_spec(p.root(), "", false), "Legacy.");
        EXPECT_FALSE(p.exists("agents/instructions_mission.md"));
        EXPECT_TRUE(p.exists("agents/instructions.md"));
    }
    EXPECT_EQ(mission_spec_path("/proj"), "/proj/agents/instructions_mission.md");
}

// The roster agent is laid over a copy of the home configuration, member by member. Empty agent
// fields keep the home values. The key variable comes from key_ref when it is set. Otherwise a
// preset variable inherited for another provider gives way to the new provider's preset, a name
// that is no preset is kept trimmed, and custom gets an empty one.
TEST(ResolveAgentCfg, OverlaysRosterAndPicksTheKeyVariable) {
    const Json home = {{"provider", "anthropic"},
                       {"base_url", "https://api.anthropic.com/v1/messages"},
                       {"model", "claude-sonnet-4-6"},
                       {"models", {"claude-sonnet-4-6"}},
                       {"api_key_env", "ANTHROPIC_API_KEY"},
                       {"max_tokens", 4000},
                       {"timeout", 120},
                       {"extra", "kept"}};
    struct Case {
        const char* what;
        Json agent;
        Json home_override;  // members replacing the home configuration's
        std::string provider, model, key_env;
    };
    const std::vector<Case> cases = {
        {"other provider drops the inherited preset variable", {{"provider", "openai"}}, {}, "openai",
         "claude-sonnet-4-6", "OPENAI_API_KEY"},
        {"key_ref wins", {{"provider", "openai"}, {"key_ref", "MY_KEY"}}, {}, "openai", "claude-sonnet-4-6", "MY_KEY"},
        {"empty fields keep the home values", {{"provider", ""}, {"model", ""}, {"key_ref", ""}}, {}, "anthropic",
         "claude-sonnet-4-6", "ANTHROPIC_API_KEY"},
        {"a user-named variable survives a provider switch", {{"provider", "mistral"}, {"model", "m-large"}},
         {{"api_key_env", " TEAM_KEY "}}, "mistral", "m-large", "TEAM_KEY"},
        {"custom provider has no expected variable", {{"provider", "custom"}}, {}, "custom", "claude-sonnet-4-6", ""},
        {"same provider keeps the inherited variable", {{"model", "claude-opus"}}, {{"api_key_env", "OPENAI_API_KEY"}},
         "anthropic", "claude-opus", "OPENAI_API_KEY"},
    };
    for (const auto& c : cases) {
        Json h = home;
        for (auto& [k, v] : c.home_override.items()) h[k] = v;
        Json a = c.agent;
        // Every case also carries key material, to prove that api_key, keys and key_ref never
        // reach the resolved configuration.
        a["api_key"] = SECRET;
        a["keys"] = {SECRET};
        const Json spec = {{"roles", {{"builder", {{"agent", "bob"}}}}}, {"agents", {{"bob", a}}}};
        const Json cfg = resolve_agent_cfg(h, spec, "builder");
        EXPECT_EQ(cfg["provider"], c.provider) << c.what;
        EXPECT_EQ(cfg["model"], c.model) << c.what;
        EXPECT_EQ(cfg["api_key_env"], c.key_env) << c.what;
        EXPECT_EQ(cfg["extra"], "kept") << c.what;
        EXPECT_EQ(cfg["timeout"], 120) << c.what;
        EXPECT_FALSE(cfg.contains("api_key") || cfg.contains("keys") || cfg.contains("key_ref")) << c.what;
        EXPECT_EQ(cfg.dump().find(SECRET), std::string::npos) << c.what;
    }
    // A role without an agent (or an agent missing from the roster) answers the home configuration.
    Json with_key = home;
    with_key["api_key"] = SECRET;
    Json expected = home;
    // An agent name missing from the roster, or a spec with no roles, yields the home
    // configuration with its api_key removed.
    EXPECT_EQ(resolve_agent_cfg(with_key, Json{{"roles", {{"reviewer", {{"agent", "ghost"}}}}}}, "reviewer"), expected);
    EXPECT_EQ(resolve_agent_cfg(home, Json::object(), "mission"), expected);
}

TEST(Providers, FollowThePresetOrder) {
    // Presets are returned in a fixed order; local and custom share the same loopback address.
    EXPECT_EQ(PROVIDERS(), (std::vector<std::string>{"anthropic", "openai", "mistral", "deepseek", "qwen", "zai", "local", "custom"}));
    EXPECT_EQ(PROVIDER_URLS()["custom"], "http://127.0.0.1:8080/v1/chat/completions");
    EXPECT_EQ(PROVIDER_URLS()["local"], "http://127.0.0.1:8080/v1/chat/completions");
}
