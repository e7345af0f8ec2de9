#include "kit/router/reachability_verdict.h"

#include "kit/reach/network_info.h"

namespace qm::reach {

std::string ReachabilityVerdict::NATProblem::description() const {
    if (which == Case::routerBehindAnotherNAT) return "routerBehindAnotherNAT(routerAddress: \"" + router + "\")";
    return "addressMismatch(router: \"" + router + "\", internet: \"" + internet + "\")";
}

ReachabilityVerdict ReachabilityVerdict::decide(const Inputs& in) {
    std::optional<std::string> routerAddress;
    if (in.sessionMapping && in.sessionMapping->externalAddress) routerAddress = in.sessionMapping->externalAddress;
    else if (in.meshMapping && in.meshMapping->externalAddress) routerAddress = in.meshMapping->externalAddress;
    const auto& stun = in.stunAddress;

    ReachabilityVerdict v;
    std::optional<std::string> publicAddress;
    if (routerAddress) {
        if (NetworkInfo::isLocal(*routerAddress)) {
            v.natProblem = NATProblem{NATProblem::Case::routerBehindAnotherNAT, *routerAddress, {}};
        } else if (stun && *stun != *routerAddress) {
            v.natProblem = NATProblem{NATProblem::Case::addressMismatch, *routerAddress, *stun};
        } else {
            publicAddress = routerAddress;
        }
    } else if (stun && !NetworkInfo::isLocal(*stun)) {
        publicAddress = stun;
    }

    if (publicAddress && in.sessionMapping)
        v.mappedEndpoint = ReachableEndpoint{*publicAddress, in.sessionMapping->externalPort, ReachableEndpoint::Kind::mapped};
    if (publicAddress && in.meshMapping)
        v.mappedMeshEndpoint = *publicAddress + ":" + std::to_string(in.meshMapping->externalPort);
    v.reachableFromInternet = v.mappedMeshEndpoint.has_value() || !in.ipv6.empty();

    if (v.mappedEndpoint) {
        const char* method = in.sessionMapping->method == PortMapping::Method::natPMP ? "NAT-PMP" : "UPnP";
        v.kind = Kind::reachable("router port " + std::to_string(in.sessionMapping->externalPort) + " (" + method +
                                 "), public address " + *publicAddress);
    } else if (!in.ipv6.empty()) {
        const auto n = in.ipv6.size();
        v.kind = Kind::reachable("IPv6 (" + std::to_string(n) + (n == 1 ? " address); " : " addresses); ") +
                                 std::string(ipv6RouteTail));
    } else if (v.natProblem) {
        v.kind = Kind::localOnly(std::string(twoRoutersReason));
    } else if (stun && NetworkInfo::isLocal(*stun)) {
        v.kind = Kind::localOnly(std::string(carrierGradeReason));
    } else if (!in.connected) {
        v.kind = Kind::localOnly(std::string(noNetworkReason));
    } else {
        v.kind = Kind::localOnly(std::string(noForwardReason));
    }
    return v;
}

}  // namespace qm::reach
