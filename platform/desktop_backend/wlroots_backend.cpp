// A wlroots desktop (sway and its kin) through the compositor's own interfaces, on one Wayland
// connection: outputs (xdg-output), frames (screen copy), input (virtual pointer and keyboard),
// the clipboard (clipboard control) and the window list (foreign toplevels). The compositor asks
// nobody: everything works with nobody at the computer. Its screen copy shows every window, so a
// screen cover would show to the viewers too, and a window cannot be captured alone (the window
// list tells no places).
#include <chrono>
#include <mutex>

#include "platform/applications/desktop_entries.h"
#include "platform/capture/screencopy_grabber.h"
#include "platform/desktop_backend/desktop_backend.h"
#include "platform/desktop_backend/wayland_parts.h"
#include "platform/desktop_session/wayland_windows.h"
#include "platform/input/virtual_input.h"
#include "platform/wayland/connection.h"
#include "platform/wayland/data_control.h"

namespace qm::platform_desktop {

namespace {

class WlrootsBackend final : public CompositorBackend {
public:
    WlrootsBackend(std::shared_ptr<platform_wayland::Connection> connection, WaylandSettings settings)
        : CompositorBackend(std::move(connection), std::move(settings)) {
        screencopy_ = platform_capture::Screencopy::make(connection_);
        input_ = platform_input::VirtualInput::make(connection_, log_, &inputProblem_);
    }

    ~WlrootsBackend() override {
        input_.reset();
        screencopy_.reset();
    }

    std::string description() const override {
        std::vector<std::string> parts;
        if (screencopy_) parts.push_back("screen copy");
        if (input_) parts.push_back("virtual pointer and keyboard");
        return describe("wlroots", std::move(parts));
    }
    platform_capture::OpenResult openGrabber(const platform_capture::CaptureTarget& target) override {
        if (!screencopy_) return unavailable("the compositor offers no screen copy");
        if (target.kind == platform_capture::CaptureTarget::Kind::window)
            return unavailable("this desktop's screen copy takes whole screens only");
        platform_capture::ScreencopyTarget copy;
        copy.output = target.id;
        copy.showsCursor = target.showsCursor;
        copy.exclusion = target.exclusion;
        return screencopy_->open(copy);
    }
    // sway's IPC where this compositor is sway (or speaks its protocol); other wlroots desktops
    // have no common interface for them.
    std::unique_ptr<DesktopActions> openActions() override {
        if (auto sway = openSwayActions({})) return sway;
        return openPlainActions("this wlroots desktop");
    }
    std::unique_ptr<platform_input::InputInjector> openInjector(std::string* problem) override {
        if (!input_) {
            if (problem) *problem = inputProblem_;
            return nullptr;
        }
        return platform_input::openVirtualInjector(input_);
    }
    std::unique_ptr<platform_desktop_session::DesktopSession> openDesktopSession(std::string* problem) override {
        if (!windows_) {
            if (problem) *problem = "the compositor tells no window list";
            return nullptr;
        }
        return platform_desktop_session::openWaylandDesktopSession(
            windows_, [input = input_] { return input && input->powerOutputs(true); });
    }
    Permission screenPermission() const override {
        return partPermission(screencopy_ != nullptr, "the compositor offers no screen copy");
    }
    Permission inputPermission() const override { return partPermission(input_ != nullptr, inputProblem_); }
    bool wakeScreen() override { return input_ && input_->powerOutputs(true); }

private:
    static platform_capture::OpenResult unavailable(std::string why) {
        platform_capture::OpenResult r;
        r.error = platform_capture::OpenError::unsupported;
        r.detail = std::move(why);
        return r;
    }

    std::shared_ptr<platform_capture::Screencopy> screencopy_;
    std::shared_ptr<platform_input::VirtualInput> input_;
    std::string inputProblem_;
};

}  // namespace

bool offersWlroots(const platform_wayland::Connection& connection) {
    return connection.version("zwlr_screencopy_manager_v1").has_value();
}

std::shared_ptr<DesktopBackend> openWlrootsBackend(std::shared_ptr<platform_wayland::Connection> connection,
                                                   WaylandSettings settings) {
    return std::make_shared<WlrootsBackend>(std::move(connection), std::move(settings));
}

}  // namespace qm::platform_desktop
