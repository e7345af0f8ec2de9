// Extra logical monitors on the X screen: the screen is grown to the right to hold the new area
// (within the server's size range), a RandR monitor without output is set there, and the area
// must be readable before it counts. Also moves the active window onto an area (EWMH).
// Each call opens its own connection; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <memory>

#include "platform/display/displays.h"
#include "platform/display/virtual_monitor.h"

namespace qm::platform_display {

// The new monitor, or the reason it could not be made (nothing is left behind then: the monitor
// is deleted and the screen size put back).
struct MonitorResult {
    std::optional<Monitor> monitor;
    std::string failure;
};
MonitorResult addX11Monitor(const std::string& display, const MonitorRequest& request);

// Deletes the monitor called `name` and shrinks the screen back to the other monitors; false
// when there was none.
bool removeX11Monitor(const std::string& display, const std::string& name);

// True when a monitor called `name` exists.
bool hasX11Monitor(const std::string& display, const std::string& name);

// Moves and sizes the active window (_NET_ACTIVE_WINDOW) to `area`, with `titleBar` pixels left
// free above it, through _NET_MOVERESIZE_WINDOW. False when there is no active window or it
// belongs to process `ownPid`.
bool moveActiveX11Window(const std::string& display, Rect area, int titleBar, std::int64_t ownPid);

// The monitor as a VirtualMonitor that deletes it when it goes; nothing, with the reason, when
// the server cannot hold it. Its calls open connections of their own (any thread).
std::unique_ptr<VirtualMonitor> addX11VirtualMonitor(const std::string& display, const MonitorRequest& request,
                                                     std::string* problem);

}  // namespace qm::platform_display
