#include "relay/server/upgrade_request.h"

#include <cctype>

namespace qm::relay {

std::variant<UpgradeAccepted, UpgradeRefused> read_upgrade(const UpgradeRequest& request, std::string_view path) {
    if (!request.websocket_upgrade) return UpgradeRefused{426, "This address only takes WebSocket links."};
    std::string_view target = request.target;
    if (target.substr(0, target.find('?')) != path) return UpgradeRefused{404, "No such relay path."};
    const std::string_view authorization = request.authorization;
    constexpr std::string_view scheme = "bearer ";
    bool bearer = authorization.size() > scheme.size();
    for (std::size_t i = 0; bearer && i < scheme.size(); ++i)
        bearer = std::tolower(static_cast<unsigned char>(authorization[i])) == scheme[i];
    const std::string_view room = bearer ? authorization.substr(scheme.size()) : std::string_view{};
    if (room.empty() || room.size() > max_room_name) return UpgradeRefused{401, "A room name is needed."};
    const auto role = parse_role(request.role);
    if (!role) return UpgradeRefused{400, "The role must be host or client."};
    return UpgradeAccepted{room, *role};
}

}  // namespace qm::relay
