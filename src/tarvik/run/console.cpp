#include "tarvik/run/console.hpp"

#include "gui/gui_helpers.hpp"
#include "tarvik/run/run_output.hpp"
#include "gui/theme.hpp"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextBlock>
#include <QTextDocumentFragment>
#include <QVBoxLayout>

#include <algorithm>

namespace tarvik::shell {

bool ConsoleInput::event(QEvent* e) {
    if (e->type() == QEvent::ShortcutOverride) {
        auto* k = static_cast<QKeyEvent*>(e);
        if (k->matches(QKeySequence::Undo) || k->matches(QKeySequence::Redo) ||
            (k->key() == Qt::Key_Y && k->modifiers() == Qt::ControlModifier)) {
            e->ignore();
            return false;
        }
    }
    return QLineEdit::event(e);
}

Console::Console(QWidget* parent, SubmitCallback cb) : QWidget(parent), on_submit(std::move(cb)) {
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);

    _out = new QPlainTextEdit(this);
    _out->setReadOnly(true);
    // What the program wrote is not the user's edit: Ctrl+Z must never take output back.
    _out->setUndoRedoEnabled(false);
    _out->setFrameShape(QFrame::NoFrame);
    _out->setFont(gui::FONT());
    _out->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    _out->setWordWrapMode(QTextOption::WordWrap);
    _out->document()->setDocumentMargin(8);
    QPalette op = _out->palette();
    op.setColor(QPalette::Base, gui::theme_color("console_bg"));
    op.setColor(QPalette::Text, gui::theme_color("console_fg"));
    _out->setPalette(op);
    _out->setMaximumBlockCount(SCROLLBACK_LINES);
    _out->viewport()->setMouseTracking(true);
    _out->viewport()->installEventFilter(this);
    gui::attach_context_menu(_out, true);
    v->addWidget(_out, 1);

    auto* row = new QWidget(this);
    row->setAutoFillBackground(true);
    QPalette rp = row->palette();
    rp.setColor(QPalette::Window, gui::theme_color("panel"));
    row->setPalette(rp);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(6, 2, 6, 2);
    h->setSpacing(6);
    auto* glyph = new QLabel(QString::fromUtf8("❯"), row);
    glyph->setFont(gui::FONT());
    QPalette gp = glyph->palette();
    gp.setColor(QPalette::WindowText, gui::theme_color("accent"));
    glyph->setPalette(gp);
    h->addWidget(glyph);
    _in = new ConsoleInput(row);
    _in->setFrame(false);
    _in->setFont(gui::FONT());
    QPalette ip = _in->palette();
    ip.setColor(QPalette::Base, gui::theme_color("bg"));
    ip.setColor(QPalette::Text, gui::theme_color("fg"));
    _in->setPalette(ip);
    gui::attach_context_menu(_in, false);
    h->addWidget(_in, 1);
    v->addWidget(row);

    connect(_in, &QLineEdit::returnPressed, this, [this] { _submit(); });
    _flush_timer.setSingleShot(true);
    connect(&_flush_timer, &QTimer::timeout, this, [this] { _flush_pending(); });
    _since_render.start();
    _in->installEventFilter(this);
}

namespace {

QTextCharFormat tag_format(const std::string& tag) {
    QTextCharFormat f;
    if (tag == "err") f.setForeground(gui::theme_color("err"));
    else if (tag == "meta") f.setForeground(gui::theme_color("accent"));
    else if (tag == "stdin") f.setForeground(gui::theme_color("stdin"));
    else f.setForeground(gui::theme_color("console_fg"));
    return f;
}

}  // namespace

void Console::_insert(QTextCursor& at, const std::string& text, const std::string& tag) {
    if (text.empty()) return;
    const QString in = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    // Lines past LINE_CHARS are cut here, so one endless line cannot stall the layout.
    const bool line_start = _tail_chars == 0;
    QString shown;
    shown.reserve(in.size());
    qsizetype i = 0;
    while (i < in.size()) {
        const qsizetype nl = in.indexOf(QLatin1Char('\n'), i);
        const qsizetype end = nl < 0 ? in.size() : nl;
        const qsizetype room = std::max<qsizetype>(0, LINE_CHARS - _tail_chars);
        const qsizetype take = std::min(end - i, room);
        shown.append(QStringView(in).mid(i, take));
        _tail_chars += static_cast<int>(take);
        if (take < end - i && !_tail_cut) {
            shown.append(QString::fromUtf8(" … [line cut: longer than %1 characters]").arg(LINE_CHARS));
            _tail_cut = true;
        }
        if (nl < 0) break;
        shown.append(QLatin1Char('\n'));
        _tail_chars = 0;
        _tail_cut = false;
        i = nl + 1;
    }
    const int base = at.position();
    if (tag.empty() || tag == "out") {
        _insert_program_output(at, shown, line_start);
    } else {
        at.insertText(shown, tag_format(tag));
    }
    if (!shown.contains(QLatin1String("File \""))) return;
    for (auto it = frame_regex().globalMatch(shown); it.hasNext();) {
        const auto m = it.next();
        // Only the link's own properties: the text keeps the colour it was written in.
        QTextCharFormat link;
        link.setAnchor(true);
        link.setAnchorHref(m.captured(2) + QLatin1Char('|') + m.captured(1));
        link.setFontUnderline(true);
        QTextCursor c(_out->document());
        c.setPosition(base + static_cast<int>(m.capturedStart(0)));
        c.setPosition(base + static_cast<int>(m.capturedEnd(0)), QTextCursor::KeepAnchor);
        c.mergeCharFormat(link);
    }
}

