#include "tarvik/editor/gutters.hpp"

#include "tarvik/editor/editor.hpp"
#include "gui/theme.hpp"

#include <QPainter>
#include <QScrollBar>
#include <QTextBlock>
#include <QWheelEvent>

namespace tarvik::shell {

Gutter::Gutter(Editor* editor, Kind kind) : QWidget(editor), _editor(editor), _kind(kind) {
    setFocusPolicy(Qt::NoFocus);
    setFont(gui::FONT());
    if (kind == Kind::Designations) setCursor(Qt::ArrowCursor);
    setAutoFillBackground(false);
}

QString revised_form(const QString& label) {
    QString out;
    int depth = 0;
    bool suffixed = false;  // the level being copied is a class or a function
    for (const QChar c : label) {
        if (c == QLatin1Char('(')) ++depth;
        else if (c == QLatin1Char(')')) depth = std::max(0, depth - 1);
        if (depth > 0 || c == QLatin1Char(')')) continue;
        if (c.isLetter()) {
            if (suffixed) out += QStringLiteral("(a)");
            suffixed = c == QLatin1Char('C') || c == QLatin1Char('F');
        }
        out += c;
    }
    if (suffixed) out += QStringLiteral("(a)");
    return out;
}

int Gutter::gutter_width() const {
    if (_kind == Kind::LineNumbers) return 5 * fontMetrics().horizontalAdvance(QLatin1Char('0')) + 2 * 6;
    // Room for the widest label with a revision suffix on each of its levels, so the first
    // checkpoint save that revises an entity does not push the code sideways; nothing at all
    // for a file without designations.
    int widest = 0;
    for (const QString& label : _editor->designation_labels())
        widest = std::max({widest, fontMetrics().horizontalAdvance(label), fontMetrics().horizontalAdvance(revised_form(label))});
    return widest ? widest + 2 * 5 : 0;
}

QString Gutter::line_text(int line) const {
    if (_kind == Kind::LineNumbers) return QString::number(line);
    return _editor->designation_at(line);
}

void Gutter::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    const bool numbers = _kind == Kind::LineNumbers;
    p.fillRect(event->rect(), numbers ? gui::theme_color("gutter_bg") : QColor(gui::DESIG_GUTTER_BG));
    p.setPen(numbers ? gui::theme_color("gutter_fg") : gui::theme_color("accent"));
    p.setFont(font());
    const int pad = numbers ? 6 : 5;
    const int w = width() - 2 * pad;
    const int lh = fontMetrics().height();

    QTextBlock block = _editor->firstVisibleBlock();
    qreal top = _editor->blockTop(block);
    while (block.isValid() && top <= event->rect().bottom()) {
        const qreal bottom = top + _editor->blockHeight(block);
        if (block.isVisible() && bottom >= event->rect().top()) {
            const QString text = line_text(block.blockNumber() + 1);
            if (!text.isEmpty()) {
                // Numbers sit right-aligned like a column of figures; designations are clipped,
                // never wrapped.
                p.drawText(QRect(pad, int(top), w, lh), (numbers ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter,
                           text);
            }
        }
        block = block.next();
        top = bottom;
    }
}

int wheel_lines(int angle_delta_y) { return -3 * (angle_delta_y / 120); }

void Gutter::wheelEvent(QWheelEvent* event) {
    const int lines = wheel_lines(event->angleDelta().y());
    if (lines) _editor->verticalScrollBar()->setValue(_editor->verticalScrollBar()->value() + lines);
    event->accept();
}

}  // namespace tarvik::shell
