// The user texts of a device's connection: its shown name, the connection text and the hint
// text, from the device's status entry and the configured devices (which name relaying
// devices). Pure values; any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/health/health.h"

namespace quillmere_net::health {

// A device name fit for display: control, format and other invisible characters removed,
// white space trimmed, at most 40 characters ("…" after a cut), "A device" when nothing remains.
// Bytes that are not UTF-8 become U+FFFD.
std::string shown_name(std::string_view name);

struct Line {
    std::string name;
    std::string route_text;
    std::optional<std::string> hint_text;
    friend bool operator==(const Line&, const Line&) = default;
};

// What a status entry says of one device.
struct EntryFacts {
    std::string_view name;
    std::string_view path;  // "none", "direct" or "relay"; read only when there is no health
    const Health* health = nullptr;
};

// A configured device, as written in the configuration.
struct KnownDevice {
    std::string_view public_key;
    std::string_view name;
};

// A relaying device is named only when a configured key text equals "through" exactly.
Line line(const EntryFacts& entry, std::span<const KnownDevice> devices);

}  // namespace quillmere_net::health
