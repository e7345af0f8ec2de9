// The Touch Bar strips offered while a computer is controlled: an escape key, the function keys,
// system controls for a Mac or a PC, and controls for 24 well-known applications, chosen by the
// front application's bundle identifier and the platform. Constant lists built once on first use
// and shared read-only; pure functions; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/input/shortcut_catalog.h"

namespace qm::input {

struct TouchBarStrip {
    std::vector<ShortcutButton> app;
    std::vector<ShortcutButton> system;
    friend bool operator==(const TouchBarStrip&, const TouchBarStrip&) = default;
};

namespace TouchBarCatalog {

const ShortcutButton& escape();
const std::vector<ShortcutButton>& controlStrip();    // 12 Mac system controls
const std::vector<ShortcutButton>& pcControlStrip();  // 9 PC system controls
const std::vector<ShortcutButton>& compactStrip();    // 4 shown beside application controls
const std::vector<ShortcutButton>& functionKeys();    // F1-F12
// Application controls by bundle identifier (exact, case-sensitive).
const std::map<std::string, std::vector<ShortcutButton>, std::less<>>& appControls();

// On a PC only the PC system controls; on a Mac the application's controls with the compact
// strip (without play/pause beside the media controls), or the full control strip.
TouchBarStrip strip(std::optional<std::string_view> bundleID, HostPlatform platform = HostPlatform::mac);

}  // namespace TouchBarCatalog

}  // namespace qm::input
