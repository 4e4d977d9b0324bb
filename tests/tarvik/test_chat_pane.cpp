// The chat pane and planning panel, alone and inside the main window against the fake
// provider in both wire formats: what is sent, what is shown, what reaches the disk.
#include "agents/spec_store.hpp"
#include "chat_support.hpp"
#include "common/atomic_file.hpp"
#include "common/json_io.hpp"
#include "common/text.hpp"
#include "gui/gui_support.hpp"
#include "support/temp_project.hpp"
#include "tarvik/chat/chat_pane.hpp"
#include "tarvik/chat/mission_diff_dialog.hpp"
#include "tarvik/chat/planning_panel.hpp"
#include "tarvik/shell/project_session.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>

namespace fs = std::filesystem;
using namespace tarvik::shell;
using tarvik::common::Json;
using tarvik::testing::FakeProvider;
using tarvik::testing::FakeReply;
using tarvik::testing::TempProject;
using tarvik::testing::wait_until;

namespace {

// A pane alone: every request is recorded instead of sent.
struct PaneTest : ::testing::Test {
    // Records what each request would have carried: the system text, absent when the project
    // prompt is not sent, and the message list.
    struct Sent {
        std::optional<std::string> system;
        Json messages;
    };
    std::vector<Sent> sent;
    // The pane's send function only records, so the tests deliver replies themselves through
    // receive, error and stream_piece.
    ChatPane pane{[this](const std::optional<std::string>& s, const Json& m) { sent.push_back({s, m}); }};

