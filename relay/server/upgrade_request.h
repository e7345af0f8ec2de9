// How the relay answers a link's HTTP upgrade request: the room and role the link joins, or the
// status and text it is refused with. Pure; no I/O; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "relay/rooms/room_book.h"

namespace qm::relay {

// The most header bytes read before a request is given up (it carries no body).
inline constexpr std::size_t max_upgrade_header = 8192;
// Room names are 43 characters; anything up to this is accepted as a name.
inline constexpr std::size_t max_room_name = 256;

// What the answer depends on, as views into the caller's parsed request.
struct UpgradeRequest {
    bool websocket_upgrade = false;  // a GET that asks to switch to WebSocket
    std::string_view target;
    std::string_view authorization;  // the Authorization header, empty when absent
    std::string_view role;           // the X-Quillmere-Role header, empty when absent
};

struct UpgradeAccepted {
    std::string_view room;  // a view into the request's Authorization value
    Role role;
};

struct UpgradeRefused {
    unsigned status;        // the HTTP status code
    std::string_view text;  // the body, without its final line break
};

// The first reason to refuse, in the order: not an upgrade, another path than `path` (a query
// is ignored), no "Bearer <room>" credential (the scheme in any case), an unknown role.
std::variant<UpgradeAccepted, UpgradeRefused> read_upgrade(const UpgradeRequest& request, std::string_view path);

// The bearer credential of an Authorization value ("Bearer <text>", the scheme in any case);
// empty when there is none.
std::string_view bearer_of(std::string_view authorization);

// The knock routes, beside the links' path: POST and GET of "/v1/knock", WebSocket "/v1/knock4".
inline constexpr std::string_view knock_path = "/v1/knock";
inline constexpr std::string_view knock_socket_path = "/v1/knock4";

enum class KnockRoute { post, get, socket };

struct KnockRequest {
    std::string_view method;  // as the request line has it
    bool websocket_upgrade = false;
    std::string_view target;
    std::string_view authorization;
};

struct KnockAccepted {
    KnockRoute route;
    std::string_view capability;  // a view into the request's Authorization value
};

// Nothing when the target (without its query) is not a knock path; otherwise the route taken
// or the first reason to refuse: the wrong kind of request for the path, then no valid
// capability (43 URL-safe Base64 characters).
std::optional<std::variant<KnockAccepted, UpgradeRefused>> read_knock(const KnockRequest& request);

// The note board's routes (relay/board/board_protocol.h): POST "/v1/board/challenge", POST
// "/v1/board" and the WebSocket "/v1/board/watch".
enum class BoardRoute { challenge, request, watch };

// Nothing when the target (without its query) is not a board path; otherwise the route or the
// reason to refuse the wrong kind of request.
std::optional<std::variant<BoardRoute, UpgradeRefused>> read_board_route(std::string_view method, bool websocket_upgrade,
                                                                        std::string_view target);

// The client address a proxy wrote into X-Forwarded-For (`value`: the header's last line): its
// last comma-separated entry without surrounding blanks, as 16 bytes (IPv4 as IPv4-mapped
// IPv6). Nothing when that entry is not a numeric IP address.
std::optional<std::array<std::uint8_t, 16>> forwarded_address(std::string_view value);

}  // namespace qm::relay
