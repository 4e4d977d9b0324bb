/*
 * Runs the assistant chat pane: a question is added to the message history and handed, with the
 * project prompt when it is shown and not blank, to the `on_send` callback, and the answer comes
 * back either streamed through `stream_piece` or whole through `receive`. `ReplySplitter` turns
 * reply text into prose and fenced code pieces, and each code piece is stored under an id "cbN"
 * and shown with copy buttons that `AnswerView` routes back to `copy_block`. While a reply
 * streams, what is certain is laid out in time slices and the uncertain end stays as a plain tail
 * that is cut and redrawn as more arrives; `receive` then keeps or replaces that streamed text. A
 * separate planning mode sends one self-contained request and puts the answer in the planning
 * panel instead of the conversation. `error` takes the failed question out of the history and puts
 * it back into the instructions box.
 */
#include "tarvik/chat/chat_pane.hpp"

#include "common/stamps.hpp"
#include "common/text.hpp"
#include "gui/gui_helpers.hpp"
#include "tarvik/chat/planning_panel.hpp"
#include "gui/theme.hpp"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace tarvik::shell {

namespace {

// Character-format property that holds a code block's id on every character of its code, so
// `block_at` can tell which block a click or menu is over.
constexpr int BLOCK_ID_PROPERTY = QTextFormat::UserProperty + 1;
// Only the last 12 messages of the conversation go into a drafting request.
constexpr std::size_t DRAFT_HISTORY = 12;
const char* const PROMPT_SHOWN = "\xE2\x96\xBE Project prompt (included)";
const char* const PROMPT_HIDDEN = "\xE2\x96\xB8 Project prompt (hidden \xE2\x80\x94 not sent)";

// Characters a language tag after an opening fence may use, so tags such as "c++" or "objective-c"
// are skipped as a whole.
bool tag_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '+' ||
           c == '-';
}

// Where a trailing UTF-8 sequence that is not yet complete begins; s.size() when there is none.
std::size_t complete_utf8_end(std::string_view s) {
    // Looks at most three bytes back and skips continuation bytes until it finds a lead byte,
    // whose value gives the sequence length. For a string ending in E2 82, the lead E2 at back 2
    // needs 3 bytes, so the result is size - 2; with E2 82 AC it needs 3 at back 3, so the string
    // is complete.
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, s.size()); ++back) {
        const auto b = static_cast<unsigned char>(s[s.size() - back]);
        if ((b & 0xC0) == 0x80) continue;
        const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        return need > back ? s.size() - back : s.size();
    }
    return s.size();
}

// The first fence opening at or after `from`: its "```", where its code begins (after the
// language tag and one line feed) and its closing "```". open is npos when there is none,
// close when it is not (yet) closed.
struct Fence {
    std::size_t open = std::string::npos;
    std::size_t code = std::string::npos;
    std::size_t close = std::string::npos;
};

// For "```py\nx\n```": open is 0, the tag runs to 5, the line feed moves code to 6, and close is
// 8. Without a line feed after the tag, code begins right after it.
Fence find_fence(std::string_view s, std::size_t from) {
    Fence f;
    f.open = s.find("```", from);
    if (f.open == std::string::npos) return f;
    std::size_t p = f.open + 3;
    while (p < s.size() && tag_char(s[p])) ++p;
    if (p < s.size() && s[p] == '\n') ++p;
    f.code = p;
    f.close = s.find("```", p);
    return f;
}

QLabel* bold_label(const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setFont(gui::ui_font(9, true));
    return l;
}

QPushButton* flat_button(const QString& text, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setFlat(true);
    return b;
}

QTextCharFormat you_format() {
    QTextCharFormat f;
    f.setForeground(QColor("#9fc1ff"));
    f.setBackground(QColor("#232f45"));
    return f;
}

QTextCharFormat err_format() {
    QTextCharFormat f;
    f.setForeground(gui::theme_color("err"));
    return f;
}

// Lines one under the other fit a text box of that many lines in the box's own font.
void fix_lines(QPlainTextEdit* box, int lines) {
    // The extra 10 pixels go on top of the font's line spacing, and the height is fixed, so layout
    // neither grows nor shrinks the box.
    box->setFixedHeight(QFontMetrics(box->font()).lineSpacing() * lines + 10);
}

}  // namespace

