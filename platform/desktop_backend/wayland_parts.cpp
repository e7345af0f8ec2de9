#include "platform/desktop_backend/wayland_parts.h"

#include "platform/wayland/connection.h"
#include "platform/wayland/data_control.h"

namespace qm::platform_desktop {

namespace {

class DataControlDesktopClipboard final : public DesktopClipboard {
public:
    explicit DataControlDesktopClipboard(std::shared_ptr<platform_wayland::DataControlClipboard> clipboard)
        : clipboard_(std::move(clipboard)) {}
    std::int64_t changeCount() const override { return clipboard_->changeCount(); }
    std::vector<std::string> types() const override { return clipboard_->types(); }
    std::optional<std::string> text() override { return clipboard_->text(); }
    void write(const std::string& text) override { clipboard_->write(text); }

private:
    std::shared_ptr<platform_wayland::DataControlClipboard> clipboard_;
};

}  // namespace

std::shared_ptr<DesktopClipboard> dataControlClipboard(std::shared_ptr<platform_wayland::DataControlClipboard> clipboard) {
    if (!clipboard) return nullptr;
    return std::make_shared<DataControlDesktopClipboard>(std::move(clipboard));
}

CompositorBackend::CompositorBackend(std::shared_ptr<platform_wayland::Connection> connection,
                                     WaylandSettings settings)
    : connection_(std::move(connection)), log_(std::move(settings.log)) {
    std::string problem;
    clipboard_ = platform_wayland::DataControlClipboard::make(connection_, &problem);
    if (!clipboard_) log("clipboard: " + problem + "; the clipboard follows only while Quillmere Host has the focus");
    windows_ = platform_desktop_session::WaylandWindows::make(connection_, &problem);
    if (!windows_) log("windows: " + problem + "; devices are not told the application in front");
}

CompositorBackend::~CompositorBackend() {
    windows_.reset();
    clipboard_.reset();
}

std::unique_ptr<platform_display::DisplaySystem> CompositorBackend::openDisplays() {
    return std::make_unique<CompositorDisplays>(connection_, windows_);
}

std::shared_ptr<DesktopClipboard> CompositorBackend::clipboard() { return dataControlClipboard(clipboard_); }

std::unique_ptr<platform_lock::ScreenLockReader> CompositorBackend::openLockReader() {
    return platform_lock::openDesktopLockReader();
}

std::string CompositorBackend::describe(std::string_view compositor, std::vector<std::string> offered) const {
    if (clipboard_) offered.push_back("clipboard control");
    if (windows_) offered.push_back("window list");
    std::string text = "Wayland (" + std::string(compositor) + ": ";
    for (std::size_t i = 0; i < offered.size(); ++i) text += (i ? ", " : "") + offered[i];
    return text + ")";
}

Permission CompositorBackend::partPermission(bool present, const std::string& whyMissing) const {
    if (!present) return {Permission::State::unavailable, whyMissing};
    if (!connection_->alive()) return {Permission::State::unavailable, "the compositor went away"};
    return {Permission::State::granted, {}};
}

void CompositorBackend::log(const std::string& line) const {
    if (log_) log_(line);
}

CompositorDisplays::CompositorDisplays(std::shared_ptr<platform_wayland::Connection> connection,
                                 std::shared_ptr<platform_desktop_session::WaylandWindows> windows)
    : connection_(std::move(connection)), windows_(std::move(windows)) {}

std::vector<platform_display::Monitor> CompositorDisplays::monitors() {
    std::vector<platform_display::Monitor> out;
    for (const auto& o : connection_->outputs()) {
        platform_display::Monitor m;
        m.id = o.id;
        m.name = o.name;
        m.builtIn = o.name.rfind("eDP", 0) == 0 || o.name.rfind("LVDS", 0) == 0 || o.name.rfind("DSI", 0) == 0;
        m.primary = out.empty();
        m.bounds = o.logical;
        out.push_back(std::move(m));
    }
    return out;
}

std::optional<std::uint32_t> CompositorDisplays::mainDisplay() {
    const auto list = monitors();
    if (list.empty()) return std::nullopt;
    return list.front().id;
}

std::vector<platform_display::AppWindow> CompositorDisplays::windows() {
    if (!windows_) return {};
    const auto now = std::chrono::steady_clock::now();
    if (appsRead_ == std::chrono::steady_clock::time_point{} || now - appsRead_ > std::chrono::minutes(1)) {
        apps_ = platform_applications::scanApplications(platform_applications::applicationFolders());
        appsRead_ = now;
    }
    std::vector<platform_display::AppWindow> out;
    for (const auto& w : windows_->windows()) {
        platform_display::AppWindow a;
        a.number = w.number;
        a.title = w.title;
        a.owner = platform_desktop_session::applicationOfWindow(w, apps_).name;
        a.onScreen = !w.minimized;
        a.frame = w.frame.value_or(platform_display::Rect{});
        a.pid = w.pid;
        out.push_back(std::move(a));
    }
    return out;
}

}  // namespace qm::platform_desktop
