// The API settings dialog: what it shows of a configuration, presets, saving into the active
// configuration and ~/.tarvik_config.json without any key, and the two ways a save is refused.
#include "common/json_io.hpp"
#include "common/llm_client.hpp"
#include "gui/gui_support.hpp"
#include "support/fake_provider.hpp"
#include "tarvik/shell/api_settings_dialog.hpp"
#include "tarvik/run/console.hpp"
#include "tarvik/shell/ide.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace tarvik::shell;
using tarvik::common::Json;
using tarvik::testing::answer_next_box;

namespace {

// Reads the whole file in binary so that its bytes can be searched for a leaked key; a missing
// file gives an empty string.
std::string file_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Returns the text of every model row, in row order.
std::vector<std::string> model_texts(const ApiSettingsDialog& d) {
    std::vector<std::string> out;
    for (QLineEdit* e : d.model_edits()) out.push_back(e->text().toStdString());
    return out;
}

// Each test starts and ends without the saved settings file; remove_all also clears the folder
// that the refused-save test puts in its place.
struct ApiSettingsTest : ::testing::Test {
    void SetUp() override {
        fs::remove_all(tarvik::common::API_CONFIG_PATH());
        tarvik::testing::clear_ui_state();
    }
    void TearDown() override { fs::remove_all(tarvik::common::API_CONFIG_PATH()); }
};

}  // namespace

TEST_F(ApiSettingsTest, ShowsTheRecordAndAppliesPresets) {
    Json cfg = {{"provider", "openai"}, {"base_url", "https://example.test/v1"}, {"model", "gpt-4o-mini"},
                {"models", Json::array()}, {"api_key_env", "MY_OWN_KEY"}};
    // The third argument is the callback run after a save, here none; cfg is changed only by a
    // save.
    ApiSettingsDialog dlg(nullptr, cfg, {});
    EXPECT_EQ(dlg.provider_box()->currentText(), "openai");
    EXPECT_EQ(model_texts(dlg), (std::vector<std::string>{"gpt-4o-mini"}));
    EXPECT_TRUE(dlg.remove_buttons().front()->isHidden());  // a single row cannot be removed
    // cfg has no max_tokens entry, and the field shows 4000.
    EXPECT_EQ(dlg.max_tokens_edit()->text(), "4000");
    dlg.add_model_row();
    EXPECT_FALSE(dlg.remove_buttons().front()->isHidden());
    // The remove button of the added row is clicked, and processEvents runs pending events before
    // the rows are counted.
    dlg.remove_buttons().back()->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(model_texts(dlg).size(), 1u);

    // Choosing a preset replaces the key variable, the models and the base URL; the custom preset
    // has no key variable and one model named local.
    dlg.choose_provider("custom");
    EXPECT_EQ(dlg.key_env_edit()->text(), "");
    EXPECT_EQ(model_texts(dlg).front(), "local");
    EXPECT_EQ(dlg.base_url_edit()->text().toStdString(), tarvik::common::find_preset("custom")->base_url);
    // Switching back shows that preset's own values, not those from cfg: the key variable is no
    // longer MY_OWN_KEY.
    dlg.choose_provider("openai");
    EXPECT_EQ(dlg.key_env_edit()->text(), "OPENAI_API_KEY");
    EXPECT_EQ(model_texts(dlg).front(), "gpt-4o-mini");

    // Whether the variable is set shows; what it holds never does.
    setenv("TARVIK_TEST_KEY_VAR", "sk-test-not-to-be-shown", 1);
    dlg.key_env_edit()->setText("TARVIK_TEST_KEY_VAR");
    EXPECT_EQ(dlg.key_presence_label()->text(), "set in the environment");
    unsetenv("TARVIK_TEST_KEY_VAR");
    // The text changes, here by a trailing space, so the label is worked out again; the variable
    // is now unset either way.
    dlg.key_env_edit()->setText("TARVIK_TEST_KEY_VAR ");
    EXPECT_EQ(dlg.key_presence_label()->text(), "not set in the environment");
    EXPECT_TRUE(cfg["api_key_env"] == "MY_OWN_KEY");  // nothing applied before Save
}