// Sent as the system text of a drafting request in place of the project prompt.
const char* const ChatPane::PLANNING_SYSTEM =
    "Return ONLY a canonical mission specification in Markdown with: Mission, Desired outcome, Current scope, "
    "Requirements (stable R1 IDs), Constraints, Known-good areas (do not revise), Remaining work, and Verification "
    "criteria. Preserve confirmed scope when cumulative mode is on. This drives Build and is Verify's contract.";

// ---------------------------------------------------------------- pure helpers

std::vector<ReplyPiece> split_reply(const std::string& reply) {
    // The result always ends with a prose piece, which may be empty. For "a```x\nb```c" it is
    // prose "a", code "b", prose "c". Code here keeps its trailing line feeds, and an unterminated
    // fence stays inside the final prose.
    std::vector<ReplyPiece> out;
    std::size_t pos = 0;
    for (;;) {
        const Fence f = find_fence(reply, pos);
        if (f.close == std::string::npos) break;  // none, or unterminated: the rest is prose
        out.push_back({false, reply.substr(pos, f.open - pos)});
        out.push_back({true, reply.substr(f.code, f.close - f.code)});
        pos = f.close + 3;
    }
    out.push_back({false, reply.substr(pos)});
    return out;
}

// `_held` keeps only the text not yet decided, and `pos` moves past whatever has been emitted.
// Each closed fence yields the prose before it, ended, and then its code without trailing line
// feeds. Text that could still change is kept for the next call.
std::vector<ReplyPiece> ReplySplitter::feed(std::string_view text) {
    _held.append(text);
    std::vector<ReplyPiece> out;
    std::size_t pos = 0;
    for (;;) {
        const Fence f = find_fence(_held, pos);
        if (f.close == std::string::npos) {
            // The prose before an opening fence, or before backticks at the end that may yet
            // open one, is certain; the line feeds right before them are not, since the prose
            // piece may end there and lose them.
            std::size_t cut = f.open;
            if (cut == std::string::npos) {
                // With no opening fence, an incomplete UTF-8 end and trailing backticks are held.
                // For "ab``", cut goes from 4 back to 2: "ab" is emitted and "``" waits, since a
                // third backtick may follow.
                cut = std::max(pos, complete_utf8_end(_held));
                while (cut > pos && _held[cut - 1] == '`') --cut;
            }
            while (cut > pos && _held[cut - 1] == '\n') --cut;
            // `pos` advances only when `_prose` took the text; a blank start of a piece is refused
            // and stays held.
            if (_prose(std::string_view(_held).substr(pos, cut - pos), false, out)) pos = cut;
            break;
        }
        _prose(std::string_view(_held).substr(pos, f.open - pos), true, out);
        std::string_view code = std::string_view(_held).substr(f.code, f.close - f.code);
        while (!code.empty() && code.back() == '\n') code.remove_suffix(1);
        out.push_back({true, std::string(code)});
        pos = f.close + 3;
    }
    // Removes the consumed prefix, so the next feed searches only undecided text.
    _held.erase(0, pos);
    return out;
}

// Whatever is still held, including an unterminated fence, ends as prose.
std::vector<ReplyPiece> ReplySplitter::finish() {
    std::vector<ReplyPiece> out;
    _prose(_held, true, out);
    _held.clear();
    return out;
}

// `_prose_open` records that a prose piece has already begun in the output, so later text
// continues it as is instead of being stripped again. The return value says whether `text` was
// consumed.
bool ReplySplitter::_prose(std::string_view text, bool piece_ends, std::vector<ReplyPiece>& out) {
    if (!_prose_open) {
        // A prose piece shows without its leading and trailing line feeds, and not at all when
        // it is blank, which only its end can tell while it is all white space.
        while (!text.empty() && text.front() == '\n') text.remove_prefix(1);
        // When the piece ends, a blank text is dropped and counts as consumed; when it does not
        // end, false makes the caller keep it held.
        if (common::trim(text).empty()) return piece_ends;
    }
    if (piece_ends) {
        while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
        // An ended piece gets exactly one trailing line feed: "\n\nHello\n\n" becomes "Hello\n".
        out.push_back({false, std::string(text) + "\n"});
        _prose_open = false;
        return true;
    }
    // Empty text inside an open piece adds no piece but still counts as taken.
    if (!text.empty()) out.push_back({false, std::string(text)});
    _prose_open = true;
    return true;
}

