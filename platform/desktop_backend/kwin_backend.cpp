// KDE Plasma's KWin through its own interfaces, which it offers to programs whose desktop entry
// names them (X-KDE-Wayland-Interfaces in app.quillmere.host.desktop): outputs (xdg-output), frames
// of outputs and windows (its screen cast, PipeWire), input (fake input), the window list and
// the application in front (Plasma window management) and the clipboard (clipboard control).
// KWin then asks nobody, so everything works with nobody at the computer. Its streams show every
// window, so a screen cover would show to the viewers too.
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/capture/kwin_screencast.h"
#include "platform/desktop_backend/desktop_backend.h"
#include "platform/desktop_backend/kde_actions.h"
#include "platform/desktop_backend/wayland_parts.h"
#include "platform/desktop_session/wayland_windows.h"
#include "platform/input/kwin_fake_input.h"
#include "platform/lock_state/screen_wake.h"
#include "platform/wayland/connection.h"
#include "platform/wayland/data_control.h"

namespace qm::platform_desktop {

namespace {

// An output KWin makes for a virtual display and streams for as long as the stream is held; its
// picture is that stream's own.
class KWinVirtualMonitor final : public platform_display::VirtualMonitor {
public:
    KWinVirtualMonitor(std::shared_ptr<platform_wayland::Connection> connection,
                       std::shared_ptr<platform_capture::KWinScreencast::VirtualOutput> output,
                       std::shared_ptr<platform_desktop_session::WaylandWindows> windows)
        : connection_(std::move(connection)), output_(std::move(output)), windows_(std::move(windows)) {}

    platform_display::Monitor monitor() const override {
        platform_display::Monitor m;
        if (const auto o = find()) {
            m.id = o->id;
            m.name = o->name;
            m.bounds = o->logical;
        }
        return m;
    }
    bool waitUntilOnline(std::chrono::milliseconds limit) override {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (const auto o = find(); o && !o->logical.empty()) return true;
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    // KWin places the window on the output itself (over its whole area but its title bar).
    bool moveFocusedWindow(int, std::int64_t ownPid) override {
        const auto o = find();
        if (!o || !windows_) return false;
        for (const auto& w : windows_->windows())
            if (w.active && w.pid != ownPid) return windows_->sendToOutput(w.number, o->id);
        return false;
    }

private:
    // KWin names the output after the stream's name, with "Virtual-" before it.
    std::optional<platform_wayland::Output> find() const {
        for (const auto& o : connection_->outputs())
            if (o.name == output_->name || o.name == "Virtual-" + output_->name) return o;
        return std::nullopt;
    }

    std::shared_ptr<platform_wayland::Connection> connection_;
    std::shared_ptr<platform_capture::KWinScreencast::VirtualOutput> output_;
    std::shared_ptr<platform_desktop_session::WaylandWindows> windows_;
};

class KWinBackend final : public CompositorBackend {
public:
    KWinBackend(std::shared_ptr<platform_wayland::Connection> connection, WaylandSettings settings)
        : CompositorBackend(std::move(connection), std::move(settings)) {
        screencast_ = platform_capture::KWinScreencast::make(connection_);
        input_ = platform_input::KWinFakeInput::make(connection_, log_, &inputProblem_);
    }

    ~KWinBackend() override {
        input_.reset();
        screencast_.reset();
    }

