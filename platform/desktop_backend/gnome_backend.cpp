// GNOME (GNOME Shell, or mutter alone) through mutter's own screen cast and remote desktop on the
// session bus, which ask nobody: the person allows screen sharing and remote control once, in the
// host's own window, and the host keeps the grant in its settings, so a restarted host (or
// computer) shares and is controlled with nobody at the computer. Without the grant nothing is
// recorded or sent. While mutter's sessions run, GNOME's top bar shows that the screen is shared.
// The clipboard follows whatever application has the focus (mutter's remote-desktop clipboard,
// with remote control allowed); virtual monitors are mutter's; the shell's window list where it
// tells it, else the window in front. mutter's stream shows every window, so a screen cover would
// show to the viewers too, and the application in front is not told. The devices' named actions
// are GNOME Shell's own and the person's GNOME shortcuts (gnome_actions.h), while remote control
// is allowed.
#include <atomic>
#include <mutex>

#include "platform/dbus/bus.h"
#include "platform/desktop_backend/desktop_backend.h"
#include "platform/desktop_backend/gnome_actions.h"
#include "platform/lock_state/screen_wake.h"
#include "platform/mutter/mutter_clipboard.h"
#include "platform/mutter/mutter_desktop.h"

namespace qm::platform_desktop {

namespace {

using platform_mutter::MutterDesktop;
using Grants = WaylandSettings::Grants;

// The person's grants and who hears of their changes; shared by the backend and what it makes.
// A stop from the desktop's indicator holds the screen and control both, whatever is granted,
// until the person allows either again.
class GrantBook {
public:
    GrantBook(Grants grants, std::function<void(const Grants&, const Grants&)> save)
        : grants_(grants), saved_(grants), save_(std::move(save)) {}

    Grants now() const {
        std::lock_guard lock(mutex_);
        return grants_;
    }
    bool screen() const {
        std::lock_guard lock(mutex_);
        return grants_.screen && !grants_.stopped;
    }
    bool input() const {
        std::lock_guard lock(mutex_);
        return grants_.input && !grants_.stopped;
    }
    // Whether anything changed. Unless `keep` is false, what now differs from the settings is
    // kept there.
    bool change(const std::function<void(Grants&)>& edit, bool keep = true) {
        bool changed = false;
        {
            std::lock_guard lock(mutex_);
            const Grants before = grants_;
            edit(grants_);
            changed = before != grants_;
        }
        if (keep) this->keep();
        return changed;
    }
    // Keeps in the settings what differs from them now.
    void keep() {
        Grants before, after;
        {
            std::lock_guard lock(mutex_);
            before = saved_;
            after = saved_ = grants_;
        }
        if (before != after && save_) save_(before, after);
    }

private:
    mutable std::mutex mutex_;
    Grants grants_;
    Grants saved_;  // as the settings have them
    std::function<void(const Grants&, const Grants&)> save_;
};

class GnomeDisplays final : public platform_display::DisplaySystem {
public:
    explicit GnomeDisplays(std::shared_ptr<MutterDesktop> desktop) : desktop_(std::move(desktop)) {}

    std::vector<platform_display::Monitor> monitors() override { return desktop_->monitors(); }
    std::optional<std::uint32_t> mainDisplay() override {
        const auto list = monitors();
        if (list.empty()) return std::nullopt;
        return list.front().id;
    }
    // Where the shell tells no window list, the window with the focus stands for them all.
    std::vector<platform_display::AppWindow> windows() override {
        if (auto told = desktop_->windows()) return *told;
        const auto list = monitors();
        if (list.empty()) return {};
        platform_display::AppWindow front;
        front.number = MutterDesktop::frontWindow;
        front.title = "The window in front";
        front.owner = "Any application";
        front.onScreen = true;
        front.frame = list.front().bounds;  // at most the main monitor
        return {front};
    }

private:
    std::shared_ptr<MutterDesktop> desktop_;
};

// Input only while remote control is allowed.
class GrantedInjector final : public platform_input::InputInjector {
public:
    GrantedInjector(std::unique_ptr<platform_input::InputInjector> inner, std::shared_ptr<GrantBook> grants,
                    std::function<void(std::string_view)> log)
        : inner_(std::move(inner)), grants_(std::move(grants)), log_(std::move(log)) {}

    void movePointer(int x, int y) override {
        last_ = platform_input::PointerLocation{x, y};
        if (allowed()) inner_->movePointer(x, y);
    }
    std::optional<platform_input::PointerLocation> pointer() override { return last_; }
    void button(unsigned b, bool down) override {
        if (allowed()) inner_->button(b, down);
    }
    void wheel(unsigned b, unsigned clicks) override {
        if (allowed()) inner_->wheel(b, clicks);
    }
    void key(unsigned code, bool down) override {
        if (allowed()) inner_->key(code, down);
    }
    void typeKeysym(std::uint32_t keysym) override {
        if (allowed()) inner_->typeKeysym(keysym);
    }
    void keysym(std::uint32_t keysym, bool down) override {
        if (allowed()) inner_->keysym(keysym, down);
    }
    bool displayOff() override { return allowed() && inner_->displayOff(); }
    void flush() override {}
    void idle() override {}

private:
    bool allowed() {
        if (grants_->input()) return true;
        if (!told_ && log_) log_("remote input: remote control is not allowed on this computer; allow it in Quillmere Host's setup");
        told_ = true;
        return false;
    }

