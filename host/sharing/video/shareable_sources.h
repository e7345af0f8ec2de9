// What a viewer may pick: the displays ("Built-in display", else "Display <position>") and the
// ordinary application windows of a usable size, or the fixed fallback when the screen may not
// be recorded or cannot be read. Pure over a DisplaySystem; callers run it off the main thread.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "kit/wire/screen_types.h"
#include "platform/display/displays.h"

namespace qm::host::video {

struct SourceList {
    std::vector<wire::DisplayInfo> displays;
    std::vector<wire::WindowInfo> windows;
};

// One "Main display" of 1440 x 900 with the main display's id, and no windows.
SourceList fallbackSources(std::uint32_t mainDisplay);

// `system` null or `allowed` false give the fallback. Windows whose numbers are in `leaveOut`
// are never listed.
SourceList availableSources(platform_display::DisplaySystem* system, bool allowed,
                            const std::set<std::uint32_t>& leaveOut, std::uint32_t mainDisplay);

}  // namespace qm::host::video
