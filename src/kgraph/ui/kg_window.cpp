/*
 * Builds the Knowledge Graph window around the registry and a kg_layout.json layout file: a button
 * bar and status line, a canvas with a node card beside it, and a mappings pane below. Each
 * rebuild reads the registry, computes edges and a layout, lays saved positions over it, builds
 * the scene and then restores the saved view or fits the whole graph. Drags save the arrangement
 * at once, and pans and zooms save it 800 ms after the last step. Splitter state is saved after
 * any left-button release in the window and again on close. Closing also stops generation and
 * saves a changed layout.
 */
#include "kgraph/ui/kg_window.hpp"

#include "common/atomic_file.hpp"
#include "common/stamps.hpp"
#include "kgraph/memory.hpp"
#include "kgraph/ui/kg_drag.hpp"
#include "kgraph/ui/kg_persistence.hpp"
#include "kgraph/ui/kg_scene.hpp"
#include "kgraph/ui/kg_view.hpp"
#include "kgraph/ui/mappings_pane.hpp"
#include "project_model/designations.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QGraphicsScene>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>

#include <filesystem>

namespace fs = std::filesystem;

namespace tarvik::kgraph::ui {

namespace {

// For example, bubbles bounded by (0,0)–(1000,800) give a scene rectangle of
// (-2000,-2000)–(3000,2800).
constexpr double SCENE_MARGIN = 2000;  // room to pan and drag beyond the drawing
constexpr const char* NOT_WIRED = "API not wired \u2014 open the graph from a current tarvik (needs api_chat)";

// Returns the fallback both for a null table and for a table without the key.
std::string theme_value(const std::map<std::string, std::string>* theme, const char* key, const char* fallback) {
    if (!theme) return fallback;
    auto it = theme->find(key);
    return it == theme->end() ? fallback : it->second;
}

QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

KGWindow::KGWindow(QWidget* parent, const std::string& project_folder,
                   std::shared_ptr<project_model::DesignationManager> registry,
                   const std::map<std::string, std::string>* theme, std::optional<common::Json> api_cfg,
                   ChatStarter chat, common::UIState* ui)
    : QWidget(parent, Qt::Window),
      _root(project_folder),
      _registry(std::move(registry)),
      _api_cfg(std::move(api_cfg)),
      _chat(std::move(chat)),
      _panel(theme_value(theme, "panel", "#2b2d30")),
      _panel_fg(theme_value(theme, "panel_fg", DEFAULT_LABEL_COLOUR)) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(q("Knowledge Graph \u2014 " + fs::path(_root).filename().string()));
    // With no shared store given, the window creates one of its own, and _ui points at whichever
    // store is in use.
    if (!ui) _own_ui = std::make_unique<common::UIState>();
    _ui = ui ? ui : _own_ui.get();
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(q(_panel)));
    pal.setColor(QPalette::WindowText, QColor(q(_panel_fg)));
    setPalette(pal);

    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(4, 4, 4, 4);
    auto* bar = new QHBoxLayout;
    // Creates a button, connects it, adds it to the bar and returns it, so the Stop button can be
    // kept and enabled later.
    auto button = [&](const char* text, auto fn) {
        auto* b = new QPushButton(text, this);
        connect(b, &QPushButton::clicked, this, fn);
        bar->addWidget(b);
        return b;
    };
    button("Rebuild", [this] { rebuild(); });
    button("Snapshot (.png)", [this] { snapshot(); });
    button("Generate mappings (API)", [this] { _gen_mappings(); });
    _stop = button("Stop", [this] { _pane->stop_generation(); });
    // Stop stays disabled until the pane reports that it is busy.
    _stop->setEnabled(false);
    button("Reset layout", [this] { _reset_layout(); });
    button("Fit all", [this] { _view->fit_all(); });
    _status = new QLabel(FIRST_STATUS, this);
    _status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A long message (a card, a failure) must not widen the window: it is cut, and shown whole
    // as the tooltip.
    _status->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    _status->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    bar->addWidget(_status, 1);
    v->addLayout(bar);

    // The scene builder, the drag handler and the layout file are created before the view, because
    // the view's constructor takes the drag handler.
    _qscene = new QGraphicsScene(this);
    // Items move on every drag step; a spatial index would be rebuilt for each of them.
    _qscene->setItemIndexMethod(QGraphicsScene::NoIndex);
    _scene = std::make_unique<KGScene>(_qscene, QColor(q(_panel_fg)));
    _drag = std::make_unique<KGDrag>(*_scene, _positions);
    _layout_file = std::make_unique<KGLayoutFile>(_root);

