// The X server's facilities as they were before there was a choice: they open the display
// themselves, each on its own connection. X asks nobody: the screen may be recorded, and control
// works when the XTEST extension is there (asked at most once a second); tests refuse them with
// QUILLMERE_TEST_DENY_SCREEN_CAPTURE and QUILLMERE_TEST_DENY_ACCESSIBILITY.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "platform/capture/x11_grabber.h"
#include "platform/desktop_backend/desktop_backend.h"
#include "platform/display/x11_virtual_monitor.h"
#include "platform/input/xtest_injector.h"
#include "platform/lock_state/screen_wake.h"

namespace qm::platform_desktop {

namespace {

bool deniedForTests(const char* variable) {
    const char* value = std::getenv(variable);
    return value && *value && std::string(value) != "0";
}

// An X error while probing is an answer ("no"), never the end of the process.
int ignoreProbeErrors(Display*, XErrorEvent*) { return 0; }

template <class F>
bool withDisplay(const std::string& name, F&& probe) {
    Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (!display) return false;
    auto* previous = XSetErrorHandler(ignoreProbeErrors);
    const bool result = probe(display);
    XSync(display, False);
    XSetErrorHandler(previous);
    XCloseDisplay(display);
    return result;
}

// A probe's answer, asked again once it is a second old.
class CachedProbe {
public:
    explicit CachedProbe(std::function<bool()> probe) : probe_(std::move(probe)) {}
    bool operator()() {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        if (!asked_ || now - askedAt_ >= std::chrono::seconds(1)) {
            answer_ = probe_();
            asked_ = true;
            askedAt_ = now;
        }
        return answer_;
    }

private:
    std::function<bool()> probe_;
    std::mutex mutex_;
    bool asked_ = false;
    bool answer_ = false;
    std::chrono::steady_clock::time_point askedAt_{};
};

class X11Backend final : public DesktopBackend {
public:
    explicit X11Backend(std::string display)
        : display_(std::move(display)),
          xtest_([name = display_] {
              return withDisplay(name, [](Display* d) {
                  int event = 0, error = 0, major = 0, minor = 0;
                  return XTestQueryExtension(d, &event, &error, &major, &minor) == True;
              });
          }) {}

    SessionKind kind() const override { return SessionKind::x11; }
    std::string description() const override {
        const char* fromEnvironment = std::getenv("DISPLAY");
        const std::string name = !display_.empty() ? display_ : fromEnvironment ? fromEnvironment : "";
        return "X11 (display " + (name.empty() ? std::string("unset") : name) + ")";
    }
    std::unique_ptr<platform_display::DisplaySystem> openDisplays() override {
        return platform_display::openX11Displays(display_);
    }
    platform_capture::OpenResult openGrabber(const platform_capture::CaptureTarget& target) override {
        return platform_capture::openX11Grabber(display_, target);
    }
    std::optional<std::set<std::uint32_t>> existingWindows(const std::set<std::uint32_t>& windows) override {
        return platform_capture::existingX11Windows(display_, windows);
    }
    std::unique_ptr<platform_input::InputInjector> openInjector(std::string* problem) override {
        return platform_input::XTestInjector::open(display_, problem);
    }
    std::unique_ptr<platform_desktop_session::DesktopSession> openDesktopSession(std::string* problem) override {
        return platform_desktop_session::openX11DesktopSession(display_, problem);
    }
    Permission screenPermission() const override {
        if (deniedForTests("QUILLMERE_TEST_DENY_SCREEN_CAPTURE")) return {Permission::State::refused, "refused for a test"};
        return {Permission::State::granted, {}};
    }
    Permission inputPermission() const override {
        if (deniedForTests("QUILLMERE_TEST_DENY_ACCESSIBILITY")) return {Permission::State::refused, "refused for a test"};
        if (!xtest_()) return {Permission::State::unavailable, "the X server has no XTEST extension"};
        return {Permission::State::granted, {}};
    }
    bool leavesWindowsOut() const override { return true; }
    bool knowsScreenPositions() const override { return true; }
    std::unique_ptr<platform_display::VirtualMonitor> addVirtualMonitor(const platform_display::MonitorRequest& request,
                                                                        std::string* problem) override {
        return platform_display::addX11VirtualMonitor(display_, request, problem);
    }
    std::unique_ptr<platform_lock::ScreenLockReader> openLockReader() override {
        return platform_lock::openDesktopLockReader(display_);
    }
    bool wakeScreen() override { return platform_lock::wakeScreen(display_); }
    std::unique_ptr<DesktopActions> openActions() override { return openEwmhActions(display_); }

private:
    std::string display_;
    mutable CachedProbe xtest_;
};

}  // namespace

std::shared_ptr<DesktopBackend> openX11Backend(std::string display) {
    return std::make_shared<X11Backend>(std::move(display));
}

}  // namespace qm::platform_desktop
