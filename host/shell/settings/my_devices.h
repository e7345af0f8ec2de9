// The popover's "My Devices" page as values: this computer, the computers of the private network
// with their status, and the phones and tablets from three sources (network members, paired
// devices, devices connected now), plus the icon rules and the list's height. Main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kit/mesh/device_health.h"
#include "kit/wire/mesh_types.h"

namespace qm::host::views {

using KeyBytes = std::vector<std::uint8_t>;

// What the page reads from the network service and the host server.
struct MyDevicesFacts {
    std::string displayName;                 // this computer
    unsigned powerScore = 100;               // below 90: it runs on a battery
    bool networkRunning = false;
    std::vector<mesh::MeshPeer> peers;       // stored order
    std::function<bool(const mesh::MeshPeer&)> isComputer;
    std::function<std::optional<std::string>(const KeyBytes&)> memberOwner;  // fingerprint
    std::function<std::optional<mesh::DeviceHealth>(const KeyBytes&)> health;
    std::function<std::optional<std::string>(const std::string&)> nameForKey;
    struct Trusted {
        std::string fingerprint;
        std::string name;
    };
    std::vector<Trusted> trusted;            // the pairing state's peers
    struct Connected {
        std::string id;
        std::string device;                  // fingerprint
        std::string name;
    };
    std::vector<Connected> connected;        // one per device
};

struct DevicePageRow {
    std::string id;
    std::string name;
    std::string detail;
    std::string icon;
    bool online = false;
    bool interactive = false;
    std::optional<std::string> tooltip;
    std::optional<mesh::MeshPeer> computer;  // the peer an interactive row opens
    friend bool operator==(const DevicePageRow&, const DevicePageRow&) = default;
};

struct MyDevicesSections {
    DevicePageRow thisMac;
    std::vector<DevicePageRow> computers;  // "Computers", shown only when not empty
    std::vector<DevicePageRow> phones;     // "Phones & iPads", shown only when not empty
};

MyDevicesSections myDevicesSections(const MyDevicesFacts& facts);

// "laptopcomputer" or "desktopcomputer".
std::string computerIconName(const std::string& name, bool thisMac, unsigned powerScore);
// "ipad" when the name holds "ipad" in any case, else "iphone".
std::string phoneIconName(const std::string& name);

// The list's height: its natural size until measured, then the smaller of the limit and the
// measured content.
std::optional<double> devicesListHeight(double measured, double maxContentHeight);

}  // namespace qm::host::views
