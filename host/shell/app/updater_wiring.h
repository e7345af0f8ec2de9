// The updater as the program runs it: the framework it drives, chosen once (a test's script of
// announcements when QUILLMERE_TEST_UPDATE_SCRIPT names one, the signed feed the settings or the
// application's info file name, or nothing to check when there is no feed), the feed's schedule (a
// minute after the start, then daily) or the script's polling, the window with the report of a
// check the person asked for, and a waiting update installed once nothing uses this computer.
// Main thread; the feed's checks and downloads run on threads of their own and report back
// through a gate that close() shuts.
#pragma once

#include "kit/runtime/executor_gate.h"

#include <QTimer>

#include <filesystem>
#include <functional>
#include <memory>

namespace qm::settings {
class SettingsStore;
}
namespace qm::host::server {
class HostServer;
struct ShellHooks;
}  // namespace qm::host::server
namespace qm::host::viewer {
class DesktopViewer;
}
namespace qm::host::views {
class Updater;
class FeedUpdateFramework;
class ScriptedUpdateFramework;
}  // namespace qm::host::views

namespace qm::host::desktop {
struct DesktopSharingParts;
}
namespace qm::host::app {

class UpdaterWiring {
public:
    // `settingsFile`'s folder holds the downloads where the system names no folder for them.
    UpdaterWiring(runtime::Executor& executor, settings::SettingsStore& settings,
                  const std::filesystem::path& settingsFile, server::ShellHooks& shell);
    ~UpdaterWiring();
    UpdaterWiring(const UpdaterWiring&) = delete;
    UpdaterWiring& operator=(const UpdaterWiring&) = delete;

    views::Updater& updater() { return *updater_; }

    // The updater's row changed (the popover shows it). Empty: nothing.
    std::function<void()> changed;
    // An installed update replaced this program: it quits and starts again. Empty: nothing.
    std::function<void()> relaunch;

    // What uses this computer: the server's sessions and those starting, other computers'
    // desktop sessions, this computer's viewer. A waiting update installs once none does, looked
    // at again whenever the desktop sessions or the viewer change.
    void watchUse(server::HostServer& server, desktop::DesktopSharingParts* sharing, viewer::DesktopViewer& viewer);
    // Once the server runs.
    void start();
    // Reports of the threads still running are dropped from now on (the event loop has ended).
    void close();

private:
    void chooseFramework(settings::SettingsStore& settings, const std::filesystem::path& settingsFile);
    bool busy() const;

    std::shared_ptr<runtime::ExecutorGate> gate_;
    server::ShellHooks& shell_;
    std::unique_ptr<views::Updater> updater_;
    views::FeedUpdateFramework* feed_ = nullptr;
    views::ScriptedUpdateFramework* script_ = nullptr;
    server::HostServer* server_ = nullptr;
    desktop::DesktopSharingParts* sharing_ = nullptr;
    viewer::DesktopViewer* viewer_ = nullptr;
    QTimer schedule_;
    QTimer scriptPoll_;
};

}  // namespace qm::host::app
