#include "host/sharing/video/virtual_display.h"

#include <thread>
#include <unistd.h>

#include "platform/display/x11_virtual_monitor.h"

namespace qm::host::video {

VirtualDisplayPlan planVirtualDisplay(int width, int height) {
    VirtualDisplayPlan plan;
    if (width >= 4097) width = 4096;
    else if (width < 640) width = 640;
    else width &= ~1;
    if (height > 4096) height = 4096;
    else if (height < 480) height = 480;
    height &= ~1;
    plan.width = width;
    plan.height = height;
    plan.widthMillimetres = width * 0.5 / 100 * 25.4;
    plan.heightMillimetres = height * 0.5 / 100 * 25.4;
    plan.serialNumber = (std::uint32_t(width) << 16) | std::uint32_t(height);
    plan.hiDpi = width >= 1600;
    plan.modeWidth = plan.hiDpi ? width / 2 : width;
    plan.modeHeight = plan.hiDpi ? height / 2 : height;
    return plan;
}

std::shared_ptr<VirtualDisplay> VirtualDisplay::create(const std::string& display, int width, int height,
                                                       const std::string& name) {
    auto plan = planVirtualDisplay(width, height);
    platform_display::MonitorRequest request;
    request.name = name;
    request.width = plan.width;
    request.height = plan.height;
    request.widthMillimetres = int(plan.widthMillimetres + 0.5);
    request.heightMillimetres = int(plan.heightMillimetres + 0.5);
    auto result = platform_display::addX11Monitor(display, request);
    if (!result.monitor) return nullptr;
    return std::shared_ptr<VirtualDisplay>(new VirtualDisplay(display, name, plan, result.monitor->id,
                                                              result.monitor->bounds.x, result.monitor->bounds.y));
}

VirtualDisplay::~VirtualDisplay() { platform_display::removeX11Monitor(display_, name_); }

bool VirtualDisplay::waitUntilOnline(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (platform_display::hasX11Monitor(display_, name_)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

bool VirtualDisplay::moveFocusedWindow() const {
    return platform_display::moveActiveX11Window(display_, {x_, y_, plan_.width, plan_.height}, 25, getpid());
}

}  // namespace qm::host::video
