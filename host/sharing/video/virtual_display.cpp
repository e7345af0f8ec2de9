#include "host/sharing/video/virtual_display.h"

#include <unistd.h>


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

std::shared_ptr<VirtualDisplay> VirtualDisplay::create(const MonitorMaker& make, int width, int height,
                                                       const std::string& name, std::string* problem) {
    auto plan = planVirtualDisplay(width, height);
    platform_display::MonitorRequest request;
    request.name = name;
    request.width = plan.width;
    request.height = plan.height;
    request.widthMillimetres = int(plan.widthMillimetres + 0.5);
    request.heightMillimetres = int(plan.heightMillimetres + 0.5);
    auto monitor = make ? make(request, problem) : nullptr;
    if (!monitor) return nullptr;
    return std::shared_ptr<VirtualDisplay>(new VirtualDisplay(std::move(monitor), plan));
}

VirtualDisplay::~VirtualDisplay() = default;

bool VirtualDisplay::waitUntilOnline(std::chrono::milliseconds limit) const { return monitor_->waitUntilOnline(limit); }

bool VirtualDisplay::moveFocusedWindow() const { return monitor_->moveFocusedWindow(25, getpid()); }

}  // namespace qm::host::video
