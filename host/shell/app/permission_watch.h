// The system's permission dialogs as the program follows them. The desktop backend tells of a
// change on the desktop's own threads; on the main thread the permissions are read again, the
// tray and the windows redraw (the desktop's own sharing indicator may have come or gone), and
// while a dialog waits for the person the setup window says what to answer there and what a
// refusal does (a device's first input opens one, too). The window comes up as the request
// starts, before the dialog, and an open one is refreshed, not raised: the dialog stays on top.
// Made and ended on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace qm::runtime {
class Executor;
}
namespace qm::platform_desktop {
class DesktopBackend;
}

namespace qm::host::app {

class Permissions;
class WindowPresenter;

class PermissionWatch {
public:
    // `redraw`: the tray and the windows redraw soon.
    PermissionWatch(std::shared_ptr<platform_desktop::DesktopBackend> desktop, runtime::Executor& executor,
                    Permissions& permissions, WindowPresenter& windows, std::function<void()> redraw);
    ~PermissionWatch();
    PermissionWatch(const PermissionWatch&) = delete;
    PermissionWatch& operator=(const PermissionWatch&) = delete;

private:
    void changed();

    std::shared_ptr<platform_desktop::DesktopBackend> desktop_;
    Permissions& permissions_;
    WindowPresenter& windows_;
    std::function<void()> redraw_;
    bool dialogOpen_ = false;
    std::uint64_t observer_ = 0;
};

}  // namespace qm::host::app