namespace {

bool starts_traceback(QStringView line) { return line.startsWith(u"Traceback (most recent call last):"); }

// The lines Python prints between the tracebacks of a chained exception.
bool chains_traceback(QStringView line) {
    return line.startsWith(u"During handling of the above exception") ||
           line.startsWith(u"The above exception was the direct cause");
}

// A warning as the warnings module prints it on the error stream: "file.py:12: SomeWarning: text".
bool is_warning(QStringView line) {
    if (!line.contains(u"Warning: ")) return false;
    static const QRegularExpression re(QStringLiteral("^\\S.*:\\d+: \\w*Warning: "));
    return re.match(line.toString()).hasMatch();
}

}  // namespace

void Console::_insert_program_output(QTextCursor& at, const QString& text, bool line_start) {
    const QTextCharFormat plain = tag_format("out"), error = tag_format("err");
    qsizetype i = 0;
    bool first = true;
    while (i < text.size()) {
        const qsizetype nl = text.indexOf(QLatin1Char('\n'), i);
        const qsizetype end = nl < 0 ? text.size() : nl + 1;
        const QStringView line = QStringView(text).mid(i, end - i);
        bool err = _line_err;
        bool anchor_here = false;
        // A piece that continues a line keeps that line's colour.
        if (!first || line_start) {
            if (starts_traceback(line)) {
                // A chained exception's story starts at its first traceback.
                anchor_here = _tb_state != Traceback::Chained;
                _tb_state = Traceback::Frames;
                _tb_pinned = false;
                err = true;
            } else if (chains_traceback(line) && _tb_pinned) {
                _tb_state = Traceback::Chained;
                err = true;
            } else if (_tb_state == Traceback::Frames) {
                err = true;
                const QChar c = line.isEmpty() ? QChar() : line.front();
                if (c != u' ' && c != u'\t') {
                    // The exception's own line ends the traceback.
                    _tb_state = Traceback::None;
                    _tb_pinned = true;
                }
            } else if (_tb_state == Traceback::Chained) {
                err = true;  // the blank line before the next "Traceback"
            } else {
                err = is_warning(line);
                // The program writes on: it is no longer the traceback the user should see.
                if (!line.trimmed().isEmpty()) _tb_pinned = false;
            }
        }
        const int start = at.position();
        at.insertText(line.toString(), err ? error : plain);
        _line_err = err && !line.endsWith(u'\n');  // an unfinished line goes on in its colour
        if (anchor_here) {
            // Set after the insertion: a cursor at the insertion point would move along with it.
            _tb_anchor = QTextCursor(_out->document());
            _tb_anchor.setPosition(start);
        }
        first = false;
        i = end;
    }
}

void Console::_scroll_to_end() {
    QScrollBar* bar = _out->verticalScrollBar();
    int value = bar->maximum();
    // A traceback taller than the view would show only its last frames: its first line, the
    // start of the story, stays at the top instead.
    if (_tb_pinned && !_tb_anchor.isNull()) value = std::min(value, _tb_anchor.block().firstLineNumber());
    bar->setValue(value);
}

void Console::write(const std::string& text, const std::string& tag) {
    if (!_pending.empty()) {  // behind a flood that is still being shown: keep the order
        _pending.push_back({text, tag});
        return;
    }
    QTextCursor c(_out->document());
    c.movePosition(QTextCursor::End);
    _insert(c, text, tag);
    _scroll_to_end();
}

