// tarvik-cli on a project made by someone else: what the project's own files (its spec, links
// in it, planted lock files and temporaries, oversized state files) must not make the program
// read from outside, write outside, skip, or take in whole. Every hostile folder is made under
// a temporary directory, and so is every place a link in it leads to.
#include "common/atomic_file.hpp"
#include "common/json_io.hpp"
#include "common/process.hpp"
#include "support/cli_runner.hpp"
#include "support/fake_provider.hpp"
#include "support/shop_project.hpp"
#include "support/temp_project.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using tarvik::common::Json;
using tarvik::testing::FakeProvider;
using tarvik::testing::TempProject;

namespace {

const std::string EXAMPLES = tarvik::testing::examples_dir();

tarvik::common::ProcessResult cli(const std::vector<std::string>& args, const std::string& home = "") {
    return tarvik::testing::run_cli(args, {.home = home, .timeout_ms = 120000});
}

struct Shop : tarvik::testing::ShopProject {
    bool any_request_holds(const std::string& text) const {
        for (const auto& r : fake.requests())
            if (r.body.find(text) != std::string::npos) return true;
        return false;
    }
};

std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) out.push_back(fs::relative(e.path(), folder).string());
    return out;
}

}  // namespace

TEST(CliUntrusted, NothingFromOutsideTheProjectReachesAPrompt) {
    Shop s;
    TempProject elsewhere;
    const std::string secret = elsewhere.write("secret.py", "TOKEN = 'OUTSIDE-SECRET'\n");
    const std::string climb = "../" + fs::path(elsewhere.root()).filename().string() + "/secret.py";
    fs::create_symlink(secret, s.p.path("linked.md"));
    Json spec = tarvik::common::parse_json(s.p.read("agents/spec.json"));
    spec["roles"]["mission"]["files"] = Json::array({secret, climb, "linked.md", "README.md"});
    tarvik::common::atomic_write_json(s.p.path("agents/spec.json"), spec);

    s.fake.load_script_file(EXAMPLES + "/fake_llm/mission.json");
    auto r = cli({"agents", "mission", s.p.root(), s.cart()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const std::string& entry : {secret, climb, std::string("linked.md")})
        EXPECT_NE(r.err.find("refused '" + entry + "'"), std::string::npos) << entry << "\n" << r.err;
    ASSERT_GT(s.fake.request_count(), 0u);
    EXPECT_FALSE(s.any_request_holds("OUTSIDE-SECRET"));
    EXPECT_TRUE(s.any_request_holds("--- README.md ---")) << "a file of the project still goes in";

    // The product itself, a link leading out: refused before any request.
    s.fake.clear_requests();
    fs::create_symlink(secret, s.p.path("product.py"));
    for (const char* sub : {"mission", "run", "build", "review"}) {
        auto refused = cli({"agents", sub, s.p.root(), s.p.path("product.py")});
        EXPECT_EQ(refused.exit_code, 2) << sub << ": " << refused.err;
        EXPECT_NE(refused.err.find("leads out of the project"), std::string::npos) << sub << ": " << refused.err;
    }
    EXPECT_EQ(s.fake.request_count(), 0u);

    // What verify would send: the mission file, the old instruction file and the log, each a
    // link out, are left out and named.
    TempProject v;
    v.write("m.py", "def f():\n    return 1\n");
    ASSERT_EQ(cli({"scan", v.root()}).exit_code, 0);
    elsewhere.write("mission.md", "Build OUTSIDE-SECRET things\n");
    elsewhere.write("evolution.json",
                    "[{\"verdict\": \"scope_change\", \"reason\": \"OUTSIDE-SECRET\", \"diff\": \"+OUTSIDE-SECRET\"}]");
    fs::create_directories(v.path("agents"));
    fs::create_symlink(elsewhere.path("mission.md"), v.path("agents/instructions_mission.md"));
    fs::create_symlink(elsewhere.path("mission.md"), v.path("agents/instructions.md"));
    fs::create_symlink(elsewhere.path("evolution.json"), v.path("agents/evolution.json"));
    auto inputs = cli({"verify", v.root(), "--inputs"}, elsewhere.root());
    EXPECT_EQ(inputs.exit_code, 0) << inputs.err;
    EXPECT_EQ(inputs.out.find("OUTSIDE-SECRET"), std::string::npos) << inputs.out;
    for (const char* entry : {"agents/instructions_mission.md", "agents/instructions.md", "agents/evolution.json"})
        EXPECT_NE(inputs.err.find("refused '" + std::string(entry) + "'"), std::string::npos) << entry << "\n" << inputs.err;
    EXPECT_EQ(elsewhere.read("mission.md"), "Build OUTSIDE-SECRET things\n");
}

TEST(CliUntrusted, NoWriteGoesThroughAFolderLinkOutOfTheProject) {
    Shop s;
    TempProject outside, home;
    Json cfg = s.fake.config_for("custom");
    tarvik::common::atomic_write_json(home.path(".tarvik_config.json"), cfg);
    auto link_out = [&](TempProject& p, const std::string& folder) {
        const std::string target = outside.path(fs::path(folder).filename().string());
        fs::create_directories(target);
        fs::create_symlink(target, p.path(folder));
    };
    link_out(s.p, "instructions");
    link_out(s.p, "agents/verification");
    link_out(s.p, "originals");
    TempProject plain;
    plain.write("m.py", "def f():\n    return 1\n");
    link_out(plain, "agents");

    struct Case {
        const char* what;
        std::function<tarvik::common::ProcessResult()> run;
        const char* err;  // expected part of standard error; "" when the command goes on quietly
    };
    const std::vector<Case> cases = {
        {"mission seeds instructions/", [&] {
             s.fake.load_script_file(EXAMPLES + "/fake_llm/mission.json");
             return cli({"agents", "mission", s.p.root(), s.cart(), "--quiet"});
         }, ""},
        {"verify writes agents/verification/", [&] {
             s.fake.push(tarvik::testing::FakeReply::reply(
                 Json{{"aggregated_spec", "# spec"}, {"checks", Json::array({Json{{"id", "R1"}, {"requirement", "r"},
                      {"verdict", "correct"}, {"evidence", "e"}}})}, {"summary", "ok"}}.dump()));
             return cli({"verify", s.p.root()}, home.root());
         }, "leads out of the project through a link"},
        {"original freezes into originals/", [&] { return cli({"original", s.p.root(), s.cart()}); }, ""},
        {"the evolution log's history in agents/", [&] { return cli({"evolution", plain.root(), "undo"}); }, ""},
        {"scan still writes the registry beside agents/", [&] { return cli({"scan", plain.root()}); }, ""},
    };
    for (const auto& c : cases) {
        const auto r = c.run();
        EXPECT_FALSE(r.timed_out) << c.what;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << ": " << r.err;
    }
    for (const char* folder : {"instructions", "verification", "originals", "agents"})
        EXPECT_EQ(entries(outside.path(folder)), std::vector<std::string>{}) << folder;
    EXPECT_TRUE(plain.exists("designations.json")) << "the project's own files are still written";
}

TEST(CliUntrusted, ARegistryLockThatCannotServeStopsTheCommand) {
    TempProject p, outside;
    p.write("m.py", "def f():\n    return 1\n");
    ASSERT_EQ(cli({"scan", p.root()}).exit_code, 0);
    const std::string before = p.read("designations.json");
    p.write("m.py", "def f():\n    return 1\n\n\ndef g():\n    return 2\n");
    const std::string lock = p.path(".designations.json.lock");

    struct Case {
        const char* what;
        std::function<void()> plant;
        const char* err;
    };
    const std::vector<Case> cases = {
        {"a link", [&] { fs::create_symlink(outside.path("lock"), lock); }, "is a link"},
        {"a folder", [&] { fs::create_directory(lock); }, "is a folder"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }, "not a regular file"},
    };
    for (const auto& c : cases) {
        fs::remove(lock);
        c.plant();
        const auto r = cli({"sync", p.root(), p.path("m.py")});
        EXPECT_FALSE(r.timed_out) << c.what;
        EXPECT_EQ(r.exit_code, 1) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find("cannot lock"), std::string::npos) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(p.read("designations.json"), before) << c.what;
    }
    EXPECT_EQ(entries(outside.root()), std::vector<std::string>{});
    fs::remove(lock);
    const auto r = cli({"sync", p.root(), p.path("m.py")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(p.read("designations.json"), before);
}

TEST(CliUntrusted, DeadWritersTemporariesGoFromEveryFolderWritten) {
    Shop s;
    // Left by killed runs: one whose process is gone, one older than any write takes.
    const std::vector<std::string> dead = {
        "agents/.objectives.json.tmp4000000-abcdefgh",   // beyond any pid the kernel hands out
        "agents/.mission_session.json.tmp4000001-abcdefgh",
        "instructions/.P1M1.md.tmp4000002-abcdefgh",
        "originals/.cart.py.tmp" + std::to_string(::getpid()) + "-oldoldol",
    };
    for (const auto& rel : dead) s.p.write(rel, "partial");
    const struct timespec hour_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, s.p.path(dead.back()).c_str(), hour_ago, 0), 0);
    // A live writer's fresh temporary stays.
    const std::string live = "agents/.objectives.json.tmp" + std::to_string(::getpid()) + "-liveliv1";
    s.p.write(live, "in progress");

    s.fake.load_script_file(EXAMPLES + "/fake_llm/mission.json");
    ASSERT_EQ(cli({"agents", "mission", s.p.root(), s.cart(), "--quiet"}).exit_code, 0);
    ASSERT_EQ(cli({"original", s.p.root(), s.cart()}).exit_code, 0);
    for (const auto& rel : dead) EXPECT_FALSE(s.p.exists(rel)) << rel;
    EXPECT_TRUE(s.p.exists(live));
}

