#include "relay/server/upgrade_request.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>
#include <string>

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

std::optional<std::array<std::uint8_t, 16>> forwarded_address(std::string_view value) {
    const auto comma = value.rfind(',');
    std::string_view last = comma == std::string_view::npos ? value : value.substr(comma + 1);
    while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
    while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
    if (last.empty() || last.size() > 45) return std::nullopt;  // the longest IPv6 text
    const std::string text(last);
    std::array<std::uint8_t, 16> out{};
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        out[10] = out[11] = 0xff;
        std::memcpy(out.data() + 12, &v4, 4);
        return out;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        std::memcpy(out.data(), &v6, 16);
        return out;
    }
    return std::nullopt;
}

}  // namespace qm::relay