    _split = new QSplitter(Qt::Vertical, this);
    _split->setHandleWidth(6);
    _split->setChildrenCollapsible(false);
    // The canvas with the clicked node's card beside it: a card in the status line or a tooltip
    // would be cut off, and the next hover would take it away.
    auto* canvas_row = new QSplitter(Qt::Horizontal, _split);
    canvas_row->setChildrenCollapsible(false);
    canvas_row->setMinimumHeight(220);
    _view = new KGView(_qscene, *_drag, canvas_row);
    _view->setMinimumWidth(200);
    _view->setBackgroundBrush(QColor(CANVAS_BG));
    // Fit all frames the bubbles' bounds as they are at the moment it is asked, so it also covers
    // nodes that have been dragged.
    _view->fit_rect = [this] { return _scene->bounds(); };
    _card = new QWidget(canvas_row);
    auto* cv = new QVBoxLayout(_card);
    cv->setContentsMargins(4, 0, 0, 0);
    cv->setSpacing(2);
    auto* card_head = new QHBoxLayout;
    _card_title = new QLabel(_card);
    _card_title->setTextInteractionFlags(Qt::TextSelectableByMouse);
    _card_title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    card_head->addWidget(_card_title, 1);
    auto* card_close = new QPushButton(QString::fromUtf8("\u2715"), _card);
    card_close->setFlat(true);
    card_close->setToolTip("Close the card");
    connect(card_close, &QPushButton::clicked, this, [this] { _show_card({}); });
    card_head->addWidget(card_close);
    cv->addLayout(card_head);
    _card_text = new QPlainTextEdit(_card);
    _card_text->setReadOnly(true);
    _card_text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    cv->addWidget(_card_text, 1);
    _card->setMinimumWidth(180);
    _card->hide();
    canvas_row->addWidget(_view);
    canvas_row->addWidget(_card);
    canvas_row->setStretchFactor(0, 1);
    canvas_row->setSizes({700, 260});
    _pane = new MappingsPane(_root, _split);
    _pane->setMinimumHeight(140);
    _split->addWidget(canvas_row);
    _split->addWidget(_pane);
    v->addWidget(_split, 1);

    // Only a release that moved something gets here. The arrangement is written at once, and the
    // scene rectangle grows so the moved bubble still has a margin to pan past.
    connect(_view, &KGView::arrangementChanged, this, [this] {
        _layout_file->mark_changed();
        _save_layout();
        _fit_scene_rect();
    });
    // Hover: a tooltip, which Qt keeps on the screen. It never touches the clicked card.
    connect(_view, &KGView::hoverChanged, this, [this](const QString& key) {
        // When the pointer leaves every node, the highlight goes back to the clicked node, so a
        // selection stays lit after a hover.
        _scene->highlight((key.isEmpty() ? _selected : key).toStdString());
        if (key.isEmpty()) QToolTip::hideText();
        else QToolTip::showText(QCursor::pos(), q(_card_of(key.toStdString())), _view);
    });
    // A click on empty canvas gives "", which clears the selection and the highlight and hides the
    // card.
    connect(_view, &KGView::nodeClicked, this, [this](const QString& key) {
        _selected = key;
        _scene->highlight(key.toStdString());
        _show_card(key);
    });
    // Every scale change reaches the scene builder, whether it came from the user or from a fit.
    connect(_view, &KGView::zoomChanged, this, [this](double z, bool) { _scene->set_zoom(z); });
    // The zoom and the view's place are kept as the arrangement is, once the user stops moving.
    _view_save.setSingleShot(true);
    _view_save.setInterval(800);
    connect(&_view_save, &QTimer::timeout, this, [this] { _save_view(); });
    // Each pan or zoom step restarts the 800 ms timer, so a run of steps leads to one write, made
    // 800 ms after the last step.
    connect(_view, &KGView::viewMoved, this, [this] {
        _layout_file->mark_changed();
        _view_save.start();
    });
    connect(_pane, &MappingsPane::status, this, &KGWindow::_set_status);
    connect(_pane, &MappingsPane::busyChanged, this, [this](bool busy) { _stop->setEnabled(busy); });

