// Reachability values used by the session protocol and the transports: an address at which a
// Mac is reached, the errors of connection attempts, the local-address test and the relay
// service's base address. Plain values and pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "kit/coding/json_coding.h"

namespace qm::reach {

struct ReachableEndpoint {
    enum class Kind { lan, ipv6, mapped, publicAddress };

    std::string host;
    std::uint16_t port = 0;
    Kind kind = Kind::lan;

    // The kind's place in the order lan, ipv6, mapped, publicAddress (0 to 3).
    int rank() const { return static_cast<int>(kind); }

    static constexpr std::string_view codingName = "ReachableEndpoint";
    static constexpr auto codingFields() {
        using Self = ReachableEndpoint;
        return coding::fieldList(QM_FIELD("host", host), QM_FIELD("port", port), QM_FIELD("kind", kind));
    }
    QM_RECORD_EQUALITY(ReachableEndpoint)
};

// Why a connection attempt failed: no route answered (the addresses tried), or the system
// refused access to the local network.
struct ConnectError {
    enum class Kind { unreachable, localNetworkDenied };
    Kind kind = Kind::unreachable;
    std::vector<std::string> tried;  // unreachable only

    static ConnectError unreachable(std::vector<std::string> tried) { return {Kind::unreachable, std::move(tried)}; }
    static ConnectError localNetworkDenied() { return {Kind::localNetworkDenied, {}}; }
    friend bool operator==(const ConnectError&, const ConnectError&) = default;

    // What the connection's path said when it failed, where the platform tells.
    struct PathState {
        bool unsatisfied = false;
        bool deniedLocalNetwork = false;
    };
    // The policy-denied code of DNS service discovery.
    static constexpr int dnsPolicyDenied = -65570;

    // localNetworkDenied when the path was unsatisfied for local-network denial or the error is
    // the discovery policy refusal; otherwise the error itself.
    static std::variant<ConnectError, std::error_code> classify(std::error_code error, std::optional<PathState> path);
};

}  // namespace qm::reach

namespace qm::coding {
template <>
struct EnumNames<reach::ReachableEndpoint::Kind> {
    static constexpr std::array<std::string_view, 4> names{"lan", "ipv6", "mapped", "publicAddress"};
};
}  // namespace qm::coding
