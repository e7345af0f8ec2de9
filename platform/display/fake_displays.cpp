/*
 * Picks the fake's main monitor as the X11 reader does: first primary, else first listed, else
 * nothing.
 */
#include "platform/display/displays.h"

namespace qm::platform_display {

std::optional<std::uint32_t> FakeDisplays::mainDisplay() {
    for (const auto& m : monitorList)
        if (m.primary) return m.id;
    if (monitorList.empty()) return std::nullopt;
    return monitorList.front().id;
}

}  // namespace qm::platform_display
