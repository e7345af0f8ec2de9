// A snapshot of the network path as the change detector compares it: "satisfied" while a
// default route exists, the local interfaces in use (the default-route interface first) with
// their kind, and the default gateways. Read afresh on every call; any thread.
#pragma once

#include "platform/local_network/interface_policy.h"

#include <string>
#include <vector>

namespace qm::net {

struct PathInterface {
    std::string name;
    std::string type;  // "wifi", "wiredEthernet" or "other"
    friend bool operator==(const PathInterface&, const PathInterface&) = default;
};

struct PathSnapshot {
    std::string status;  // "satisfied" or "unsatisfied"
    std::vector<PathInterface> interfaces;
    std::vector<std::string> gateways;
};

// The links that count under the policy, the one carrying the preferred default route first,
// the rest in the system's order.
std::vector<const LinkFacts*> localLinks(const InterfaceList& list, const LocalInterfacePolicy& policy,
                                         const std::string& defaultInterface);

PathSnapshot readPath(const LocalInterfacePolicy& policy);

}  // namespace qm::net
