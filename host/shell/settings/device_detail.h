// One paired device's detail in the Devices tab: which form it takes (a device invited on
// another computer cannot be changed here), the texts about its being one of the person's own
// devices, the access end and the label of its removal button. Plain values; main thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kit/channel/trusted_peer.h"
#include "kit/coding/date.h"
#include "kit/wire/permissions.h"

namespace qm::host::views {

struct DeviceDetailFacts {
    std::optional<std::string> invitedOn;  // the computer whose grant added it; nothing: paired here
    bool grantSuspended = false;
    bool ownDevice = false;
    bool fromDeviceList = false;
    bool hasDeviceList = false;
    bool managesDeviceList = false;
    bool listMember = false;
    std::optional<coding::Date> accessExpires;
    wire::DevicePermissions flags;
    bool listManager = false;                            // the member may add devices
    std::optional<std::vector<std::string>> reachNames;  // HostServer::grantSourceText
};

struct DeviceDetail {
    bool shortForm = false;
    std::optional<std::string> suspendedNote;   // orange
    std::optional<std::string> ownDeviceText;   // caption
    bool offersOwnDeviceButton = false;         // "Add to My Devices"
    bool showsManagerToggle = false;            // "May add devices"
    bool editable = false;                      // permission boxes and the expiry menu
    std::optional<std::string> reachText;       // "Can also reach": the names joined
    std::string removeLabel;
};

// Screen, audio, control, clipboard and files all on.
bool hasFullAccess(const wire::DevicePermissions& flags);
DeviceDetail deviceDetail(const DeviceDetailFacts& facts);
// "Never", or the date and time the access ends.
std::string accessExpiresText(const std::optional<coding::Date>& expires);

struct ExpiryChoice {
    const char* title;
    channel::AccessDuration duration;
};
inline constexpr ExpiryChoice expiryChoices[] = {{"1 hour", channel::AccessDuration::hour},
                                                 {"6 hours", channel::AccessDuration::sixHours},
                                                 {"24 hours", channel::AccessDuration::day},
                                                 {"7 days", channel::AccessDuration::week},
                                                 {"Never", channel::AccessDuration::never}};

}  // namespace qm::host::views