    std::string description() const override {
        std::vector<std::string> parts;
        if (screencast_) parts.push_back("screen cast");
        if (input_) parts.push_back("fake input");
        return describe("KWin", std::move(parts));
    }
    platform_capture::OpenResult openGrabber(const platform_capture::CaptureTarget& target) override {
        if (!screencast_) {
            platform_capture::OpenResult r;
            r.error = platform_capture::OpenError::unsupported;
            r.detail = "KWin offers no screen cast to Quillmere Host";
            return r;
        }
        platform_capture::KWinScreencast::Target cast;
        cast.showsCursor = target.showsCursor;
        cast.exclusion = target.exclusion;
        if (target.kind == platform_capture::CaptureTarget::Kind::window) {
            // A window by its number in the window list: KWin knows it by its uuid.
            std::optional<platform_desktop_session::WaylandWindow> found;
            if (windows_)
                for (const auto& w : windows_->windows())
                    if (w.number == target.id) found = w;
            if (!found || found->uuid.empty()) {
                platform_capture::OpenResult r;
                r.error = platform_capture::OpenError::missingSource;
                r.detail = "no such window";
                return r;
            }
            cast.window = found->uuid;
            cast.area = found->frame.value_or(platform_display::Rect{});
        } else {
            // A virtual display's picture is its own stream's.
            if (auto made = virtualOutput(target.id))
                return screencast_->openVirtual(*made, monitorBounds(target.id), target.showsCursor, target.exclusion);
            cast.output = target.id;
        }
        return screencast_->open(cast);
    }
    std::unique_ptr<platform_input::InputInjector> openInjector(std::string* problem) override {
        if (!input_) {
            if (problem) *problem = inputProblem_;
            return nullptr;
        }
        return platform_input::openKWinInjector(input_);
    }
    std::unique_ptr<platform_desktop_session::DesktopSession> openDesktopSession(std::string* problem) override {
        if (!windows_) {
            if (problem) *problem = "KWin tells Quillmere Host no window list";
            return nullptr;
        }
        return platform_desktop_session::openWaylandDesktopSession(windows_, {});
    }
    Permission screenPermission() const override {
        return partPermission(screencast_ != nullptr, "KWin offers no screen cast to Quillmere Host");
    }
    Permission inputPermission() const override { return partPermission(input_ != nullptr, inputProblem_); }
    std::unique_ptr<platform_display::VirtualMonitor> addVirtualMonitor(const platform_display::MonitorRequest& request,
                                                                        std::string* problem) override {
        if (!screencast_) {
            if (problem) *problem = "KWin offers no screen cast to Quillmere Host";
            return nullptr;
        }
        // A name of its own for each, so that KWin's outputs tell them apart.
        const std::string name = request.name + "-" + std::to_string(++virtualCount_);
        auto made = screencast_->addVirtualOutput(name, request.width, request.height, problem);
        if (!made) return nullptr;
        auto output = std::make_shared<platform_capture::KWinScreencast::VirtualOutput>(std::move(*made));
        auto monitor = std::make_unique<KWinVirtualMonitor>(connection_, output, windows_);
        std::lock_guard lock(mutex_);
        std::erase_if(virtualOutputs_, [](const auto& weak) { return weak.expired(); });
        virtualOutputs_.push_back(output);
        return monitor;
    }
    bool wakeScreen() override { return platform_lock::wakeScreen(); }
    std::unique_ptr<DesktopActions> openActions() override { return openKdeActions(windows_); }

private:
    // The virtual output of that id, while its monitor lives.
    std::shared_ptr<platform_capture::KWinScreencast::VirtualOutput> virtualOutput(std::uint32_t id) {
        std::lock_guard lock(mutex_);
        for (const auto& weak : virtualOutputs_)
            if (auto output = weak.lock())
                for (const auto& o : connection_->outputs())
                    if (o.id == id && (o.name == output->name || o.name == "Virtual-" + output->name)) return output;
        return nullptr;
    }
    platform_display::Rect monitorBounds(std::uint32_t id) const {
        for (const auto& o : connection_->outputs())
            if (o.id == id) return o.logical;
        return {};
    }

    std::mutex mutex_;
    std::vector<std::weak_ptr<platform_capture::KWinScreencast::VirtualOutput>> virtualOutputs_;
    int virtualCount_ = 0;
    std::shared_ptr<platform_capture::KWinScreencast> screencast_;
    std::shared_ptr<platform_input::KWinFakeInput> input_;
    std::string inputProblem_;
};

}  // namespace

bool offersKWin(const platform_wayland::Connection& connection) {
    return connection.version("zkde_screencast_unstable_v1").has_value() &&
           connection.version("org_kde_kwin_fake_input").has_value();
}

std::shared_ptr<DesktopBackend> openKWinBackend(std::shared_ptr<platform_wayland::Connection> connection,
                                                WaylandSettings settings) {
    return std::make_shared<KWinBackend>(std::move(connection), std::move(settings));
}

}  // namespace qm::platform_desktop
