#include "host/widgets/attention.h"

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <memory>

namespace qm::host::widgets {

void askForAttention(QWidget* window) {
    if (!window || !window->isVisible()) return;
    auto* handle = window->windowHandle();
    if (!window->isActiveWindow() || !handle) return QApplication::alert(window);
    // One wait per window: a second request while it waits changes nothing.
    constexpr const char* waiting = "qmAttentionWaiting";
    if (window->property(waiting).toBool()) return;
    window->setProperty(waiting, true);
    struct Wait {
        QMetaObject::Connection watch;
        bool over = false;
    };
    auto wait = std::make_shared<Wait>();
    // Ends this wait only: a later one keeps its own.
    const auto end = [window, wait] {
        if (wait->over) return;
        wait->over = true;
        QObject::disconnect(wait->watch);
        window->setProperty(waiting, false);
    };
    wait->watch = QObject::connect(handle, &QWindow::activeChanged, window, [window, handle, end] {
        if (handle->isActive()) return;
        end();
        if (window->isVisible()) QApplication::alert(window);
    });
    QTimer::singleShot(focusLag, window, end);
}

}  // namespace qm::host::widgets
