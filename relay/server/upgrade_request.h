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

// The client address a proxy wrote into X-Forwarded-For (`value`: the header's last line): its
// last comma-separated entry without surrounding blanks, as 16 bytes (IPv4 as IPv4-mapped
// IPv6). Nothing when that entry is not a numeric IP address.
std::optional<std::array<std::uint8_t, 16>> forwarded_address(std::string_view value);

}  // namespace qm::relay
