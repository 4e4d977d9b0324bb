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
#include <QPushButton>
#include <QSplitter>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>

#include <filesystem>

namespace fs = std::filesystem;

namespace tarvik::kgraph::ui {

namespace {

constexpr double SCENE_MARGIN = 2000;  // room to pan and drag beyond the drawing
constexpr const char* NOT_WIRED = "API not wired \u2014 open the graph from a current tarvik (needs api_chat)";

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
    _stop->setEnabled(false);
    button("Reset layout", [this] { _reset_layout(); });
    _status = new QLabel(FIRST_STATUS, this);
    _status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A long message (a card, a failure) must not widen the window: it is cut, and shown whole
    // as the tooltip.
    _status->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    _status->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    bar->addWidget(_status, 1);
    v->addLayout(bar);

    _qscene = new QGraphicsScene(this);
    // Items move on every drag step; a spatial index would be rebuilt for each of them.
    _qscene->setItemIndexMethod(QGraphicsScene::NoIndex);
    _scene = std::make_unique<KGScene>(_qscene, QColor(q(_panel_fg)));
    _drag = std::make_unique<KGDrag>(*_scene, _positions);
    _layout_file = std::make_unique<KGLayoutFile>(_root);

    _split = new QSplitter(Qt::Vertical, this);
    _split->setHandleWidth(6);
    _split->setChildrenCollapsible(false);
    _view = new KGView(_qscene, *_drag, _split);
    _view->setMinimumHeight(220);
    _view->setBackgroundBrush(QColor(CANVAS_BG));
    _pane = new MappingsPane(_root, _split);
    _pane->setMinimumHeight(140);
    _split->addWidget(_view);
    _split->addWidget(_pane);
    v->addWidget(_split, 1);

    connect(_view, &KGView::arrangementChanged, this, [this] {
        _layout_file->mark_changed();
        _save_layout();
        _fit_scene_rect();
    });
    connect(_view, &KGView::hoverChanged, this, [this](const QString& key) {
        _scene->highlight((key.isEmpty() ? _selected : key).toStdString());
        if (key.isEmpty()) QToolTip::hideText();
        else QToolTip::showText(QCursor::pos(), q(node_card(_data, key.toStdString())), _view);
    });
    connect(_view, &KGView::nodeClicked, this, [this](const QString& key) {
        _selected = key;
        _scene->highlight(key.toStdString());
        if (!key.isEmpty()) _set_status(q(node_card(_data, key.toStdString())));
    });
    connect(_pane, &MappingsPane::status, this, &KGWindow::_set_status);
    connect(_pane, &MappingsPane::busyChanged, this, [this](bool busy) { _stop->setEnabled(busy); });

    _state = std::make_unique<KGWindowState>(*_ui, this, _split);
    _state->restore();
    qApp->installEventFilter(this);
    rebuild();
}

KGWindow::~KGWindow() {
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

void KGWindow::_fit_scene_rect() {
    const QRectF items = _qscene->itemsBoundingRect();
    _qscene->setSceneRect(items.adjusted(-SCENE_MARGIN, -SCENE_MARGIN, SCENE_MARGIN, SCENE_MARGIN));
}

void KGWindow::rebuild() {
    _scene->clear();
    _positions.clear();
    _layout = Layout{};
    _edges.clear();
    _selected.clear();
    _data = _registry ? _registry->snapshot() : common::Json::object();
    const Graph graph = build_graph(_data);
    if (graph.empty()) {
        _set_status(NO_MODULES);
        return;
    }
    _edges = analyze_edges(_root, graph);
    _layout = compute_layout(graph, &_edges);
    _positions = _layout.positions;
    _layout_file->overlay(_positions);
    const Drawing d = drawing();
    _scene->build(d);
    _fit_scene_rect();
    // Show the canvas from its origin, as the grid lays it out, unless the user's arrangement
    // reaches further up or left.
    const QRectF bounds = _qscene->itemsBoundingRect();
    _view->centerOn(std::min(0.0, bounds.left()) + _view->viewport()->width() / 2.0,
                    std::min(0.0, bounds.top()) + _view->viewport()->height() / 2.0);
    QString text = QString("%1 modules \u00b7 %2 links").arg(d.module_nodes.size()).arg(d.edges.size());
    if (_layout_file->damaged()) text += " \u00b7 kg_layout.json unreadable: computed positions shown";
    if (_pane->store().damaged()) text += " \u00b7 kg_mappings.json unreadable: no rows shown";
    _set_status(text);
}

void KGWindow::_save_layout() {
    if (_layout.geometry.empty()) return;
    _set_status(q(_layout_file->save(drawing())));
}

void KGWindow::_reset_layout() {
    const std::string error = _layout_file->remove();
    rebuild();
    _set_status(error.empty() ? "layout reset to computed positions" : q("layout reset failed: " + error));
}

void KGWindow::snapshot() {
    const fs::path dir = fs::path(_root) / "Snapshots";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir, ec)) {
        _set_status(q("snapshot failed: cannot create the folder Snapshots: " +
                      (ec ? ec.message() : std::string("a file of that name is in the way"))));
        return;
    }
    const std::string stem = "kg_" + common::file_stamp();
    const fs::path png = dir / (stem + ".png");
    const QPixmap image = _view->viewport()->grab();
    if (!image.save(q(png.string()), "PNG")) {
        _set_status(q("snapshot failed: cannot write Snapshots/" + png.filename().string()));
        return;
    }
    try {
        common::atomic_write((dir / (stem + ".svg")).string(), drawing_svg(drawing(), _panel_fg));
    } catch (const std::exception& e) {
        _set_status(q(std::string("snapshot failed: ") + e.what()));
        return;
    }
    _set_status(q("snapshot \u2192 Snapshots/" + stem + ".png (vector copy " + stem + ".svg)"));
}

void KGWindow::_gen_mappings() {
    if (_pane->busy()) return;
    if (!_chat || !_api_cfg) {
        _set_status(NOT_WIRED);
        return;
    }
    std::vector<std::string> modules;
    if (_registry)
        for (const GraphModule& m : build_graph(_registry->snapshot()).modules) modules.push_back(m.key);
    if (modules.empty()) {
        _set_status("no modules registered");
        return;
    }
    // Project code leaves the machine only for an endpoint the user has agreed to.
    const std::string endpoint = common::json_str(*_api_cfg, "provider") + " at " + common::json_str(*_api_cfg, "base_url");
    const auto answer = QMessageBox::question(
        this, "Generate mappings",
        q("Send the source of " + std::to_string(modules.size()) + " module(s) to " + endpoint + "?"));
    if (answer != QMessageBox::Yes) return;
    _pane->generate(modules, *_api_cfg, _chat);
}

bool KGWindow::eventFilter(QObject* watched, QEvent* e) {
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
    if (!_closed) {
        _closed = true;
        _state->save();
        _pane->stop_generation();
        if (_layout_file->changed()) _save_layout();
    }
    QWidget::closeEvent(e);
}

}  // namespace tarvik::kgraph::ui
