// Decides whether the machine's network changed between two observations of its path: it keeps
// a signature of the last one (status, interfaces in order, gateways and addresses sorted, IPv6
// link-local addresses left out) and compares the next with it. The first observation is never
// a change. A plain value; its owner calls it from one thread (the host's main executor).
#pragma once

#include "kit/reach/network_info.h"
#include "platform/local_network/path.h"

#include <optional>
#include <string>
#include <vector>

namespace qm::reach {

class NetworkChange {
public:
    struct Signature {
        std::string status;
        std::vector<std::string> interfaces;  // "<name>/<type>", in the path's order
        std::vector<std::string> gateways;    // sorted
        std::vector<std::string> addresses;   // "<interface>=<address>", sorted
        friend bool operator==(const Signature&, const Signature&) = default;
    };

    static Signature signatureOf(const net::PathSnapshot& path, const std::vector<NetworkInfo::InterfaceAddress>& addresses);

    // Stores the new signature whatever the answer; true when it differs from the previous one.
    bool isChange(const net::PathSnapshot& path, const std::vector<NetworkInfo::InterfaceAddress>& addresses);

private:
    std::optional<Signature> last_;
};

}  // namespace qm::reach