    // Puts text in the instructions box without sending it.
    void type(const std::string& text) { pane.instructions_box()->setPlainText(QString::fromStdString(text)); }
    std::string answer_text() const { return pane.answer()->toPlainText().toStdString(); }
};

TEST(ChatReply, SplitsProseAndFencedBlocks) {
    // Each case lists its pieces as (is_code, text) pairs. For "a\n```python\nx = 1\n```\nb", the
    // tag python is dropped with its line feed, giving prose "a\n", code "x = 1\n" and prose
    // "\nb". Empty prose pieces stand on both sides of a block, and a fence that never closes
    // stays prose.
    struct Case {
        const char* reply;
        std::vector<std::pair<bool, std::string>> pieces;
    } cases[] = {
        {"just prose", {{false, "just prose"}}},
        {"a\n```python\nx = 1\n```\nb", {{false, "a\n"}, {true, "x = 1\n"}, {false, "\nb"}}},
        {"```c++ int x;```", {{false, ""}, {true, " int x;"}, {false, ""}}},
        {"open ```py\nnever closed", {{false, "open ```py\nnever closed"}}},
        // A word right after the fence is its tag, even when the fence closes at once.
        {"```\n1\n```mid```2```", {{false, ""}, {true, "1\n"}, {false, "mid"}, {true, ""}, {false, ""}}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<bool, std::string>> got;
        for (const auto& p : split_reply(c.reply)) got.emplace_back(p.is_code, p.text);
        EXPECT_EQ(got, c.pieces) << c.reply;
    }
}

// Replies whose cutting can go wrong at a piece boundary: fences, tags and closes split,
// backticks that do or do not become a fence, blank and line-feed-only prose around blocks.
const char* const TRICKY_REPLIES[] = {
    "just prose\nover two lines\n",
    "\n\nlead\n\nmid\n\n\ntrail\n\n",
    "a\n```python\nx = 1\n\n```\nb",
    "intro\n\n```\n1\n```mid```2```\n\n  \n```js\ny\n```",
    "inline `code` and ``two`` ticks\n``\n`",
    "open ```py\nnever closed\n```still prose? no: closes",
    "open ```py\nnever closed at all\n",
    "  \n\t\n```\ncode after blank prose\n```",
    "````\nfour ticks\n````\n",
    "caf\xC3\xA9 \xE2\x80\x94 ```c++ int x;``` done\n\n",
};

// The parts with consecutive prose joined: how many calls a piece of prose came in does not
// change what the answer area shows.
std::vector<std::pair<bool, std::string>> joined(const std::vector<std::vector<ReplyPiece>>& batches) {
    std::vector<std::pair<bool, std::string>> out;
    for (const auto& batch : batches)
        for (const auto& p : batch) {
            // Prose that follows prose is appended to the last entry, while code always starts a
            // new one: batches {"a"} and {"b"} give a single prose entry "ab", and two adjacent
            // blocks stay separate.
            if (!p.is_code && !out.empty() && !out.back().first) out.back().second += p.text;
            else out.emplace_back(p.is_code, p.text);
        }
    return out;
}

TEST(ChatReply, CutsAStreamedReplyAsTheWholeReplyIsRendered) {
    // Each reply's expected rendering is built from split_reply and compared with a splitter that
    // is fed the whole reply, cut once at every position, and fed one byte at a time.
    for (const std::string reply : TRICKY_REPLIES) {
        // What a reply received whole shows: non-blank prose without its outer line feeds and
        // with one after it, code without its trailing line feeds.
        std::vector<std::pair<bool, std::string>> expected;
        for (const auto& p : split_reply(reply)) {
            std::string t = p.text;
            if (!p.is_code) {
                // Prose made only of whitespace adds nothing to what is shown.
                if (tarvik::common::trim(t).empty()) continue;
                // Only line feeds are stripped at the ends, not spaces:
                // "\n\nlead\n\nmid\n\n\ntrail\n\n" becomes "lead\n\nmid\n\n\ntrail" followed by
                // one line feed.
                t.erase(0, t.find_first_not_of('\n'));
                t.erase(t.find_last_not_of('\n') + 1);
                t += "\n";
            } else {
                while (!t.empty() && t.back() == '\n') t.pop_back();
            }
            expected.emplace_back(p.is_code, t);
        }
        ReplySplitter whole;
        // finish() releases what feed held back, and the two batches are joined because prose may
        // arrive split across them.
        EXPECT_EQ(joined({whole.feed(reply), whole.finish()}), expected) << reply;
        // Cut at every byte once, and fed a byte at a time.
        for (std::size_t at = 0; at <= reply.size(); ++at) {
            ReplySplitter s;
            auto a = s.feed(reply.substr(0, at));
            auto b = s.feed(reply.substr(at));
            EXPECT_EQ(joined({a, b, s.finish()}), expected) << reply << " cut at " << at;
        }
        ReplySplitter bytes;
        std::vector<std::vector<ReplyPiece>> batches;
        for (char c : reply) batches.push_back(bytes.feed(std::string(1, c)));
        batches.push_back(bytes.finish());
        EXPECT_EQ(joined(batches), expected) << reply << " byte by byte";
    }
    // A closed block is answered while the reply is still arriving, and what follows is held.
    ReplySplitter s;
    // With the block still open, only the settled prose comes back, without its trailing line
    // feeds; the rest stays pending until the fence closes.
    EXPECT_EQ(joined({s.feed("Intro\n\n```py\nx = 1\n")}), (std::vector<std::pair<bool, std::string>>{{false, "Intro"}}));
    EXPECT_EQ(s.pending(), "\n\n```py\nx = 1\n");
    // Closing the fence releases one line feed of prose, the code without its trailing line feed,
    // and the prose after it, at once, leaving nothing pending.
    EXPECT_EQ(joined({s.feed("```\nafter")}),
              (std::vector<std::pair<bool, std::string>>{{false, "\n"}, {true, "x = 1"}, {false, "after"}}));
    EXPECT_EQ(s.pending(), "");
}

TEST(ChatReply, UnwrapsADraftOnlyAtItsEdges) {
    // Only a fence around the whole text, with or without a language tag and with any surrounding
    // spaces, is removed; text with inner fences, or with no fences at all, comes back unchanged.
    EXPECT_EQ(unwrap_draft("  ```Markdown\n# Mission\nx\n```  "), "# Mission\nx");
    EXPECT_EQ(unwrap_draft("```md\n# M\n```"), "# M");
    EXPECT_EQ(unwrap_draft("```\n# M\n```"), "# M");
    EXPECT_EQ(unwrap_draft("# M\n```py\nx\n```\ntail"), "# M\n```py\nx\n```\ntail");
    EXPECT_EQ(unwrap_draft("not markdown at all {\"a\": 1}"), "not markdown at all {\"a\": 1}");
}

TEST_F(PaneTest, RendersCodeBlocksThatCopyExactlyTheirCode) {
    pane.receive("First line.\n```python\nx = 1\n```\nSecond line.");
    const std::string shown = answer_text();
    EXPECT_EQ(shown.find("First line."), 0u);
    ASSERT_NE(shown.find("x = 1"), std::string::npos);
    EXPECT_LT(shown.find("x = 1"), shown.find("Second line."));
    // Blocks are numbered from cb0 in order of appearance, and this reply has no second block.
    EXPECT_EQ(pane.code_block("cb0"), "x = 1");
    EXPECT_FALSE(pane.code_block("cb1"));
    // Two copy buttons around the block.
    std::size_t copies = 0;
    // Counts the occurrences of "copy" in the plain text of the answer.
    for (std::size_t p = shown.find("copy"); p != std::string::npos; p = shown.find("copy", p + 1)) ++copies;
    EXPECT_EQ(copies, 2u);

    // Double-clicking inside the block puts exactly its code on the clipboard.
    pane.resize(400, 600);
    pane.show();
    QApplication::clipboard()->setText("before");
    QTextCursor c(pane.answer()->document());
    // The cursor is placed two characters into "x = 1", so the double-click lands inside the
    // block.
    c.setPosition(static_cast<int>(QString::fromStdString(shown).indexOf("x = 1")) + 2);
    const QPoint at = pane.answer()->cursorRect(c).center();
    QTest::mouseDClick(pane.answer()->viewport(), Qt::LeftButton, {}, at);
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "x = 1");
    // Position 0 is the start of the document, which is prose, so no block is named.
    EXPECT_EQ(pane.answer()->block_at(0), "");  // prose is not a block
}

TEST_F(PaneTest, HostileRepliesRenderAndLaterRepliesStillAppend) {
    pane.receive("no fence at all");
    // A fence that is never closed is shown as raw text, backticks included, as the check below
    // confirms.
    pane.receive("```python\nunterminated = True\n");
    // A 2 MiB block with a line feed at every 81st byte, starting at index 80, so each line holds
    // 80 letters; the block must render and copy whole.
    std::string big(2 * 1024 * 1024, 'a');
    for (std::size_t i = 80; i < big.size(); i += 81) big[i] = '\n';
    pane.receive("```\n" + big + "```");
    pane.receive("after");
    const std::string shown = answer_text();
    EXPECT_NE(shown.find("```python\nunterminated = True"), std::string::npos);
    std::string code = big;
    while (code.back() == '\n') code.pop_back();
    EXPECT_EQ(pane.code_block("cb0"), code);
    // A blank line follows each reply in the answer, so the last prose ends with two line feeds.
    EXPECT_EQ(shown.substr(shown.size() - 7), "after\n\n");
    // Each of the four receives adds an entry to messages, although no question was sent.
    EXPECT_EQ(pane.messages.size(), 4u);
}

TEST_F(PaneTest, CumulativeSendsAndAFailedSecondRequest) {
    // Input made only of whitespace sends nothing and leaves the pane idle.
    type("   \n\n  ");
    pane.send();
    EXPECT_TRUE(sent.empty());
    EXPECT_FALSE(pane.busy());

    // In cumulative mode each send carries every instruction so far, joined by a blank line: after
    // user A and assistant "ok A", the second send ends with "A\n\nB".
    pane.cumulative_box()->setChecked(true);
    type("A");
    pane.send();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].messages, Json::parse(R"([{"role":"user","content":"A"}])"));
    EXPECT_TRUE(pane.busy());
    EXPECT_FALSE(pane.send_button()->isEnabled());
    // A send made while the pane is busy is ignored.
    type("ignored while busy");
    pane.send();
    EXPECT_EQ(sent.size(), 1u);
    pane.receive("ok A");
    EXPECT_FALSE(pane.busy());
    EXPECT_EQ(pane.send_button()->text(), "Send");

    type("B");
    pane.send();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].messages.back()["content"], "A\n\nB");
    EXPECT_EQ(sent[1].messages.size(), 3u);
    // A failed cumulative send is rolled back: B leaves the log, goes back into the box and leaves
    // messages; the error's lines are joined by a space into one line.
    pane.error("HTTP 500: boom\nsecond line");
    EXPECT_EQ(pane.cum_log, std::vector<std::string>{"A"});
    EXPECT_EQ(pane.instructions_box()->toPlainText(), "B");
    EXPECT_EQ(pane.messages.size(), 2u);
    EXPECT_NE(answer_text().find("API error: HTTP 500: boom second line\n"), std::string::npos);
    EXPECT_FALSE(pane.busy());
}

