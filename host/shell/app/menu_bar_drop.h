// Files dropped on the tray icon. The icon's own window, where the tray gives it one (a legacy
// XEmbed tray: Qt's "QSystemTrayIconSys" window), is made a drop target for local files and
// folders; a StatusNotifierItem tray draws the icon itself and takes no drops, so there the
// search finds nothing and, after ten more tries one second apart, gives up without a word. The
// popover and the file manager's action still send files then. Main thread only.
#pragma once

#include "kit/runtime/executor.h"

#include <QObject>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class QMimeData;
class QWidget;

namespace qm::host::app {

// The local files and folders a drag carries, in its order; empty for anything else (text, web
// links).
std::vector<std::string> droppedFilePaths(const QMimeData* data);

class MenuBarIconDrop : public QObject {
public:
    // The windows that may be the tray icon's, in the application's order.
    using Finder = std::function<std::vector<QWidget*>()>;
    static constexpr int maxRetries = 10;
    static constexpr runtime::Duration retryDelay = std::chrono::seconds(1);
    static constexpr std::string_view installedLine = "tray icon takes dropped files";

    MenuBarIconDrop(runtime::Executor& executor, Finder finder, std::function<void(std::string_view)> log);
    ~MenuBarIconDrop() override;

    // Called with the dropped paths once the drop has returned. Set before install().
    std::function<void(std::vector<std::string>)> onDrop;

    // Makes the icon's window a drop target, trying again while there is none yet.
    void install();
    bool installed() const { return installed_; }
    int attempts() const { return attempts_; }

    // The Linux finder: the application's top-level windows of the tray icon's class.
    static std::vector<QWidget*> trayIconWindows();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    runtime::Executor& executor_;
    Finder finder_;
    std::function<void(std::string_view)> log_;
    bool installed_ = false;
    int attempts_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qm::host::app
