/*
 * Turns a display system's monitors and windows into the list a viewer picks from, keeping no
 * state between calls. A null system, a refused permission and an empty monitor list all end in
 * the same one-display list.
 */
#include "host/sharing/video/shareable_sources.h"

#include <string>

namespace qm::host::video {

SourceList fallbackSources(std::uint32_t mainDisplay) {
    SourceList list;
    list.displays.push_back({mainDisplay, "Main display", 1440, 900, false});
    return list;
}

SourceList availableSources(platform_display::DisplaySystem* system, bool allowed,
                            const std::set<std::uint32_t>& leaveOut, std::uint32_t mainDisplay) {
    if (!system || !allowed) return fallbackSources(mainDisplay);
    auto monitors = system->monitors();
    if (monitors.empty()) return fallbackSources(mainDisplay);
    SourceList list;
    int position = 0;
    for (const auto& m : monitors) {
        // The position counts built-in displays too: with a built-in monitor first, the second is
        // "Display 2".
        ++position;
        list.displays.push_back({m.id, m.builtIn ? "Built-in display" : "Display " + std::to_string(position),
                                 m.bounds.width, m.bounds.height, false});
    }
    for (const auto& w : system->windows()) {
        if (!w.onScreen || w.layer != 0) continue;
        // Both sides must exceed their limit: 121 x 81 stays, 120 x 300 goes.
        if (w.frame.width <= 120 || w.frame.height <= 80) continue;
        if (leaveOut.count(w.number) || w.owner.empty()) continue;
        list.windows.push_back({w.number, w.owner, w.title, w.frame.width, w.frame.height});
    }
    return list;
}

}  // namespace qm::host::video
