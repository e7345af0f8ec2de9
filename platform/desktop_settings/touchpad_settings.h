// The desktop's touchpad settings where GNOME keeps them: the GSettings schema
// "org.gnome.desktop.peripherals.touchpad", through GIO, so from whichever backend the session
// uses (dconf, or the keyfile of GSETTINGS_BACKEND=keyfile). Read afresh on every call; changes
// written by another program are seen on the next read. One thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace qm::platform_desktop_settings {

struct TouchpadSettings {
    // "enabled", "disabled" or "disabled-on-external-mouse": whether the touchpad sends anything.
    std::string sendEvents = "enabled";
    bool tapToClick = false;
    bool naturalScroll = true;
    friend bool operator==(const TouchpadSettings&, const TouchpadSettings&) = default;
};

class TouchpadSettingsReader {
public:
    static constexpr const char* schema = "org.gnome.desktop.peripherals.touchpad";

    // Nothing when the schema is not installed (no GNOME settings on this computer).
    static std::unique_ptr<TouchpadSettingsReader> open();
    virtual ~TouchpadSettingsReader() = default;
    virtual TouchpadSettings read() = 0;
};

}  // namespace qm::platform_desktop_settings
