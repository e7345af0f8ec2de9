// How the daemon reports the connection to one peer: the route, the device that carries the
// traffic when another device relays it, and a hint saying why no better route is found; with
// the texts the menus and settings show for them. Plain value; any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kit/coding/json_coding.h"

namespace qm::mesh {

struct DeviceHealth {
    std::string route;  // "direct", "relay", "device", "service", "none"; others kept as they are
    std::optional<std::string> through;
    std::optional<std::string> hint;

    // "direct" and "relay" stay, every other path word becomes "none".
    static DeviceHealth fromPath(std::string_view path);

    bool isConnected() const { return route != "none"; }
    // `name` turns the `through` identifier into a display name, or nothing.
    std::string routeText(const std::function<std::optional<std::string>(const std::string&)>& name) const;
    std::optional<std::string> hintText() const;

    static constexpr std::string_view codingName = "DeviceHealth";
    static constexpr auto codingFields() {
        using Self = DeviceHealth;
        return coding::fieldList(QM_FIELD("route", route), QM_FIELD("through", through), QM_FIELD("hint", hint));
    }
    QM_RECORD_EQUALITY(DeviceHealth)
};

}  // namespace qm::mesh
