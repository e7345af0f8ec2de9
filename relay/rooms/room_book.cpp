/*
 * Pairs links by room name and role using two maps that must change together: one leads from a
 * room to its two slots, the other from a link back to its room and role. Joining fills both,
 * leaving clears both for the link and its partner, and a room with two empty slots is erased.
 */
#include "relay/rooms/room_book.h"

namespace qm::relay {

std::optional<Role> parse_role(std::string_view text) {
    if (text == "host") return Role::host;
    if (text == "client") return Role::client;
    return std::nullopt;
}

Role opposite(Role role) { return role == Role::host ? Role::client : Role::host; }

static std::size_t index(Role role) { return role == Role::host ? 0 : 1; }

JoinOutcome RoomBook::join(std::string_view room, Role role, LinkId link) {
    JoinOutcome out;
    auto it = rooms_.try_emplace(std::string(room)).first;
    auto& mine = it->second.slot[index(role)];
    auto& theirs = it->second.slot[index(opposite(role))];
    // With host 1 and client 2 joined, a new host 3 gives replaced 1, orphaned 2 and no partner. A
    // later leave(1) or leave(2) then finds no place and changes nothing.
    if (mine) {
        // A newer link takes the place. If the old one was joined, its partner's session is
        // gone with it; both leave, and the newcomer waits for a fresh partner.
        out.replaced = *mine;
        places_.erase(*mine);
        mine.reset();
        if (theirs) {
            out.orphaned = *theirs;
            places_.erase(*theirs);
            theirs.reset();
        }
    }
    mine = link;
    places_[link] = Place{it->first, role};
    if (theirs) out.partner = *theirs;
    return out;
}

std::optional<LinkId> RoomBook::partner(LinkId link) const {
    auto place = places_.find(link);
    if (place == places_.end()) return std::nullopt;
    auto room = rooms_.find(place->second.room);
    if (room == rooms_.end()) return std::nullopt;
    return room->second.slot[index(opposite(place->second.role))];
}

std::optional<LinkId> RoomBook::leave(LinkId link) {
    // Looked up first, because vacate erases the place that partner reads.
    auto other = partner(link);
    vacate(link);
    if (other) vacate(*other);
    return other;
}

void RoomBook::vacate(LinkId link) {
    auto place = places_.find(link);
    if (place == places_.end()) return;
    auto room = rooms_.find(place->second.room);
    if (room != rooms_.end()) {
        auto& slot = room->second.slot[index(place->second.role)];
        if (slot == link) slot.reset();
        // The place is erased last: it supplies the room's name and the role used above.
        if (!room->second.slot[0] && !room->second.slot[1]) rooms_.erase(room);
    }
    places_.erase(place);
}

}  // namespace qm::relay
