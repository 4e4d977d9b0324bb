// Module and project annotation started from the Tools menu, against the fake provider in both
// wire formats: what was sent, what reached designations.json, what the console said.
#include "chat_support.hpp"
#include "common/json_io.hpp"
#include "gui/gui_support.hpp"
#include "support/temp_project.hpp"
#include "tarvik/editor/editor.hpp"
#include "tarvik/shell/ide.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QTest>

#include <filesystem>

using namespace tarvik::shell;
using tarvik::common::Json;
using tarvik::testing::console_text;
using tarvik::testing::FakeProvider;
using tarvik::testing::FakeReply;
using tarvik::testing::TempProject;
using tarvik::testing::wait_until;

namespace {

// The menu labels are matched exactly, trailing escaped bytes included, so a change to an action's
// text must also be made here.
const char* const MODULE_ACTION = "Annotate Module (current file)\xE2\x80\xA6";
const char* const PROJECT_ACTION = "Annotate Project Overview\xE2\x80\xA6";

// Each test runs once for each wire format name listed at the bottom; SetUp opens the window on a
// project with one class and then gives it the fake provider's configuration.
struct AnnotateMenuTest : ::testing::TestWithParam<const char*> {
    void SetUp() override {
        tarvik::testing::clear_ui_state();
        fake.start();
        p.write("app.py", "class App:\n    def run(self):\n        pass\n");
        ide = std::make_unique<IDE>(p.root());
        // This waits for the scan that opening the folder starts before the configuration is set
        // and any annotation begins.
        ASSERT_TRUE(tarvik::testing::wait_until([&] { return !ide->scan_running(); }, 20000));  // the open's scan
        ide->api_cfg = tarvik::testing::fake_config(fake, GetParam());
    }
    // Replies arrive asynchronously, so this polls the console until s appears, or returns false
    // once wait_until's default limit passes.
    bool console_has(const std::string& s) {
        return wait_until([&] { return console_text(*ide).find(s) != std::string::npos; });
    }
    Json registry() { return tarvik::common::parse_json(p.read("designations.json")); }

