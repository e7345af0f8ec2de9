// An extra display of a phone's size: the size, HiDPI and mode arithmetic, and the window system's
// virtual monitor (see platform_display::VirtualMonitor) that exists as long as the object lives.
// Create and move on the main thread's behalf from any thread; the object may be released on any
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/display/virtual_monitor.h"

namespace qm::host::video {

struct VirtualDisplayPlan {
    int width = 0;        // pixels
    int height = 0;       // pixels (even)
    bool hiDpi = false;
    int modeWidth = 0;    // the mode offered: half the pixels with HiDPI
    int modeHeight = 0;
    int refreshRate = 60;
    double widthMillimetres = 0;   // 200 pixels per inch
    double heightMillimetres = 0;
    std::uint32_t serialNumber = 0;  // width << 16 | height
    std::uint32_t vendor = 0x514D;
    std::uint32_t product = 1;
};

VirtualDisplayPlan planVirtualDisplay(int width, int height);

class VirtualDisplay {
public:
    // Makes the window system's monitor (nothing, with the reason, where it cannot hold one).
    using MonitorMaker = std::function<std::unique_ptr<platform_display::VirtualMonitor>(
        const platform_display::MonitorRequest&, std::string* problem)>;
    // Adds the display through `make`; null when the window system cannot hold it (nothing is
    // left behind then), with the reason in `problem`.
    static std::shared_ptr<VirtualDisplay> create(const MonitorMaker& make, int width, int height,
                                                  const std::string& name, std::string* problem = nullptr);
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    std::uint32_t displayID() const { return displayID_; }
    int pixelWidth() const { return plan_.width; }
    int pixelHeight() const { return plan_.height; }
    const VirtualDisplayPlan& plan() const { return plan_; }

    // True once the monitor is listed by the window system; false when `limit` passes first.
    bool waitUntilOnline(std::chrono::milliseconds limit) const;
    // Moves the active window onto the display (25 pixels left for its title bar); false when
    // there is none or it is this process's own.
    bool moveFocusedWindow() const;

private:
    VirtualDisplay(std::unique_ptr<platform_display::VirtualMonitor> monitor, VirtualDisplayPlan plan)
        : monitor_(std::move(monitor)), plan_(plan), displayID_(monitor_->monitor().id) {}

    std::unique_ptr<platform_display::VirtualMonitor> monitor_;
    VirtualDisplayPlan plan_;
    std::uint32_t displayID_ = 0;
};

}  // namespace qm::host::video
