// This machine's network interfaces as Linux reports them, standing where the platform's
// interface list (getifaddrs with link-level entries) stood: one entry per address with the
// interface's flags, link type, driver and hardware address, read afresh on every call from the
// calling thread's network namespace. Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm::net {

// What is known of one interface (the link), shared by its addresses.
struct LinkFacts {
    std::string name;
    unsigned index = 0;
    bool up = false;
    bool loopback = false;
    bool pointToPoint = false;
    unsigned short linkType = 0;  // ARPHRD_*: 1 for Ethernet and Wi-Fi, 65534 for TUN and WireGuard
    std::string driver;           // "tun" (TUN and TAP), "wireguard", "veth", "bridge", ... or empty
    bool wireless = false;
    std::optional<std::array<std::uint8_t, 6>> hardwareAddress;
};

struct InterfaceAddress {
    std::string name;
    bool isIPv6 = false;
    std::array<std::uint8_t, 16> address{};  // IPv4 in the first 4 bytes
    std::optional<std::array<std::uint8_t, 16>> netmask;
    std::uint32_t scope = 0;  // IPv6 scope id (the interface index for link-local)
};

struct InterfaceList {
    std::vector<LinkFacts> links;              // in the system's order
    std::vector<InterfaceAddress> addresses;   // IPv4 and IPv6 only, in the system's order

    const LinkFacts* link(const std::string& name) const;
};

// Nothing when the system's list cannot be read.
std::optional<InterfaceList> readInterfaces();

// Numeric text of an address: dotted IPv4, or IPv6 in its shortest form (no zone).
std::string addressText(const InterfaceAddress& address);

}  // namespace qm::net
