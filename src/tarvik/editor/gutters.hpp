// The two columns painted at the editor's left: line numbers and the designation of each
// line. They are drawn from the editor's own block geometry, so they scroll with the text by
// construction; a wheel turned over them scrolls the text.
#pragma once

#include <QWidget>

namespace tarvik::shell {

class Editor;

class Gutter : public QWidget {
    Q_OBJECT
public:
    enum class Kind { LineNumbers, Designations };
    Gutter(Editor* editor, Kind kind);

    Kind kind() const { return _kind; }
    // Width in pixels: 5 characters plus padding 6 (numbers); the widest label, counted as if
    // each of its class and function levels carried a revision suffix, plus padding 5
    // (designations), or 0 when there are none.
    int gutter_width() const;
    QSize sizeHint() const override { return {gutter_width(), 0}; }

    // The text the gutter shows for a line (1-based), as painted.
    QString line_text(int line) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    Editor* _editor;
    Kind _kind;
};

// The label as it reads once each class and function level is revised: "P1M2C1F3" and
// "P1M2C1(b)F3" both give "P1M2C1(a)F3(a)".
QString revised_form(const QString& label);

// Lines to scroll for a wheel delta: 3 per notch of 120, truncated toward zero; positive
// deltas (wheel away from the user) scroll up.
int wheel_lines(int angle_delta_y);

}  // namespace tarvik::shell
