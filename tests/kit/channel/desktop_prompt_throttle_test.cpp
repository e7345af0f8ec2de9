/*
 * Drives the throttle with times passed in by hand, so each deadline can be worked out in advance.
 * A granted question returns the moment it lapses, 120 seconds on, and a key that must wait gets
 * nothing. Declined and lapsed questions add strikes, strikes set the length of the wait, and
 * forgive, letIn or a quiet hour undo different parts of that. Every scenario starts with its own
 * throttle, because strikes carry over from call to call.
 */
#include "kit/channel/desktop_prompt_throttle.h"

#include <gtest/gtest.h>

namespace qm::channel {
namespace {

using Throttle = DesktopPromptThrottle;

TEST(DesktopPromptThrottle, KeysGroupBySource) {
    const std::pair<std::optional<std::string_view>, std::string> cases[] = {
        {std::nullopt, "relay"},
        {"", "relay"},
        {"192.168.1.20", "192.168.1.20"},
        {"::FFFF:10.0.0.5", "10.0.0.5"},
        {"2001:db8::1", "20010db800000000::/64"},
        {"2001:db8::2", "20010db800000000::/64"},
        {"fe80::1%en0", "fe80000000000000::/64"},
        {"fd71:6c6d:7265:1::5", "fd71:6c6d:7265:1::5"},
        {"fd71:6c6d:7265:1::6", "fd71:6c6d:7265:1::6"},
        {"mac.local", "mac.local"},
        {"no:such:thing", "no:such:thing"},
    };
    // An IPv4-mapped address loses its prefix and a zone such as %en0 is dropped. The two 2001:db8
    // hosts share their upper 64 bits and so one key, while the fd71:6c6d:7265 addresses stay
    // apart.
    for (const auto& [address, key] : cases) EXPECT_EQ(Throttle::key(address), key) << key;
    // Sessions through relay rooms count against the peer that came, not against one shared key.
    const std::vector<std::uint8_t> one{0x01, 0xab}, other{0x02, 0xcd};
    EXPECT_EQ(Throttle::key(std::nullopt, one), "relay 01ab");
    EXPECT_EQ(Throttle::key("", other), "relay 02cd");
    // A usable address wins over the peer's key, which only counts when the address is absent or
    // empty.
    EXPECT_EQ(Throttle::key("192.168.1.20", one), "192.168.1.20");
}

TEST(DesktopPromptThrottle, OnePeersDeclinesThroughARelayLeaveOtherPeersAlone) {
    const std::vector<std::uint8_t> one(32, 1), other(32, 2);
    Throttle throttle;
    const auto declining = Throttle::key(std::nullopt, one);
    ASSERT_TRUE(throttle.ask(declining, false, 0));
    // One strike at 1 means a wait until 61, so asking at 2 is refused for this peer only.
    throttle.declined(declining, 1);
    EXPECT_EQ(throttle.ask(declining, false, 2), std::nullopt);
    EXPECT_TRUE(throttle.ask(Throttle::key(std::nullopt, other), false, 2));
}

TEST(DesktopPromptThrottle, CooldownDoublesUpToHalfAnHour) {
    // The wait is 60 seconds doubled for each strike after the first: five strikes give 60 × 16 =
    // 960, and six would give 1920 but stop at 1800. Forty strikes must reach the cap without
    // overflowing.
    const std::pair<std::int64_t, double> cases[] = {{0, 60}, {1, 60}, {2, 120}, {5, 960}, {6, 1800}, {40, 1800}};
    for (auto [strikes, wait] : cases) EXPECT_EQ(Throttle::cooldown(strikes), wait) << strikes;
}

TEST(DesktopPromptThrottle, DeclinedAndLapsedQuestionsMakeTheKeyWait) {
    const double T = 1000;
    Throttle declined;
    EXPECT_EQ(declined.ask("k", false, T), T + 120);
    // Asking again while the question is open returns the same deadline; repeating it does not
    // prolong it.
    EXPECT_EQ(declined.ask("k", false, T + 30), T + 120);
    declined.declined("k", T + 40);
    EXPECT_EQ(declined.strikes("k", T + 40), 1);
    EXPECT_EQ(declined.ask("k", false, T + 90), std::nullopt);
    // Declined at T+40 plus 60 is T+100, and the wait is already over at that exact second.
    EXPECT_EQ(declined.ask("k", false, T + 100), T + 220);

    Throttle lapsed;
    EXPECT_EQ(lapsed.ask("k", false, T), T + 120);
    EXPECT_EQ(lapsed.ask("k", false, T + 130), std::nullopt);  // lapsed at T+120, waits until T+180
    EXPECT_EQ(lapsed.strikes("k", T + 130), 1);
    // The strike counts from the lapse at T+120, not from the call at T+130 that noticed it;
    // otherwise the wait would last until T+190.
    EXPECT_EQ(lapsed.ask("k", false, T + 180), T + 300);

    Throttle elsewhere;
    elsewhere.ask("k", false, T);
    EXPECT_EQ(elsewhere.ask("k", true, T + 125), std::nullopt);
    EXPECT_EQ(elsewhere.strikes("k", T + 125), 1);
}

TEST(DesktopPromptThrottle, ForgiveLetInAndQuietReset) {
    const double T = 0;
    Throttle throttle;
    throttle.ask("k", false, T);
    throttle.declined("k", T + 1);  // strike 1, wait until T+61
    EXPECT_EQ(throttle.ask("k", false, T + 61), T + 181);
    throttle.forgive("k");
    // forgive drops the open question without a strike, so this is a new one with a new deadline,
    // but the earlier strike stays.
    EXPECT_EQ(throttle.ask("k", false, T + 62), T + 182);
    EXPECT_EQ(throttle.strikes("k", T + 62), 1);

    // Four strikes; the last wait ends at W. An hour of quiet after W starts afresh.
    Throttle quiet;
    double now = 0;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(quiet.ask("k", false, now));
        quiet.declined("k", now);
        // Steps exactly to the end of each wait: 60 + 120 + 240 + 480 puts W at 900.
        now += Throttle::cooldown(i + 1);
    }
    const double W = now;
    EXPECT_EQ(quiet.strikes("k", W + 3599), 4);
    EXPECT_EQ(quiet.strikes("k", W + 3600), 0);
    quiet.ask("k", false, W + 3600);
    quiet.declined("k", W + 3600);
    EXPECT_EQ(quiet.ask("k", false, W + 3659), std::nullopt);
    // The decline after the reset costs 60 seconds again, as a first strike does.
    EXPECT_TRUE(quiet.ask("k", false, W + 3660));

