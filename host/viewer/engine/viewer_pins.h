// The viewer's pinned signing keys as the settings keep them, and the test the canvas uses to
// tell typed text from control and function keys. Plain values; any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace qm::settings {
class SettingsStore;
class Value;
}  // namespace qm::settings

namespace qm::host::viewer {

// The pinned signing keys, by endpoint text, as kept in the settings under "desktopViewerPins":
// a dictionary of Base64 texts.
struct ViewerPins {
    static constexpr std::string_view settingsKey = "desktopViewerPins";
    std::map<std::string, std::string> byEndpoint;

    // An empty map when the key holds anything but a dictionary of texts.
    static ViewerPins load(const settings::SettingsStore& store);
    static ViewerPins fromValue(const settings::Value* value);
    void save(settings::SettingsStore& store) const;
};

// True when the text holds a control character (U+0000-U+001F, U+007F) or a function-key code
// of the private-use range U+F700-U+F8FF.
bool isSpecialKeyText(std::string_view utf8);

}  // namespace qm::host::viewer
