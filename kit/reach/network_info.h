// Facts about addresses and about this machine's own network: which addresses are private, in
// the private network's overlay or allowed to ask to pair, whether an address is on one of the
// local networks, this machine's local interface addresses, networks, gateways and hardware
// addresses, and the Wake-on-LAN packet. "Local network" follows one LocalInterfacePolicy, set
// once at start from the setting "localInterfacePrefixes". Keeps no state besides that policy;
// every call reads the system afresh. Any thread.
#pragma once

#include "platform/local_network/interface_policy.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::settings {
class SettingsStore;
}

namespace qm::reach {

struct NetworkInfo {
    struct InterfaceAddress {
        std::string interface;
        std::string address;  // numeric, without a zone
        bool isIPv6 = false;
        friend bool operator==(const InterfaceAddress&, const InterfaceAddress&) = default;
    };
    struct IPv4Network {
        std::string address;
        int prefix = 0;
        friend bool operator==(const IPv4Network&, const IPv4Network&) = default;
    };

    // The setting that lists the allowed interface name prefixes (an array of strings).
    static constexpr std::string_view interfacePrefixesSetting = "localInterfacePrefixes";
    static void setInterfacePolicy(net::LocalInterfacePolicy policy);
    static net::LocalInterfacePolicy interfacePolicy();
    // Sets the policy from the setting: its texts when it is an array of texts, else (absent, of
    // another kind, or holding anything but texts) the default prefixes.
    static void loadInterfacePolicy(const settings::SettingsStore& settings);

    // Loopback, link-local, unique-local and private IPv4 ranges (10/8, 127/8, 100.64/10,
    // 169.254/16, 172.16/12, 192.168/16); IPv4-mapped IPv6 judged by its IPv4 part.
    static bool isLocal(std::string_view address);
    // 10.77.0.0/16 (also IPv4-mapped) or fd71:6c6d:7265::/48.
    static bool isQuillmereNetwork(std::string_view address);
    // A local address outside the overlay, the shared address space and fd7a:115c:a1e0::/48.
    static bool allowsPairing(std::string_view from);
    // On one of this machine's local networks (loopback included).
    static bool isOnSameLAN(std::string_view address);
    // Both IPv4 and equal in the first `prefix` bits (1 to 32).
    static bool isOnNetwork(std::string_view address, std::string_view network, int prefix);
    // IPv4-mapped addresses as dotted IPv4, other IPv6 in their shortest form, zones dropped;
    // anything else unchanged.
    static std::string canonical(std::string_view address);

    // The local interfaces' addresses, the default-route interface's first; empty when the
    // interface list cannot be read.
    static std::vector<InterfaceAddress> interfaceAddresses();
    // This machine's own IPv4 addresses in the private network's overlay, on interfaces that are
    // up, in the system's order; empty while the network is down or the list cannot be read.
    static std::vector<InterfaceAddress> privateNetworkAddresses();
    static std::vector<IPv4Network> ipv4Networks();
    // Global unicast IPv6 (2000::/3, not local) of the given addresses, in order.
    static std::vector<std::string> globalIPv6(const std::vector<InterfaceAddress>& addresses);
    static std::optional<std::string> defaultGateway();
    // A link-local gateway keeps "%<interface>".
    static std::optional<std::string> defaultIPv6Gateway();
    // The "gateway:" line of a route listing in the text form of the route command.
    static std::optional<std::string> parseGateway(std::string_view routeOutput);
    // "aa:bb:cc:dd:ee:ff" of the interface's 6-byte link address.
    static std::optional<std::string> hardwareAddress(std::string_view interface);
    // 6 bytes of 0xFF, then the hardware address 16 times (102 bytes).
    static std::optional<std::vector<std::uint8_t>> magicPacket(std::string_view mac);
};

}  // namespace qm::reach
