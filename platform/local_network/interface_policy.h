// Which interfaces are "the local network": the one rule every caller shares, since it decides
// who may pair. An interface counts when it is up, not loopback, not point-to-point, an Ethernet
// link (wired or Wi-Fi) that no tunnel driver runs (TUN, TAP and WireGuard are told by link type
// and driver, not by name), not a container or virtual-machine link by name (veth*, docker*,
// virbr*, br-*), and its name begins with one of the allowed prefixes (a setting). Addresses of
// the private network's overlay never count, whatever interface holds them. Plain value.
#pragma once

#include "platform/local_network/interfaces.h"

#include <string>
#include <vector>

namespace qm::net {

struct LocalInterfacePolicy {
    static std::vector<std::string> defaultPrefixes() { return {"en", "eth", "wl", "br", "bridge"}; }

    std::vector<std::string> allowedPrefixes = defaultPrefixes();

    bool counts(const LinkFacts& link) const;
    bool counts(const InterfaceList& list, const InterfaceAddress& address) const;

    // 10.77.0.0/16 or fd71:6c6d:7265::/48.
    static bool isOverlay(const InterfaceAddress& address);
};

}  // namespace qm::net