// Strips a whole-reply fence: "```markdown\n# Spec\n```" gives "# Spec". The tag is compared
// without regard to case, and `substr` stops at the string's end when the text is shorter than the
// tag.
std::string unwrap_draft(const std::string& reply) {
    std::string t = common::trim(reply);
    if (common::starts_with(t, "```")) {
        std::size_t p = 3;
        for (const char* tag : {"markdown", "md"}) {
            const std::size_t len = std::char_traits<char>::length(tag);
            if (QString::fromStdString(t.substr(3, len)).compare(QString::fromLatin1(tag), Qt::CaseInsensitive) == 0) {
                p += len;
                break;
            }
        }
        while (p < t.size() && (t[p] == ' ' || t[p] == '\t' || t[p] == '\n' || t[p] == '\r')) ++p;
        t = t.substr(p);
    }
    // A closing fence is removed even when there was no opening one.
    if (common::ends_with(t, "```")) {
        t.resize(t.size() - 3);
        t = common::trim_right(t);
    }
    return t;
}

// With 20 messages, indices 8 to 19 go in, each as "role: content". Any empty part reads "(none)",
// and non-array messages count as none.
std::string draft_request(bool cumulative, const std::string& confirmed, const common::Json& messages,
                          const std::string& draft, const std::string& notes) {
    std::vector<std::string> history;
    const std::size_t count = messages.is_array() ? messages.size() : 0;
    for (std::size_t i = count > DRAFT_HISTORY ? count - DRAFT_HISTORY : 0; i < count; ++i) {
        const auto& m = messages[i];
        history.push_back(common::json_str(m, "role") + ": " + common::json_str(m, "content"));
    }
    auto part = [](const std::string& s) { return s.empty() ? std::string("(none)") : s; };
    return common::join({cumulative ? "Preserve and extend confirmed scope." : "Formalise current scope.",
                         "CONFIRMED:\n" + part(confirmed), "DRAFT:\n" + part(draft),
                         "DISCUSSION:\n" + part(common::join(history, "\n\n")), "NOTES:\n" + part(notes)},
                        "\n\n");
}

// ---------------------------------------------------------------- answer view

AnswerView::AnswerView(QWidget* parent) : QTextBrowser(parent) {
    // Links are never followed; the only anchors handled are "copy:" ones, whose path is the block
    // id, so "copy:cb3" copies "cb3".
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setUndoRedoEnabled(false);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) {
        if (url.scheme() == "copy" && on_copy_block) on_copy_block(url.path());
    });
}

// Returns an empty string when the position is not in code text.
QString AnswerView::block_at(int position) const {
    QTextCursor c(document());
    c.setPosition(position);
    // The character after the position decides, so a click on the block's first column counts.
    if (!c.atBlockEnd()) c.movePosition(QTextCursor::NextCharacter);
    return c.charFormat().property(BLOCK_ID_PROPERTY).toString();
}

// A double click on code copies the whole block instead of selecting a word; anywhere else it
// keeps its usual meaning.
void AnswerView::mouseDoubleClickEvent(QMouseEvent* e) {
    const QString id = block_at(cursorForPosition(e->position().toPoint()).position());
    if (!id.isEmpty() && on_copy_block) {
        on_copy_block(id);
        e->accept();
        return;
    }
    QTextBrowser::mouseDoubleClickEvent(e);
}

// The menu is built for each event; "Copy code block" appears only over code.
void AnswerView::contextMenuEvent(QContextMenuEvent* e) {
    QMenu menu(this);
    const QString id = block_at(cursorForPosition(e->pos()).position());
    if (!id.isEmpty()) {
        connect(menu.addAction("Copy code block"), &QAction::triggered, this, [this, id] {
            if (on_copy_block) on_copy_block(id);
        });
    }
    connect(menu.addAction("Copy selection"), &QAction::triggered, this, [this] {
        if (textCursor().hasSelection()) copy();
    });
    connect(menu.addAction("Select All"), &QAction::triggered, this, [this] { selectAll(); });
    menu.exec(e->globalPos());
}

