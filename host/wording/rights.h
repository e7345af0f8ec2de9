// The rights a device is given here, by the one set of names every window uses: a check box's
// plain sentence ("See the screen") and the noun that stands for it in a list ("Screen"), in one
// order. The protocol's keys stay as they are; only what a person reads comes from here. Plain
// values; any thread.
#pragma once

#include "kit/wire/permissions.h"

#include <span>
#include <string>
#include <string_view>

namespace qm::host::wording {

struct Right {
    std::string_view sentence;  // a check box's label
    std::string_view noun;      // in a list of rights
    bool (wire::DevicePermissions::*get)() const;
    // Screen and control go through their setters, which keep the pair consistent.
    void (wire::DevicePermissions::*set)(bool);
};

// Screen, sound, control, clipboard, files, private network, console.
std::span<const Right> rights();

// What the private network right lets a phone do, under its check box.
inline constexpr std::string_view privateNetworkHint =
    "Lets other apps on the phone reach private services on this computer, such as file shares and web servers.";

// The nouns of the rights `permissions` gives (`given`) or withholds, in the table's order, joined
// by `separator`.
std::string rightNouns(const wire::DevicePermissions& permissions, bool given, std::string_view separator = ", ");

}  // namespace qm::host::wording
