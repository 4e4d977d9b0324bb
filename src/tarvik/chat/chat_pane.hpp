// The chat pane: the conversation with the configured LLM at the right edge of the main
// window, and the planning panel that turns the discussion into the project's canonical
// mission specification.
//
// The pane never talks to the network itself. It hands each request (system text and a copy
// of the conversation) to `on_send`, which its owner runs on a worker; the owner later calls
// receive() or error() on the UI thread. One request at a time: while busy, Send, Ctrl+Return
// and Draft do nothing.
//
// The answer area is only ever appended to: each reply is rendered at the end of the document,
// so the cost of a reply does not grow with the length of the conversation. A streamed reply
// is rendered as it arrives (stream_piece): each part shows in its final form once no later text
// can change it, the text after it shows plain until then, and the complete reply ends as a
// reply received whole ends. A long reply is thus laid out once, not once plain and once more
// rendered.
#pragma once

#include "common/json_io.hpp"
#include "common/llm_usage.hpp"

#include <QTextBrowser>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTextCharFormat;

namespace tarvik::shell {

class PlanningPanel;

// Pieces of a reply in order: prose (is_code false) and fenced blocks (is_code true, the code
// without its fence and language tag). An unterminated fence stays in the prose.
struct ReplyPiece {
    bool is_code = false;
    std::string text;
};
std::vector<ReplyPiece> split_reply(const std::string& reply);

// A reply cut into what the answer area shows, while it arrives: prose to append as it is
// (is_code false; one prose piece may come in several parts) and code blocks (is_code true,
// the code without its trailing line feeds). A part is answered only once no later text can
// change it, so a reply fed in any pieces yields the same prose and code blocks, in the same
// order, as the reply fed whole: the answer area can render a streamed reply as it comes and
// end exactly where a reply received whole ends.
class ReplySplitter {
public:
    std::vector<ReplyPiece> feed(std::string_view text);
    // The reply is complete: the parts still held.
    std::vector<ReplyPiece> finish();
    // Text received but not yet answered as parts.
    const std::string& pending() const { return _held; }

private:
    // Answers what is certain of prose `text`; false when it held all of it back.
    bool _prose(std::string_view text, bool piece_ends, std::vector<ReplyPiece>& out);

    // From the start of the current prose piece, less what was answered of it.
    std::string _held;
    // Part of the current prose piece was answered: its leading line feeds are gone and it is
    // known not to be blank.
    bool _prose_open = false;
};

// The read-only answer area: double-click or right-click on a code block copies it.
class AnswerView : public QTextBrowser {
    Q_OBJECT
public:
    explicit AnswerView(QWidget* parent = nullptr);
    // The code block identifier ("cb3") at a document position, or "".
    QString block_at(int position) const;
    std::function<void(const QString& id)> on_copy_block;

protected:
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;
};

class ChatPane : public QWidget {
    Q_OBJECT
public:
    // system: the system text, or nothing; messages: a copy of the conversation.
    using SendFn = std::function<void(const std::optional<std::string>& system, const common::Json& messages)>;

    // Sent unchanged as the system text of every draft.
    static const char* const PLANNING_SYSTEM;

    explicit ChatPane(SendFn on_send, QWidget* parent = nullptr);

    // ---- state (UI thread) ----
    // Changed only through the operations below (the token estimate follows them).
    common::Json messages = common::Json::array();  // [{"role", "content"}, ...]
    std::vector<std::string> cum_log;
    std::string conv_ts;  // names the transcript: chat_<conv_ts>.md
    SendFn on_send;
    std::function<void(const std::string& text)> on_spec_confirm;
    std::function<std::string()> on_spec_load;

    bool busy() const { return _busy; }
    // Counts the conversations: reset() starts a new one. An answer to a request of an
    // earlier conversation is the owner's to drop.
    int conversation() const { return _conversation; }
    bool planning() const { return _planning; }
    // The code of a block ("cb0", "cb1", ...), or nothing.
    std::optional<std::string> code_block(const std::string& id) const;
    std::optional<int> last_question_position() const { return _last_q; }