void Console::write_many(std::vector<ConsoleChunk> chunks) {
    if (chunks.empty()) return;
    for (ConsoleChunk& c : chunks) _pending.push_back(std::move(c));
    // Laying out a flood takes the UI thread for a while; after a long render the next one
    // waits a little, so the window keeps turning its event loop between them.
    const qint64 wait = _cooldown_ms - _since_render.elapsed();
    if (wait <= 0) {
        _flush_pending();
    } else if (!_flush_timer.isActive()) {
        _flush_timer.start(static_cast<int>(wait));
    }
}

void Console::_flush_pending() {
    _flush_timer.stop();
    if (_pending.empty()) return;
    std::vector<ConsoleChunk> chunks;
    chunks.swap(_pending);
    QElapsedTimer took;
    took.start();
    _render(std::move(chunks));
    const qint64 ms = took.elapsed();
    _cooldown_ms = ms > 20 ? std::min<qint64>(3 * ms, 500) : 0;
    _since_render.restart();
}

void Console::_render(std::vector<ConsoleChunk> chunks) {
    // Where the lines that the scroll-back will keep begin: everything earlier, in these
    // chunks and in the document, would be laid out only to be dropped again.
    std::size_t first = 0;
    std::size_t offset = 0;
    bool overflow = false;
    int breaks = 0;
    for (std::size_t k = chunks.size(); k > 0 && !overflow; --k) {
        const std::string& t = chunks[k - 1].text;
        for (std::size_t i = t.size(); i > 0; --i) {
            if (t[i - 1] == '\n' && ++breaks > SCROLLBACK_LINES) {
                first = k - 1;
                offset = i;
                overflow = true;
                break;
            }
        }
    }
    QTextDocument* doc = _out->document();
    if (overflow) {
        clear();
        chunks[first].text.erase(0, offset);
    } else if (const int drop = doc->blockCount() - 1 + breaks - SCROLLBACK_LINES; drop > REBUILD_DROP) {
        // Dropping thousands of old lines from the front costs far more than laying out the
        // survivors afresh: keep the tail (formats and links included) and start over.
        QTextCursor tail(doc);
        tail.setPosition(doc->findBlockByNumber(drop).position());
        tail.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        const QTextDocumentFragment kept = tail.selection();
        doc->clear();
        QTextCursor(doc).insertFragment(kept);
    }
    QTextCursor c(doc);
    c.beginEditBlock();
    c.movePosition(QTextCursor::End);
    for (std::size_t k = first; k < chunks.size(); ++k) _insert(c, chunks[k].text, chunks[k].tag);
    c.endEditBlock();
    _scroll_to_end();
}

void Console::clear() {
    _pending.clear();
    _flush_timer.stop();
    _out->clear();
    _tb_state = Traceback::None;
    _tb_pinned = false;
    _tb_anchor = QTextCursor();
    _line_err = false;
    _tail_chars = 0;
    _tail_cut = false;
}

bool Console::eventFilter(QObject* watched, QEvent* e) {
    if (watched == _out->viewport()) {
        if (e->type() == QEvent::MouseMove) {
            const auto* me = static_cast<QMouseEvent*>(e);
            _out->viewport()->setCursor(_out->anchorAt(me->position().toPoint()).isEmpty() ? Qt::IBeamCursor
                                                                                            : Qt::PointingHandCursor);
        } else if (e->type() == QEvent::MouseButtonRelease) {
            const auto* me = static_cast<QMouseEvent*>(e);
            const QString href = _out->anchorAt(me->position().toPoint());
            // A drag that selected text is a selection, not a click on the link.
            if (me->button() == Qt::LeftButton && !href.isEmpty() && !_out->textCursor().hasSelection() &&
                on_open_location) {
                const qsizetype bar = href.indexOf(QLatin1Char('|'));
                on_open_location(href.mid(bar + 1).toStdString(), href.left(bar).toInt());
            }
        }
        return false;
    }
    if (watched == _in && e->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(e)->key();
        if (key == Qt::Key_Up || key == Qt::Key_Down) {
            _walk_history(key == Qt::Key_Up ? -1 : 1);
            return true;
        }
    }
    return QWidget::eventFilter(watched, e);
}

void Console::_submit() {
    const std::string line = _in->text().toStdString();
    _in->clear();
    if (!QString::fromStdString(line).trimmed().isEmpty()) _history.push_back(line);
    _hist_index = _history.size();
    if (on_submit) on_submit(line);
}

void Console::_walk_history(int step) {
    if (_history.empty()) return;
    long idx = static_cast<long>(_hist_index) + step;
    idx = std::clamp(idx, 0L, static_cast<long>(_history.size()));
    _hist_index = static_cast<std::size_t>(idx);
    _in->clear();
    if (_hist_index < _history.size()) _in->setText(QString::fromStdString(_history[_hist_index]));
}

}  // namespace tarvik::shell
