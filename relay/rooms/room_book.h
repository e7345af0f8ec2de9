// Which relay links meet in which room: a pure value with no I/O, owned by the server's loop.
// A room holds at most one link per role; two links of opposite roles in one room are joined.
// Single-threaded: the server calls it from its one I/O thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qm::relay {

using LinkId = std::uint64_t;

enum class Role : std::uint8_t { host, client };

// "host" or "client"; nothing for any other text.
std::optional<Role> parse_role(std::string_view text);
Role opposite(Role role);

// What the server must do after a link joined a room.
struct JoinOutcome {
    // The link that held the same place before; it is closed with the reason "Replaced".
    std::optional<LinkId> replaced;
    // The replaced link's partner: its session ended with the replaced link, so it is closed too.
    std::optional<LinkId> orphaned;
    // The partner the new link is now joined with; both are told "ready".
    std::optional<LinkId> partner;
};

class RoomBook {
public:
    // Puts `link` into `room` under `role`. A link id must be joined at most once.
    JoinOutcome join(std::string_view room, Role role, LinkId link);
    // Takes `link` out of its room; returns the partner it was joined with, which the server
    // closes as well (a room's session ends with either of its links). Unknown ids: nothing.
    std::optional<LinkId> leave(LinkId link);
    // The joined partner of `link`, if any.
    std::optional<LinkId> partner(LinkId link) const;

    std::size_t room_count() const { return rooms_.size(); }
    std::size_t link_count() const { return places_.size(); }

private:
    struct Room {
        std::optional<LinkId> slot[2];
    };
    struct Place {
        std::string room;
        Role role;
    };
    void vacate(LinkId link);

    std::unordered_map<std::string, Room> rooms_;
    std::unordered_map<LinkId, Place> places_;
};

}  // namespace qm::relay