TEST_F(ApiSettingsTest, SaveUpdatesTheActiveConfigurationAndWritesNoKey) {
    IDE ide;
    // A key stored in the configuration itself and a timeout that differs from the default: the
    // key must be gone after the save, and the timeout must show in the dialog.
    ide.api_cfg["api_key"] = "sk-legacy-secret";
    ide.api_cfg["timeout"] = 33;
    ide.menu_action("API Settings…")->trigger();
    ApiSettingsDialog* dlg = ide.api_settings_dialog();
    ASSERT_TRUE(dlg);
    ASSERT_TRUE(dlg->isVisible());
    // After the preset, two blank rows and one padded name are added; on save, blank rows are
    // dropped and names are trimmed, leaving the preset's model followed by the trimmed name.
    dlg->choose_provider("mistral");
    dlg->add_model_row();
    dlg->add_model_row("  mistral-small  ");
    dlg->add_model_row();
    // A max tokens value that is not a number does not refuse the save; it is stored as 4000.
    dlg->max_tokens_edit()->setText("lots");
    EXPECT_EQ(dlg->timeout_edit()->text(), "33");
    // The time-out is trimmed and parsed, so " 45 " becomes 45 both in the active configuration
    // and in the saved file.
    dlg->timeout_edit()->setText(" 45 ");
    EXPECT_EQ(dlg->deadline_edit()->text(), "600");
    dlg->deadline_edit()->setText("90");
    dlg->save_button()->click();

    const Json& cfg = ide.api_cfg;
    EXPECT_EQ(cfg["provider"], "mistral");
    EXPECT_EQ(cfg["model"], "mistral-large-latest");
    EXPECT_EQ(cfg["models"], Json::array({"mistral-large-latest", "mistral-small"}));
    EXPECT_EQ(cfg["api_key_env"], "MISTRAL_API_KEY");
    EXPECT_EQ(cfg["max_tokens"], 4000);
    EXPECT_EQ(cfg["timeout"], 45);
    // load_api_config reads the file back, so these lines check what was written to disk, not only
    // the copy in memory.
    EXPECT_EQ(tarvik::common::load_api_config()["timeout"], 45);
    EXPECT_EQ(tarvik::common::load_api_config()["reply_deadline"], 90);
    EXPECT_FALSE(cfg.contains("api_key"));
    const std::string written = file_text(tarvik::common::API_CONFIG_PATH());
    EXPECT_EQ(written.find("sk-legacy-secret"), std::string::npos);
    // Searching for api_key followed by a quote finds a JSON key named api_key but not
    // api_key_env, which is written.
    EXPECT_EQ(written.find("api_key\""), std::string::npos);
    EXPECT_EQ(tarvik::common::load_api_config()["models"], cfg["models"]);
    EXPECT_TRUE(ide.console()->output()->toPlainText().contains("API settings saved."));
    // The dialog closes within two seconds of a successful save.
    EXPECT_TRUE(tarvik::testing::wait_until([&] { return !ide.api_settings_dialog(); }, 2000));  // closed
}

TEST_F(ApiSettingsTest, RefusedSavesKeepTheDialogOpen) {
    Json cfg = tarvik::common::default_api_config();
    const Json before = cfg;
    int saved = 0;
    // saved counts calls of the after-save callback, and every refused or failed save below must
    // leave it at 0.
    ApiSettingsDialog dlg(nullptr, cfg, [&] { ++saved; });
    dlg.show();
    for (QLineEdit* e : dlg.model_edits()) e->setText("   ");
    // answer_next_box sets the answer for the next message box and records its title and text.
    auto box = answer_next_box(QMessageBox::Ok);
    EXPECT_FALSE(dlg.save());
    EXPECT_EQ(box->title, "Model required");
    EXPECT_EQ(box->text, "Add at least one model.");
    // A refused save leaves cfg exactly as it was.
    EXPECT_EQ(cfg, before);

    // A time-out that is not a number of seconds above 0 is refused, not replaced by a default.
    dlg.model_edits().front()->setText("claude-x");
    EXPECT_EQ(dlg.timeout_edit()->text(), "120");
    // Each bad time-out is tried on its own while the model is valid, so the time-out alone causes
    // the refusal.
    for (const char* bad : {"0", "-5", "soon", ""}) {
        dlg.timeout_edit()->setText(bad);
        auto refused = answer_next_box(QMessageBox::Ok);
        EXPECT_FALSE(dlg.save()) << bad;
        EXPECT_EQ(refused->title, "Setting not usable") << bad;
        EXPECT_TRUE(refused->text.starts_with("Time-out")) << bad;
        EXPECT_EQ(cfg, before) << bad;
    }
    dlg.timeout_edit()->setText("120");
    // The reply deadline refuses 0, a word and 90000.
    for (const char* bad : {"0", "later", "90000"}) {
        dlg.deadline_edit()->setText(bad);
        auto refused = answer_next_box(QMessageBox::Ok);
        EXPECT_FALSE(dlg.save()) << bad;
        EXPECT_TRUE(refused->text.starts_with("Reply deadline")) << bad;
        EXPECT_EQ(cfg, before) << bad;
    }
    dlg.deadline_edit()->setText("600");

    // The file cannot be written (a folder stands in its place): the values stay in effect
    // for this run, the dialog stays open, nothing is announced.
    fs::create_directories(tarvik::common::API_CONFIG_PATH());
    // The record now passes every check, so only the write to the file fails.
    dlg.model_edits().front()->setText("claude-x");
    dlg.max_tokens_edit()->setText(" 1234 ");
    auto failed = answer_next_box(QMessageBox::Ok);
    EXPECT_FALSE(dlg.save());
    EXPECT_EQ(failed->title, "Save failed");
    EXPECT_EQ(failed->text, "Could not persist API settings.");
    // cfg already holds the new values although save returned false; the padded max tokens value
    // was trimmed to 1234.
    EXPECT_EQ(cfg["model"], "claude-x");
    EXPECT_EQ(cfg["max_tokens"], 1234);
    // The callback runs only after a successful write.
    EXPECT_EQ(saved, 0);
    EXPECT_TRUE(dlg.isVisible());
}

