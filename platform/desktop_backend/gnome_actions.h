// GNOME's own ways to do the desktop actions. GNOME Shell's interface where it lets other
// programs use it (the overview through org.gnome.Shell's OverviewActive; the search is the
// overview, where typing searches); everything else through the person's own keyboard shortcuts
// as GSettings has them (org.gnome.desktop.wm.keybindings, which mutter itself handles, and
// org.gnome.shell.keybindings), pressed through the remote-desktop session's keyboard; do not
// disturb through org.gnome.desktop.notifications' show-banners, the shell's own switch; the lock
// through logind, else the shell's screen shield. Without GNOME Shell (bare mutter) only
// mutter's own shortcuts (workspaces, closing and minimising windows) and the lock remain.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop_backend/desktop_actions.h"
#include "platform/input/input_injector.h"

namespace qm::platform_dbus {
class Bus;
}

namespace qm::platform_desktop {

// The keysyms of a GTK accelerator as GSettings keeps GNOME's shortcuts ("<Super>Page_Down",
// "<Primary><Alt>Right", "<Shift><Super>Tab"): the modifiers' left keys first, in the order
// written, then the key. Nothing for an empty, disabled or unreadable one, or one with a
// modifier no keyboard here has a key for (Hyper, Meta) or a key of mutter's own naming
// (Above_Tab).
std::optional<std::vector<std::uint32_t>> acceleratorKeysyms(std::string_view accelerator);

// `bus` is the session bus GNOME Shell and mutter answer on; `keys` presses the shortcuts (the
// remote-desktop session's keyboard, only while remote control is allowed).
std::unique_ptr<DesktopActions> openGnomeActions(std::shared_ptr<platform_dbus::Bus> bus,
                                                 std::unique_ptr<platform_input::InputInjector> keys);

}  // namespace qm::platform_desktop
