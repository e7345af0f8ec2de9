#include "kit/input/scroll_momentum.h"
#include "kit/wire/scroll_phase.h"

#include <cmath>

#include <gtest/gtest.h>

#include "kit/coding/json_coding.h"
#include "kit/wire/input_types.h"

namespace qm::input {
namespace {

using wire::MacAction;
using H = TrackpadGestures::Horizontal;
using Swipe = TrackpadGestures::Swipe;

TEST(ScrollMomentum, DecaysToTheStopSpeed) {
    ScrollMomentum slow({0, 11.9});
    EXPECT_TRUE(slow.isFinished());
    EXPECT_FALSE(slow.step(0.1));

    ScrollMomentum m({0, 1000});
    EXPECT_FALSE(m.step(0));
    EXPECT_FALSE(m.step(-1));
    EXPECT_EQ(m.velocity(), (ScrollVector{0, 1000}));
    auto moved = m.step(1);
    ASSERT_TRUE(moved);
    EXPECT_NEAR(moved->dy, 194.3, 0.05);
    EXPECT_NEAR(m.velocity().dy, 6, 1e-9);
    EXPECT_TRUE(m.isFinished());
    EXPECT_FALSE(m.step(1));

    // Small steps add up to the same distance as one large step.
    ScrollMomentum a({300, -400}), b({300, -400});
    double sum = 0;
    for (int i = 0; i < 10; ++i) sum += a.step(0.05)->dy;
    EXPECT_NEAR(sum, b.step(0.5)->dy, 1e-9);
    EXPECT_TRUE(ScrollMomentum({NAN, 0}).isFinished());
}

TEST(ScrollPhase, TextFormsAndMomentum) {
    EXPECT_TRUE(isMomentum(ScrollPhase::momentumChanged));
    EXPECT_FALSE(isMomentum(ScrollPhase::ended));
}

TEST(TrackpadGestures, ReadsTheDictionaries) {
    EXPECT_EQ(TrackpadGestures::fromDictionaries({}, {}, {}), TrackpadGestures::macDefaults());
    auto d = TrackpadGestures::macDefaults();
    EXPECT_EQ(d.threeFingerHorizontal, H::spaces);
    EXPECT_TRUE(d.threeFingerVertical && d.pinchForLaunchpad && d.spreadForShowDesktop && d.rightEdgeNotificationCenter);
    EXPECT_FALSE(d.fourFingerVertical || d.appExposeOnDown || d.threeFingerDrag);

    // Three-finger drag turns the three-finger swipes off whatever their keys say.
    auto drag = TrackpadGestures::fromDictionaries(
        {{"TrackpadThreeFingerDrag", std::int64_t{1}}, {"TrackpadThreeFingerHorizSwipeGesture", std::int64_t{2}},
         {"TrackpadThreeFingerVertSwipeGesture", std::int64_t{2}}},
        {}, {});
    EXPECT_EQ(drag.threeFingerHorizontal, H::off);
    EXPECT_FALSE(drag.threeFingerVertical);
    EXPECT_FALSE(drag.action(3, Swipe::left));

    // A present key that is not a number is missing, even with a number in the fallback.
    auto text = TrackpadGestures::fromDictionaries({{"TrackpadFourFingerHorizSwipeGesture", std::string("1")}}, {},
                                                   {{"TrackpadFourFingerHorizSwipeGesture", std::int64_t{1}}});
    EXPECT_EQ(text.fourFingerHorizontal, H::off);
    auto fallback = TrackpadGestures::fromDictionaries({}, {}, {{"TrackpadFourFingerHorizSwipeGesture", 1.0}});
    EXPECT_EQ(fallback.fourFingerHorizontal, H::pages);

    auto all = TrackpadGestures::fromDictionaries(
        {{"TrackpadThreeFingerHorizSwipeGesture", std::int64_t{0}},
         {"TrackpadFourFingerVertSwipeGesture", std::int64_t{2}},
         {"TrackpadFourFingerPinchGesture", std::int64_t{0}},
         {"TrackpadFiveFingerPinchGesture", true},
         {"TrackpadTwoFingerFromRightEdgeSwipeGesture", std::int64_t{2}}},
        {{"showAppExposeGestureEnabled", std::int64_t{1}}},
        {{"TrackpadThreeFingerVertSwipeGesture", std::int64_t{0}}});
    TrackpadGestures want{H::off, H::off, false, true, true, false, true, false, false};
    EXPECT_EQ(all, want);
}

TEST(TrackpadGestures, SwipeActions) {
    auto g = TrackpadGestures::macDefaults();
    g.fourFingerHorizontal = H::pages;
    g.fourFingerVertical = true;
    g.appExposeOnDown = true;
    struct Case {
        int fingers;
        Swipe swipe;
        std::optional<MacAction> want;
    } cases[] = {
        {2, Swipe::left, std::nullopt},           {2, Swipe::up, std::nullopt},
        {3, Swipe::left, MacAction::nextSpace},   {3, Swipe::right, MacAction::previousSpace},
        {5, Swipe::right, MacAction::pageBack},   {4, Swipe::left, MacAction::pageForward},
        {3, Swipe::up, MacAction::missionControl}, {4, Swipe::down, MacAction::appExpose},
    };
    for (const auto& c : cases) EXPECT_EQ(g.action(c.fingers, c.swipe), c.want) << c.fingers;

    auto d = TrackpadGestures::macDefaults();
    EXPECT_FALSE(d.action(3, Swipe::down));  // App Exposé off
    EXPECT_FALSE(d.action(4, Swipe::up));    // four-finger vertical off
    EXPECT_FALSE(d.action(4, Swipe::left));  // four-finger horizontal off
}

TEST(TrackpadGestures, JsonNeedsAllNineKeys) {
    auto g = TrackpadGestures::macDefaults();
    auto bytes = coding::encode(g);
    ASSERT_TRUE(bytes.has_value());
    auto back = coding::decode<TrackpadGestures>(*bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, g);
    std::string text(bytes->begin(), bytes->end());
    const std::string drag = ",\"threeFingerDrag\":false";
    auto pos = text.find(drag);
    ASSERT_NE(pos, std::string::npos) << text;
    text.erase(pos, drag.size());
    EXPECT_FALSE(coding::decode<TrackpadGestures>(
                     coding::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))
                     .has_value());
}

}  // namespace
}  // namespace qm::input
