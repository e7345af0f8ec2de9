// Bitrate adaptation on a fake clock: the targets of each quality, send budgets at their edges,
// congestion by unanswered ping, by round trip and by backlog, and the steps down and up.
#include <gtest/gtest.h>

#include <vector>

#include "host/sharing/video/bitrate_policy.h"

namespace qm::host::video {
namespace {

// Times are in nanoseconds, so 1000 * ms is one second, while round trips are kept in
// milliseconds: a pong 30 * ms after its tick gives 30.0.
constexpr std::uint64_t ms = 1'000'000;

TEST(BitratePolicy, QualityTargetsAndBudgets) {
    EXPECT_EQ(qualityBitrate(wire::StreamQuality::automatic), 12'000'000);
    EXPECT_EQ(qualityBitrate(wire::StreamQuality::high), 20'000'000);
    EXPECT_EQ(qualityBitrate(wire::StreamQuality::balanced), 8'000'000);
    EXPECT_EQ(qualityBitrate(wire::StreamQuality::dataSaver), 3'000'000);

    struct Row {
        int target;
        std::size_t pending;
        bool over;
    };
    // The edges fit target / 80, a tenth of a second of the target in bytes, with 32,768 as the
    // least: 8,000,000 gives 100,000, while 2,000,000 would give 25,000 and is raised. 2,621,440
    // and 10,485,760 are the targets where the quotient is exactly 32,768 and 131,072. Pending
    // data equal to the budget is still within it.
    for (auto row : {Row{2'000'000, 32'768, false}, Row{2'000'000, 32'769, true}, Row{2'621'440, 32'768, false},
                     Row{2'621'440, 32'769, true}, Row{8'000'000, 100'000, false}, Row{8'000'000, 100'001, true},
                     Row{10'485'759, 131'071, false}, Row{10'485'760, 131'072, false}, Row{10'485'760, 131'073, true}})
        EXPECT_EQ(overBudget(row.pending, row.target), row.over) << row.target << " " << row.pending;
}

TEST(BitratePolicy, ThresholdFollowsTheFloor) {
    // The rows fit the larger of 160 and floor + 80: a floor of 80 just meets 160, and a floor of
    // 100 gives 180. With no floor measured yet, 160 holds.
    EXPECT_EQ(rttThreshold(std::nullopt), 160);
    EXPECT_EQ(rttThreshold(50.0), 160);
    EXPECT_EQ(rttThreshold(80.0), 160);
    EXPECT_EQ(rttThreshold(100.0), 180);
}

// Each row: start target, what the tick sees, the target after it.
TEST(BitratePolicy, CongestedTicksStepDown) {
    struct Row {
        const char* what;
        int target;
        std::optional<double> rtt;
        std::optional<double> floor;
        std::size_t pending;
        bool unanswered;
        int after;
    };
    // A congested tick takes a quarter off, 10,000,000 to 7,500,000, and a value equal to its
    // limit isn't congestion. In the over budget row 12,000,000 / 80 would allow 150,000, so
    // 131,073 being too much shows that the budget stops growing at 131,072.
    for (const Row& row : {
             Row{"unanswered ping", 10'000'000, 20.0, 20.0, 0, true, 7'500'000},
             Row{"rtt over 160", 10'000'000, 161.0, 20.0, 0, false, 7'500'000},
             Row{"rtt at 160", 10'000'000, 160.0, 20.0, 0, false, 10'000'000},
             Row{"floor 100 allows 180", 10'000'000, 179.0, 100.0, 0, false, 10'000'000},
             Row{"floor 100, rtt 181", 10'000'000, 181.0, 100.0, 0, false, 7'500'000},
             Row{"over budget", 12'000'000, 10.0, 10.0, 131'073, false, 9'000'000},
             Row{"2 Mbit/s floors", 2'000'000, std::nullopt, std::nullopt, 0, true, 1'500'000},
             Row{"no pong yet counts as 0 ms", 10'000'000, std::nullopt, std::nullopt, 0, false, 10'000'000},
         }) {
        Adaptation a;
        a.targetBitrate = row.target;
        a.rttMilliseconds = row.rtt;
        a.floorMilliseconds = row.floor;
        // Two, so that a healthy tick leaves 3, one short of a step up, and a congested one
        // visibly resets the count to 0.
        a.healthySamples = 2;
        // A probe still set when tick() runs is a ping without its pong; the value itself is just
        // some earlier time.
        if (row.unanswered) a.probe = 5;
        a.tick(1000 * ms, row.pending);
        EXPECT_EQ(a.targetBitrate, row.after) << row.what;
        EXPECT_EQ(a.healthySamples, row.after == row.target ? 3 : 0) << row.what;
        // Congested or not, the tick leaves its own time as the new outstanding probe, the value a
        // pong must bring back.
        EXPECT_EQ(a.probe, 1000 * ms) << row.what;
    }
}

// A datagram viewer's losses and its key frames' crossings lower its target; nothing else does.
TEST(BitratePolicy, LossAndSlowKeyFramesStepDown) {
    struct Row {
        const char* what;
        int target;
        double crossing;  // ms; negative: none
        bool loss;
        std::vector<double> slowKeyframes;  // bits a second each crossed at
        int after;
    };
    // With an aim of 400 ms, a crossing scales the target by aim / crossing: 500 ms turns
    // 10,000,000 into 8,000,000. A slow key frame's rate is first capped at three quarters of the
    // target: at 8,000,000 a rate of 7,000,000 becomes 6,000,000, but 5,000,000 stands. In both
    // cases the result is then raised to at least half the old target and at least 1,500,000, so
    // 2,500,000 with a rate of 500,000 ends at 1,500,000, not 1,250,000.
    for (const Row& row : {
             Row{"a crossing within the aim", 12'000'000, 400, false, {}, 12'000'000},
             Row{"twice the aim", 12'000'000, 800, false, {}, 6'000'000},
             Row{"a quarter longer", 10'000'000, 500, false, {}, 8'000'000},
             Row{"far past it: halved at most", 12'000'000, 4000, false, {}, 6'000'000},
             Row{"never under the lowest", 2'000'000, 1600, false, {}, 1'500'000},
             Row{"a loss, as congestion", 12'000'000, -1, true, {}, 9'000'000},
             Row{"slow to cross, at a rate below three quarters: to it", 8'000'000, -1, false, {5'000'000}, 5'000'000},
             Row{"slow to cross, at a rate above three quarters: as congestion", 8'000'000, -1, false, {7'000'000},
                 6'000'000},
             Row{"slow to cross at a fraction of the target: halved at most", 12'000'000, -1, false, {900'000},
                 6'000'000},
             Row{"slow to cross twice in a tick: the slower", 8'000'000, -1, false, {7'000'000, 4'500'000, 5'000'000},
                 4'500'000},
             Row{"slow to cross near the lowest: the lowest", 2'500'000, -1, false, {500'000}, 1'500'000},
         }) {
        Adaptation a;
        a.targetBitrate = row.target;
        a.tick(1000 * ms, 0);
        // Answering the ping keeps the next tick from counting it as unanswered, so a drop can
        // come only from what the row sets.
        ASSERT_TRUE(a.pong(1000 * ms, 1030 * ms));
        a.healthySamples = 3;  // the next healthy tick would step up
        if (row.crossing >= 0) a.keyframeCrossed(row.crossing);
        // A crossing past the aim lowers the target at once, without waiting for a tick; losses
        // and slow key frames are checked after the next tick.
        if (row.crossing > keyframeCrossingAim) EXPECT_EQ(a.targetBitrate, row.after) << row.what;
        a.lossSeen = row.loss;
        for (double rate : row.slowKeyframes) a.keyframeSlowToCross(rate);
        a.tick(2000 * ms, 0);
        const bool lowered = row.after < row.target;
        // Rows that lower nothing must step up, which shows the tick was healthy. Where a crossing
        // already lowered the target, the same tick must not add a step, so the count of 3 can't
        // outlive the drop.
        EXPECT_EQ(a.targetBitrate, lowered ? row.after : row.target + bitrateStep) << row.what;
        // A loss or a slow key frame counts once.
        ASSERT_TRUE(a.pong(2000 * ms, 2030 * ms));
        // If the loss were still remembered, 9,000,000 would fall to 6,750,000 here. One more
        // healthy tick is too few for another step up.
        a.tick(3000 * ms, 0);
        EXPECT_EQ(a.targetBitrate, lowered ? row.after : row.target + bitrateStep) << row.what;
    }
}

TEST(BitratePolicy, FourHealthyTicksStepUpToTheCeiling) {
    Adaptation a;
    a.targetBitrate = 19'500'000;
    std::uint64_t now = 0;
    for (int i = 0; i < 3; ++i) {
        now += 1000 * ms;
        a.tick(now, 0);
        // Without this answer the next tick would find its ping outstanding and step down instead
        // of counting as healthy.
        ASSERT_TRUE(a.pong(now, now + 30 * ms));
        EXPECT_EQ(a.targetBitrate, 19'500'000);
    }
    now += 1000 * ms;
    // The fourth healthy tick in a row adds 500,000, landing on 20,000,000, and starts the count
    // anew.
    a.tick(now, 0);
    EXPECT_EQ(a.targetBitrate, 20'000'000);
    EXPECT_EQ(a.healthySamples, 0);
    EXPECT_EQ(a.rttMilliseconds, 30.0);
    EXPECT_EQ(a.floorMilliseconds, 30.0);
}

TEST(BitratePolicy, SilentViewerSettlesAtTheLowest) {
    Adaptation a;
    std::vector<int> seen;
    // From 12,000,000 the quarters taken off reach about 1,602,000 at the eighth tick; the ninth
    // would give about 1,201,000 and is held at 1,500,000. The remaining three show that it stays
    // there.
    for (int i = 1; i <= 12; ++i) {
        a.tick(std::uint64_t(i) * 1000 * ms, 0);
        seen.push_back(a.targetBitrate);
    }
    // The first tick has nothing outstanding; after it every tick finds its ping unanswered.
    EXPECT_EQ(seen[0], 12'000'000);
    EXPECT_EQ(seen[1], 9'000'000);
    EXPECT_EQ(seen[2], 6'750'000);
    EXPECT_EQ(seen.back(), 1'500'000);
}

TEST(BitratePolicy, OnlyTheOutstandingProbeCounts) {
    Adaptation a;
    a.tick(1000 * ms, 0);
    EXPECT_FALSE(a.pong(999 * ms, 1100 * ms));   // stale value
    // Both times are unsigned, so subtracting without this refusal would wrap to a huge round
    // trip. The refused pongs leave the probe outstanding, since the next one is still accepted.
    EXPECT_FALSE(a.pong(1000 * ms, 900 * ms));   // answer before the question
    EXPECT_TRUE(a.pong(1000 * ms, 1200 * ms));
    EXPECT_EQ(a.rttMilliseconds, 200.0);
    EXPECT_FALSE(a.pong(1000 * ms, 1300 * ms));  // answered already
    a.tick(2000 * ms, 0);
    EXPECT_TRUE(a.pong(2000 * ms, 2050 * ms));
    // The newest round trip replaces the last one, with no averaging of 200 and 50, and the floor
    // comes down with it.
    EXPECT_EQ(a.rttMilliseconds, 50.0);
    EXPECT_EQ(a.floorMilliseconds, 50.0);
}

}  // namespace
}  // namespace qm::host::video
