/*
 * Boils a path and the address list down to a signature, which isChange compares with the one kept
 * from its previous call.
 */
#include "kit/reach/network_change.h"

#include <algorithm>
#include <cctype>

namespace qm::reach {

NetworkChange::Signature NetworkChange::signatureOf(const net::PathSnapshot& path,
                                                    const std::vector<NetworkInfo::InterfaceAddress>& addresses) {
    Signature signature;
    signature.status = path.status;
    // Not sorted: a new order of interfaces counts as a change, unlike reordered gateways or
    // addresses.
    for (const auto& interface : path.interfaces) signature.interfaces.push_back(interface.name + "/" + interface.type);
    signature.gateways = path.gateways;
    std::sort(signature.gateways.begin(), signature.gateways.end());
    for (const auto& entry : addresses) {
        std::string lower = entry.address;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Lower case serves this test only, so "FE80::1" is skipped too, while kept addresses
        // retain their spelling.
        if (entry.isIPv6 && lower.rfind("fe80", 0) == 0) continue;
        signature.addresses.push_back(entry.interface + "=" + entry.address);
    }
    std::sort(signature.addresses.begin(), signature.addresses.end());
    return signature;
}

bool NetworkChange::isChange(const net::PathSnapshot& path, const std::vector<NetworkInfo::InterfaceAddress>& addresses) {
    Signature next = signatureOf(path, addresses);
    const bool changed = last_.has_value() && *last_ != next;
    last_ = std::move(next);
    return changed;
}

}  // namespace qm::reach
