/*
 * Converts the pinned keys between the settings' dictionary and a plain map, and sorts key text by
 * its code points. Loading is all or nothing, while saving writes the whole map under one settings
 * key. The text test decodes UTF-8 by hand and shares nothing with the pins.
 */
#include "host/viewer/engine/viewer_pins.h"

#include "platform/settings/settings_store.h"

#include <cstdint>

namespace qm::host::viewer {

ViewerPins ViewerPins::load(const settings::SettingsStore& store) {
    const auto value = store.value(settingsKey);
    return fromValue(value ? &*value : nullptr);
}

ViewerPins ViewerPins::fromValue(const settings::Value* value) {
    ViewerPins pins;
    if (!value || !value->dictionary()) return pins;
    for (const auto& [endpoint, entry] : *value->dictionary()) {
        // Returns a fresh empty map, so entries already copied are dropped too.
        if (!entry.string()) return {};  // one value that is not a text spoils the whole map
        pins.byEndpoint.emplace(endpoint, *entry.string());
    }
    return pins;
}

void ViewerPins::save(settings::SettingsStore& store) const {
    settings::Value::Dictionary values;
    for (const auto& [endpoint, key] : byEndpoint) values.emplace(endpoint, settings::Value(key));
    store.set(settingsKey, settings::Value(std::move(values)));
}

bool isSpecialKeyText(std::string_view utf8) {
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        std::uint32_t scalar = lead;
        std::size_t length = 1;
        if (lead >= 0xF0) length = 4, scalar = lead & 0x07;
        else if (lead >= 0xE0) length = 3, scalar = lead & 0x0F;
        else if (lead >= 0xC0) length = 2, scalar = lead & 0x1F;
        // A sequence cut off at the end of the text is not read past; the text then counts as
        // ordinary.
        if (i + length > utf8.size()) return false;
        // Each continuation byte adds six bits: EF 9C 80 gives 0xF, 0x3DC, then 0xF700, the first
        // function-key code.
        for (std::size_t k = 1; k < length; ++k) scalar = (scalar << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        if (length == 1 && (scalar <= 0x1F || scalar == 0x7F)) return true;
        if (scalar >= 0xF700 && scalar <= 0xF8FF) return true;
        i += length;
    }
    return false;
}

}  // namespace qm::host::viewer
