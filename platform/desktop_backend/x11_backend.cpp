// The X server's facilities as they were before there was a choice: they open the display
// themselves, each on its own connection. X asks nobody, so both permissions are granted; tests
// refuse them with QUILLMERE_TEST_DENY_SCREEN_CAPTURE and QUILLMERE_TEST_DENY_ACCESSIBILITY.
#include <cstdlib>

#include "platform/desktop_backend/desktop_backend.h"
#include "platform/input/xtest_injector.h"

namespace qm::platform_desktop {

namespace {

bool deniedForTests(const char* variable) {
    const char* value = std::getenv(variable);
    return value && *value && std::string(value) != "0";
}

class X11Backend final : public DesktopBackend {
public:
    explicit X11Backend(std::string display) : display_(std::move(display)) {}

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
        return {Permission::State::granted, {}};
    }
    bool leavesWindowsOut() const override { return true; }
    std::optional<std::string> x11Display() const override { return display_; }

private:
    std::string display_;
};

}  // namespace

std::shared_ptr<DesktopBackend> openX11Backend(std::string display) {
    return std::make_shared<X11Backend>(std::move(display));
}

}  // namespace qm::platform_desktop
