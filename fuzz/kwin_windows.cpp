// KWin's Plasma window management as the window list reads it: windows told by uuid, their
// titles, application ids, state flags, frames (any sizes) and processes, the initial state's
// end, unmapping, and the stacking order as uuids joined by ';' (uuids the windows have, and
// others). See window_list_checks.h for what the list holds.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fuzz/compositor_events.h"
#include "fuzz/window_list_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CompositorEvents events{data, size};
    qm::platform_desktop_session::WindowList told;
    std::vector<std::uint32_t> numbers;
    std::set<std::uint32_t> listed;
    while (events.more()) {
        const auto event = events.byte();
        const std::uint32_t window = numbers.empty() ? 1 : numbers[events.byte() % numbers.size()];
        switch (event % 9) {
            case 0:
                numbers.push_back(told.add(events.text()));
                break;
            case 1:
                told.title(window, events.text().c_str());
                break;
            case 2:
                told.appId(window, events.text().c_str());
                break;
            case 3:
                told.plasmaState(window, events.value());
                break;
            case 4: {
                const auto x = std::int32_t(events.value()), y = std::int32_t(events.value());
                const auto width = events.value(), height = events.value();
                told.frame(window, x, y, width, height);
                break;
            }
            case 5:
                told.pid(window, events.value());
                break;
            case 6:
                told.shown(window);
                if (told.listed(window)) listed.insert(window);
                break;
            case 7:
                told.remove(window);
                listed.erase(window);
                break;
            case 8:
                told.stacking(events.text().c_str());
                break;
        }
        checkWindowList(told, true, listed);
    }
    return 0;
}