// A plain question that fails is removed from messages and put back into the box.
TEST_F(PaneTest, AFailedPlainQuestionComesBackForARetry) {
    type("what is x?");
    pane.send();
    pane.error("timed out");
    EXPECT_TRUE(pane.messages.empty());
    EXPECT_EQ(pane.instructions_box()->toPlainText(), "what is x?");
    // The question stays visible above the error line.
    EXPECT_NE(answer_text().find("\xE2\x9E\xA4 what is x?\nAPI error: timed out"), std::string::npos);
}

TEST_F(PaneTest, TokenEstimateAndProjectPrompt) {
    pane.prompt_box()->setPlainText("  be brief  ");  // 8 characters once trimmed
    type(std::string(61, 'q'));
    pane.send();
    EXPECT_EQ(sent.back().system, "be brief");
    // The division rounds down: 69 / 4 gives 17, and later 62 / 4 gives 15.
    EXPECT_EQ(pane.token_label()->text().toStdString(), "\xE2\x89\x88" "17 tok ctx");  // (8 + 61) / 4
    // An empty reply ends the busy state, so the next send goes through.
    pane.receive("");
    pane.set_prompt_included(false);
    EXPECT_EQ(pane.prompt_toggle()->text().toStdString(), "\xE2\x96\xB8 Project prompt (hidden \xE2\x80\x94 not sent)");
    type("x");
    pane.send();
    // With the prompt hidden no system text is sent, and the estimate counts only the
    // conversation.
    EXPECT_FALSE(sent.back().system);
    EXPECT_EQ(pane.token_label()->text().toStdString(), "\xE2\x89\x88" "15 tok ctx");  // 62 / 4
    // Ctrl+Return sends without a line break.
    pane.receive("done");
    type("via keys");
    QTest::keyClick(pane.instructions_box(), Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(sent.back().messages.back()["content"], "via keys");
    EXPECT_TRUE(pane.instructions_box()->toPlainText().isEmpty());
    // The transcript still names the hidden prompt.
    EXPECT_NE(pane.export_md().find("## Project prompt\n\nbe brief\n"), std::string::npos);
}

// A streamed reply is rendered while it arrives and ends as the same document, code blocks
// and copy buttons as the reply received whole, however it was cut.
TEST(ChatStream, EndsAsTheReplyReceivedWhole) {
    // Puts a question in flight, because streamed pieces are accepted only while a request is
    // open.
    auto asked = [](ChatPane& pane) {
        pane.instructions_box()->setPlainText("q");
        pane.send();
    };
    for (const std::string reply : TRICKY_REPLIES) {
        ChatPane whole{[](const auto&, const auto&) {}};
        asked(whole);
        whole.receive(reply);
        // The HTML of the reply rendered whole is the reference, and every streamed pane must end
        // with exactly that HTML.
        const std::string expected = whole.answer()->toHtml().toStdString();
        for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}}) {
            ChatPane streamed{[](const auto&, const auto&) {}};
            asked(streamed);
            // The reply arrives in pieces of 1, 3 and 7 bytes, which can cut inside UTF-8
            // sequences and fences; receive then delivers the full text to finish it.
            for (std::size_t at = 0; at < reply.size(); at += piece) streamed.stream_piece(reply.substr(at, piece));
            streamed.receive(reply);
            EXPECT_EQ(streamed.answer()->toHtml().toStdString(), expected) << reply << " in pieces of " << piece;
            // Missing blocks compare equal too, since neither pane then reports one.
            for (const char* id : {"cb0", "cb1", "cb2"}) EXPECT_EQ(streamed.code_block(id), whole.code_block(id)) << id;
        }
        // A final text that does not continue what arrived replaces it.
        ChatPane other{[](const auto&, const auto&) {}};
        asked(other);
        // Streamed text that the final reply does not begin with is discarded.
        other.stream_piece("```py\nstale\n```\nnot this reply ");
        other.receive(reply);
        EXPECT_EQ(other.answer()->toHtml().toStdString(), expected) << reply;
    }
    // A block shows rendered, and copies, before the reply is complete.
    ChatPane pane{[](const auto&, const auto&) {}};
    asked(pane);
    pane.stream_piece("Intro\n```py\nx = 1\n```\nstill com");
    EXPECT_EQ(pane.code_block("cb0"), "x = 1");
    const std::string shown = pane.answer()->toPlainText().toStdString();
    // The closed block is already rendered, so no fence characters show, and the unfinished prose
    // after it is already visible.
    EXPECT_EQ(shown.find("```"), std::string::npos) << shown;
    EXPECT_NE(shown.find("still com"), std::string::npos);

    // A batch too large to lay out at once is shown over the next turns of the event loop,
    // without waiting for the end of the reply.
    ChatPane big{[](const auto&, const auto&) {}};
    asked(big);
    std::string flood;
    // About 400,000 characters in one piece, more than the pane lays out in one step.
    for (int i = 0; flood.size() < 400000; ++i) flood += "line " + std::to_string(i) + " of a long reply\n";
    big.stream_piece(flood + "the last line");
    // Text arriving while the pane is behind waits for the slice already queued, rather than
    // holding up the event loop with a slice of its own.
    const int laid_out = big.answer()->document()->characterCount();
    big.stream_piece(" and more");
    EXPECT_EQ(big.answer()->document()->characterCount(), laid_out);
    // The queued slices complete over later turns of the event loop, within 20 seconds, with the
    // later piece at the end.
    EXPECT_TRUE(QTest::qWaitFor([&] { return big.answer()->toPlainText().endsWith("the last line and more"); }, 20000));
}