    Throttle letIn;
    letIn.ask("k", false, T);
    letIn.declined("k", T);
    letIn.ask("k", false, T + 60);
    letIn.declined("k", T + 60);  // two strikes
    letIn.letIn("k");
    // Two strikes would have blocked the key until T+180, so letIn has cleared the wait. The next
    // decline costs 60 seconds and not 240, so the strikes went too.
    EXPECT_EQ(letIn.ask("k", false, T + 61), T + 181);
    letIn.declined("k", T + 62);
    EXPECT_EQ(letIn.ask("k", false, T + 121), std::nullopt);
    EXPECT_TRUE(letIn.ask("k", false, T + 122));
}

TEST(DesktopPromptThrottle, ForgetsIdleKeys) {
    Throttle throttle;
    double now = 0;
    for (int i = 0; i < 10000; ++i) {
        const std::string key = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        throttle.ask(key, false, now);
        throttle.declined(key, now);
        now += 1;
    }
    // Every key's wait ended long ago; a few more calls sweep them away.
    now += 2 * Throttle::quietPeriod;
    for (int i = 0; i < 200; ++i) throttle.strikes("fresh", now);
    // The one entry allowed leaves room for "fresh" itself.
    EXPECT_LE(throttle.size(), 1u);
}

}  // namespace
}  // namespace qm::channel
