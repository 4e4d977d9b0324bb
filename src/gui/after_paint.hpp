// Runs a function once, right after a window's next paint has reached the screen (the next turn
// of the event loop after that paint): work that may wait lets the window answer first.
#pragma once

#include <QApplication>
#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <utility>

namespace tarvik::gui {

class AfterNextPaint : public QObject {
public:
    // Deletes itself once it has run `fn` (or with the window).
    AfterNextPaint(QWidget* window, std::function<void()> fn) : QObject(window), _window(window), _fn(std::move(fn)) {
        QApplication::instance()->installEventFilter(this);
    }
    ~AfterNextPaint() override { QApplication::instance()->removeEventFilter(this); }

    // Runs `fn` now if it has not run yet (for a window that may not paint soon).
    void run_now() {
        if (!_fn) return;
        QApplication::instance()->removeEventFilter(this);
        auto fn = std::move(_fn);
        _fn = nullptr;
        deleteLater();
        fn();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (_fn && event->type() == QEvent::Paint) {
            auto* w = qobject_cast<QWidget*>(watched);
            if (w && w->window() == _window) {
                QApplication::instance()->removeEventFilter(this);
                QTimer::singleShot(0, this, [this] { run_now(); });
            }
        }
        return false;
    }

private:
    QWidget* _window;
    std::function<void()> _fn;
};

}  // namespace tarvik::gui
