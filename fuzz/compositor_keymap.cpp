// A keyboard map as a compositor tells it to its clients (KWin's, read to type characters through
// its fake input): whatever xkbcommon reads of it, finding the keys of characters, spare keys
// bound and given back, and the modifier state followed. A map with a spare binding reads back,
// and giving the spares back restores the map's own text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/wayland/keymap.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using qm::platform_wayland::Keymap;
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto map = Keymap::fromText(text);
    if (!map) return 0;
    const auto base = map->text();
    // Keysyms from the input's last bytes, and the usual ones.
    std::uint32_t chosen = 0x1000000;
    for (std::size_t i = size >= 3 ? size - 3 : 0; i < size; ++i) chosen = (chosen << 8) | data[i];
    for (const std::uint32_t keysym : {0x61u, 0x41u, 0x40u, 0xff0du, 0xffe1u, chosen & 0x10fffffu}) {
        if (const auto place = map->find(keysym)) {
            if (place->keycode < 8 || place->keycode > 255) std::abort();
            for (const unsigned modifier : place->modifiers) map->press(modifier, true);
            map->press(place->keycode, true);
            map->press(place->keycode, false);
            for (const unsigned modifier : place->modifiers) map->press(modifier, false);
        }
    }
    if (const auto spare = map->bindSpare(0x10020ac)) {
        const auto found = map->find(0x10020ac);
        if (!found || found->keycode != *spare) std::abort();
        if (!Keymap::fromText(map->text())) std::abort();
        map->releaseSpares();
        if (map->text() != base) std::abort();
    }
    (void)map->modifiers();
    return 0;
}
