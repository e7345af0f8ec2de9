#include "host/widgets/screen_fit.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <algorithm>

namespace qm::host::widgets {

QRect fittedFrame(const QRect& frame, const QRect& area) {
    if (area.isEmpty()) return frame;
    QRect out = frame;
    out.setWidth(std::min(frame.width(), area.width()));
    out.setHeight(std::min(frame.height(), area.height()));
    const int x = std::clamp(frame.x(), area.left(), area.left() + area.width() - out.width());
    const int y = std::clamp(frame.y(), area.top(), area.top() + area.height() - out.height());
    out.moveTo(x, y);
    return out;
}

QRect popUpFrame(const QRect& anchor, int width, int height, const QRect& area) {
    // A few pixels off the anchor: clear of the panel around a tray icon that is not quite as
    // tall as its panel.
    const int areaBottom = area.top() + area.height();
    const bool below = anchor.center().y() < area.top() + area.height() / 2;
    int top = 0, room = 0;
    if (below) {
        top = std::max(anchor.top() + anchor.height() + popUpGap, area.top());
        room = areaBottom - top;
    } else {
        const int bottom = std::min(anchor.top() - popUpGap, areaBottom);
        room = bottom - area.top();
        top = bottom - std::min(height, std::max(room, 0));
    }
    const int shownWidth = std::min(width, area.width());
    const int left = std::clamp(anchor.center().x() - shownWidth / 2, area.left(), area.left() + area.width() - shownWidth);
    return {left, top, shownWidth, std::clamp(height, 0, std::max(room, 0))};
}

void fitWindowToScreen(QWidget* window) {
    if (!window || !window->isWindow() || !window->isVisible() || window->isMaximized() || window->isFullScreen()) return;
    const QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect frame = window->frameGeometry();
    const QRect fitted = fittedFrame(frame, screen->availableGeometry());
    if (fitted == frame) return;
    // The frame's decorations stay as they are: what changes is the window inside them.
    const QSize decorations = frame.size() - window->geometry().size();
    if (fitted.size() != frame.size()) {
        const QSize inner = fitted.size() - decorations;
        window->resize(std::max(inner.width(), window->minimumWidth()), std::max(inner.height(), window->minimumHeight()));
    }
    window->move(fitted.topLeft());
}

namespace {

class ScreenFit final : public QObject {
public:
    using QObject::QObject;

    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() != QEvent::Show && event->type() != QEvent::Resize) return false;
        auto* window = qobject_cast<QWidget*>(object);
        // Menus and tooltips are placed by Qt itself.
        if (!window || !window->isWindow() || qobject_cast<QMenu*>(window) || window->windowType() == Qt::ToolTip)
            return false;
        // Once the event is over: by then the window system has the new size, and a window
        // shown for the first time has its frame.
        QPointer<QWidget> held(window);
        QTimer::singleShot(0, window, [held] { fitWindowToScreen(held); });
        return false;
    }
};

}  // namespace

void keepWindowsOnScreen(QApplication& application) { application.installEventFilter(new ScreenFit(&application)); }

}  // namespace qm::host::widgets
