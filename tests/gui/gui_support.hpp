// Helpers for driving real widgets under the offscreen platform: answering the next modal
// message box, waiting for a condition, and a clean UI-state file per test.
#pragma once

#include "common/ui_state.hpp"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

namespace tarvik::testing {

// What the answered box showed. Dropping the handle stops the watch, so a watch that found
// no box never answers a box of a later step or test.
struct SeenBox {
    bool shown = false;
    std::string title;
    std::string text;
    std::unique_ptr<QTimer> timer;
};

// Clicks `button` on the next modal message box that appears (polling every 10 ms) and
// records its title and text.
inline std::shared_ptr<SeenBox> answer_next_box(QMessageBox::StandardButton button) {
    auto seen = std::make_shared<SeenBox>();
    seen->timer = std::make_unique<QTimer>();
    SeenBox* raw = seen.get();
    QObject::connect(raw->timer.get(), &QTimer::timeout, [raw, button] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        raw->timer->stop();
        raw->shown = true;
        raw->title = box->windowTitle().toStdString();
        raw->text = box->text().toStdString();
        if (QAbstractButton* b = box->button(button)) b->click();
        else box->reject();
    });
    raw->timer->start(10);
    return seen;
}

// Runs fn on the next modal dialog of type T once it is shown (polling every 10 ms, 5 s).
template <class T>
void act_on_next_modal(std::function<void(T*)> fn) {
    auto* timer = new QTimer;
    auto ticks = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, [timer, fn, ticks] {
        auto* dlg = qobject_cast<T*>(QApplication::activeModalWidget());
        if (!dlg) {
            if (++*ticks > 500) timer->deleteLater();
            return;
        }
        timer->stop();
        timer->deleteLater();
        fn(dlg);
    });
    timer->start(10);
}

inline bool wait_until(const std::function<bool()>& cond, int timeout_ms = 5000) {
    return QTest::qWaitFor(cond, timeout_ms);
}

// Each IDE test starts from an empty ~/.tarvik_ui.json (HOME is a throw-away folder).
inline void clear_ui_state() { std::remove(common::UIState::PATH().c_str()); }

}  // namespace tarvik::testing