TEST_F(PaneTest, PartialTextGoesWhenTheStreamFails) {
    type("q");
    pane.send();
    pane.stream_piece("```py\nx = 1\n```\n");
    pane.stream_piece("half an ans");
    // The retry notice appears in the busy label, and the partial text stays on screen.
    pane.notice("provider busy (HTTP 529 Overloaded): try 2 of 4 in 1.0 s");
    EXPECT_NE(pane.busy_label()->text().toStdString().find("try 2 of 4"), std::string::npos);
    EXPECT_NE(answer_text().find("half an ans"), std::string::npos);
    // On error the partial reply, its rendered block and the block's id are removed; only the
    // error line remains.
    pane.error("API stream broke off: reset — the partial reply was discarded");
    EXPECT_EQ(answer_text().find("half an ans"), std::string::npos);
    EXPECT_EQ(answer_text().find("x = 1"), std::string::npos);
    EXPECT_FALSE(pane.code_block("cb0"));
    EXPECT_NE(answer_text().find("API error: API stream broke off"), std::string::npos);
    // Pieces arriving when nothing is in flight are dropped.
    pane.stream_piece("stray");
    EXPECT_EQ(answer_text().find("stray"), std::string::npos);
}

TEST_F(PaneTest, ResetAndLastQuestion) {
    pane.resize(400, 500);
    pane.show();
    // Three long exchanges make the answer tall enough to scroll.
    for (int i = 0; i < 3; ++i) {
        type("question " + std::to_string(i));
        pane.send();
        std::string long_reply;
        for (int l = 0; l < 80; ++l) long_reply += "line " + std::to_string(l) + "\n";
        pane.receive(long_reply);
    }
    ASSERT_TRUE(pane.last_question_position());
    pane.goto_last_question();
    // The block at the top-left of the viewport must be within one block of the last question.
    const QTextBlock top = pane.answer()->cursorForPosition(QPoint(2, 2)).block();
    EXPECT_LE(std::abs(top.blockNumber() - pane.answer()->document()->findBlock(*pane.last_question_position()).blockNumber()), 1);

    const std::string old_ts = pane.conv_ts;
    QTest::qWait(1100);  // a new stamp needs a new second
    // Reset clears messages, blocks, the last question's position and the answer, and starts a new
    // conversation stamp.
    pane.reset();
    EXPECT_TRUE(pane.messages.empty());
    EXPECT_FALSE(pane.last_question_position());
    EXPECT_FALSE(pane.code_block("cb0"));
    EXPECT_NE(pane.conv_ts, old_ts);
    EXPECT_TRUE(answer_text().empty());
    EXPECT_EQ(pane.token_label()->text().toStdString(), "\xE2\x89\x88" "0 tok ctx");
}