// ---------------------------------------------------------------- the pane

ChatPane::ChatPane(SendFn send_fn, QWidget* parent) : QWidget(parent), on_send(std::move(send_fn)) {
    conv_ts = common::file_stamp();
    setMinimumWidth(300);
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(6, 4, 6, 4);
    v->setSpacing(4);

    auto* header = new QHBoxLayout;
    header->addWidget(bold_label("Assistant", this));
    // Starts at zero; `_refresh_tokens` writes the same form later.
    _tokens = new QLabel(QString::fromUtf8("\xE2\x89\x88" "0 tok ctx"), this);
    QPalette tp = _tokens->palette();
    tp.setColor(QPalette::WindowText, gui::theme_color("comment"));  // secondary, yet readable on the panel
    _tokens->setPalette(tp);
    header->addWidget(_tokens);
    header->addStretch(1);
    _reset = flat_button("Reset", this);
    _last_q_button = flat_button(QString::fromUtf8("\xE2\x86\x91 last Q"), this);
    header->addWidget(_reset);
    header->addWidget(_last_q_button);
    v->addLayout(header);

    _prompt_toggle = flat_button(QString::fromUtf8(PROMPT_SHOWN), this);
    _prompt_toggle->setStyleSheet("text-align: left;");
    v->addWidget(_prompt_toggle);
    _prompt = new QPlainTextEdit(this);
    _prompt->setFont(gui::FONT());
    _prompt->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    fix_lines(_prompt, 4);
    gui::attach_context_menu(_prompt);
    v->addWidget(_prompt);

    auto* irow = new QHBoxLayout;
    irow->addWidget(bold_label("Instructions", this));
    _cumulative = new QCheckBox("cumulative", this);
    irow->addWidget(_cumulative);
    irow->addStretch(1);
    _send = gui::accent_push_button("Send", this);
    irow->addWidget(_send);
    v->addLayout(irow);
    _instructions = new QPlainTextEdit(this);
    _instructions->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    fix_lines(_instructions, 6);
    // The filter lets Ctrl+Enter send from the instructions box.
    _instructions->installEventFilter(this);
    gui::attach_context_menu(_instructions);
    v->addWidget(_instructions);

    auto* arow = new QHBoxLayout;
    arow->addWidget(bold_label("Answer", this));
    arow->addStretch(1);
    _busy_label = new QLabel(this);
    // "● generating — waiting for API reply…" is wider than the pane may be: it wraps.
    _busy_label->setWordWrap(true);
    _busy_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    QPalette bp = _busy_label->palette();
    bp.setColor(QPalette::WindowText, gui::theme_color("accent"));
    _busy_label->setPalette(bp);
    arow->addWidget(_busy_label);
    v->addLayout(arow);

    _plan = new PlanningPanel(this);
    v->addWidget(_plan);

    _answer = new AnswerView(this);
    _answer->setFont(gui::ui_font(10));
    // Stretch 1 gives the answer view all the height the fixed boxes leave.
    v->addWidget(_answer, 1);

    // What the conversation has cost so far, as the provider reported it.
    _usage_label = new QLabel(this);
    _usage_label->setFont(gui::ui_font(8));
    v->addWidget(_usage_label);

    connect(_send, &QPushButton::clicked, this, [this] { send(); });
    connect(_reset, &QPushButton::clicked, this, [this] { reset(); });
    connect(_last_q_button, &QPushButton::clicked, this, [this] { goto_last_question(); });
    connect(_prompt_toggle, &QPushButton::clicked, this, [this] { set_prompt_included(!_prompt_included); });
    _plan->on_draft = [this] { draft_spec(); };
    _plan->on_load = [this] { load_spec(); };
    _plan->on_confirm = [this] { confirm_spec(); };
    _answer->on_copy_block = [this](const QString& id) { copy_block(id); };
}

