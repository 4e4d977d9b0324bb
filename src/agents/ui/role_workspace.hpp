// Read-only windows fed by the Agent Workspace on the UI thread: one per role showing the role's
// latest output, and the Live View showing the product with the lines changed since the
// previous version highlighted. They never read the disk and never call the engine.
#pragma once

#include <QRect>
#include <QWidget>

#include <functional>
#include <map>
#include <string>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace tarvik::common {
class UIState;
}

namespace tarvik::agents::ui {

using Palette = std::map<std::string, std::string>;  // "panel", "panel_fg", "text_bg", "text"

class RoleWorkspace : public QWidget {
    Q_OBJECT
public:
    RoleWorkspace(QWidget* parent, const std::string& role, const std::string& agent, const Palette& colours,
                  std::function<void()> approve, common::UIState* ui);

    void set_text(const std::string& s);
    void append(const std::string& s);
    void working(const std::string& msg);
    // Moves the window next to the `anchor` window, keeping clear of `keep_clear` (screen
    // coordinates); the anchor narrows when that makes the room (see beside_placement).
    void place_beside(QWidget* anchor, const QRect& keep_clear);

    QLabel* status() const { return _status; }
    QPlainTextEdit* content() const { return _content; }
    QPushButton* approve_button() const { return _approve; }

private:
    QLabel* _status = nullptr;
    QPlainTextEdit* _content = nullptr;
    QPushButton* _approve = nullptr;
};

class LiveViewWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* CHANGED_BG = "#1f3a26";

    LiveViewWindow(QWidget* parent, const Palette& colours, common::UIState* ui);

    void load_source(const std::string& name, const std::string& text, bool highlight = true);
    // The builder's reply as it arrives: the first piece after end_stream() (or a load) starts
    // over; the next load_source() shows the product again.
    void stream_piece(const std::string& text);
    void end_stream();

    QLabel* header() const { return _header; }
    QLabel* status() const { return _status; }
    QPlainTextEdit* content() const { return _content; }
    // Zero-based line numbers of the new text that carry the change highlight.
    const std::vector<int>& highlighted() const { return _highlighted; }

private:
    std::string _name, _previous;
    std::vector<int> _highlighted;
    bool _streaming = false;
    QLabel* _header = nullptr;
    QLabel* _status = nullptr;
    QPlainTextEdit* _content = nullptr;
};

// Where a window of size `want` goes on `screen` beside the frame `anchor`: to its right, else
// to its left, where the room is at least MIN_BESIDE wide (the size shrinks to the room); else
// at its right after the anchor narrows, down to anchor_min_width, to make that room. Only
// when none of these fits does it cover the anchor: below `keep_clear` when there is room
// there, else at the screen's bottom right. The window always lies on the screen.
struct BesidePlacement {
    QRect window;
    QRect anchor;  // the anchor's frame afterwards
};
BesidePlacement beside_placement(const QRect& anchor, int anchor_min_width, const QRect& keep_clear,
                                 const QRect& screen, QSize want);
inline constexpr int MIN_BESIDE = 360;

// Window colours with the workspace's fallbacks for missing theme entries.
Palette palette_from_theme(const std::map<std::string, std::string>* theme);

}  // namespace tarvik::agents::ui
