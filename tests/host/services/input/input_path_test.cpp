#include "host/services/input/input_path.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "host/services/input/event_poster.h"
#include "kit/runtime/manual_executor.h"
#include "kit/wire/input_messages.h"
#include "platform/input/recording_injector.h"

namespace qm::host {
namespace {

using platform_input::RecordingInjector;
using wire::KeyModifiers;
using wire::MouseButton;
namespace msg = wire::msg;
using Calls = std::vector<RecordingInjector::Call>;
using namespace std::chrono_literals;

constexpr InputPath::ChannelKey phone = 1, other = 2;
constexpr unsigned xLetterA = 38;

struct InputPathTest : ::testing::Test {
    runtime::ManualExecutor executor;
    RecordingInjector injector;
    EventPoster poster{injector, [](std::string_view) {}};
    std::map<InputPath::ChannelKey, InputPath::Gate> gates;
    InputPath path{poster, executor};

    InputPathTest() {
        gates[phone] = {true, true, 1};
        path.setChannel(phone, {0, 0, 1280, 720});
        injector.clear();
    }
    void handle(InputPath::ChannelKey channel, const wire::WireMessage& message) {
        path.handle(channel, message, gates[channel]);
    }
    // The host server's repeat timer: a tick every 0.015 s of the executor's clock.
    void run(std::chrono::milliseconds span) {
        while (span > 0ms) {
            const auto step = std::min(span, 15ms - sinceTick);
            executor.advance(step);
            span -= step;
            sinceTick += step;
            if (sinceTick == 15ms) {
                sinceTick = 0ms;
                path.tick();
            }
        }
    }
    std::chrono::milliseconds sinceTick{0};
};

TEST_F(InputPathTest, GatesByControlMapperAndVideo) {
    handle(phone, msg::PointerMove{0.5, 0.5});
    EXPECT_EQ(injector.inputCalls(), (Calls{RecordingInjector::move(640, 360)}));
    EXPECT_EQ(path.inputCount(), 1u);

    // Without control: nothing posted, nothing counted.
    gates[phone].mayControl = false;
    injector.clear();
    handle(phone, msg::KeyDown{0, {}});
    handle(phone, msg::KeyUp{0, {}});
    EXPECT_TRUE(injector.inputCalls().empty());
    EXPECT_EQ(path.inputCount(), 1u);

    // Without a mapper: nothing.
    gates[other] = {true, true, 2};
    handle(other, msg::PointerMove{0.1, 0.1});
    EXPECT_TRUE(injector.inputCalls().empty());

    // Video stopped: releases still go through, presses do not.
    gates[phone] = {true, true, 1};
    handle(phone, msg::MouseDown{MouseButton::left});
    gates[phone].streaming = false;
    injector.clear();
    handle(phone, msg::MouseDown{MouseButton::right});
    handle(phone, msg::MouseUp{MouseButton::left});
    EXPECT_EQ(injector.inputCalls(), (Calls{RecordingInjector::move(640, 360), RecordingInjector::mouse(1, false)}));
    // A message that is not input passes the gate and counts.
    gates[phone].streaming = true;
    auto before = path.inputCount();
    handle(phone, msg::SetSmartClick{true});
    EXPECT_EQ(path.inputCount(), before + 1);
}

TEST_F(InputPathTest, RelativeMovesFollowTheRealPointerOnlyWithTwoChannels) {
    handle(phone, msg::PointerMove{0, 0});
    injector.location = {500, 500};  // the local user moved it
    injector.clear();
    handle(phone, msg::PointerDelta{1, 0});
    EXPECT_EQ(injector.inputCalls(), (Calls{RecordingInjector::move(1, 0)}));
    gates[phone].activeChannels = 2;
    injector.location = {500, 500};
    injector.clear();
    handle(phone, msg::PointerDelta{1, 0});
    EXPECT_EQ(injector.inputCalls(), (Calls{RecordingInjector::move(501, 500)}));
}

TEST_F(InputPathTest, OneRepeaterTickedByTheServerAndStoppedBySourceSwitches) {
    handle(phone, msg::KeyDown{0, {}});
    injector.clear();
    run(440ms);
    EXPECT_TRUE(injector.inputCalls().empty());
    run(560ms);  // 1.0 s: repeats at 0.45, 0.485, ... 0.975
    EXPECT_EQ(poster.repeatsPosted(), 16u);
    path.clearRepeat();
    auto repeats = poster.repeatsPosted();
    run(1s);
    EXPECT_EQ(poster.repeatsPosted(), repeats);
    // A key-up ends a repeat.
    handle(phone, msg::KeyDown{1, {}});
    run(500ms);
    handle(phone, msg::KeyUp{1, {}});
    repeats = poster.repeatsPosted();
    run(1s);
    EXPECT_EQ(poster.repeatsPosted(), repeats);
}

TEST_F(InputPathTest, EndingPostsTheReleaseLastAndNothingAfter) {
    handle(phone, msg::PointerMove{0, 0.5});
    handle(phone, msg::KeyDown{0, {}});
    for (int i = 0; i < 10000; ++i) handle(phone, msg::PointerDelta{1, 0});
    EXPECT_EQ(injector.location, (platform_input::PointerLocation{1279, 360}));
    EXPECT_EQ(path.inputCount(), 10002u);

    injector.clear();
    path.endChannel(phone);
    handle(phone, msg::KeyDown{4, {}});
    EXPECT_EQ(injector.inputCalls(), (Calls{RecordingInjector::press(xLetterA, false)}));
    EXPECT_FALSE(path.hasChannel(phone));
}

TEST_F(InputPathTest, ASourceSwitchReleasesTheOldMapper) {
    handle(phone, msg::MouseDown{MouseButton::left});
    injector.clear();
    path.setChannel(phone, {0, 0, 640, 480});
    auto calls = injector.inputCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), RecordingInjector::mouse(1, false));
    injector.clear();
    handle(phone, msg::PointerMove{1, 1});
    EXPECT_EQ(injector.inputCalls(), (Calls{RecordingInjector::move(639, 479)}));
}

TEST_F(InputPathTest, ReleasingHeldInputKeepsTheMappers) {
    gates[other] = {true, true, 2};
    path.setChannel(other, {0, 0, 1280, 720});
    handle(phone, msg::MouseDown{MouseButton::left});
    handle(other, msg::MouseDown{MouseButton::right});
    injector.clear();

    // The release of each button comes last, after the move to where the device left the pointer.
    path.releaseHeld(other);
    auto calls = injector.inputCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), RecordingInjector::mouse(3, false));
    EXPECT_EQ(std::count(calls.begin(), calls.end(), RecordingInjector::mouse(1, false)), 0);
    injector.clear();
    path.releaseHeld(other);  // nothing held any more
    EXPECT_TRUE(injector.inputCalls().empty());

    path.releaseHeld();
    calls = injector.inputCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), RecordingInjector::mouse(1, false));
    injector.clear();
    EXPECT_TRUE(path.hasChannel(phone) && path.hasChannel(other));
    EXPECT_EQ(path.screenOf(other)->width, 1280);
    EXPECT_FALSE(path.screenOf(3));
    handle(phone, msg::PointerMove{0, 0});
    EXPECT_EQ(injector.inputCalls(), (Calls{RecordingInjector::move(0, 0)}));
}

}  // namespace
}  // namespace qm::host