    // The window state is built and restored only after the splitter exists, because it is handed
    // that splitter.
    _state = std::make_unique<KGWindowState>(*_ui, this, _split);
    _state->restore();
    // Installed on the application so that it sees releases in every child widget of this window.
    // The destructor removes it.
    qApp->installEventFilter(this);
    rebuild();
}

KGWindow::~KGWindow() {
    // The QGraphicsScene is a child of the window and is deleted by QWidget's destructor after the
    // members, including KGScene, have already gone.
    qApp->removeEventFilter(this);
    // Items refer to fonts the scene builder owns: they go first.
    _qscene->clear();
}

QString KGWindow::status() const { return _status->text(); }

void KGWindow::_set_status(const QString& text) {
    _status->setText(text);
    _status->setToolTip(text);
}

Drawing KGWindow::drawing() const { return build_drawing(_layout, _positions, _edges); }

// The registry is read in place, under its lock, rather than copied: on a large project a copy
// kept while the window is open is the size of the whole registry.
Graph KGWindow::_registry_graph() const {
    // Without a registry the graph is empty, and rebuild stops at NO_MODULES.
    if (!_registry) return {};
    const auto hold = _registry->lock();
    return build_graph(_registry->data);
}

std::string KGWindow::_card_of(const std::string& key) const {
    // Without a registry the card is built from an empty JSON object.
    if (!_registry) return node_card(common::Json::object(), key);
    const auto hold = _registry->lock();
    return node_card(_registry->data, key);
}

void KGWindow::_show_card(const QString& key) {
    if (key.isEmpty()) {
        _card->hide();
        return;
    }
    _card_title->setText(key);
    _card_title->setToolTip(key);
    _card_text->setPlainText(q(_card_of(key.toStdString())));
    _card->show();
}

QString KGWindow::card_text() const { return _card->isVisible() ? _card_text->toPlainText() : QString(); }

void KGWindow::_fit_scene_rect() {
    // The bubbles' bounds: every other item lies inside one (labels may poke out a little, and
    // the margin covers them), and asking the scene would visit every item.
    const QRectF items = _scene->bounds();
    _qscene->setSceneRect(items.adjusted(-SCENE_MARGIN, -SCENE_MARGIN, SCENE_MARGIN, SCENE_MARGIN));
}

void KGWindow::rebuild() {
    // All previous state is cleared before the registry is read, so an empty graph leaves an empty
    // drawing and an empty geometry, and both saves then do nothing.
    _scene->clear();
    _positions.clear();
    _layout = Layout{};
    _edges.clear();
    _selected.clear();
    const Graph graph = _registry_graph();
    if (graph.empty()) {
        _set_status(NO_MODULES);
        return;
    }
    // The edges come first because compute_layout takes them. The computed positions are then
    // overlaid with the saved ones.
    _edges = analyze_edges(_root, graph);
    _layout = compute_layout(graph, &_edges);
    _positions = _layout.positions;
    _layout_file->overlay(_positions);
    const Drawing d = drawing();
    _scene->build(d);
    // The scene rectangle is set before the view is placed, so that a saved centre or a fit can
    // scroll to it.
    _fit_scene_rect();
    // The view the user left, or else the whole graph.
    if (const auto& v = _layout_file->view()) {
        _view->fit_on_resize(false);
        _view->set_view(v->zoom, QPointF(v->centre.x, v->centre.y));
    } else {
        _view->fit_on_resize(true);
        _view->fit_all();
    }
    // Whichever branch ran, the scene builder is given the zoom now in effect.
    _scene->set_zoom(_view->zoom());
    QString text = QString("%1 modules \u00b7 %2 links").arg(d.module_nodes.size()).arg(d.edges.size());
    if (_layout_file->damaged()) text += " \u00b7 kg_layout.json unreadable: computed positions shown";
    if (_pane->store().damaged()) text += " \u00b7 kg_mappings.json unreadable: no rows shown";
    _set_status(text);
}

void KGWindow::_save_layout() {
    // A pending view save is dropped, because this write also records the current zoom and centre.
    _view_save.stop();
    // An empty geometry means nothing has been built yet, so there is nothing to write.
    if (_layout.geometry.empty()) return;
    const QPointF c = _view->centre();
    _set_status(q(_layout_file->save(drawing(), SavedView{_view->zoom(), {c.x(), c.y()}})));
}

