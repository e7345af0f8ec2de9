/*
 * Builds the rows of the devices page from a snapshot of facts. Network peers come first and are
 * split into computers and phones, then paired devices, then devices that are merely connected.
 * Each pass records the fingerprints it has covered, and the later ones skip those, so a phone
 * known to several sources keeps its row from the earliest. The passes therefore can't be
 * reordered.
 */
#include "host/shell/settings/my_devices.h"

#include "host/wording/linux_words.h"

#include "platform/crypto/digests.h"
#include "kit/text/text_rules.h"

#include <algorithm>
#include <set>

namespace qm::host::views {

namespace {

struct Status {
    std::string detail;
    std::optional<std::string> hint;
    bool online = false;
};

// While the private network is off no summary is asked for, so an old one can't make a device look
// reachable.
std::optional<mesh::DeviceHealth> healthOf(const MyDevicesFacts& facts, const KeyBytes& key) {
    if (!facts.networkRunning || !facts.health) return std::nullopt;
    return facts.health(key);
}

std::string routeOf(const MyDevicesFacts& facts, const mesh::DeviceHealth& health) {
    return health.routeText([&](const std::string& key) {
        // Calling an empty `std::function` throws, so a missing lookup answers with no name
        // instead.
        return facts.nameForKey ? facts.nameForKey(key) : std::optional<std::string>();
    });
}

}  // namespace

std::string computerIconName(const std::string& name, bool thisMac, unsigned powerScore) {
    // The power score describes this computer only, so for a peer the name alone decides. This
    // computer at 85 gets the laptop icon whatever its name; at 100 it needs "macbook" or "laptop"
    // in it.
    if (thisMac && powerScore < 90) return "laptopcomputer";
    const auto lower = text::lowercased(name);
    if (lower.find("macbook") != std::string::npos || lower.find("laptop") != std::string::npos) return "laptopcomputer";
    return "desktopcomputer";
}

std::string phoneIconName(const std::string& name) {
    return text::lowercased(name).find("ipad") != std::string::npos ? "ipad" : "iphone";
}

std::optional<double> devicesListHeight(double measured, double maxContentHeight) {
    // Zero means not measured yet. Afterwards 640 with a limit of 400 gives 400, and 250 gives
    // 250.
    if (measured == 0) return std::nullopt;
    return std::min(measured, maxContentHeight);
}

// Row ids carry a prefix for their source ("computer:", "mesh:", "trusted:", "live:"), so rows
// from different sources can't share an id. Within a section, rows keep the order of the facts
// they come from.
MyDevicesSections myDevicesSections(const MyDevicesFacts& facts) {
    MyDevicesSections sections;
    sections.thisMac = {"this", facts.displayName, "This Mac", computerIconName(facts.displayName, true, facts.powerScore),
                        true, false, std::nullopt, std::nullopt};

    // Fingerprints of the owners of phone peers. The mesh knows a peer by its public key and the
    // pairing state by a fingerprint; `memberOwner` links the two.
    std::set<std::string> memberOwners;
    std::vector<DevicePageRow> pass1;
    const auto isConnected = [&](const std::string& fingerprint) {
        return std::any_of(facts.connected.begin(), facts.connected.end(),
                           [&](const auto& entry) { return entry.device == fingerprint; });
    };
    for (const auto& peer : facts.peers) {
        // Without an `isComputer` test every peer is listed as a phone.
        const bool computer = facts.isComputer && facts.isComputer(peer);
        const auto health = healthOf(facts, peer.publicKey);
        if (computer) {
            DevicePageRow row{"computer:" + crypto::hex_lower(peer.publicKey), peer.name, {},
                              computerIconName(peer.name, false, facts.powerScore), false, false, std::nullopt,
                              std::nullopt};
            // Read apart from the online state: a hint replaces the tooltip of a reachable
            // computer as well as that of an offline one.
            const auto hint = health ? health->hintText() : std::nullopt;
            if (facts.networkRunning && health && health->route != "none") {
                row.detail = routeOf(facts, *health);
                row.online = true;
            } else {
                row.detail = facts.networkRunning ? "Offline" : "Private network off";
            }
            row.interactive = row.online;
            if (hint) row.tooltip = hint;
            else if (row.online) row.tooltip = "View " + wording::givenName(peer.name) + "\u2019s screen";
            else row.tooltip = "This computer isn\u2019t reachable on the private network right now.";
            // Set under the same condition as `interactive`, so a row that can be clicked has a
            // peer to open.
            if (row.online) row.computer = peer;
            sections.computers.push_back(std::move(row));
            continue;
        }
        const auto owner = facts.memberOwner ? facts.memberOwner(peer.publicKey) : std::nullopt;
        if (owner) memberOwners.insert(*owner);
        // A peer without a known owner can't be matched to a connection, so only its network route
        // can show it online.
        const bool connected = owner && isConnected(*owner);
        DevicePageRow row{"mesh:" + crypto::hex_lower(peer.publicKey), peer.name, {}, phoneIconName(peer.name), false,
                          false, std::nullopt, std::nullopt};
        if (facts.networkRunning && health && health->route != "none") {
            row.detail = routeOf(facts, *health);
            row.online = true;
        } else {
            // Unlike a computer, a phone without a route still counts as online while its owner is
            // connected to the host, for example when the private network is off.
            row.detail = connected ? "Connected" : "Offline";
            row.online = connected;
        }
        pass1.push_back(std::move(row));
    }
    sections.phones = std::move(pass1);

    std::set<std::string> trustedPrints;
    for (const auto& peer : facts.trusted) {
        // Recorded before the skip below, so the last pass also recognises paired devices that got
        // no row here.
        trustedPrints.insert(peer.fingerprint);
        if (memberOwners.contains(peer.fingerprint)) continue;
        const bool connected = isConnected(peer.fingerprint);
        sections.phones.push_back({"trusted:" + peer.fingerprint, peer.name, connected ? "Connected" : "Offline",
                                   phoneIconName(peer.name), connected, false, std::nullopt, std::nullopt});
    }
    std::set<std::string> live;
    for (const auto& entry : facts.connected) {
        if (trustedPrints.contains(entry.device) || memberOwners.contains(entry.device)) continue;
        // `insert` reports false for a fingerprint already seen, so two connections of one device
        // give one row, with the first one's id and name.
        if (!live.insert(entry.device).second) continue;
        sections.phones.push_back({"live:" + entry.id, entry.name, "Connected", phoneIconName(entry.name), true, false,
                                   std::nullopt, std::nullopt});
    }
    return sections;
}

}  // namespace qm::host::views
