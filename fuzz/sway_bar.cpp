// sway's answers about its bar, as its IPC socket hands them over: the bar's configuration and
// the colour texts in it must take any bytes without fault.
#include "platform/desktop_settings/panel_shade.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qm::platform_desktop_settings;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    swayBarBackground(text);
    // Only "#rrggbb" and "#rrggbbaa" are colours.
    if (colourFromText(text) && ((size != 7 && size != 9) || text[0] != '#')) std::abort();
    return 0;
}
