// What mutter's own D-Bus interfaces (org.gnome.Mutter.ScreenCast, RemoteDesktop and
// DisplayConfig) and the GNOME Shell's window list (org.gnome.Shell.Introspect) say, as values:
// the options a call carries (a{sv} of numbers, texts and text lists), and what the host reads of
// their answers and signals: a stream's place, the clipboard owner's offer, the logical monitors,
// the windows. Reading never trusts the bus: an answer of the wrong shape is no answer, and a part
// of the wrong shape is left out. No I/O here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/dbus/message.h"
#include "platform/display/displays.h"

struct DBusMessage;
struct DBusMessageIter;

namespace qm::platform_mutter {

// How a stream carries the pointer (mutter's "cursor-mode").
namespace cursor_mode {
inline constexpr std::uint32_t hidden = 0;
inline constexpr std::uint32_t embedded = 1;
inline constexpr std::uint32_t metadata = 2;
}  // namespace cursor_mode

// The options a call carries, as one a{sv}.
using platform_dbus::appendOptions;
using platform_dbus::OptionValue;
using platform_dbus::Options;

// A stream's "Parameters": where a monitor's stream sits on the desktop (logical pixels), its
// size, and the monitor's connector; each part absent when not told (a virtual monitor's stream
// tells none).
struct StreamParameters {
    std::optional<std::pair<int, int>> position;
    std::optional<std::pair<int, int>> size;  // both above 0
    std::string outputName;
    friend bool operator==(const StreamParameters&, const StreamParameters&) = default;
};
// From the property's variant (an a{sv}) at `it`.
std::optional<StreamParameters> readStreamParameters(DBusMessageIter& it);

// SelectionOwnerChanged: the formats the new content is offered in (none: the clipboard was
// emptied), and whether this session put it there.
struct SelectionOwner {
    std::vector<std::string> mimeTypes;
    bool sessionIsOwner = false;
    friend bool operator==(const SelectionOwner&, const SelectionOwner&) = default;
};
std::optional<SelectionOwner> readSelectionOwner(DBusMessage* signal);

// SelectionTransfer: another program wants our content in `mimeType`; `serial` names the request.
struct SelectionTransfer {
    std::string mimeType;
    std::uint32_t serial = 0;
};
std::optional<SelectionTransfer> readSelectionTransfer(DBusMessage* signal);

// A logical monitor of DisplayConfig's GetCurrentState: the first physical monitor's connector,
// where it sits and its size in logical pixels (its current mode, by the logical scale where the
// layout is logical, turned by its transform), and whether it is the primary one.
struct LogicalMonitor {
    std::string connector;
    std::string displayName;
    bool builtIn = false;
    bool primary = false;
    platform_display::Rect bounds;
    friend bool operator==(const LogicalMonitor&, const LogicalMonitor&) = default;
};
// The reply of GetCurrentState; nothing when it is not of that shape. Logical monitors without a
// current mode, or of no size, are left out.
std::optional<std::vector<LogicalMonitor>> readCurrentState(DBusMessage* reply);

// A window of the shell's window list (Introspect's GetWindows): mutter's id, its application,
// title, size and whether it has the focus.
struct ShellWindow {
    std::uint64_t id = 0;
    std::string appId;
    std::string title;
    std::string wmClass;
    int width = 0;
    int height = 0;
    bool hasFocus = false;
    bool hidden = false;
    friend bool operator==(const ShellWindow&, const ShellWindow&) = default;
};
// Nothing when the reply is not an a{ta{sv}}; at most `limit` windows are read.
std::optional<std::vector<ShellWindow>> readShellWindows(DBusMessage* reply, std::size_t limit = 1024);

}  // namespace qm::platform_mutter