// Ctrl with either Return key sends and swallows the key, so no line feed is typed; a plain Return
// still starts a new line.
bool ChatPane::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _instructions && event->type() == QEvent::KeyPress) {
        auto* k = static_cast<QKeyEvent*>(event);
        if ((k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) && (k->modifiers() & Qt::ControlModifier)) {
            send();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

std::optional<std::string> ChatPane::code_block(const std::string& id) const {
    auto it = _blocks.find(id);
    if (it == _blocks.end()) return std::nullopt;
    return it->second;
}

// No system text when the prompt is hidden or blank after trimming, so a hidden prompt is never
// sent.
std::optional<std::string> ChatPane::_system_text() const {
    if (!_prompt_included) return std::nullopt;
    std::string p = common::trim(_prompt->toPlainText().toStdString());
    if (p.empty()) return std::nullopt;
    return p;
}

void ChatPane::set_prompt_included(bool included) {
    _prompt_included = included;
    _prompt->setVisible(included);
    _prompt_toggle->setText(QString::fromUtf8(included ? PROMPT_SHOWN : PROMPT_HIDDEN));
}

// A rough estimate of four code points per token: 1000 code points of messages plus a 203 code
// point prompt show as about 300 tokens.
void ChatPane::_refresh_tokens() {
    std::size_t chars = _message_chars;
    if (auto s = _system_text()) chars += common::cp_len(*s);
    _tokens->setText(QString::fromUtf8("\xE2\x89\x88") + QString::number(chars / 4) + " tok ctx");
}

// While `_busy` is set, `send` and `draft_spec` return at once, and `stream_piece` accepts text
// only in this state.
void ChatPane::_set_busy(const QString& label) {
    _busy = true;
    _send->setText(QString::fromUtf8("\xE2\x80\xA6"));
    _send->setEnabled(false);
    _busy_label->setText(label);
}

void ChatPane::_idle() {
    _busy = false;
    _send->setText("Send");
    _send->setEnabled(true);
    _busy_label->clear();
}

// Text always goes to the end of the document, whatever the reader's cursor. When text "\n➤ hi\n"
// is inserted at 100, the margin starts at 101, so the block holding the text before it keeps its
// own format.
void ChatPane::_append(const QString& text, const QTextCharFormat& format, int left_margin) {
    QTextCursor c(_answer->document());
    c.movePosition(QTextCursor::End);
    const int start = c.position();
    c.insertText(text, format);
    if (left_margin > 0) {
        // The margin belongs to the blocks the styled text fills, not to the prose before it.
        int from = start;
        while (from < c.position() && text[from - start] == QChar('\n')) ++from;
        QTextCursor sel(_answer->document());
        sel.setPosition(from);
        sel.setPosition(c.position(), QTextCursor::KeepAnchor);
        QTextBlockFormat bf;
        bf.setLeftMargin(left_margin);
        sel.mergeBlockFormat(bf);
    }
}

// The button is an anchor to "copy:" plus the id, followed by a line feed so it stands on its own
// line.
void ChatPane::_append_copy_button(const QString& id) {
    QTextCharFormat f;
    f.setAnchor(true);
    f.setAnchorHref("copy:" + id);
    f.setForeground(gui::theme_color("panel_fg"));
    f.setBackground(gui::theme_color("panel"));
    f.setFontPointSize(8);
    _append(QString::fromUtf8(" \xE2\xA7\x89 copy "), f);
    _append("\n", QTextCharFormat());
}

void ChatPane::_scroll_to_end() {
    QScrollBar* bar = _answer->verticalScrollBar();
    bar->setValue(bar->maximum());
}

// Code pieces take the next id, are stored in `_blocks` for copying, and are shown between two
// copy buttons with their id on every character.
void ChatPane::_show(const std::vector<ReplyPiece>& parts) {
    for (const ReplyPiece& part : parts) {
        if (!part.is_code) {
            _append(QString::fromStdString(part.text), QTextCharFormat());
            continue;
        }
        const QString id = "cb" + QString::number(_next_block++);
        _blocks[id.toStdString()] = part.text;
        _append("\n", QTextCharFormat());
        _append_copy_button(id);
        QTextCharFormat cf;
        cf.setForeground(QColor("#bfe3bf"));
        cf.setBackground(gui::theme_color("code_bg"));
        cf.setFont(gui::FONT());
        cf.setProperty(BLOCK_ID_PROPERTY, id);
        _append(QString::fromStdString(part.text + "\n"), cf, 8);
        _append_copy_button(id);
    }
}

void ChatPane::_end_reply() {
    _append("\n", QTextCharFormat());
    _scroll_to_end();
}

// Lays out a whole reply with a fresh splitter, so held text from a stream cannot leak into it.
void ChatPane::_render(const std::string& reply) {
    ReplySplitter parts;
    _show(parts.feed(reply));
    _show(parts.finish());
    _end_reply();
}

// An unknown id copies nothing.
void ChatPane::copy_block(const QString& id) {
    auto code = code_block(id.toStdString());
    if (!code) return;
    QClipboard* cb = QGuiApplication::clipboard();
    cb->clear();
    cb->setText(QString::fromStdString(*code));
}

// ---------------------------------------------------------------- operations

void ChatPane::send() {
    // Does nothing while a request is pending or when the box is blank after trimming.
    if (_busy) return;
    const std::string text = common::trim(_instructions->toPlainText().toStdString());
    if (text.empty()) return;
    std::string body = text;
    // In cumulative mode every instruction is logged and the whole log is sent: "A" and then "B"
    // send "A\n\nB" the second time.
    if (_cumulative->isChecked()) {
        cum_log.push_back(text);
        body = common::join(cum_log, "\n\n");
    }
    _instructions->clear();
    messages.push_back(common::Json{{"role", "user"}, {"content", body}});
    _message_chars += common::cp_len(body);
    QTextCursor end(_answer->document());
    end.movePosition(QTextCursor::End);
    // The question's start position, for `goto_last_question`.
    _last_q = end.position();
    _append(QString::fromStdString("\n\xE2\x9E\xA4 " + body + "\n"), you_format(), 4);
    _scroll_to_end();
    _refresh_tokens();
    _set_busy(QString::fromUtf8("\xE2\x97\x8F generating \xE2\x80\x94 waiting for API reply\xE2\x80\xA6"));
    if (on_send) on_send(_system_text(), messages);
}

void ChatPane::receive(const std::string& text) {
    // A drafting answer goes to the planning panel and never into `messages`.
    if (_planning) {
        _plan->set_text(unwrap_draft(text));
        _append(QString::fromUtf8("\n\xE2\x9C\x93 Draft spec ready to edit and confirm.\n"), you_format(), 4);
        _scroll_to_end();
        _planning = false;
        _idle();
        return;
    }
    messages.push_back(common::Json{{"role", "assistant"}, {"content", text}});
    _message_chars += common::cp_len(text);
    // When the final text begins with everything streamed so far, the pieces already shown stay.
    // Only the uncertain tail is redrawn, from the text not yet rendered plus the part of the
    // reply beyond what was streamed: after "Hello wor" streamed, "ld" is added to what is still
    // unrendered. Otherwise the streamed text is removed and the reply is rendered from scratch.
    if (_live_start >= 0 && text.size() >= _arrived.size() && text.compare(0, _arrived.size(), _arrived) == 0) {
        // What arrived is the start of the reply: its parts stay, the rest follows them.
        _cut_tail();
        _unfed.append(text, _arrived.size());
        _show(_splitter.feed(_unfed));
        _show(_splitter.finish());
        _end_reply();
        _end_live();
    } else {
        _drop_live_text();
        _render(text);
    }
    _refresh_tokens();
    _idle();
}

// Text is ignored unless a normal request is pending. The first piece records where the live text
// begins and the first block number it will use, so `_drop_live_text` can undo it all.
void ChatPane::stream_piece(const std::string& text) {
    if (!_busy || _planning || text.empty()) return;
    if (_live_start < 0) {
        QTextCursor end(_answer->document());
        end.movePosition(QTextCursor::End);
        _live_start = _tail_start = end.position();
        _live_first_block = _next_block;
    }
    _arrived += text;
    _unfed += text;
    // With a render already queued, this text waits for it: batches that arrive while the pane is
    // behind are laid out in one slice per turn of the event loop, not one slice each.
    if (!_render_queued) _render_arrived();
}

void ChatPane::_render_arrived() {
    // Laying out text costs over half a millisecond per kilobyte: a server that delivers faster
    // than that would stall the window for the length of its batch. Each turn of the event
    // loop renders what fits in a slice of time, and the rest follows on the next turns.
    constexpr qint64 SLICE_NS = 15'000'000;
    // Each feed takes up to 4096 bytes, and the slice is 15 ms.
    constexpr std::size_t STEP = 4096;
    QElapsedTimer clock;
    clock.start();
    while (!_unfed.empty() && clock.nsecsElapsed() < SLICE_NS) {
        std::size_t n = std::min(STEP, _unfed.size());
        while (n < _unfed.size() && n > 0 && (static_cast<unsigned char>(_unfed[n]) & 0xC0) == 0x80) --n;
        if (n == 0) n = _unfed.size();
        const std::string_view step = std::string_view(_unfed).substr(0, n);
        const std::vector<ReplyPiece> parts = _splitter.feed(step);
        // No certain piece yet: the step is shown raw as part of the plain tail, which a later cut
        // replaces.
        if (parts.empty()) {
            _append(QString::fromUtf8(step.data(), static_cast<qsizetype>(step.size())), QTextCharFormat());
        } else {
            // The plain tail gives way to the parts cut from it and to what is still uncertain.
            _cut_tail();
            _show(parts);
            QTextCursor end(_answer->document());
            end.movePosition(QTextCursor::End);
            _tail_start = end.position();
            _append(QString::fromStdString(_splitter.pending()), QTextCharFormat());
        }
        _unfed.erase(0, n);
    }
    _scroll_to_end();
    if (!_unfed.empty() && !_render_queued) {
        _render_queued = true;
        // One queued timer at a time. It does nothing if `receive`, `error` or `reset` has ended
        // the live reply in the meantime.
        QTimer::singleShot(0, this, [this] {
            _render_queued = false;
            if (_live_start >= 0) _render_arrived();
        });
    }
}

// Notices only replace the busy label while a request is pending.
void ChatPane::notice(const std::string& text) {
    if (_busy) _busy_label->setText(QString::fromUtf8("\xE2\x97\x8F ") + QString::fromStdString(text));
}

void ChatPane::_cut_tail() {
    QTextCursor c(_answer->document());
    // `characterCount` includes the final paragraph separator, so the position is clamped to a
    // valid one; on an empty document it becomes 0.
    c.setPosition(std::min(_tail_start, c.document()->characterCount() - 1));
    // A removal across blocks leaves the first block with the last one's format; a code
    // block's margin must not spill onto what comes next.
    const QTextBlockFormat kept = c.blockFormat();
    c.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    c.removeSelectedText();
    c.setBlockFormat(kept);
}

// Live blocks are numbered from `_live_first_block` up. If the stream began at 3 and produced cb3
// and cb4, both are erased and `_next_block` goes back to 3.
void ChatPane::_drop_live_text() {
    if (_live_start < 0) return;
    _tail_start = _live_start;
    _cut_tail();
    // Its blocks go, and their numbers are free again.
    while (_next_block > _live_first_block) _blocks.erase("cb" + std::to_string(--_next_block));
    _end_live();
}

void ChatPane::_end_live() {
    _live_start = _tail_start = -1;
    _arrived.clear();
    _unfed.clear();
    // A fresh splitter, so text it still held is discarded.
    _splitter = {};
}

void ChatPane::add_usage(const common::Usage& usage, const common::Cost& cost) {
    _usage.add(usage, cost);
    _usage_label->setText(QString::fromStdString(_usage.summary()));
    // Warns at most once per conversation, and only when a limit above zero is set; `reset` rearms
    // it.
    if (_warn_tokens > 0 && !_warned && _usage.tokens() > _warn_tokens) {
        _warned = true;
        _append(QString::fromStdString("\xE2\x9A\xA0 This conversation has used " + std::to_string(_usage.tokens()) +
                                       " tokens (warning set at " + std::to_string(_warn_tokens) +
                                       "). Reset starts a new one.\n"),
                err_format());
        _scroll_to_end();
    }
}

void ChatPane::error(const std::string& message) {
    _drop_live_text();
    std::string line = message;
    // Line breaks become spaces so the error is one line.
    for (char& c : line) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    if (_planning) {
        _planning = false;
    } else {
        // The failed question leaves the conversation (the next request must not carry two user
        // turns in a row) and goes back into the instructions box, so a retry is one click.
        std::string retry;
        if (!messages.empty() && common::json_str(messages.back(), "role") == "user") {
            retry = common::json_str(messages.back(), "content");
            // Clamped so the unsigned count cannot wrap below zero.
            _message_chars -= std::min(_message_chars, common::cp_len(retry));
            messages.erase(messages.size() - 1);
        }
        // In cumulative mode the retry is the last instruction alone, not the joined body that was
        // sent, and it leaves the log.
        if (_cumulative->isChecked() && !cum_log.empty()) {
            retry = cum_log.back();
            cum_log.pop_back();
        }
        if (!retry.empty()) {
            QTextCursor c(_instructions->document());
            c.movePosition(QTextCursor::Start);
            // Put in front of anything typed since, with a line feed between them only when the
            // box already holds text.
            c.insertText(QString::fromStdString(_instructions->toPlainText().trimmed().isEmpty() ? retry : retry + "\n"));
        }
        _refresh_tokens();
    }
    _append(QString::fromStdString("API error: " + line + "\n"), err_format());
    _scroll_to_end();
    _idle();
}

// Clears the conversation, its blocks, live streaming state, usage and warning, and starts a new
// file stamp.
void ChatPane::reset() {
    ++_conversation;
    if (_busy) _idle();
    _planning = false;
    messages = common::Json::array();
    _message_chars = 0;
    cum_log.clear();
    _blocks.clear();
    _next_block = 0;
    _last_q.reset();
    conv_ts = common::file_stamp();
    _answer->clear();
    _end_live();
    _usage = {};
    _warned = false;
    _usage_label->clear();
    _refresh_tokens();
}

// The usage section appears only when at least one request reported usage.
std::string ChatPane::export_md() const {
    std::vector<std::string> lines;
    lines.push_back("# Chat session \xE2\x80\x94 " +
                    QDateTime::currentDateTime().toString("yyyy-MM-dd HH:mm:ss").toStdString());
    lines.emplace_back();
    const std::string prompt = common::trim(_prompt->toPlainText().toStdString());
    if (!prompt.empty()) {
        lines.insert(lines.end(), {"## Project prompt", "", prompt, ""});
    }
    if (!cum_log.empty()) {
        lines.insert(lines.end(), {"## Cumulative instructions", ""});
        for (const std::string& c : cum_log) lines.push_back("- " + c);
        lines.emplace_back();
    }
    for (const auto& m : messages) {
        lines.push_back(common::json_str(m, "role") == "user" ? "## You" : "## Assistant");
        lines.emplace_back();
        lines.push_back(common::json_str(m, "content"));
        lines.emplace_back();
    }
    if (_usage.requests > _usage.requests_without_usage) lines.insert(lines.end(), {"## Usage", "", _usage.summary(), ""});
    return common::join(lines, "\n");
}

// Sends one user message built from the confirmed spec, the draft, the recent discussion and the
// instructions, leaving `messages` untouched. `_planning` makes `receive` fill the panel and
// `stream_piece` ignore text.
void ChatPane::draft_spec() {
    if (_busy) return;
    const std::string confirmed = on_spec_load ? on_spec_load() : std::string();
    const std::string request =
        draft_request(_cumulative->isChecked(), confirmed, messages, common::trim(_plan->text()),
                      common::trim(_instructions->toPlainText().toStdString()));
    _planning = true;
    _set_busy(QString::fromUtf8("\xE2\x97\x8F formalising specification\xE2\x80\xA6"));
    if (on_send) {
        on_send(std::string(PLANNING_SYSTEM), common::Json::array({common::Json{{"role", "user"}, {"content", request}}}));
    }
}

void ChatPane::load_spec() { _plan->set_text(on_spec_load ? on_spec_load() : std::string()); }

// Nothing is confirmed when the panel is blank or no handler is set.
void ChatPane::confirm_spec() {
    const std::string text = common::trim(_plan->text());
    if (text.empty() || !on_spec_confirm) return;
    on_spec_confirm(text);
}

// Scrolls so the block where the last question began is at the top; after `reset` there is none.
void ChatPane::goto_last_question() {
    if (!_last_q) return;
    QTextDocument* doc = _answer->document();
    const QTextBlock block = doc->findBlock(*_last_q);
    if (!block.isValid()) return;
    const qreal top = doc->documentLayout()->blockBoundingRect(block).top();
    _answer->verticalScrollBar()->setValue(static_cast<int>(top));
}

}  // namespace tarvik::shell
