#include "core/meet/meeting.h"

#include <gtest/gtest.h>

#include "tests/core/meet/fake_engine.h"

namespace quillmere_net::meet {
namespace {

using std::chrono::seconds;
using test::FakeEngine;
using test::key_of;

const Instant t0 = Instant{} + std::chrono::hours(1);
Instant at(double s) { return t0 + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s)); }

const Key A = key_of(0xa1);
const Key B = key_of(0xb2);
const std::uint8_t packet[] = {0x45, 0, 0, 20};

TEST(MeetMeeting, AnnouncesWhenDueAndOneAndThreeSecondsAfterConnecting) {
    FakeEngine eng;
    eng.peers = {A, B};
    eng.paths[B] = PathKind::direct;  // good direct path: never announces through the room
    Meeting m(false, t0);
    ASSERT_TRUE(m.join(A, t0));
    ASSERT_TRUE(m.join(B, t0));
    m.connected(eng, A, t0);
    m.connected(eng, B, t0);

    std::vector<double> announced;
    for (double s : {0.0, 0.5, 1.0, 2.0, 3.0, 4.0, 10.0, 14.9, 15.0, 16.0, 29.0, 30.0}) {
        eng.log.clear();
        m.tick(eng, at(s));
        if (eng.count("announce a1")) announced.push_back(s);
        EXPECT_EQ(eng.count("announce b2"), 0u) << s;
    }
    EXPECT_EQ(announced, (std::vector<double>{0.0, 1.0, 3.0, 15.0, 30.0}));

    // A room whose link is down does not announce, even when due.
    m.disconnected(eng, A);
    eng.log.clear();
    m.tick(eng, at(45));
    EXPECT_EQ(eng.count("announce a1"), 0u);
}

// Joins (through a send), carries packets, then a good direct path lasts the room's interval.
// Returns the instant the room was left.
double cycle_to_direct(Meeting& m, FakeEngine& eng, double start, bool carry_packets) {
    eng.paths[A] = PathKind::none;
    m.sending(eng, A, at(start));
    m.connected(eng, A, at(start));
    if (carry_packets) m.received(eng, A, packet, at(start));
    const Duration interval = m.room(A)->interval;
    eng.paths[A] = PathKind::direct;
    m.tick(eng, at(start + 1));
    const double leave = start + 1 + std::chrono::duration<double>(interval).count();
    // The host keeps sending, so long intervals are not cut short by the idle limit.
    m.touch(A, at(leave - 1));
    m.tick(eng, at(leave) - std::chrono::nanoseconds(1));
    EXPECT_NE(m.room(A), nullptr) << "left before the interval";
    auto result = m.tick(eng, at(leave));
    EXPECT_EQ(result.left, std::vector<Key>{A});
    return leave;
}

TEST(MeetMeeting, IntervalDoublesWhileDirectPathsKeepTakingOver) {
    FakeEngine eng;
    eng.peers = {A};
    std::vector<long> intervals;
    // Each cycle's interval, read when its room is joined.
    Meeting fresh(true, t0);
    double t = 0;
    for (int i = 0; i < 6; ++i) {
        eng.paths[A] = PathKind::none;
        fresh.sending(eng, A, at(t + 100));
        intervals.push_back(std::chrono::duration_cast<seconds>(fresh.room(A)->interval).count());
        fresh.leave(A);
        t = cycle_to_direct(fresh, eng, t + 100, true);
    }
    EXPECT_EQ(intervals, (std::vector<long>{60, 120, 240, 480, 960, 960}));

    // A join 300 s after the last leave starts over.
    eng.paths[A] = PathKind::none;
    fresh.sending(eng, A, at(t + 300));
    EXPECT_EQ(fresh.room(A)->interval, seconds(60));
    fresh.leave(A);

    // A room that carried nothing leaves no memory.
    Meeting quiet(true, t0);
    t = cycle_to_direct(quiet, eng, 100, false);
    eng.paths[A] = PathKind::none;
    quiet.sending(eng, A, at(t + 50));
    EXPECT_EQ(quiet.room(A)->interval, seconds(60));
}