TEST_F(PaneTest, DraftRequestAndItsReplies) {
    // on_spec_load supplies the confirmed spec that the draft request quotes.
    pane.on_spec_load = [] { return std::string("# Confirmed"); };
    type("A");
    pane.send();
    pane.receive("answer A");
    pane.plan()->set_text("  my draft  ");
    type("  note  ");
    // The draft request joins the confirmed spec, the trimmed draft, the discussion as "role:
    // text" paragraphs and the trimmed notes, and sends them with the planning system text.
    pane.draft_spec();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].system, std::string(ChatPane::PLANNING_SYSTEM));
    EXPECT_EQ(sent[1].messages, Json::array({Json{{"role", "user"},
                                                  {"content", "Formalise current scope.\n\nCONFIRMED:\n# Confirmed\n\n"
                                                              "DRAFT:\nmy draft\n\nDISCUSSION:\nuser: A\n\n"
                                                              "assistant: answer A\n\nNOTES:\nnote"}}}));
    EXPECT_TRUE(pane.planning());
    EXPECT_EQ(pane.instructions_box()->toPlainText(), "  note  ");  // neither cleared nor sent

    // A failed draft leaves the conversation alone; the next ordinary reply goes to the answer.
    pane.error("bad gateway");
    EXPECT_FALSE(pane.planning());
    EXPECT_EQ(pane.messages.size(), 2u);
    EXPECT_EQ(pane.instructions_box()->toPlainText(), "  note  ");
    pane.draft_spec();
    // A fenced markdown draft reply is unwrapped into the plan and is not added to messages.
    pane.receive("```Markdown\n# Mission\nDo it.\n```");
    EXPECT_EQ(pane.plan()->text(), "# Mission\nDo it.");
    EXPECT_EQ(pane.messages.size(), 2u);
    EXPECT_NE(answer_text().find("\xE2\x9C\x93 Draft spec ready to edit and confirm."), std::string::npos);
    pane.cumulative_box()->setChecked(true);
    // In cumulative mode the draft instruction asks to preserve and extend the confirmed scope.
    pane.draft_spec();
    EXPECT_EQ(sent.back().messages[0]["content"].get<std::string>().rfind("Preserve and extend confirmed scope.", 0), 0u);
}

// ---------------------------------------------------------------- inside the main window

struct ChatIdeTest : ::testing::TestWithParam<const char*> {
    void SetUp() override {
        tarvik::testing::clear_ui_state();
        fake.start();
    }
    FakeProvider fake;
    TempProject p;

