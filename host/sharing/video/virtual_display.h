// An extra display of a phone's size: the size, HiDPI and mode arithmetic, and on X a logical
// monitor on a grown screen that exists as long as the object lives. Create and move on the
// main thread's behalf from any thread; the object may be released on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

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
    // Adds the display on X server `display`; null when the server cannot hold it (the screen
    // cannot grow, the monitor is refused or its area cannot be read): nothing is left behind.
    static std::shared_ptr<VirtualDisplay> create(const std::string& display, int width, int height,
                                                  const std::string& name);
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    std::uint32_t displayID() const { return displayID_; }
    int pixelWidth() const { return plan_.width; }
    int pixelHeight() const { return plan_.height; }
    const VirtualDisplayPlan& plan() const { return plan_; }

    // True once the monitor is listed by the server; false when `limit` passes first.
    bool waitUntilOnline(std::chrono::milliseconds limit) const;
    // Moves the active window onto the display (25 pixels left for its title bar); false when
    // there is none or it is this process's own.
    bool moveFocusedWindow() const;

private:
    VirtualDisplay(std::string display, std::string name, VirtualDisplayPlan plan, std::uint32_t id, int x, int y)
        : display_(std::move(display)), name_(std::move(name)), plan_(plan), displayID_(id), x_(x), y_(y) {}

    std::string display_;
    std::string name_;
    VirtualDisplayPlan plan_;
    std::uint32_t displayID_ = 0;
    int x_ = 0, y_ = 0;
};

}  // namespace qm::host::video
