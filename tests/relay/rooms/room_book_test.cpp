/*
 * Checks RoomBook as plain bookkeeping, without sockets: join() puts a numbered link into a named
 * room under a role, and leave() takes it out again. The outcome of a join names the partner met,
 * the link it replaced and the link orphaned by that, while leave() returns the partner whose
 * session ended with it. The last test covers parse_role(), which turns text into a Role.
 */
#include "relay/rooms/room_book.h"

#include <gtest/gtest.h>

namespace qm::relay {
namespace {

TEST(RoomBook, OppositeRolesInOneRoomAreJoined) {
    RoomBook book;
    auto first = book.join("room-a", Role::host, 1);
    EXPECT_FALSE(first.partner);
    EXPECT_FALSE(first.replaced);
    auto second = book.join("room-a", Role::client, 2);
    ASSERT_TRUE(second.partner);
    EXPECT_EQ(*second.partner, 1u);
    EXPECT_EQ(book.partner(1), 2u);
    EXPECT_EQ(book.partner(2), 1u);
    EXPECT_EQ(book.room_count(), 1u);
    EXPECT_EQ(book.link_count(), 2u);
}

TEST(RoomBook, DifferentRoomsOrSameRoleDoNotJoin) {
    RoomBook book;
    book.join("room-a", Role::host, 1);
    EXPECT_FALSE(book.join("room-b", Role::client, 2).partner);
    EXPECT_FALSE(book.partner(1));
    EXPECT_FALSE(book.partner(2));
    EXPECT_EQ(book.room_count(), 2u);
    // Room names are compared exactly: case and trailing blanks matter.
    EXPECT_FALSE(book.join("ROOM-A", Role::client, 3).partner);
    EXPECT_FALSE(book.join("room-a ", Role::client, 4).partner);
}

TEST(RoomBook, NewerLinkReplacesWaitingLink) {
    RoomBook book;
    book.join("r", Role::host, 1);
    auto outcome = book.join("r", Role::host, 2);
    EXPECT_EQ(outcome.replaced, 1u);
    // Link 1 was still waiting, so replacing it leaves no partner behind to orphan.
    EXPECT_FALSE(outcome.orphaned);
    EXPECT_FALSE(outcome.partner);
    // The replaced link's own leave must not evict its successor.
    EXPECT_FALSE(book.leave(1));
    EXPECT_EQ(book.join("r", Role::client, 3).partner, 2u);
}

TEST(RoomBook, ReplacingAJoinedLinkEndsItsPartnersSession) {
    RoomBook book;
    book.join("r", Role::host, 1);
    book.join("r", Role::client, 2);
    auto outcome = book.join("r", Role::client, 3);
    EXPECT_EQ(outcome.replaced, 2u);
    EXPECT_EQ(outcome.orphaned, 1u);
    EXPECT_FALSE(outcome.partner);
    EXPECT_FALSE(book.partner(1));
    // Link 1 is dropped along with link 2 although it never called leave(); only newcomer 3
    // remains, waiting as client.
    EXPECT_EQ(book.link_count(), 1u);
    // The host comes back and meets the newcomer.
    EXPECT_EQ(book.join("r", Role::host, 4).partner, 3u);
}

TEST(RoomBook, LeavingEndsTheRoomForBoth) {
    RoomBook book;
    book.join("r", Role::host, 1);
    book.join("r", Role::client, 2);
    EXPECT_EQ(book.leave(2), 1u);
    EXPECT_EQ(book.room_count(), 0u);
    EXPECT_EQ(book.link_count(), 0u);
    // Link 1 went out with link 2 above, so its own late leave finds nothing, just like the
    // unknown link 99.
    EXPECT_FALSE(book.leave(1));
    EXPECT_FALSE(book.leave(99));
    // The room can be used again from scratch.
    book.join("r", Role::client, 5);
    EXPECT_EQ(book.join("r", Role::host, 6).partner, 5u);
}

TEST(RoomBook, ManyRoomsStayApart) {
    RoomBook book;
    // Hosts take the odd ids and clients the even ones, so no id repeats: room 0 holds links 1 and
    // 2, room 1 holds 3 and 4.
    for (LinkId i = 0; i < 5000; ++i) book.join("room" + std::to_string(i), Role::host, 2 * i + 1);
    for (LinkId i = 0; i < 5000; ++i)
        ASSERT_EQ(book.join("room" + std::to_string(i), Role::client, 2 * i + 2).partner, 2 * i + 1);
    EXPECT_EQ(book.room_count(), 5000u);
    // Only the hosts leave, yet every room goes, because one leave ends the room for both sides.
    for (LinkId i = 0; i < 5000; ++i) book.leave(2 * i + 1);
    EXPECT_EQ(book.room_count(), 0u);
}

TEST(Role, ParsesOnlyTheTwoRoles) {
    EXPECT_EQ(parse_role("host"), Role::host);
    EXPECT_EQ(parse_role("client"), Role::client);
    for (auto text : {"", "Host", "CLIENT", "host ", "viewer"}) EXPECT_FALSE(parse_role(text)) << text;
}

}  // namespace
}  // namespace qm::relay