    // Members are destroyed in reverse order, so the window goes first, then the project folder,
    // then the fake provider.
    FakeProvider fake;
    TempProject p;
    std::unique_ptr<IDE> ide;
};

TEST_P(AnnotateMenuTest, ModuleAnnotationRegistersSendsAndApplies) {
    Editor* e = ide->open_file(p.path("app.py"));
    ASSERT_NE(e, nullptr);
    e->moveCursor(QTextCursor::End);
    e->insertPlainText("\ndef fresh():\n    pass\n");  // unsaved: registered before sending
    // The reply describes one function that exists only in the unsaved buffer (fresh) and one that
    // exists nowhere (ghost); only fresh may reach the registry.
    fake.push_replies({R"({"description": "the app", "role": null, "interacts_with": ["os"],
        "classes": {"App": {"description": "main class", "methods": {"run": "runs it"}}},
        "functions": {"fresh": "new one", "ghost": "not there"}})"});
    ide->menu_action(MODULE_ACTION)->trigger();
    // The start message is written as soon as the action is triggered, so it is checked without
    // waiting.
    EXPECT_NE(console_text(*ide).find("Annotating app.py via " + std::string(GetParam()) + "/fake-model\xE2\x80\xA6"),
              std::string::npos);
    // The fake reply carries no usage figures, so the summary counts one reply without usage
    // instead of giving tokens.
    ASSERT_TRUE(console_has("designations.json updated for app.py \u00b7 tokens unknown (1 reply without usage)"));

    const auto sent = tarvik::testing::sent_chat(fake.requests().at(0));
    // In both wire formats the prompt goes as a single user message, with no system text.
    EXPECT_EQ(sent.system, "");
    ASSERT_EQ(sent.messages.size(), 1u);
    const std::string prompt = sent.messages[0]["content"];
    EXPECT_NE(prompt.find("SKELETON:\n"), std::string::npos);
    EXPECT_NE(prompt.find("\"fresh\""), std::string::npos);
    EXPECT_NE(prompt.find("SOURCE:\nclass App:"), std::string::npos);

    const Json mod = registry()["modules"]["app.py"];
    EXPECT_EQ(mod["description"], "the app");
    EXPECT_EQ(mod["role"], nullptr);
    EXPECT_EQ(mod["interacts_with"], Json::parse(R"(["os"])"));
    EXPECT_EQ(mod["classes"]["App"]["description"], "main class");
    // Descriptions from the reply's methods map are stored under the class's functions key in the
    // registry.
    EXPECT_EQ(mod["classes"]["App"]["functions"]["run"]["description"], "runs it");
    EXPECT_EQ(mod["functions"]["fresh"]["description"], "new one");
    EXPECT_FALSE(mod["functions"].contains("ghost"));
    EXPECT_TRUE(e->dirty);  // the file itself was not written
}

TEST_P(AnnotateMenuTest, ProjectAnnotation) {
    // The JSON object follows leading prose in this reply and is still extracted; a null outline
    // is stored as null.
    fake.push_replies({"Sure! {\"description\": \"a demo\", \"how_it_works\": \"it runs\", \"outline\": null}"});
    ide->menu_action(PROJECT_ACTION)->trigger();
    EXPECT_NE(console_text(*ide).find("Annotating project overview via " + std::string(GetParam()) + "\xE2\x80\xA6"),
              std::string::npos);
    ASSERT_TRUE(console_has("designations.json: project overview updated."));
    const std::string prompt = tarvik::testing::sent_chat(fake.requests().at(0)).messages[0]["content"];
    // The project prompt lists each module, here only app.py.
    EXPECT_NE(prompt.find("\"module\": \"app.py\""), std::string::npos);
    const Json project = registry()["project"];
    EXPECT_EQ(project["description"], "a demo");
    EXPECT_EQ(project["how_it_works"], "it runs");
    EXPECT_EQ(project["outline"], nullptr);
}

TEST_P(AnnotateMenuTest, FailuresWriteNothing) {
    // With no file open, the module action stops before any request is made.
    ide->menu_action(MODULE_ACTION)->trigger();
    EXPECT_TRUE(console_has("Open a project .py file first."));

    ide->open_file(p.path("app.py"));
    // An HTTP 503 makes the module annotation fail, and the reply with no JSON object below makes
    // the project annotation fail.
    fake.push(FakeReply::error(503, "Service Unavailable"));
    ide->menu_action(MODULE_ACTION)->trigger();
    ASSERT_TRUE(console_has("Annotate failed: "));
    fake.push_replies({"no object in this reply"});
    ide->menu_action(PROJECT_ACTION)->trigger();
    // This succeeds once the console holds two separate failure lines, because find and rfind then
    // return different positions.
    ASSERT_TRUE(wait_until([&] {
        const std::string c = console_text(*ide);
        return c.find("Annotate failed: ") != c.rfind("Annotate failed: ");
    }));
    const Json reg = registry();
    EXPECT_EQ(reg["modules"]["app.py"]["description"], nullptr);
    EXPECT_EQ(reg["modules"]["app.py"]["classes"]["App"]["description"], nullptr);
    EXPECT_EQ(reg["project"]["description"], nullptr);
    // The key's value never appears in the console, not even in failure messages.
    EXPECT_EQ(console_text(*ide).find("test-only-key"), std::string::npos);
}

// The registry stops taking writes while the reply is on its way: the console says the
// annotation was not written, never that it was.
TEST_P(AnnotateMenuTest, ARegistryThatCannotBeWrittenIsReported) {
    ASSERT_NE(ide->open_file(p.path("app.py")), nullptr);
    // The hook runs when the request reaches the fake and puts a folder where designations.json
    // was, so the write that follows the reply fails.
    fake.on_request([&](const tarvik::testing::RecordedRequest&) {
        std::filesystem::remove(p.path("designations.json"));
        std::filesystem::create_directory(p.path("designations.json"));
    });
    fake.push_replies({R"({"description": "the app"})"});
    ide->menu_action(MODULE_ACTION)->trigger();
    ASSERT_TRUE(console_has("designations.json was not written: "));
    EXPECT_EQ(console_text(*ide).find("designations.json updated for"), std::string::npos);
}

// Every TEST_P above runs for both names, and each name selects a wire format through fake_config.
INSTANTIATE_TEST_SUITE_P(BothWireFormats, AnnotateMenuTest, ::testing::Values("anthropic", "openai"));

}  // namespace
