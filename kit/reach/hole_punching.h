// Whether a phone on another network is likely to reach this computer directly, without a port
// forward: judged from whether the note board phones find it through is available and the kind
// of NAT the private-network node observed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::reach::HolePunching {

struct Outlook {
    enum class Case { blocked, likely, unknown };
    Case which = Case::unknown;
    std::string reason;  // for blocked: what the user can do
    friend bool operator==(const Outlook&, const Outlook&) = default;
};

inline constexpr std::string_view explanation =
    "Your phone finds this computer through the relay's note board and connects straight to it, so no port "
    "forward is needed. Very strict networks may need another of your computers to relay.";
inline constexpr std::string_view blockedReason =
    "Your router gives each connection a different outside port, which stops phones on other networks from getting "
    "in. Turn on UPnP or NAT-PMP in the router's settings, or let another of your computers relay.";

// The NAT kinds are compared exactly; any other text, or no note board, says nothing.
Outlook outlook(bool noteBoard, const std::optional<std::string>& natKind);

}  // namespace qm::reach::HolePunching
