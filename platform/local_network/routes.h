// The default routes of the main route table, read over rtnetlink (RTM_GETROUTE), standing
// where the platform's route command stood. Read afresh on every call, in the calling thread's
// network namespace. Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm::net {

struct DefaultRoute {
    bool isIPv6 = false;
    std::optional<std::array<std::uint8_t, 16>> gateway;  // IPv4 in the first 4 bytes
    unsigned interfaceIndex = 0;
    std::string interfaceName;
    std::uint32_t metric = 0;

    // The gateway as text; an IPv6 link-local one keeps "%<interface>". Nothing without one.
    std::optional<std::string> gatewayText() const;
};

// Lowest metric first; nothing when the table cannot be read.
std::optional<std::vector<DefaultRoute>> readDefaultRoutes();

}  // namespace qm::net
