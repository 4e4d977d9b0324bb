// KGWindow: the Knowledge Graph window. The project as nested circles on a dark canvas (modules,
// classes, methods, module functions; dashed import lines, solid call lines), with panning,
// zoom, dragging into a personal arrangement, a snapshot, and the connection mappings below.
//
// The window wires its parts and owns no logic of its own: KGScene draws, KGDrag moves,
// KGView takes the mouse, KGLayoutFile and KGWindowState persist, MappingsPane edits and
// generates mappings. Several windows may be open on the same project; each is independent and
// reads the registry at each rebuild (and for a card), keeping no copy of it.
#pragma once

#include "common/json_io.hpp"
#include "common/ui_state.hpp"
#include "kgraph/drawing.hpp"
#include "kgraph/mappings.hpp"

#include <QTimer>
#include <QWidget>

#include <map>
#include <memory>
#include <optional>
#include <string>

class QGraphicsScene;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QSplitter;

namespace tarvik::project_model {
class DesignationManager;
}

namespace tarvik::kgraph::ui {

class KGDrag;
class KGLayoutFile;
class KGScene;
class KGView;
class KGWindowState;
class MappingsPane;

inline constexpr const char* FIRST_STATUS = "drag empty space to pan \u00b7 wheel to zoom \u00b7 drag a module bubble to move it";
inline constexpr const char* NO_MODULES = "no modules registered \u2014 save project .py files first";

class KGWindow : public QWidget {
    Q_OBJECT
public:
    // theme: colour table ("panel", "panel_fg"), may be null. api_cfg and chat may be absent;
    // generation then explains that the API is not wired. ui: the process's UI-state store
    // (null: the window reads and writes its own).
    KGWindow(QWidget* parent, const std::string& project_folder,
             std::shared_ptr<project_model::DesignationManager> registry,
             const std::map<std::string, std::string>* theme = nullptr,
             std::optional<common::Json> api_cfg = std::nullopt, ChatStarter chat = {},
             common::UIState* ui = nullptr);
    ~KGWindow() override;

    void rebuild();
    // Snapshots/kg_<stamp>.png of the canvas and the same name with ".svg" of the whole drawing.
    void snapshot();
    void _gen_mappings();
    void _reset_layout();
    // Writes kg_layout.json from the current positions and shows the outcome.
    void _save_layout();

    QString status() const;
    const std::map<std::string, Point>& positions() const { return _positions; }
    // The drawing of the current positions: what a snapshot writes.
    Drawing drawing() const;
    KGView* view() const { return _view; }
    KGScene* scene_builder() const { return _scene.get(); }
    MappingsPane* mappings() const { return _pane; }
    // The card of the node clicked last, "" when none is shown.
    QString card_text() const;
    QSplitter* split() const { return _split; }

protected:
    void closeEvent(QCloseEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void _set_status(const QString& text);
    void _fit_scene_rect();
    void _show_card(const QString& key);
    Graph _registry_graph() const;
    // A node's card from the registry as it is now (the drawing is as of the last rebuild).
    std::string _card_of(const std::string& key) const;
    void _save_view();

    std::string _root;
    std::shared_ptr<project_model::DesignationManager> _registry;
    std::optional<common::Json> _api_cfg;
    ChatStarter _chat;
    std::unique_ptr<common::UIState> _own_ui;
    common::UIState* _ui;
    std::string _panel, _panel_fg;

    Layout _layout;
    EdgeSet _edges;
    std::map<std::string, Point> _positions;

    QGraphicsScene* _qscene = nullptr;
    std::unique_ptr<KGScene> _scene;
    std::unique_ptr<KGDrag> _drag;
    std::unique_ptr<KGLayoutFile> _layout_file;
    std::unique_ptr<KGWindowState> _state;
    KGView* _view = nullptr;
    MappingsPane* _pane = nullptr;
    QSplitter* _split = nullptr;
    QLabel* _status = nullptr;
    QPushButton* _stop = nullptr;
    QWidget* _card = nullptr;
    QLabel* _card_title = nullptr;
    QPlainTextEdit* _card_text = nullptr;
    QTimer _view_save;
    QString _selected;
    bool _closed = false;
};

}  // namespace tarvik::kgraph::ui
