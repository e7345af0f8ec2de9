#include "platform/local_network/path.h"

#include "platform/local_network/routes.h"

#include <net/if_arp.h>

namespace qm::net {

std::vector<const LinkFacts*> localLinks(const InterfaceList& list, const LocalInterfacePolicy& policy,
                                         const std::string& defaultInterface) {
    std::vector<const LinkFacts*> links;
    for (const auto& link : list.links) {
        if (!policy.counts(list, link)) continue;
        if (link.name == defaultInterface) {
            links.insert(links.begin(), &link);
        } else {
            links.push_back(&link);
        }
    }
    return links;
}

PathSnapshot readPath(const LocalInterfacePolicy& policy) {
    PathSnapshot path;
    const auto routes = readDefaultRoutes();
    const bool hasDefault = routes && !routes->empty();
    path.status = hasDefault ? "satisfied" : "unsatisfied";
    std::string defaultInterface;
    if (hasDefault) {
        defaultInterface = routes->front().interfaceName;
        for (const auto& route : *routes) {
            if (auto text = route.gatewayText()) path.gateways.push_back(*text);
        }
    }
    if (const auto list = readInterfaces()) {
        for (const LinkFacts* link : localLinks(*list, policy, defaultInterface)) {
            std::string type = "other";
            if (link->wireless) {
                type = "wifi";
            } else if (link->linkType == ARPHRD_ETHER) {
                type = "wiredEthernet";
            }
            path.interfaces.push_back({link->name, type});
        }
    }
    return path;
}

}  // namespace qm::net