TEST_F(ApiSettingsTest, RetriesPricesAndTheLocalPreset) {
    Json cfg = tarvik::common::default_api_config();
    // One usable price entry and one whose input price is not a number; the dialog lists only the
    // first.
    cfg["prices"] = Json::parse(R"({"claude-sonnet-4-6": {"input": 3, "output": 15, "cache_read": 0.3, "cache_write": 3.75},
                                    "broken": {"input": "cheap", "output": 1}})");
    ApiSettingsDialog dlg(nullptr, cfg, {});
    // With these defaults the dialog shows 4 tries, a longest wait of 60 s and a time-out of 120
    // s.
    EXPECT_EQ(dlg.tries_edit()->text(), "4");
    EXPECT_EQ(dlg.longest_wait_edit()->text(), "60");
    EXPECT_EQ(dlg.timeout_edit()->text(), "120");
    // The unusable hand-edited entry is not offered again.
    EXPECT_EQ(dlg.prices_edit()->toPlainText(), "claude-sonnet-4-6: 3 15 0.3 3.75\n");

    // The local preset shows a display name in the box, no key variable and a loopback endpoint.
    dlg.choose_provider("local");
    EXPECT_EQ(dlg.provider_box()->currentText(), "OpenAI-compatible (local)");
    EXPECT_EQ(dlg.key_env_edit()->text(), "");
    EXPECT_EQ(dlg.base_url_edit()->text(), "http://127.0.0.1:8080/v1/chat/completions");
    dlg.model_edits().front()->setText("qwen2.5-coder:7b");

    struct Bad {
        const char* field;
        QString value;
        std::string message;
    };
    // Each row makes one field bad and leaves the others valid; the expected text is the message
    // box's exact wording, which names the bad value and, for prices, the line number and the line
    // text.
    const Bad bad[] = {
        {"tries", "0", "Tries must be a whole number from 1 to 10."},
        {"wait", "soon", "Longest wait must be a number of seconds from 0 to 3600."},
        {"timeout", "-5", "Time-out must be a number of seconds from 0 to 3600."},
        {"prices", "qwen: free 0", "Price line 1 (qwen: free 0): 'free' is not a price (a number of at least 0)"},
        {"prices", "qwen 1 2", "Price line 1 (qwen 1 2): write it as \"model: input output [cache_read cache_write]\""},
        {"prices", "qwen: 1 2 3", "Price line 1 (qwen: 1 2 3): give the input and output price, and optionally the cache read and write prices"},
    };
    // The fields are reset to valid values first, so that no earlier row can cause this refusal.
    for (const auto& b : bad) {
        SCOPED_TRACE(b.message);
        dlg.tries_edit()->setText("3");
        dlg.longest_wait_edit()->setText("20");
        dlg.timeout_edit()->setText("90");
        dlg.prices_edit()->setPlainText("");
        if (std::string(b.field) == "tries") dlg.tries_edit()->setText(b.value);
        if (std::string(b.field) == "wait") dlg.longest_wait_edit()->setText(b.value);
        if (std::string(b.field) == "timeout") dlg.timeout_edit()->setText(b.value);
        if (std::string(b.field) == "prices") dlg.prices_edit()->setPlainText(b.value);
        auto box = answer_next_box(QMessageBox::Ok);
        EXPECT_FALSE(dlg.save());
        EXPECT_EQ(box->text, b.message);
    }
    EXPECT_EQ(cfg["provider"], "anthropic");  // nothing applied by a refused save

    // A line starting with # is skipped, and a line with two prices stores only input and output,
    // as numbers such as 0.0.
    dlg.prices_edit()->setPlainText("# local models cost nothing\nqwen2.5-coder:7b: 0 0\n");
    dlg.chat_warning_edit()->setText("50000");
    ASSERT_TRUE(dlg.save());
    EXPECT_EQ(cfg["provider"], "local");
    EXPECT_EQ(cfg["tries"], 3);
    EXPECT_EQ(cfg["longest_wait"], 20);
    EXPECT_EQ(cfg["timeout"], 90);
    EXPECT_EQ(cfg["chat_warn_tokens"], 50000);
    // Cache prices that were not given are left out of the entry.
    EXPECT_EQ(cfg["prices"], Json::parse(R"({"qwen2.5-coder:7b": {"input": 0.0, "output": 0.0}})"));
    EXPECT_EQ(tarvik::common::load_api_config()["prices"], cfg["prices"]);
}