    std::unique_ptr<platform_input::InputInjector> inner_;
    std::shared_ptr<GrantBook> grants_;
    std::function<void(std::string_view)> log_;
    std::optional<platform_input::PointerLocation> last_;
    bool told_ = false;
};

// The desktop's actions only while remote control is allowed: they control the desktop too.
class GrantedActions final : public DesktopActions {
public:
    GrantedActions(std::unique_ptr<DesktopActions> inner, std::shared_ptr<GrantBook> grants)
        : inner_(std::move(inner)), grants_(std::move(grants)) {}
    std::optional<std::string> perform(DesktopAction action) override {
        if (!grants_->input()) return std::string("remote control is not allowed on this computer");
        return inner_->perform(action);
    }

private:
    std::unique_ptr<DesktopActions> inner_;
    std::shared_ptr<GrantBook> grants_;
};

// mutter's clipboard, followed only while remote control is allowed.
class GnomeClipboard final : public DesktopClipboard {
public:
    GnomeClipboard(std::shared_ptr<MutterDesktop> desktop, std::shared_ptr<GrantBook> grants)
        : desktop_(std::move(desktop)), grants_(std::move(grants)) {}

    std::int64_t changeCount() const override {
        if (!grants_->input()) return 0;
        return desktop_->clipboard().changeCount();
    }
    std::vector<std::string> types() const override {
        if (!grants_->input()) return {};
        return desktop_->clipboard().types();
    }
    std::optional<std::string> text() override {
        if (!grants_->input()) return std::nullopt;
        return desktop_->clipboard().text();
    }
    void write(const std::string& text) override {
        if (grants_->input()) desktop_->clipboard().write(text);
    }

private:
    std::shared_ptr<MutterDesktop> desktop_;
    std::shared_ptr<GrantBook> grants_;
};

// Where the desktop's threads tell of a change, once the backend is there to hear it; called
// under its lock, so that a backend going waits for a call under way.
struct ChangeHook {
    std::mutex mutex;
    std::function<void()> told;
    void operator()() {
        std::lock_guard lock(mutex);
        if (told) told();
    }
    void set(std::function<void()> hook) {
        std::lock_guard lock(mutex);
        told = std::move(hook);
    }
};

class GnomeBackend final : public DesktopBackend {
public:
    GnomeBackend(std::shared_ptr<MutterDesktop> desktop, std::shared_ptr<platform_dbus::Bus> bus,
                 std::shared_ptr<GrantBook> grants, std::function<void(std::string_view)> log,
                 std::shared_ptr<ChangeHook> changed)
        : desktop_(std::move(desktop)),
          bus_(std::move(bus)),
          grants_(std::move(grants)),
          log_(std::move(log)),
          changed_(std::move(changed)) {
        changed_->set([this] { permissionsChanged(); });
    }
    ~GnomeBackend() override { changed_->set(nullptr); }