    // Writes a project with one function, opens the window on it, waits for the opening scan, then
    // points the window at the fake.
    std::unique_ptr<IDE> open_ide() {
        p.write("app.py", "def main():\n    return 1\n");
        auto ide = std::make_unique<IDE>(p.root());
        EXPECT_TRUE(tarvik::testing::wait_until([&] { return !ide->scan_running(); }, 20000));  // the open's scan
        ide->api_cfg = tarvik::testing::fake_config(fake, GetParam());
        return ide;
    }
    // The pane works asynchronously, so this waits, within wait_until's default limit, for it to
    // stop being busy.
    static bool idle(IDE& ide) { return wait_until([&] { return !ide.chat()->busy(); }); }
    // Lists the transcripts in chats/ in sorted order; with the error_code a missing folder gives
    // an empty list instead of throwing.
    std::vector<fs::path> chat_files() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(p.path("chats"), ec)) out.push_back(e.path());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_P(ChatIdeTest, ConversationReachesTheProviderAndTheTranscript) {
    auto ide = open_ide();
    ChatPane* chat = ide->chat();
    chat->prompt_box()->setPlainText("You help with app.py.\n");
    // Two replies are queued, served one per send in order.
    fake.push_replies({"Use this:\n```python\nprint(1)\n```", "Second answer."});

    chat->instructions_box()->setPlainText("How do I print?");
    QTest::mouseClick(chat->send_button(), Qt::LeftButton);
    // The busy label changes as soon as the button is clicked, before any reply arrives.
    EXPECT_EQ(chat->busy_label()->text().toStdString(),
              "\xE2\x97\x8F generating \xE2\x80\x94 waiting for API reply\xE2\x80\xA6");
    ASSERT_TRUE(idle(*ide));
    chat->instructions_box()->setPlainText("And twice?");
    chat->send();
    ASSERT_TRUE(idle(*ide));

    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 2u);
    const auto second = tarvik::testing::sent_chat(reqs[1]);
    // The prompt's trailing line feed is trimmed before the prompt is sent as system text.
    EXPECT_EQ(second.system, "You help with app.py.");
    // The second request carries the whole conversation, including the first reply verbatim with
    // its fence.
    EXPECT_EQ(second.messages, Json::parse(R"([{"role":"user","content":"How do I print?"},
        {"role":"assistant","content":"Use this:\n```python\nprint(1)\n```"},
        {"role":"user","content":"And twice?"}])"));
    EXPECT_EQ(chat->code_block("cb0"), "print(1)");

    const auto files = chat_files();
    ASSERT_EQ(files.size(), 1u);
    // A single transcript, named after the conversation's stamp, holds both exchanges.
    EXPECT_EQ(files[0].filename().string(), "chat_" + chat->conv_ts + ".md");
    const std::string md = p.read("chats/" + files[0].filename().string());
    // The first line holds a title and a stamp that varies, so only the rest is compared exactly.
    const std::string body = md.substr(md.find('\n'));
    EXPECT_EQ(md.rfind("# Chat session \xE2\x80\x94 ", 0), 0u);
    EXPECT_EQ(body,
              "\n\n## Project prompt\n\nYou help with app.py.\n\n## You\n\nHow do I print?\n\n## Assistant\n\n"
              "Use this:\n```python\nprint(1)\n```\n\n## You\n\nAnd twice?\n\n## Assistant\n\nSecond answer.\n");

    // After Reset the next reply starts a new file; the old one stays as it was.
    QTest::qWait(1100);
    chat->reset();
    fake.push_replies({"Fresh."});
    chat->instructions_box()->setPlainText("New topic");
    chat->send();
    ASSERT_TRUE(idle(*ide));
    ASSERT_EQ(chat_files().size(), 2u);
    EXPECT_EQ(p.read("chats/" + files[0].filename().string()), md);
}

