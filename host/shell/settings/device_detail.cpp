/*
 * Decides from plain facts what one device's detail shows. deviceDetail deals with an invited
 * device first and returns early with the short form; for others it settles the own-device text,
 * button or toggle, and then the removal label. No state is kept, so new facts need a new call.
 */
#include "host/shell/settings/device_detail.h"

#include "host/wording/date_texts.h"

namespace qm::host::views {

bool hasFullAccess(const wire::DevicePermissions& flags) {
    return flags.screen() && flags.audio() && flags.control() && flags.clipboard() && flags.files();
}

std::string accessExpiresText(const std::optional<coding::Date>& expires) {
    return expires ? mediumDateTime(*expires) : std::string("Never");
}

DeviceDetail deviceDetail(const DeviceDetailFacts& facts) {
    DeviceDetail detail;
    // The presence of a value decides, not its text. Returning from here leaves editable false.
    if (facts.invitedOn) {
        detail.shortForm = true;
        if (facts.grantSuspended)
            detail.suspendedNote = "Not let in for now: this Mac was off or asleep, and is checking with your other "
                                   "Macs that the invite still stands.";
        detail.removeLabel = "Remove From This Mac";
        return detail;
    }
    detail.editable = true;
    const bool full = hasFullAccess(facts.flags);
    if (facts.hasDeviceList && facts.listMember) {
        detail.ownDeviceText = facts.fromDeviceList ? "One of your devices. It was added on another device, not paired here."
                                                    : "One of your devices.";
        // An access end, or a single permission that is off, hides the toggle.
        detail.showsManagerToggle = facts.managesDeviceList && full && !facts.accessExpires;
    } else if (facts.ownDevice) {
        detail.ownDeviceText = "One of your devices. It joins your list the next time it connects.";
    } else if (!facts.fromDeviceList) {
        // Without a device list, full access that never ends is enough for the button; once there
        // is a list, this computer must manage it too.
        detail.offersOwnDeviceButton = !facts.accessExpires && full && (!facts.hasDeviceList || facts.managesDeviceList);
    }
    // An empty list of names counts like none. Names win over the device-list label below.
    if (facts.reachNames && !facts.reachNames->empty()) {
        detail.reachText = joinedList(*facts.reachNames);
        detail.removeLabel = "Remove Device Everywhere";
        return detail;
    }
    detail.removeLabel = facts.managesDeviceList && facts.hasDeviceList && facts.listMember ? "Remove From All My Devices"
                                                                                           : "Remove Device";
    return detail;
}

}  // namespace qm::host::views