TEST(MeetMeeting, PathTroubleJoinsAfterThreeSecondsOrEightWhenALighthouseMayHelp) {
    FakeEngine eng;
    eng.peers = {A, B};
    eng.helpers = {B};
    Meeting m(true, t0);

    std::map<Key, double> joined_at;
    for (double s = 0; s <= 10; s += 0.5) {
        for (const Key& k : m.tick(eng, at(s)).joined) joined_at.emplace(k, s);
    }
    EXPECT_EQ(joined_at[A], 3.0);
    EXPECT_EQ(joined_at[B], 8.0);
    EXPECT_TRUE(m.room(A)->speculative);
    EXPECT_GT(eng.count("ensure b2"), 0u);
    EXPECT_EQ(eng.count("ensure a1"), 0u);

    // A path that is only in doubt needs help too; a healthy relayed path does not.
    FakeEngine other;
    const Key C = key_of(0xc3), D = key_of(0xd4);
    other.peers = {C, D};
    other.paths[C] = PathKind::direct;
    other.in_doubt = {C};
    other.paths[D] = PathKind::relayed;
    Meeting n(true, t0);
    for (double s = 0; s <= 10; s += 1) n.tick(other, at(s));
    EXPECT_EQ(n.rooms(), std::vector<Key>{C});
}

TEST(MeetMeeting, IdleSpeculativeRoomsHoldThePeerOffLongerEachTime) {
    FakeEngine eng;
    eng.peers = {A};
    Meeting m(true, t0);

    std::vector<long> holds;
    double s = 0;
    for (int round = 0; round < 4; ++round) {
        // Trouble until a room is joined, then idle until it is left.
        std::optional<double> joined, left;
        while (!left) {
            auto r = m.tick(eng, at(s));
            if (!r.joined.empty()) joined = s;
            if (!r.left.empty()) left = s;
            s += 1;
            ASSERT_LT(s, 20000);
        }
        ASSERT_TRUE(joined);
        EXPECT_EQ(*left - *joined, 120.0);
        auto again = m.again_at(A);
        ASSERT_TRUE(again);
        holds.push_back(std::chrono::duration_cast<seconds>(*again - at(*left)).count());
        // Nothing is joined while the hold lasts.
        EXPECT_TRUE(m.tick(eng, *again - seconds(1)).joined.empty());
        s = std::chrono::duration<double>(*again - t0).count();
    }
    EXPECT_EQ(holds, (std::vector<long>{300, 600, 1200, 1200}));

    // Trouble counts from the end of the hold: the join comes 3 s after it.
    std::optional<double> joined;
    for (double u = s; u < s + 10 && !joined; u += 1)
        if (!m.tick(eng, at(u)).joined.empty()) joined = u;
    ASSERT_TRUE(joined);
    EXPECT_EQ(*joined - s, 3.0);

    // A room that carried packets holds the peer off for an hour.
    m.connected(eng, A, at(*joined));
    m.received(eng, A, packet, at(*joined));
    auto r = m.tick(eng, at(*joined + 120));
    ASSERT_EQ(r.left, std::vector<Key>{A});
    EXPECT_EQ(*m.again_at(A) - at(*joined + 120), seconds(3600));

    // A good direct path lifts the hold.
    eng.paths[A] = PathKind::direct;
    m.tick(eng, at(*joined + 121));
    EXPECT_FALSE(m.again_at(A));
}

TEST(MeetMeeting, IdleLimitDependsOnWhetherTheHostSentThroughTheRoom) {
    FakeEngine eng;
    eng.peers = {A};
    Meeting m(true, t0);
    // Speculative (joined by trouble) with packets: 120 s.
    for (double s = 0; s <= 3; s += 1) m.tick(eng, at(s));
    ASSERT_TRUE(m.room(A) && m.room(A)->speculative);
    m.connected(eng, A, at(3));
    m.received(eng, A, packet, at(3));
    EXPECT_TRUE(m.tick(eng, at(122)).left.empty());
    EXPECT_EQ(m.tick(eng, at(123)).left, std::vector<Key>{A});

    // Sent through, with packets: 900 s after the last send.
    Meeting n(true, t0);
    n.sending(eng, A, at(0));
    n.connected(eng, A, at(0));
    n.received(eng, A, packet, at(0));
    n.sending(eng, A, at(100));
    EXPECT_TRUE(n.tick(eng, at(999)).left.empty());
    EXPECT_EQ(n.tick(eng, at(1000)).left, std::vector<Key>{A});
    EXPECT_EQ(eng.count("closed a1"), 2u);
}

