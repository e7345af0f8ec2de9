// The "Remote Desktop" window: the computer list (linked computers with their reach, nearby
// computers, a typed address), the connecting, code check and end pages, and the live screen
// with its toolbar, each chosen from the engine's state by the page rule. Closing the window
// ends the session and stops browsing. GUI thread only.
#pragma once

#include "host/viewer/engine/viewer_pages.h"
#include "kit/channel/device_identity.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QMenu;
class QStackedWidget;
class QToolBar;
class QVBoxLayout;
class QAction;

namespace qm::host::viewer {
class DesktopViewer;
}

namespace qm::host::widgets {
class HostButton;
}

namespace qm::host::viewer_window {

class DesktopCanvas;

struct LinkedRow {
    viewer::LinkedComputer computer;
    viewer::Reach reach;
};

struct ViewerWindowContext {
    viewer::DesktopViewer& viewer;
    // The identity this computer presents; none while the program is still starting.
    std::function<std::optional<channel::DeviceIdentity>()> identity;
    // Linked computers with their reach, in the network service's order; empty without one.
    std::function<std::vector<LinkedRow>()> linked;
    viewer::LinkedLookup linkedByName;
    // This computer's own desktop advertisement, once known.
    std::function<std::optional<std::string>()> ownServiceName;
    std::function<void(const std::string& scene, const std::string& title)> presentWindow;
    // Told after each change of what the window shows (the test layout report).
    std::function<void(QWidget*)> shown;
};

class ViewerWindow final : public QWidget {
public:
    explicit ViewerWindow(ViewerWindowContext context);
    ~ViewerWindow() override;

    void present();
    // Brings the window forward and connects to `target` at once (a screen offered to this computer).
    void open(viewer::Target target);
    // Recomputes the page and its texts from the engine (and the linked and nearby lists).
    void refresh();
    viewer::ViewerPage page() const { return page_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QWidget* makeList();
    QWidget* makeConnecting();
    QWidget* makeCodeCheck();
    QWidget* makeLive();
    QWidget* makeEnded();
    void fillList();
    void connectTo(viewer::Target target);
    void connectTyped();
    void reconnect();
    void confirmForget();

    ViewerWindowContext context_;
    viewer::WindowState window_;
    viewer::ViewerPage page_ = viewer::ViewerPage::list;
    std::uint64_t observer_ = 0;
    std::string lastListKey_;
    std::string lastStatus_;
    bool forgetShown_ = false;

    QStackedWidget* stack_ = nullptr;
    QToolBar* toolbar_ = nullptr;
    QLabel* subtitle_ = nullptr;
    // List page.
    QLineEdit* address_ = nullptr;
    widgets::HostButton* connect_ = nullptr;
    QVBoxLayout* rows_ = nullptr;
    // Connecting page.
    QLabel* connectingTitle_ = nullptr;
    QLabel* connectingDetail_ = nullptr;
    // Code check page.
    QLabel* codeDetail_ = nullptr;
    QLabel* code_ = nullptr;
    // Live page.
    DesktopCanvas* canvas_ = nullptr;
    QLabel* note_ = nullptr;
    QLabel* notice_ = nullptr;
    // End page.
    QLabel* endedSymbol_ = nullptr;
    QLabel* endedTitle_ = nullptr;
    QLabel* endedDetail_ = nullptr;
    widgets::HostButton* endedSecond_ = nullptr;
    // Toolbar.
    QAction* control_ = nullptr;
    QMenu* displaysMenu_ = nullptr;
    QAction* displaysAction_ = nullptr;
    QAction* actualSize_ = nullptr;
    QAction* physicalKeys_ = nullptr;
    QAction* appSwitcher_ = nullptr;
};

}  // namespace qm::host::viewer_window