TEST(CliUntrusted, StateFilesOverTheSizeLimitAreTreatedAsDamaged) {
    TempProject p, home;
    home.write(".tarvik_config.json", "{\"max_state_file_mb\": 1}");
    p.write("m.py", "def f():\n    return 1\n");
    ASSERT_EQ(cli({"scan", p.root()}).exit_code, 0);
    const std::string filler((1u << 20) + 100, 'x');
    p.write("agents/instructions_mission.md", "Build OVERSIZE-MARK things\n" + filler + "\n");
    p.write("agents/evolution.json", "[{\"verdict\": \"scope_change\", \"reason\": \"OVERSIZE-MARK\", \"diff\": \"+" + filler + "\"}]");
    p.write("kg_mappings.json", "[{\"functionality\": \"OVERSIZE-MARK\", \"mapping\": \"" + filler + "\"}]");

    auto inputs = cli({"verify", p.root(), "--inputs"}, home.root());
    EXPECT_EQ(inputs.exit_code, 0) << inputs.err;
    EXPECT_EQ(inputs.out.find("OVERSIZE-MARK"), std::string::npos);
    for (const char* name : {"agents/instructions_mission.md", "agents/evolution.json"})
        EXPECT_NE(inputs.err.find(std::string(name) + " is larger than the limit for state files (1 MB)"), std::string::npos)
            << name << "\n" << inputs.err;

    auto mappings = cli({"mappings", p.root()}, home.root());
    EXPECT_EQ(mappings.exit_code, 1);
    EXPECT_EQ(mappings.out.find("OVERSIZE-MARK"), std::string::npos);
    EXPECT_NE(mappings.err.find("kg_mappings.json is larger than the limit for state files (1 MB)"), std::string::npos) << mappings.err;

    // Under the default limit the same files are read.
    auto default_limit = cli({"mappings", p.root()}, p.root());
    EXPECT_EQ(default_limit.exit_code, 0) << default_limit.err;
    EXPECT_NE(default_limit.out.find("OVERSIZE-MARK"), std::string::npos);
}
