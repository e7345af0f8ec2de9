#include "relay/server/upgrade_request.h"

#include "relay/board/board_protocol.h"

#include "relay/server/knock_book.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>
#include <string>

namespace qm::relay {

std::variant<UpgradeAccepted, UpgradeRefused> read_upgrade(const UpgradeRequest& request, std::string_view path) {
    if (!request.websocket_upgrade) return UpgradeRefused{426, "This address only takes WebSocket links."};
    std::string_view target = request.target;
    if (target.substr(0, target.find('?')) != path) return UpgradeRefused{404, "No such relay path."};
    const std::string_view room = bearer_of(request.authorization);
    if (room.empty() || room.size() > max_room_name) return UpgradeRefused{401, "A room name is needed."};
    const auto role = parse_role(request.role);
    if (!role) return UpgradeRefused{400, "The role must be host or client."};
    return UpgradeAccepted{room, *role};
}

std::string_view bearer_of(std::string_view authorization) {
    constexpr std::string_view scheme = "bearer ";
    bool bearer = authorization.size() > scheme.size();
    for (std::size_t i = 0; bearer && i < scheme.size(); ++i)
        bearer = std::tolower(static_cast<unsigned char>(authorization[i])) == scheme[i];
    return bearer ? authorization.substr(scheme.size()) : std::string_view{};
}

std::optional<std::variant<KnockAccepted, UpgradeRefused>> read_knock(const KnockRequest& request) {
    const std::string_view path = request.target.substr(0, request.target.find('?'));
    KnockRoute route;
    if (path == knock_path) {
        if (request.websocket_upgrade) return UpgradeRefused{400, "Knocks are posted or read over HTTP."};
        if (request.method == "POST") route = KnockRoute::post;
        else if (request.method == "GET") route = KnockRoute::get;
        else return UpgradeRefused{405, "Knocks are posted or read."};
    } else if (path == knock_socket_path) {
        if (!request.websocket_upgrade) return UpgradeRefused{426, "This address only takes WebSocket links."};
        route = KnockRoute::socket;
    } else {
        return std::nullopt;
    }
    const std::string_view capability = bearer_of(request.authorization);
    if (!valid_knock_capability(capability)) return UpgradeRefused{401, "A knock capability is needed."};
    return KnockAccepted{route, capability};
}

std::optional<std::variant<BoardRoute, UpgradeRefused>> read_board_route(std::string_view method, bool websocket_upgrade,
                                                                        std::string_view target) {
    const std::string_view path = target.substr(0, target.find('?'));
    if (path == board::watch_path) {
        if (!websocket_upgrade) return UpgradeRefused{426, "This address only takes WebSocket links."};
        return BoardRoute::watch;
    }
    if (path != board::challenge_path && path != board::board_path) return std::nullopt;
    if (websocket_upgrade) return UpgradeRefused{400, "The note board is used over HTTP."};
    if (method != "POST") return UpgradeRefused{405, "The note board takes POST requests."};
    return path == board::challenge_path ? BoardRoute::challenge : BoardRoute::request;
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