TEST_P(ChatIdeTest, AnErrorReplyShowsOneLineAndKeepsTheQuestion) {
    auto ide = open_ide();
    // With only one try, the 500 is not retried and the error shows at once.
    ide->api_cfg["tries"] = 1;
    fake.push(FakeReply::error(500, "Internal Server Error"));
    ide->chat()->instructions_box()->setPlainText("Will this fail?");
    ide->chat()->send();
    ASSERT_TRUE(idle(*ide));
    const std::string shown = ide->chat()->answer()->toPlainText().toStdString();
    const auto at = shown.find("API error: ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(shown.find('\n', at), shown.size() - 1);  // one line, the last one
    EXPECT_EQ(ide->chat()->instructions_box()->toPlainText(), "Will this fail?");
    EXPECT_TRUE(ide->chat()->messages.empty());
    // A failed first exchange writes no transcript.
    EXPECT_FALSE(p.exists("chats"));
    EXPECT_EQ(shown.find("test-only-key"), std::string::npos);
}

TEST_P(ChatIdeTest, StreamedReplyShowsWhileArrivingAndCarriesItsUsage) {
    auto ide = open_ide();
    ide->api_cfg["prices"] = Json{{"fake-model", Json{{"input", 2}, {"output", 10}}}};
    ide->api_cfg["chat_warn_tokens"] = 1000;
    ChatPane* chat = ide->chat();
    const std::string text = "Stre\xC3\xA4med answer:\n```python\nprint('\xE2\x9C\x93')\n```\nThe end.";
    // The reply arrives in chunks 30 ms apart, slow enough for text to show before the request
    // ends.
    FakeReply slow = FakeReply::reply(text).with_usage(700, 400).in_chunks(48, 4);
    slow.chunk_delay = std::chrono::milliseconds(30);
    fake.push(slow);
    chat->instructions_box()->setPlainText("Stream please");
    chat->send();
    // Part of the reply is on screen while the request is still running.
    ASSERT_TRUE(wait_until([&] { return chat->answer()->toPlainText().contains(QString::fromUtf8("Stre\xC3\xA4med")); }));
    EXPECT_TRUE(chat->busy());
    ASSERT_TRUE(idle(*ide));

    // The finished view equals that of the same reply received whole.
    ChatPane whole(ChatPane::SendFn{});
    whole.receive(text);
    const QString shown = chat->answer()->toPlainText();
    EXPECT_TRUE(shown.contains(whole.answer()->toPlainText())) << shown.toStdString();
    // Once the final reply arrives, the streamed text is not shown a second time.
    EXPECT_EQ(shown.count(QString::fromUtf8("Stre\xC3\xA4med")), 1);
    EXPECT_EQ(chat->messages.back()["content"], text);
    // 700 × 2 + 400 × 10 = 5400 at prices per million tokens, which is $0.0054.
    EXPECT_EQ(chat->usage_label()->text().toStdString(), "tokens 700 in / 400 out \u00b7 $0.0054");
    // 1100 tokens pass the warning at 1000: said once.
    EXPECT_EQ(shown.count("This conversation has used 1100 tokens"), 1);
    // The usage line is also written into the transcript.
    const std::string md = p.read("chats/chat_" + chat->conv_ts + ".md");
    EXPECT_NE(md.find("## Usage\n\ntokens 700 in / 400 out \u00b7 $0.0054"), std::string::npos) << md;
}

TEST_P(ChatIdeTest, DraftConfirmAndTheEvolutionEntry) {
    auto ide = open_ide();
    ChatPane* chat = ide->chat();
    fake.push_replies({"```markdown\n# Mission\nPrint things.\n```"});
    // The draft button sends a planning request even with nothing to quote, and each empty section
    // reads (none).
    QTest::mouseClick(chat->plan()->draft_button(), Qt::LeftButton);
    ASSERT_TRUE(idle(*ide));
    const auto draft = tarvik::testing::sent_chat(fake.requests().at(0));
    EXPECT_EQ(draft.system, ChatPane::PLANNING_SYSTEM);
    ASSERT_EQ(draft.messages.size(), 1u);
    EXPECT_EQ(draft.messages[0]["content"],
              "Formalise current scope.\n\nCONFIRMED:\n(none)\n\nDRAFT:\n(none)\n\nDISCUSSION:\n(none)\n\nNOTES:\n(none)");
    EXPECT_EQ(chat->plan()->text(), "# Mission\nPrint things.");
    EXPECT_FALSE(p.exists("agents/instructions_mission.md"));  // nothing written before Confirm

    // Trailing blank lines are trimmed, and the file gets a single final line feed.
    chat->plan()->set_text("# Mission\nPrint things.\n\n");
    QTest::mouseClick(chat->plan()->confirm_button(), Qt::LeftButton);
    EXPECT_EQ(p.read("agents/instructions_mission.md"), "# Mission\nPrint things.\n");
    const Json log = tarvik::common::parse_json(p.read("agents/evolution.json"));
    ASSERT_EQ(log.size(), 1u);
    const Json& e = log[0];
    EXPECT_EQ(e["designation"], "P1");
    EXPECT_EQ(e["level"], "project");
    EXPECT_EQ(e["agent"], "user/planning");
    EXPECT_EQ(e["job"], "mission specification updated from Planning");
    EXPECT_EQ(e["reason"], "confirmed Planning draft");
    // The entry's diff is a unified diff from an empty mission to the new one.
    EXPECT_EQ(e["diff"], "--- mission-before\n+++ mission-after\n@@ -0,0 +1,2 @@\n+# Mission\n+Print things.");
    EXPECT_EQ(e["verdict"], "scope_change");
    EXPECT_EQ(e["verdict_by"], "user");
    EXPECT_TRUE(e.contains("ts"));
    // Confirm also updates the session's agent spec in memory.
    EXPECT_EQ(ide->session->agent_spec->spec["mission"], "# Mission\nPrint things.");
    EXPECT_NE(tarvik::testing::console_text(*ide).find("Canonical mission spec confirmed; Build and Verify now share it."),
              std::string::npos);

    // Only surrounding whitespace differs: the file is rewritten, no entry is added.
    chat->plan()->set_text("\n  # Mission\nPrint things.   ");
    chat->confirm_spec();
    EXPECT_EQ(tarvik::common::parse_json(p.read("agents/evolution.json")).size(), 1u);

    // A tree refresh puts the confirmed spec back over an unconfirmed edit.
    chat->plan()->set_text("unconfirmed idea");
    ide->refresh_tree();
    EXPECT_EQ(chat->plan()->text(), "# Mission\nPrint things.");
}

INSTANTIATE_TEST_SUITE_P(BothWireFormats, ChatIdeTest, ::testing::Values("anthropic", "openai"));

struct PlanningIdeTest : ::testing::Test {
    void SetUp() override { tarvik::testing::clear_ui_state(); }
};

TEST_F(PlanningIdeTest, AFailedWriteKeepsTheDraftAndTheOldFile) {
    TempProject p;
    p.write("agents/instructions_mission.md", "# Old\n");
    IDE ide(p.root());
    ASSERT_TRUE(tarvik::testing::wait_until([&] { return !ide.scan_running(); }, 20000));  // the open's scan
    EXPECT_EQ(ide.chat()->plan()->text(), "# Old");
    // A read-only agents/ folder. Root ignores permissions, so there a folder stands where the
    // file goes and the write fails just the same.
    const bool as_root = geteuid() == 0;
    if (as_root) {
        fs::remove(p.path("agents/instructions_mission.md"));
        fs::create_directories(p.path("agents/instructions_mission.md/occupied"));
    }
    // Mode 0555 takes write permission from agents/, so no file can be created or replaced there.
    chmod(p.path("agents").c_str(), 0555);
    ide.chat()->plan()->set_text("# New");
    // Replacing a confirmed mission asks first (without one, as under root here, it does not).
    if (!as_root)
        tarvik::testing::act_on_next_modal<MissionDiffDialog>([](MissionDiffDialog* d) { d->replace_button()->click(); });
    auto box = tarvik::testing::answer_next_box(QMessageBox::Ok);
    ide.chat()->confirm_spec();
    // Permission is restored straight after the attempt so that the temporary folder can be
    // removed.
    chmod(p.path("agents").c_str(), 0755);
    EXPECT_TRUE(box->shown);
    EXPECT_EQ(box->title, "Mission spec not saved");
    EXPECT_NE(box->text.find("instructions_mission.md"), std::string::npos);
    // The draft stays in the plan, and neither an evolution entry nor a confirmation message is
    // produced.
    EXPECT_EQ(ide.chat()->plan()->text(), "# New");
    if (!as_root) {
        EXPECT_EQ(p.read("agents/instructions_mission.md"), "# Old\n");
    }
    EXPECT_FALSE(p.exists("agents/evolution.json"));
    EXPECT_EQ(tarvik::testing::console_text(ide).find("Canonical mission spec confirmed"), std::string::npos);
}

TEST_F(PlanningIdeTest, ConfirmShowsTheChangeAndAsksBeforeReplacingTheMission) {
    TempProject p;
    p.write("agents/instructions_mission.md", "# Mission\nKeep this.\nDrop this.\n");
    IDE ide(p.root());
    ASSERT_TRUE(wait_until([&] { return !ide.scan_running(); }, 20000));
    const std::string confirmed = p.read("agents/instructions_mission.md");
    // Runs confirm with the next MissionDiffDialog either answered by Replace or rejected, and
    // returns the diff text the dialog showed.
    auto confirm_answering = [&](bool replace) {
        std::string shown;
        tarvik::testing::act_on_next_modal<MissionDiffDialog>([&shown, replace](MissionDiffDialog* d) {
            shown = d->diff_view()->toPlainText().toStdString();
            replace ? d->replace_button()->click() : d->reject();
        });
        ide.chat()->confirm_spec();
        return shown;
    };

    ide.chat()->plan()->set_text("# Mission\nKeep this.\nAdd that.");
    const std::string diff = confirm_answering(false);
    // The diff marks changed lines with - and +, and the kept line shows without a minus.
    EXPECT_NE(diff.find("\n-Drop this."), std::string::npos) << diff;
    EXPECT_NE(diff.find("\n+Add that."), std::string::npos) << diff;
    EXPECT_EQ(diff.find("-Keep this."), std::string::npos) << diff;
    EXPECT_EQ(p.read("agents/instructions_mission.md"), confirmed);
    EXPECT_FALSE(p.exists("agents/evolution.json"));
    EXPECT_NE(tarvik::testing::console_text(ide).find("Confirm cancelled"), std::string::npos);
    EXPECT_EQ(ide.chat()->plan()->text(), "# Mission\nKeep this.\nAdd that.");  // the draft stays

    // Replace writes the draft with a final line feed added.
    EXPECT_FALSE(confirm_answering(true).empty());
    EXPECT_EQ(p.read("agents/instructions_mission.md"), "# Mission\nKeep this.\nAdd that.\n");
}

TEST_F(PlanningIdeTest, WithoutAProject) {
    FakeProvider fake;
    fake.start();
    IDE ide;
    ide.api_cfg = tarvik::testing::fake_config(fake, "openai");
    ide.chat()->plan()->set_text("something");
    // Load without a project empties the plan.
    QTest::mouseClick(ide.chat()->plan()->load_button(), Qt::LeftButton);
    EXPECT_EQ(ide.chat()->plan()->text(), "");
    ide.chat()->plan()->set_text("# Spec");
    auto box = tarvik::testing::answer_next_box(QMessageBox::Ok);
    // Confirm needs a project and says so in a message box.
    ide.chat()->confirm_spec();
    EXPECT_EQ(box->title, "No project");
    EXPECT_EQ(box->text, "Open a project first.");
    // Chat still works without a project, using the window's own configuration.
    fake.push_replies({"shown anyway"});
    ide.chat()->instructions_box()->setPlainText("hi");
    ide.chat()->send();
    ASSERT_TRUE(wait_until([&] { return !ide.chat()->busy(); }));
    EXPECT_NE(ide.chat()->answer()->toPlainText().indexOf("shown anyway"), -1);
}

}  // namespace
