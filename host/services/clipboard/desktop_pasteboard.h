// The clipboard watcher's clipboard on the desktop backend's own clipboard (one a program may
// follow whatever application has the focus: mutter's remote-desktop clipboard on GNOME,
// wlroots' clipboard control), where the backend has one. Main executor, as the watcher.
#pragma once

#include <memory>

#include "host/services/clipboard/clipboard_watcher.h"

namespace qm::platform_desktop {
class DesktopClipboard;
}

namespace qm::host::clipboard {

std::unique_ptr<Pasteboard> makeDesktopPasteboard(std::shared_ptr<platform_desktop::DesktopClipboard> clipboard);

}  // namespace qm::host::clipboard