TEST_F(ApiSettingsTest, TestConnectionShowsReplyLatencyAndUsage) {
    tarvik::testing::FakeProvider fake;
    fake.start();
    // The fake answers OK and reports 8 input tokens and 1 output token.
    fake.push(tarvik::testing::FakeReply::reply("OK").with_usage(8, 1));
    Json cfg = tarvik::common::default_api_config();
    ApiSettingsDialog dlg(nullptr, cfg, {});
    dlg.choose_provider("local");
    dlg.base_url_edit()->setText(QString::fromStdString(fake.url_for("local")));
    dlg.test_button()->click();
    // The button is disabled while the test request runs and enabled again when it ends; the waits
    // below poll for that.
    EXPECT_FALSE(dlg.test_button()->isEnabled());
    ASSERT_TRUE(tarvik::testing::wait_until([&] { return dlg.test_button()->isEnabled(); }, 10000));
    const std::string shown = dlg.test_result_label()->text().toStdString();
    // The result starts with the reply text; the latency after the separator varies and is not
    // checked.
    EXPECT_EQ(shown.rfind("reply: OK \u00b7 ", 0), 0u) << shown;
    EXPECT_NE(shown.find("tokens 8 in / 1 out"), std::string::npos) << shown;
    EXPECT_EQ(cfg["provider"], "anthropic");  // a test saves nothing

    // A key variable typed here with the endpoint is the user's word: the unsaved endpoint gets the key.
    setenv("TARVIK_TEST_TYPED_KEY", "typed-key-1", 1);
    dlg.key_env_edit()->setText("TARVIK_TEST_TYPED_KEY");
    fake.push(tarvik::testing::FakeReply::reply("OK"));
    dlg.test_button()->click();
    ASSERT_TRUE(tarvik::testing::wait_until([&] { return dlg.test_button()->isEnabled(); }, 10000));
    EXPECT_EQ(dlg.test_result_label()->text().toStdString().rfind("reply: OK", 0), 0u)
        << dlg.test_result_label()->text().toStdString();
    // The fake received the typed variable's value as a bearer token, so the key went to the
    // endpoint that has not been saved.
    EXPECT_EQ(fake.requests().back().header("authorization"), "Bearer typed-key-1");
    unsetenv("TARVIK_TEST_TYPED_KEY");
    dlg.key_env_edit()->clear();

    // Once the fake is stopped nothing listens at its URL, and the result names that URL.
    fake.stop();
    dlg.test_button()->click();
    ASSERT_TRUE(tarvik::testing::wait_until([&] { return dlg.test_button()->isEnabled(); }, 10000));
    EXPECT_EQ(dlg.test_result_label()->text().toStdString(),
              "failed: no server answers at " + fake.url_for("local") + " \u2014 is the model server running?");
}