    // ---- operations ----
    void send();
    void receive(const std::string& text);
    void error(const std::string& message);
    // A piece of the reply in flight, shown at once; receive() or error() ends it.
    void stream_piece(const std::string& text);
    // A line about the request in flight (a retry wait), shown in the busy label.
    void notice(const std::string& text);
    // The usage of the last reply; the conversation's totals follow it.
    void add_usage(const common::Usage& usage, const common::Cost& cost);
    const common::UsageTotals& usage_totals() const { return _usage; }
    // Once per conversation, a warning when its tokens pass this total (0 = never).
    void set_token_warning(long long tokens) { _warn_tokens = tokens; }
    // A new conversation: the answer area, the messages and a request still in flight are
    // let go (the pane is idle again at once).
    void reset();
    std::string export_md() const;
    void draft_spec();
    void load_spec();
    void confirm_spec();
    void goto_last_question();
    // Puts a block's code on the clipboard.
    void copy_block(const QString& id);
    // Shows or hides the project prompt box (hidden: not sent).
    void set_prompt_included(bool included);
    bool prompt_included() const { return _prompt_included; }

    // ---- widgets, for the owner and tests ----
    QPlainTextEdit* prompt_box() const { return _prompt; }
    QPushButton* prompt_toggle() const { return _prompt_toggle; }
    QPlainTextEdit* instructions_box() const { return _instructions; }
    QCheckBox* cumulative_box() const { return _cumulative; }
    QPushButton* send_button() const { return _send; }
    QLabel* token_label() const { return _tokens; }
    QLabel* busy_label() const { return _busy_label; }
    AnswerView* answer() const { return _answer; }
    PlanningPanel* plan() const { return _plan; }
    QPushButton* reset_button() const { return _reset; }
    QPushButton* last_q_button() const { return _last_q_button; }
    QLabel* usage_label() const { return _usage_label; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::optional<std::string> _system_text() const;
    void _refresh_tokens();
    void _set_busy(const QString& label);
    void _idle();
    void _append(const QString& text, const QTextCharFormat& format, int left_margin = 0);
    void _append_copy_button(const QString& id);
    void _render(const std::string& reply);
    void _scroll_to_end();
    void _drop_live_text();
    void _show(const std::vector<ReplyPiece>& parts);
    void _cut_tail();
    void _end_live();
    void _render_arrived();
    void _end_reply();

    int _conversation = 0;
    bool _busy = false;
    bool _planning = false;
    bool _prompt_included = true;
    std::optional<int> _last_q;
    std::map<std::string, std::string> _blocks;
    // Characters of every message's content, kept as messages come and go, so the token
    // label costs the same at the 500th turn as at the first.
    std::size_t _message_chars = 0;
    int _next_block = 0;
    // The streamed reply in flight: where it begins in the answer area (-1 for none), where its
    // text not yet cut into parts begins, everything that arrived, what of it is not rendered
    // yet, and its first code block.
    int _live_start = -1;
    int _tail_start = -1;
    std::string _arrived;
    std::string _unfed;
    bool _render_queued = false;
    ReplySplitter _splitter;
    int _live_first_block = 0;
    common::UsageTotals _usage;
    long long _warn_tokens = 0;
    bool _warned = false;

    QPlainTextEdit* _prompt;
    QPushButton* _prompt_toggle;
    QPlainTextEdit* _instructions;
    QCheckBox* _cumulative;
    QPushButton* _send;
    QLabel* _tokens;
    QLabel* _busy_label;
    QLabel* _usage_label = nullptr;
    QPushButton* _reset;
    QPushButton* _last_q_button;
    PlanningPanel* _plan;
    AnswerView* _answer;
};

// A drafted spec without the opening (```, ```markdown, ```md in any case) and closing fences
// that wrap the whole reply; trimmed.
std::string unwrap_draft(const std::string& reply);

// The user message of a draft, built from the confirmed spec, the last messages, the draft box
// and the instructions box.
std::string draft_request(bool cumulative, const std::string& confirmed, const common::Json& messages,
                          const std::string& draft, const std::string& notes);

}  // namespace tarvik::shell
