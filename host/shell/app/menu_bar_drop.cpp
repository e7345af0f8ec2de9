/*
 * Turns the tray icon's window into a drop target by filtering its events. Installing searches for
 * the window and, while there is none, posts itself again through the executor. Once the filter
 * sits on a window, drags are accepted only if they carry local files, and the dropped paths reach
 * the callback on a later pass of the event loop.
 */
#include "host/shell/app/menu_bar_drop.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <cstring>

namespace qm::host::app {

namespace {

// Marks a window whose drops one of us already takes; such a window is left alone.
constexpr const char* takenProperty = "quillmereDropTarget";

}  // namespace

std::vector<std::string> droppedFilePaths(const QMimeData* data) {
    std::vector<std::string> paths;
    if (!data || !data->hasUrls()) return paths;
    for (const auto& url : data->urls()) {
        // Links to the web are skipped one by one, so a drag of one file and one web link gives
        // one path.
        if (url.isLocalFile()) paths.push_back(url.toLocalFile().toStdString());
    }
    return paths;
}

MenuBarIconDrop::MenuBarIconDrop(runtime::Executor& executor, Finder finder, std::function<void(std::string_view)> log)
    : executor_(executor), finder_(std::move(finder)), log_(std::move(log)) {}

MenuBarIconDrop::~MenuBarIconDrop() = default;

std::vector<QWidget*> MenuBarIconDrop::trayIconWindows() {
    std::vector<QWidget*> found;
    for (auto* window : QApplication::topLevelWidgets()) {
        // Matched by class name, as this widget class is internal to Qt and cannot be named in a
        // cast.
        if (std::strstr(window->metaObject()->className(), "QSystemTrayIconSys")) found.push_back(window);
    }
    return found;
}

void MenuBarIconDrop::install() {
    if (installed_) return;
    for (auto* window : finder_ ? finder_() : std::vector<QWidget*>{}) {
        if (!window || window->property(takenProperty).isValid()) continue;
        window->setProperty(takenProperty, true);
        window->setAcceptDrops(true);
        window->installEventFilter(this);
        installed_ = true;
    }
    if (installed_) {
        if (log_) log_(installedLine);
        return;
    }
    // The first search is not counted: with maxRetries at 10 there are at most eleven searches.
    if (attempts_ >= maxRetries) return;
    ++attempts_;
    // The executor may run this after the object is gone; the weak pointer has then expired and
    // `this` is not touched.
    executor_.postAfter(retryDelay, [this, alive = std::weak_ptr<bool>(alive_)] {
        if (!alive.expired()) install();
    });
}

bool MenuBarIconDrop::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::DragEnter:
    // One cast serves both events because QDragEnterEvent derives from QDragMoveEvent.
    case QEvent::DragMove: {
        auto* drag = static_cast<QDragMoveEvent*>(event);
        if (!droppedFilePaths(drag->mimeData()).empty()) drag->acceptProposedAction();
        else drag->ignore();
        return true;
    }
    case QEvent::Drop: {
        auto* drop = static_cast<QDropEvent*>(event);
        auto paths = droppedFilePaths(drop->mimeData());
        if (paths.empty()) {
            drop->ignore();
            return true;
        }
        drop->acceptProposedAction();
        // Handed over once the drop has returned, so the program the files came from is not held up.
        QTimer::singleShot(0, this, [this, paths = std::move(paths)] {
            if (onDrop) onDrop(paths);
        });
        // True ends the handling here, so the window itself never sees the drop.
        return true;
    }
    default:
        return QObject::eventFilter(watched, event);
    }
}

}  // namespace qm::host::app
