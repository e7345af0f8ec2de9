#include "platform/local_network/interface_policy.h"

#include <net/if_arp.h>

#include <algorithm>
#include <string_view>

namespace qm::net {
namespace {

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

bool LocalInterfacePolicy::ofLocalKind(const LinkFacts& link) {
    if (!link.up || link.loopback || link.pointToPoint) return false;
    if (link.linkType != ARPHRD_ETHER) return false;
    if (link.driver == "tun" || link.driver == "wireguard") return false;
    for (std::string_view denied : {"veth", "docker", "virbr", "br-"}) {
        if (startsWith(link.name, denied)) return false;
    }
    return true;
}

bool LocalInterfacePolicy::counts(const LinkFacts& link) const {
    if (!ofLocalKind(link)) return false;
    for (const auto& prefix : allowedPrefixes) {
        if (!prefix.empty() && startsWith(link.name, prefix)) return true;
    }
    return false;
}

bool LocalInterfacePolicy::counts(const InterfaceList& list, const LinkFacts& link) const {
    if (counts(link)) return true;
    if (!ofLocalKind(link) || allowedPrefixes != defaultPrefixes()) return false;
    // Only a link that holds an IPv4 address of its own (not a link-local one) stands in: the
    // bare ends of other links stay out.
    const bool addressed = std::any_of(list.addresses.begin(), list.addresses.end(), [&](const InterfaceAddress& a) {
        return a.name == link.name && !a.isIPv6 && !(a.address[0] == 169 && a.address[1] == 254) && !isOverlay(a);
    });
    return addressed &&
           std::none_of(list.links.begin(), list.links.end(), [this](const LinkFacts& other) { return counts(other); });
}

bool LocalInterfacePolicy::counts(const InterfaceList& list, const InterfaceAddress& address) const {
    const LinkFacts* link = list.link(address.name);
    return link != nullptr && counts(list, *link) && !isOverlay(address);
}

bool LocalInterfacePolicy::isOverlay(const InterfaceAddress& address) {
    const auto& a = address.address;
    if (!address.isIPv6) return a[0] == 10 && a[1] == 77;
    return a[0] == 0xfd && a[1] == 0x71 && a[2] == 0x6c && a[3] == 0x6d && a[4] == 0x72 && a[5] == 0x65;
}

}  // namespace qm::net
