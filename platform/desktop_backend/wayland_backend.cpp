// A Wayland desktop through the desktop portal: one private connection to the session bus, one
// screen-cast manager (sessions started with the remembered answer, closed when unused) and one
// remote-desktop session shared by every injector. The list of windows and the application in
// front are not told to other programs on Wayland, and a cover would show in the portal's stream.
#include "platform/capture/portal_screens.h"
#include "platform/desktop_backend/desktop_backend.h"
#include "platform/input/portal_injector.h"
#include "platform/lock_state/screen_wake.h"
#include "platform/portal/portal_bus.h"

namespace qm::platform_desktop {

namespace {

// The monitors of the screen cast. Windows are not listed: the portal does not tell them.
class WaylandDisplays final : public platform_display::DisplaySystem {
public:
    explicit WaylandDisplays(std::shared_ptr<platform_capture::PortalScreens> screens) : screens_(std::move(screens)) {}

    std::vector<platform_display::Monitor> monitors() override { return screens_->monitors(); }
    std::optional<std::uint32_t> mainDisplay() override {
        const auto list = monitors();
        if (list.empty()) return std::nullopt;
        return list.front().id;
    }
    std::vector<platform_display::AppWindow> windows() override { return {}; }

private:
    std::shared_ptr<platform_capture::PortalScreens> screens_;
};

class WaylandBackend final : public DesktopBackend {
public:
    explicit WaylandBackend(WaylandSettings settings) {
        std::string problem;
        bus_ = platform_portal::PortalBus::connect(&problem, settings.busAddress);
        if (!bus_ && settings.log) settings.log("wayland: " + problem + "; no screen sharing or remote input");
        const auto changed = [this] { permissionsChanged(); };
        platform_capture::PortalScreens::Environment screens;
        screens.bus = bus_;
        screens.restoreToken = std::move(settings.restoreToken);
        screens.saveToken = std::move(settings.saveToken);
        screens.log = settings.log;
        screens.changed = changed;
        screens_ = std::make_shared<platform_capture::PortalScreens>(std::move(screens));
        platform_input::PortalInput::Environment input;
        input.bus = bus_;
        input.log = settings.log;
        input.changed = changed;
        input_ = std::make_shared<platform_input::PortalInput>(std::move(input));
    }

    ~WaylandBackend() override {
        // The sessions close over the bus before it goes.
        input_.reset();
        screens_.reset();
        if (bus_) bus_->close();
    }

    SessionKind kind() const override { return SessionKind::wayland; }
    std::string description() const override { return "Wayland (desktop portal and PipeWire)"; }
    std::unique_ptr<platform_display::DisplaySystem> openDisplays() override {
        if (!bus_) return nullptr;
        return std::make_unique<WaylandDisplays>(screens_);
    }
    platform_capture::OpenResult openGrabber(const platform_capture::CaptureTarget& target) override {
        return screens_->openGrabber(target);
    }
    // The window numbers are the host's own (its windows have no number the compositor knows).
    std::optional<std::set<std::uint32_t>> existingWindows(const std::set<std::uint32_t>& windows) override {
        return windows;
    }
    std::unique_ptr<platform_input::InputInjector> openInjector(std::string* problem) override {
        if (!bus_) {
            if (problem) *problem = "no session bus to reach the desktop portal";
            return nullptr;
        }
        return platform_input::openPortalInjector(input_);
    }
    std::unique_ptr<platform_desktop_session::DesktopSession> openDesktopSession(std::string* problem) override {
        if (problem) *problem = "a Wayland desktop does not tell other programs which application is in front";
        return nullptr;
    }
    Consent consent() const override { return Consent::systemDialog; }
    Permission screenPermission() const override { return screens_->permission(); }
    Permission inputPermission() const override { return input_->permission(); }
    void askScreenPermission() override { screens_->ask(); }
    void askInputPermission() override { input_->ask(); }
    // The desktop's stop of the screen cast (GNOME's indicator, for one) forgot the remembered
    // answer: allowing again is the system's dialog.
    std::optional<std::string> stoppedAtDesktop() const override {
        if (!screens_->stoppedAtDesktop()) return std::nullopt;
        return std::string("the screen sharing was stopped at the desktop");
    }
    void allowAgainAfterStop() override { screens_->ask(); }
    bool leavesWindowsOut() const override { return false; }
    // The desktop's screen saver service and logind (and XWayland's screen saver, where it runs).
    std::unique_ptr<platform_lock::ScreenLockReader> openLockReader() override {
        return platform_lock::openDesktopLockReader();
    }
    bool wakeScreen() override { return platform_lock::wakeScreen(); }

private:
    std::shared_ptr<platform_portal::PortalBus> bus_;
    std::shared_ptr<platform_capture::PortalScreens> screens_;
    std::shared_ptr<platform_input::PortalInput> input_;
};

}  // namespace

std::shared_ptr<DesktopBackend> openWaylandBackend(WaylandSettings settings) {
    return std::make_shared<WaylandBackend>(std::move(settings));
}

}  // namespace qm::platform_desktop
