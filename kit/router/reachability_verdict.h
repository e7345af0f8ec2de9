// Whether this machine can be reached from the Internet, by which route, at which public
// endpoints, and, when it cannot, why, in a sentence for the person: a pure function of what the
// router mappings and STUN found. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kit/wire/reach_types.h"
#include "kit/router/port_mapping.h"

namespace qm::reach {

struct ReachabilityVerdict {
    struct Inputs {
        std::optional<PortMapping> sessionMapping;
        std::optional<PortMapping> meshMapping;
        std::optional<std::string> stunAddress;
        std::vector<std::string> ipv6;  // this machine's global IPv6 addresses
        std::uint16_t sessionPort = 0;  // carried along; never consulted
        // Whether this machine is on a network at all (a default gateway or an address beside
        // loopback); without one no router was asked, and the reason says so.
        bool connected = true;
        friend bool operator==(const Inputs&, const Inputs&) = default;
    };

    struct Kind {
        enum class Case { reachable, localOnly };
        Case which = Case::localOnly;
        std::string text;  // the route, or the reason
        static Kind reachable(std::string route) { return {Case::reachable, std::move(route)}; }
        static Kind localOnly(std::string reason) { return {Case::localOnly, std::move(reason)}; }
        friend bool operator==(const Kind&, const Kind&) = default;
    };

    struct NATProblem {
        enum class Case { routerBehindAnotherNAT, addressMismatch };
        Case which = Case::routerBehindAnotherNAT;
        std::string router;    // the router's reported public address
        std::string internet;  // addressMismatch only: what STUN saw
        // routerBehindAnotherNAT(routerAddress: "…") or addressMismatch(router: "…", internet: "…")
        std::string description() const;
        friend bool operator==(const NATProblem&, const NATProblem&) = default;
    };

    static constexpr std::string_view twoRoutersReason =
        "Your computer is behind two routers, or your internet provider shares one address between customers "
        "(carrier-grade NAT), so connections from outside can't get in through the router.";
    static constexpr std::string_view carrierGradeReason =
        "Your internet provider shares one address between customers (carrier-grade NAT), so the router can't "
        "accept connections from outside.";
    static constexpr std::string_view noForwardReason =
        "The router didn't allow an automatic port forward. Turn on UPnP or NAT-PMP in the router's settings.";
    static constexpr std::string_view noNetworkReason =
        "This computer isn't connected to a network. Connect it to one and it checks again.";
    static constexpr std::string_view ipv6RouteTail = "works if your router allows incoming IPv6";

    Kind kind;
    std::optional<ReachableEndpoint> mappedEndpoint;
    std::optional<std::string> mappedMeshEndpoint;
    bool reachableFromInternet = false;
    std::optional<NATProblem> natProblem;

    static ReachabilityVerdict decide(const Inputs& inputs);
    friend bool operator==(const ReachabilityVerdict&, const ReachabilityVerdict&) = default;
};

}  // namespace qm::reach