TEST(MeetMeeting, SendingJoinsOnlyWithoutAHealthyPathAndIgnoresHolds) {
    FakeEngine eng;
    eng.peers = {A};
    Meeting m(true, t0);
    for (PathKind healthy : {PathKind::direct, PathKind::relayed}) {
        eng.paths[A] = healthy;
        EXPECT_FALSE(m.sending(eng, A, t0));
        EXPECT_EQ(m.room(A), nullptr);
        EXPECT_EQ(eng.count("opening a1"), 0u);
    }

    // Build a hold: a speculative room left idle.
    eng.paths[A] = PathKind::none;
    double s = 0;
    while (!m.again_at(A)) m.tick(eng, at(s++));
    ASSERT_EQ(m.room(A), nullptr);

    EXPECT_TRUE(m.sending(eng, A, at(s)));
    ASSERT_NE(m.room(A), nullptr);
    EXPECT_FALSE(m.room(A)->speculative);
    EXPECT_EQ(eng.count("opening a1"), 1u);
    // A second send only marks the room active (and reports the opening again).
    EXPECT_FALSE(m.sending(eng, A, at(s + 5)));
    EXPECT_EQ(m.room(A)->active_at, at(s + 5));
}

TEST(MeetMeeting, PacketsPassOnlyThroughConnectedRooms) {
    FakeEngine eng;
    Meeting m(false, t0);
    m.received(eng, A, packet, t0);  // no room
    m.join(A, t0);
    m.received(eng, A, packet, t0);  // not connected
    EXPECT_TRUE(eng.received.empty());
    EXPECT_FALSE(m.room(A)->received);
    m.connected(eng, A, t0);
    m.received(eng, A, packet, t0);
    m.disconnected(eng, A);
    m.received(eng, A, packet, t0);
    EXPECT_EQ(eng.received.size(), 1u);
    EXPECT_TRUE(m.room(A)->received);
    EXPECT_EQ(eng.log, (std::vector<std::string>{"ready a1", "closed a1"}));

    // A reconnected engine learns the connected rooms again.
    m.connected(eng, A, t0);
    FakeEngine fresh;
    m.attach(fresh, t0);
    EXPECT_EQ(fresh.log, std::vector<std::string>{"ready a1"});
}

TEST(MeetMeeting, StandingRoomsFollowTheWantedSetOnly) {
    FakeEngine eng;
    eng.peers = {A, B};
    Meeting m(false, t0);
    m.join(A, t0);
    m.join(B, t0);
    for (double s = 0; s < 5000; s += 250) {
        auto r = m.tick(eng, at(s));
        EXPECT_TRUE(r.joined.empty() && r.left.empty());
    }
    EXPECT_EQ(m.keep_only({B}), std::vector<Key>{A});
    EXPECT_EQ(m.rooms(), std::vector<Key>{B});
    EXPECT_EQ(m.keep_only({}), std::vector<Key>{B});
    EXPECT_TRUE(m.rooms().empty());
}

TEST(MeetMeeting, NetworkChangeReopensEveryRoomAndClearsHolds) {
    FakeEngine eng;
    eng.peers = {A, B};
    Meeting m(true, t0);
    m.sending(eng, B, at(0));
    double s = 0;
    while (!m.again_at(A)) m.tick(eng, at(s++));  // A held off
    m.tick(eng, at(s + 200));                     // B idle-left? it was sent through: 120 s limit, no packets
    m.sending(eng, B, at(s + 200));
    for (double u = 0; u <= 3; u += 1) m.tick(eng, at(s + 301 + u));
    ASSERT_TRUE(m.room(A) && m.room(A)->speculative);
    m.connected(eng, A, at(s + 305));

    eng.log.clear();
    auto reopened = m.network_changed(eng, at(s + 310));
    EXPECT_EQ(reopened, (std::vector<Key>{A, B}));
    EXPECT_EQ(eng.log, (std::vector<std::string>{"closed a1", "opening a1", "closed b2", "opening b2"}));
    EXPECT_FALSE(m.room(A)->connected);
    EXPECT_EQ(m.room(A)->active_at, at(s + 310));  // speculative: counted from now
    EXPECT_FALSE(m.again_at(A));
}

}  // namespace
}  // namespace quillmere_net::meet
