// A wlroots compositor's foreign-toplevel events as the window list reads them: windows told,
// their titles and application ids (any bytes), state arrays of any length, "done" and
// "closed", for windows known or not. See window_list_checks.h for what the list holds.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "fuzz/compositor_events.h"
#include "fuzz/window_list_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CompositorEvents events{data, size};
    qm::platform_desktop_session::WindowList told;
    std::vector<std::uint32_t> numbers;  // every one told, gone or not
    std::set<std::uint32_t> listed;
    while (events.more()) {
        const auto event = events.byte();
        const std::uint32_t window = numbers.empty() ? 1 : numbers[events.byte() % numbers.size()];
        switch (event % 6) {
            case 0:
                numbers.push_back(told.add());
                break;
            case 1:
                told.title(window, events.text().c_str());
                break;
            case 2:
                told.appId(window, events.text().c_str());
                break;
            case 3: {
                // An array of `n` bytes, not always whole values.
                std::vector<std::uint8_t> states(events.byte() % 24);
                for (auto& b : states) b = events.byte() % 4;
                told.toplevelState(window, states.data(), states.size());
                break;
            }
            case 4:
                told.shown(window);
                if (std::find(numbers.begin(), numbers.end(), window) != numbers.end() && told.listed(window))
                    listed.insert(window);
                checkWindowList(told, false, listed);
                break;
            case 5:
                told.remove(window);
                listed.erase(window);
                checkWindowList(told, false, listed);
                break;
        }
    }
    checkWindowList(told, false, listed);
    return 0;
}
