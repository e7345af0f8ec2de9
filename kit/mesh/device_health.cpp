#include "kit/mesh/device_health.h"

#include <array>
#include <utility>

namespace qm::mesh {

DeviceHealth DeviceHealth::fromPath(std::string_view path) {
    return DeviceHealth{path == "direct" || path == "relay" ? std::string(path) : std::string("none"), {}, {}};
}

std::string DeviceHealth::routeText(const std::function<std::optional<std::string>(const std::string&)>& name) const {
    if (route == "direct") return "Direct";
    if (route == "device") {
        std::optional<std::string> shown;
        if (through && name) shown = name(*through);
        return "Through " + shown.value_or("another of your devices");
    }
    if (route == "service") return "Through Quillmere\u2019s relay";
    if (route == "relay") return "Through a relay";
    return "Not connected";
}

std::optional<std::string> DeviceHealth::hintText() const {
    if (!hint) return std::nullopt;
    static const std::array<std::pair<std::string_view, std::string_view>, 8> texts{{
        {"trying", "Looking for a way to reach it."},
        {"allow-relay",
         "If it\u2019s on, allowing Quillmere\u2019s relay would let your devices find each other when they can\u2019t "
         "connect directly."},
        {"away-off",
         "\u201cReach this computer away from home\u201d is off, so your devices can\u2019t find this computer from "
         "other networks."},
        {"not-there",
         "It doesn\u2019t answer directly or through Quillmere\u2019s relay: it may be off or asleep, or not use the "
         "relay."},
        {"no-address", "No address is known for it: it may be off or asleep."},
        {"router-here",
         "A router changes the port for every connection, so they can\u2019t connect directly. Turning on UPnP or "
         "NAT-PMP on this network\u2019s router would let them."},
        {"router-there",
         "A router changes the port for every connection, so they can\u2019t connect directly. Turning on UPnP or "
         "NAT-PMP on its network\u2019s router would let them."},
        {"ports", "A router changes the port for every connection, so they can\u2019t connect directly."},
    }};
    if (*hint == "no-answer") {
        if (route == "device" || route == "service" || route == "relay")
            return "Its addresses don\u2019t answer directly: a firewall on its network may block Quillmere.";
        return "Its addresses don\u2019t answer: it may be off or asleep, or a firewall on its network blocks Quillmere.";
    }
    for (const auto& [code, text] : texts)
        if (*hint == code) return std::string(text);
    return std::nullopt;
}

}  // namespace qm::mesh
