#include "platform/desktop_backend/kde_actions.h"

#include <dbus/dbus.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dbus/bus.h"
#include "platform/desktop_session/wayland_windows.h"

namespace qm::platform_desktop {

namespace {

using namespace std::chrono_literals;

const platform_dbus::Object kwinShortcuts{"org.kde.kglobalaccel", "/component/kwin", "org.kde.kglobalaccel.Component"};
const platform_dbus::Object plasmaShortcuts{"org.kde.kglobalaccel", "/component/plasmashell",
                                            "org.kde.kglobalaccel.Component"};
const platform_dbus::Object kwin{"org.kde.KWin", "/KWin", "org.kde.KWin"};
const platform_dbus::Object screenSaver{"org.freedesktop.ScreenSaver", "/ScreenSaver", "org.freedesktop.ScreenSaver"};
const platform_dbus::Object plasmaShell{"org.kde.plasmashell", "/PlasmaShell", "org.kde.PlasmaShell"};
const platform_dbus::Object krunner{"org.kde.krunner", "/App", "org.kde.krunner.App"};

class KdeActions final : public DesktopActions {
public:
    explicit KdeActions(std::shared_ptr<platform_desktop_session::WaylandWindows> windows) : windows_(std::move(windows)) {}

    std::optional<std::string> perform(DesktopAction action) override {
        std::string problem;
        auto bus = platform_dbus::Bus::open(platform_dbus::Bus::Kind::session, &problem);
        if (!bus) {
            if (action == DesktopAction::lockScreen) return lockSession();
            return "KDE's session bus cannot be reached: " + problem;
        }
        switch (action) {
            case DesktopAction::overview: return shortcut(*bus, kwinShortcuts, "KWin", "Overview");
            case DesktopAction::applicationWindows: return shortcut(*bus, kwinShortcuts, "KWin", "ExposeClass");
            case DesktopAction::showDesktop: return shortcut(*bus, kwinShortcuts, "KWin", "Show Desktop");
            case DesktopAction::closeWindow: return shortcut(*bus, kwinShortcuts, "KWin", "Window Close");
            case DesktopAction::minimizeWindow: return shortcut(*bus, kwinShortcuts, "KWin", "Window Minimize");
            case DesktopAction::nextWorkspace: return call(*bus, kwin, "nextDesktop", "KWin");
            case DesktopAction::previousWorkspace: return call(*bus, kwin, "previousDesktop", "KWin");
            case DesktopAction::applications:
                if (!bus->hasOwner(plasmaShell.service))
                    return std::string("Plasma's shell is not running, so there is no application launcher");
                return call(*bus, plasmaShell, "activateLauncherMenu", "Plasma's shell");
            case DesktopAction::search:
                if (!bus->hasOwner(krunner.service) && !bus->startService(krunner.service))
                    return std::string("KRunner, KDE's search, is not installed or does not start");
                return call(*bus, krunner, "display", "KRunner");
            case DesktopAction::doNotDisturb:
                if (!bus->hasOwner(plasmaShell.service))
                    return std::string("Plasma's shell is not running, so there is no do-not-disturb setting");
                return shortcut(*bus, plasmaShortcuts, "Plasma's shell", "toggle do not disturb");
            case DesktopAction::notifications:
                return std::string("Plasma offers other programs no way to open its notifications");
            case DesktopAction::hideApplication: return eachOfApplication(false);
            case DesktopAction::quitApplication: return eachOfApplication(true);
            case DesktopAction::forceQuit: return forceQuit();
            case DesktopAction::lockScreen:
                // KWin's own screen locker where it runs one; logind's lock, which Plasma follows,
                // elsewhere.
                if (bus->hasOwner(screenSaver.service)) return call(*bus, screenSaver, "Lock", "KDE's screen locker");
                return lockSession();
        }
        return std::string("KDE has no such action");
    }

private:
    // KGlobalAccel invokes an unknown shortcut without a word, so the component is asked first
    // whether it has the name (once per component).
    std::optional<std::string> shortcut(platform_dbus::Bus& bus, const platform_dbus::Object& component,
                                        const std::string& owner, const char* name) {
        std::vector<std::string> names;
        {
            std::lock_guard lock(mutex_);
            names = known_[component.path];
        }
        if (names.empty()) {
            const auto reply = bus.call(component, "shortcutNames", {}, 3s, platform_dbus::noAutoStart);
            if (!reply.ok()) return owner + "'s global shortcuts cannot be reached: " + reply.error;
            DBusMessageIter it;
            if (reply.arguments(it)) names = platform_dbus::readStrings(it, 4096).value_or(names);
            std::lock_guard lock(mutex_);
            known_[component.path] = names;
        }
        if (std::find(names.begin(), names.end(), name) == names.end())
            return owner + " has no global shortcut \"" + name + "\"";
        const auto reply = bus.call(component, "invokeShortcut", platform_dbus::arguments(name), 3s,
                                    platform_dbus::noAutoStart);
        if (!reply.ok()) return owner + " did not take the shortcut \"" + std::string(name) + "\": " + reply.error;
        return std::nullopt;
    }

    static std::optional<std::string> call(platform_dbus::Bus& bus, const platform_dbus::Object& to, const char* method,
                                           const std::string& owner) {
        const auto reply = bus.call(to, method, {}, 3s);
        if (!reply.ok()) return owner + " did not answer " + method + ": " + reply.error;
        return std::nullopt;
    }

    std::optional<platform_desktop_session::WaylandWindow> front() const {
        if (!windows_) return std::nullopt;
        for (const auto& w : windows_->windows())
            if (w.active) return w;
        return std::nullopt;
    }

    // Every window of the application in front closed or minimised, by its application id (or
    // its process where it tells none).
    std::optional<std::string> eachOfApplication(bool close) {
        if (!windows_) return std::string("KWin tells Quillmere Host no window list");
        const auto active = front();
        if (!active) return std::string("no window is in front");
        for (const auto& w : windows_->windows()) {
            const bool same = active->appId.empty() ? (active->pid != 0 && w.pid == active->pid) : w.appId == active->appId;
            if (!same) continue;
            if (close)
                windows_->close(w.number);
            else if (!w.minimized)
                windows_->minimize(w.number);
        }
        return std::nullopt;
    }

    // The process of the window in front ended at once (KWin's own "Kill Window" waits for a click).
    std::optional<std::string> forceQuit() {
        if (!windows_) return std::string("KWin tells Quillmere Host no window list");
        const auto active = front();
        if (!active) return std::string("no window is in front");
        if (active->pid <= 1) return std::string("KWin does not tell the process of the window in front");
        if (active->pid == static_cast<std::int64_t>(::getpid())) return std::string("the window in front is this program's own");
        if (::kill(static_cast<pid_t>(active->pid), SIGKILL) != 0)
            return "the application in front could not be ended: " + std::string(std::strerror(errno));
        return std::nullopt;
    }

    std::shared_ptr<platform_desktop_session::WaylandWindows> windows_;
    std::mutex mutex_;
    std::map<std::string, std::vector<std::string>> known_;
};

}  // namespace

std::unique_ptr<DesktopActions> openKdeActions(std::shared_ptr<platform_desktop_session::WaylandWindows> windows) {
    return std::make_unique<KdeActions>(std::move(windows));
}

}  // namespace qm::platform_desktop
