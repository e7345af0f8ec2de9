// What the program's own windows (settings, setup) work on: the host server with its settings,
// permissions, network service and remote access, the login item and the updater, and the
// program's actions. Main thread only.
#pragma once

#include <QPoint>

#include <functional>
#include <optional>
#include <string>

namespace qm::settings {
class SettingsStore;
}

namespace qm::host {
class NetworkService;
class RemoteAccess;
}  // namespace qm::host

namespace qm::host::server {
class HostServer;
}

namespace qm::host::popover {
struct AwaySummary;
}

namespace qm::host::views {
class LoginItem;
class Updater;
}  // namespace qm::host::views

namespace qm::host::app {

class Permissions;

struct WindowContext {
    server::HostServer& server;
    settings::SettingsStore& settings;
    Permissions& permissions;
    NetworkService& network;
    RemoteAccess& remote;
    views::LoginItem& loginItem;
    views::Updater& updater;
    std::string programPath;
    std::function<void(const std::string& scene, const std::string& title)> presentWindow;
    std::function<void(bool)> setRelaunchWhenQuitting;
    std::function<void(bool)> setAwayFromHome;
    std::function<popover::AwaySummary()> away;
    std::function<bool()> installed;
    std::function<void()> quit;
    // How joining the network of the person's computers went; none: no such network here.
    std::function<std::optional<std::string>()> accountNetwork = {};
    // The person's account between computers (NetworkParts'): this computer's join code, and
    // joining another's (an empty text when joined, else why not).
    std::function<std::optional<std::string>()> accountJoinCode;
    std::function<std::string(const std::string&)> joinAccount;
};

// For the end-to-end tests, which click by text: with QUILLMERE_TEST_LAYOUT set, every label,
// button and check box of `window` with its centre on the screen, as lines
// "window <scene> begin", "window <scene> label <text>",
// "window <scene> button <x> <y> enabled|disabled <text>",
// "window <scene> check <x> <y> on|off <text>", "window <scene> tab <x> <y> chosen|other <title>",
// "window <scene> unstyled <text>" (a button outside the one button style), "window <scene> end".
}  // namespace qm::host::app

class QAbstractButton;
class QWidget;
class QScrollArea;
class QVBoxLayout;
namespace qm::host::app {
void reportWindowLayout(QWidget* window, const std::string& scene);
// A widget's text as those reports give it: what a person reads, without the marks of given names.
std::string reportedText(const QString& text);
// A button's text as those reports give it: a menu row's whole line, title, detail and key hint.
std::string reportedText(const QAbstractButton* button);
// A label's text (plain or rich) as those reports give it, on one line.
std::string reportedLabel(const QString& text);
// Where a test clicks a button, on the screen: its centre, or for a check box or radio button
// (which react on their box and title only) its box.
QPoint clickPoint(const QAbstractButton* button);

// Something waits for the person (a phone asking to pair): each visible window of the program
// asks the window manager for attention, unless it is the active one already.
void requestAttention();

// Puts a fresh content widget into `scroll` in place of `content` (the popover's and the settings
// window's redraw) and returns its column, with those margins and `spacing` between rows. The old
// content may hold the control whose click led here: it goes once that click is over.
QVBoxLayout* replaceContent(QScrollArea* scroll, QWidget*& content, int left, int top, int right, int bottom, int spacing);

// A redraw replaces every control, so one that comes while a button is held down (a phone's
// message arriving between the press and the release) takes the click with it. While one of
// `window`'s buttons is down, `redraw` runs once it is let go instead (at the latest after a few
// seconds) and the answer is true; otherwise false, and the caller redraws now.
bool redrawAfterRelease(QWidget* window, std::function<void()> redraw);
}  // namespace qm::host::app
