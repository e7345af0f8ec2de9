// Which interfaces are "the local network": the one rule every caller shares, since it decides
// who may pair. An interface counts when it is up, not loopback, not point-to-point, an Ethernet
// link (wired or Wi-Fi) that no tunnel driver runs (TUN, TAP and WireGuard are told by link type
// and driver, not by name), not a container or virtual-machine link by name (veth*, docker*,
// virbr*, br-*), and its name begins with one of the allowed prefixes (a setting). A computer
// none of whose links has such a name (a container's "host0", a server's "lan0"), with or
// without a default route, still has a local network: with the default prefixes, its links of
// that kind that hold an IPv4 address count then whatever their names; prefixes the person set
// are kept to the letter.
// Addresses of the private network's overlay never count, whatever interface holds them. Plain
// value.
#pragma once

#include "platform/local_network/interfaces.h"

#include <string>
#include <vector>

namespace qm::net {

struct LocalInterfacePolicy {
    static std::vector<std::string> defaultPrefixes() { return {"en", "eth", "wl", "br", "bridge"}; }

    std::vector<std::string> allowedPrefixes = defaultPrefixes();

    // By the link alone: its kind and its name.
    bool counts(const LinkFacts& link) const;
    // Among the links of `list`: by its kind alone when no link of the list counts by name.
    bool counts(const InterfaceList& list, const LinkFacts& link) const;
    bool counts(const InterfaceList& list, const InterfaceAddress& address) const;
    // Up, not loopback, not point-to-point, Ethernet or Wi-Fi, no tunnel driver, and not a
    // container or virtual-machine link by name: what a local network's link may be.
    static bool ofLocalKind(const LinkFacts& link);

    // 10.77.0.0/16 or fd71:6c6d:7265::/48.
    static bool isOverlay(const InterfaceAddress& address);
};

}  // namespace qm::net
