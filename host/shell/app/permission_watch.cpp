/*
 * Turns a change reported by the desktop backend into work on the executor: the grants are read
 * again first, then everything redraws, and only then is it decided whether the setup window must
 * come up.
 */
#include "host/shell/app/permission_watch.h"

#include "host/shell/app/permissions.h"
#include "host/shell/app/window_presenter.h"
#include "host/shell/settings/setup_steps.h"
#include "kit/runtime/executor.h"
#include "platform/desktop_backend/desktop_backend.h"

namespace qm::host::app {

PermissionWatch::PermissionWatch(std::shared_ptr<platform_desktop::DesktopBackend> desktop,
                                 runtime::Executor& executor, Permissions& permissions, WindowPresenter& windows,
                                 std::function<void()> redraw)
    : desktop_(std::move(desktop)), permissions_(permissions), windows_(windows), redraw_(std::move(redraw)) {
    observer_ = desktop_->addPermissionObserver([this, &executor] { executor.post([this] { changed(); }); });
}

PermissionWatch::~PermissionWatch() { desktop_->removePermissionObserver(observer_); }

void PermissionWatch::changed() {
    permissions_.refresh();
    if (redraw_) redraw_();
    const bool open = permissions_.screenDialogOpen() || permissions_.accessibilityDialogOpen();
    // refreshSetup() stands first so that it runs on every change. The window is presented only
    // when that returns false and no dialog was open at the last change, so a second report while
    // a dialog waits does not raise it again.
    if (!windows_.refreshSetup() && open && !dialogOpen_) windows_.present("setup", views::setupTitle);
    dialogOpen_ = open;
}

}  // namespace qm::host::app
