// An extra monitor of a size asked for, made by the window system for as long as the object
// lives: on an X server a logical monitor on the grown screen, on GNOME a virtual monitor of
// mutter's screen cast. It is listed among the monitors, captured and controlled as any other
// (by its id), and the application in front can be moved onto it. Made on any thread; each
// implementation says which thread its calls run on.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/display/displays.h"

namespace qm::platform_display {

struct MonitorRequest {
    std::string name;
    int width = 0;
    int height = 0;
    int widthMillimetres = 0;
    int heightMillimetres = 0;
};

class VirtualMonitor {
public:
    virtual ~VirtualMonitor() = default;
    // The monitor as the display list shows it once online (its id names it to captures).
    virtual Monitor monitor() const = 0;
    // True once the window system lists the monitor; false when `limit` passes first.
    virtual bool waitUntilOnline(std::chrono::milliseconds limit) = 0;
    // Moves the active window onto the monitor, `titleBar` pixels left free above it; false when
    // there is none, it belongs to process `ownPid`, or the window system moves no windows for us.
    virtual bool moveFocusedWindow(int titleBar, std::int64_t ownPid) = 0;
};

}  // namespace qm::platform_display