void KGWindow::_save_view() {
    if (_layout.geometry.empty()) return;
    const QPointF c = _view->centre();
    // Said only when it fails: every pan and zoom saves, and "layout saved" each time is noise.
    const std::string outcome = _layout_file->save(drawing(), SavedView{_view->zoom(), {c.x(), c.y()}});
    // Success is recognised by the exact text "layout saved"; any other outcome is shown.
    if (outcome != "layout saved") _set_status(q(outcome));
}

void KGWindow::_reset_layout() {
    const std::string error = _layout_file->remove();
    // Rebuild sets its own status, and that status is then replaced by the result of the reset.
    rebuild();
    _set_status(error.empty() ? "layout reset to computed positions" : q("layout reset failed: " + error));
}

void KGWindow::snapshot() {
    const fs::path dir = fs::path(_root) / "Snapshots";
    std::error_code ec;
    std::string why;
    try {
        common::create_folders(dir.string());
    } catch (const common::FileError& e) {
        why = e.what();
    }
    // The folder check catches a plain file named Snapshots, which is reported as being in the
    // way. The error_code form of the check returns false instead of throwing.
    if (!why.empty() || !fs::is_directory(dir, ec)) {
        _set_status(q("snapshot failed: cannot create the folder Snapshots: " +
                      (!why.empty() ? why : std::string("a file of that name is in the way"))));
        return;
    }
    const std::string stem = "kg_" + common::file_stamp();
    const fs::path png = dir / (stem + ".png");
    // The PNG is the viewport as currently zoomed and panned. The SVG below is the whole drawing,
    // and it shares the PNG's stem.
    const QPixmap image = _view->viewport()->grab();
    if (!image.save(q(png.string()), "PNG")) {
        _set_status(q("snapshot failed: cannot write Snapshots/" + png.filename().string()));
        return;
    }
    // If the SVG write fails, the PNG already written stays in Snapshots, and the status reports
    // the failure.
    try {
        common::atomic_write((dir / (stem + ".svg")).string(), drawing_svg(drawing(), _panel_fg));
    } catch (const std::exception& e) {
        _set_status(q(std::string("snapshot failed: ") + e.what()));
        return;
    }
    _set_status(q("snapshot \u2192 Snapshots/" + stem + ".png (vector copy " + stem + ".svg)"));
}

void KGWindow::_gen_mappings() {
    // A generation already running makes the button do nothing.
    if (_pane->busy()) return;
    if (!_chat || !_api_cfg) {
        _set_status(NOT_WIRED);
        return;
    }
    std::vector<std::string> modules;
    // The module list comes from a fresh read of the registry, not from the last drawing.
    for (const GraphModule& m : _registry_graph().modules) modules.push_back(m.key);
    if (modules.empty()) {
        _set_status("no modules registered");
        return;
    }
    // Project code leaves the machine only for an endpoint the user has agreed to.
    const std::string endpoint = common::json_str(*_api_cfg, "provider") + " at " + common::json_str(*_api_cfg, "base_url");
    const auto answer = QMessageBox::question(
        this, "Generate mappings",
        q("Send the source of " + std::to_string(modules.size()) + " module(s) to " + endpoint + "?"));
    // Anything other than Yes, including closing the dialog, sends nothing.
    if (answer != QMessageBox::Yes) return;
    _pane->generate(modules, *_api_cfg, _chat);
}

bool KGWindow::eventFilter(QObject* watched, QEvent* e) {
    // Any left-button release in this window, such as one that ends a splitter drag, leads to a
    // save of the window state.
    if (e->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent*>(e)->button() == Qt::LeftButton) {
        auto* w = qobject_cast<QWidget*>(watched);
        if (w && w->window() == this)
            QTimer::singleShot(0, this, [this] {
                if (!_closed) _state->save();
            });
    }
    return QWidget::eventFilter(watched, e);
}

void KGWindow::closeEvent(QCloseEvent* e) {
    // The guard makes close-time work run once even if closeEvent arrives again.
    if (!_closed) {
        _closed = true;
        _state->save();
        _pane->stop_generation();
        // _save_layout writes the zoom and centre along with positions, so a pending view save is
        // covered too.
        if (_layout_file->changed()) _save_layout();
    }
    QWidget::closeEvent(e);
}

}  // namespace tarvik::kgraph::ui
