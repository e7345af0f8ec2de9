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
    auto watch = std::make_shared<QMetaObject::Connection>();
    const auto end = [window, watch] {
        QObject::disconnect(*watch);
        window->setProperty(waiting, false);
    };
    *watch = QObject::connect(handle, &QWindow::activeChanged, window, [window, handle, end] {
        if (handle->isActive()) return;
        end();
        if (window->isVisible()) QApplication::alert(window);
    });
    QTimer::singleShot(focusLag, window, [window, end] {
        if (window->property(waiting).toBool()) end();
    });
}

}  // namespace qm::host::widgets
