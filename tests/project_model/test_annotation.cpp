// Module and project annotation against the fake provider: what is sent, what is applied, and
// what a failure leaves behind.
#include "common/text.hpp"
#include "project_model/annotation.hpp"
#include "project_model/designations.hpp"
#include "support/fake_provider.hpp"
#include "support/temp_project.hpp"

#include <gtest/gtest.h>

namespace tarvik::project_model {
namespace {

using testing::FakeProvider;
using testing::FakeReply;
using testing::TempProject;

// Tests of annotate_module and annotate_project run against a FakeProvider. SetUp starts the fake,
// takes its configuration for "custom" into cfg and registers a.py, so each test opens with module
// M1 holding f as F1. A test queues replies with push and calls one annotation function with dm
// and cfg. It then reads the outgoing request through sent_prompt, and the registry both in memory
// and from a freshly opened DesignationManager on the same root. The failure cases check that
// nothing is applied, and the empty-project case checks that no request is made at all.
struct AnnotateFixture : ::testing::Test {
    TempProject tp;
    // Declared after tp because its initializer reads tp.root(); members are built in declaration
    // order, so moving it above tp would read an unconstructed member.
    DesignationManager dm{tp.root()};
    FakeProvider fake;
    Json cfg;
    void SetUp() override {
        fake.start();
        cfg = fake.config_for("custom");
        dm.sync_module("a.py", "def f():\n    pass\n");
    }
    // The single user message of the last request; fails the test when the shape differs.
    std::string sent_prompt() {
        auto reqs = fake.requests();
        EXPECT_FALSE(reqs.empty());
        // EXPECT_FALSE does not leave the function, so this return keeps back() from running on an
        // empty list when no request was recorded.
        if (reqs.empty()) return {};
        Json body = reqs.back().json();
        EXPECT_EQ(body["messages"].size(), 1u);
        EXPECT_EQ(body["messages"][0]["role"], "user");
        // Checked beside the size test, so a system message is reported as such even when the
        // count check also fails.
        for (const auto& m : body["messages"]) EXPECT_NE(m["role"], "system");
        return body["messages"][0]["content"].get<std::string>();
    }
};

TEST_F(AnnotateFixture, ModuleAnnotationRegistersThenSendsThenApplies) {
    // Unsaved text with a new function and a long non-ASCII tail (cut by characters, not bytes).
    std::string source = "def f():\n    pass\n\ndef g():\n    pass\n# ";
    // 70000 repetitions push the source past 60000 code points, so the prompt's cut lands inside
    // this tail, where a cut by bytes would stop at a different place than cp_prefix.
    for (int i = 0; i < 70000; ++i) source += "\xC3\xA9";
    source += "\n";
    // The JSON sits after prose and inside a fence, so annotate_module has to pull the object out
    // of the text; with_usage supplies the 120 and 30 tokens quoted in the message.
    fake.push(FakeReply::reply("Here you go:\n```json\n{\"description\": \"mod\", \"functions\": {\"g\": \"does g\"}}\n```")
                  .with_usage(120, 30));

    auto outcome = annotate_module(dm, "a.py", source, cfg);
    EXPECT_TRUE(outcome.ok) << outcome.message;
    // What the request cost follows the outcome; no price is invented for the model.
    EXPECT_EQ(outcome.message.rfind("designations.json updated for a.py \u00b7 tokens 120 in / 30 out \u00b7 cost unknown (", 0), 0u)
        << outcome.message;
    // g is not in the synced a.py, so this entry shows the unsaved text was synced first; the
    // skeleton in the expected prompt lists it as F2.
    EXPECT_EQ(dm.log().back()["name"], "g");  // registered before the request went out

    const std::string expected =
        "You are annotating a code designation index for a Python module.\n"
        "Respond with ONLY a JSON object \xE2\x80\x94 no prose, no markdown fences \xE2\x80\x94 matching:\n"
        "{\n"
        "  \"description\": \"what this module is and does\",\n"
        "  \"role\": \"role it plays in the overall system\",\n"
        "  \"major_components\": \"its major components, one line\",\n"
        "  \"interacts_with\": [\"other modules/parts it interacts with\"],\n"
        "  \"classes\": {\"ClassName\": {\"description\": \"...\", \"role\": \"...\",\n"
        "              \"methods\": {\"method_name\": \"one-line description\"}}},\n"
        "  \"functions\": {\"function_name\": \"one-line description\"}\n"
        "}\n"
        "Only include names that appear in the skeleton.\n"
        "\n"
        "SKELETON:\n"
        "{\n \"module\": \"a.py\",\n \"id\": \"M1\",\n \"classes\": {},\n \"functions\": {\n  \"f\": \"F1\",\n  \"g\": \"F2\"\n }\n}\n"
        "\n"
        "SOURCE:\n" +
        common::cp_prefix(source, 60000) + "\n";
    EXPECT_EQ(sent_prompt(), expected);
    EXPECT_EQ(common::cp_len(common::cp_prefix(source, 60000)), 60000u);

    const Json& mod = dm.data["modules"]["a.py"];
    EXPECT_EQ(mod["description"], "mod");
    EXPECT_EQ(mod["functions"]["g"]["description"], "does g");
    // A new manager on the same root reads the file, so this shows the annotation was saved and
    // not only held in memory.
    EXPECT_EQ(DesignationManager(tp.root()).data["modules"]["a.py"]["description"], "mod");
}

TEST_F(AnnotateFixture, FailuresApplyNothing) {
    // Only the no-JSON case pins its whole message; the malformed reply and the HTTP 500 are
    // checked by prefix alone.
    const std::vector<std::pair<FakeReply, std::string>> cases = {
        {FakeReply::reply("I cannot help with that."), "Annotate failed: no JSON object in reply"},
        {FakeReply::reply("{\"description\": }"), "Annotate failed: "},
        {FakeReply::error(500, "Internal Server Error"), "Annotate failed: "},
    };
    for (const auto& [reply, prefix] : cases) {
        fake.push(reply);
        // Taken inside the loop, so each case is compared with the state left by the case before
        // it.
        const Json before = dm.snapshot()["modules"];
        auto outcome = annotate_module(dm, "a.py", "def f():\n    pass\n", cfg);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.message.rfind(prefix, 0), 0u) << outcome.message;
        EXPECT_EQ(dm.snapshot()["modules"], before);
    }
}

TEST_F(AnnotateFixture, ProjectAnnotationListsLiveModules) {
    dm.sync_module("b.py", "x = 1\n");
    dm.sync_module("gone.py", "x = 1\n");
    // gone.py stays in the registry flagged deleted, and the expected prompt below lists only a.py
    // and b.py.
    dm.mark_deleted_under("gone.py");
    dm.apply_annotation("b.py", Json::parse(R"({"description": "the b module \u2192 b"})"));
    {
        // The guard l lives only for this block, so the lock is released before annotate_project
        // runs.
        auto l = dm.lock();
        dm.data["project"]["updated"] = "kept";
        dm.data["project"]["outline"] = "old outline";
    }
    // outline is null here and the old outline survives below, so a null member does not overwrite
    // a stored value; updated is likewise left as "kept".
    fake.push(FakeReply::reply(R"({"description": "a project", "how_it_works": "well", "outline": null})"));
    auto outcome = annotate_project(dm, cfg);
    EXPECT_TRUE(outcome.ok) << outcome.message;
    // A reply without usage is counted as unknown, never estimated.
    EXPECT_EQ(outcome.message, "designations.json: project overview updated. \u00b7 tokens unknown (1 reply without usage)");
    EXPECT_EQ(sent_prompt(),
              "You are writing the top-level entry of a code designation index.\n"
              "Respond with ONLY a JSON object \xE2\x80\x94 no prose, no markdown fences:\n"
              "{\"description\": \"...\", \"how_it_works\": \"...\", \"outline\": \"...\"}\n"
              "- description: what the codebase is and does\n"
              "- how_it_works: how it works end to end\n"
              "- outline: full general outline of the system, top-down\n"
              "\n"
              "MODULES (relpath, id, description):\n"
              "[\n {\n  \"module\": \"a.py\",\n  \"id\": \"M1\",\n  \"description\": null\n },\n"
              " {\n  \"module\": \"b.py\",\n  \"id\": \"M2\",\n  \"description\": \"the b module \\u2192 b\"\n }\n]\n");
    // Read from a newly opened manager, so the checks below see what was saved.
    const Json project = DesignationManager(tp.root()).data["project"];
    EXPECT_EQ(project["description"], "a project");
    EXPECT_EQ(project["how_it_works"], "well");
    EXPECT_EQ(project["outline"], "old outline");
    EXPECT_EQ(project["updated"], "kept");
}

TEST_F(AnnotateFixture, ProjectWithoutModulesSendsNothing) {
    // With a.py deleted no live module remains, and a request_count of zero shows annotate_project
    // returns before contacting the provider.
    dm.mark_deleted_under("a.py");
    auto outcome = annotate_project(dm, cfg);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.message, "No modules registered yet \xE2\x80\x94 save a .py file first.");
    EXPECT_EQ(fake.request_count(), 0u);
}

}  // namespace
}  // namespace tarvik::project_model