    SessionKind kind() const override { return SessionKind::wayland; }
    std::string description() const override { return "Wayland (GNOME: mutter's screen cast and remote desktop)"; }
    std::unique_ptr<platform_display::DisplaySystem> openDisplays() override {
        return std::make_unique<GnomeDisplays>(desktop_);
    }
    platform_capture::OpenResult openGrabber(const platform_capture::CaptureTarget& target) override {
        if (!grants_->screen()) {
            platform_capture::OpenResult refused;
            refused.detail = "screen sharing has not been allowed on this computer";
            return refused;
        }
        return desktop_->openGrabber(target);
    }
    // The window numbers are the host's own (its windows have no number mutter tells us).
    std::optional<std::set<std::uint32_t>> existingWindows(const std::set<std::uint32_t>& windows) override {
        return windows;
    }
    std::unique_ptr<platform_input::InputInjector> openInjector(std::string*) override {
        return std::make_unique<GrantedInjector>(desktop_->openInjector(), grants_, log_);
    }
    std::unique_ptr<platform_desktop_session::DesktopSession> openDesktopSession(std::string* problem) override {
        if (problem) *problem = "GNOME does not tell other programs which application is in front";
        return nullptr;
    }
    Consent consent() const override { return Consent::hostGrant; }
    Permission screenPermission() const override { return permission(grants_->now().screen); }
    Permission inputPermission() const override { return permission(grants_->now().input); }
    void askScreenPermission() override { allow(true); }
    void askInputPermission() override { allow(false); }
    void withdrawScreenPermission() override { withdraw(true); }
    void withdrawInputPermission() override { withdraw(false); }
    void allowAgainAfterStop() override {
        if (!grants_->change([](Grants& g) { g.stopped = false; })) return;
        desktop_->allowAgain();
        if (log_) log_("screen sharing and remote control: allowed again on this computer after the stop from the top bar");
        permissionsChanged();
    }
    void takeUpGrants(bool screen, bool input) override {
        const auto now = grants_->now();
        if (now.screen && !screen) withdraw(true);
        if (now.input && !input) withdraw(false);
        if (!now.screen && screen) allow(true);
        if (!now.input && input) allow(false);
    }
    std::optional<std::string> stoppedAtDesktop() const override {
        if (!grants_->now().stopped) return std::nullopt;
        return std::string(stoppedText);
    }
    bool leavesWindowsOut() const override { return false; }
    std::shared_ptr<DesktopClipboard> clipboard() override { return std::make_shared<GnomeClipboard>(desktop_, grants_); }
    std::unique_ptr<platform_display::VirtualMonitor> addVirtualMonitor(const platform_display::MonitorRequest& request,
                                                                        std::string* problem) override {
        if (!grants_->screen()) {
            if (problem) *problem = "screen sharing has not been allowed on this computer";
            return nullptr;
        }
        return desktop_->addVirtualMonitor(request, problem);
    }
    // The desktop's screen saver service and logind (and XWayland's screen saver, where it runs).
    std::unique_ptr<platform_lock::ScreenLockReader> openLockReader() override {
        return platform_lock::openDesktopLockReader();
    }
    bool wakeScreen() override { return platform_lock::wakeScreen(); }
    bool showsSharing() const override { return desktop_->sharing(); }
    // GNOME Shell's and mutter's own, while remote control is allowed.
    std::unique_ptr<DesktopActions> openActions() override {
        return std::make_unique<GrantedActions>(openGnomeActions(bus_, openInjector(nullptr)), grants_);
    }

private:
    static constexpr const char* stoppedText = "the sharing was stopped from GNOME's top bar";
    Permission permission(bool granted) const {
        if (!desktop_->alive()) return {Permission::State::unavailable, "mutter no longer answers"};
        if (granted && grants_->now().stopped) return {Permission::State::refused, stoppedText};
        if (granted) return {Permission::State::granted, {}};
        return {Permission::State::notAsked, {}};
    }
    // Allowing either lifts a stop from the top bar too: the person said so at the computer.
    void allow(bool screen) {
        const auto before = grants_->now();
        if (!grants_->change([screen](Grants& g) {
                (screen ? g.screen : g.input) = true;
                g.stopped = false;
            }))
            return;
        desktop_->allowAgain();
        if (log_) {
            if (before.stopped) log_("screen sharing and remote control: allowed again on this computer after the stop "
                                     "from the top bar");
            if (!(screen ? before.screen : before.input))
                log_(screen ? "screen sharing: allowed on this computer (kept in the settings)"
                            : "remote control: allowed on this computer (kept in the settings)");
        }
        permissionsChanged();
    }
    // What runs on the grant ends now: the captures (their viewers hear that the permission is
    // missing) and the sessions that input and the clipboard go through.
    void withdraw(bool screen) {
        const bool changed = grants_->change([screen](Grants& g) { (screen ? g.screen : g.input) = false; });
        desktop_->endAll();
        if (changed && log_)
            log_(screen ? "screen sharing: withdrawn on this computer (kept in the settings); its sessions ended"
                        : "remote control: withdrawn on this computer (kept in the settings); its sessions ended");
        permissionsChanged();
    }

    std::shared_ptr<MutterDesktop> desktop_;
    std::shared_ptr<platform_dbus::Bus> bus_;
    std::shared_ptr<GrantBook> grants_;
    std::function<void(std::string_view)> log_;
    std::shared_ptr<ChangeHook> changed_;
};

}  // namespace

std::shared_ptr<DesktopBackend> openGnomeBackend(WaylandSettings& settings, std::string* problem) {
    auto bus = platform_dbus::Bus::at(settings.busAddress, problem);
    if (!bus) return nullptr;
    // The desktop tells the backend, once made, of its session's changes.
    auto changed = std::make_shared<ChangeHook>();
    auto grants = std::make_shared<GrantBook>(settings.grants, settings.saveGrants);
    MutterDesktop::Environment environment;
    environment.bus = bus;
    environment.log = settings.log;
    environment.changed = [changed] { (*changed)(); };
    // The person's stop holds at once, and until they allow again, after a restart too: it is
    // kept once mutter is seen to stay (a mutter that closes its sessions as it quits stopped
    // nothing).
    environment.stopped = [grants] { grants->change([](Grants& g) { g.stopped = true; }, false); };
    environment.stopLasted = [grants] { grants->keep(); };
    auto desktop = MutterDesktop::open(std::move(environment), problem);
    if (!desktop) return nullptr;
    return std::make_shared<GnomeBackend>(std::move(desktop), std::move(bus), std::move(grants), settings.log,
                                          std::move(changed));
}

}  // namespace qm::platform_desktop
