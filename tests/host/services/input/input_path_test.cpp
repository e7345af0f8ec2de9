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

// A viewing computer on the same road: what its policy refuses posts nothing, is counted and is
// said once per reason, as a phone's is; what passes is posted without the host's key repeat (its
// own keyboard repeats) and lands where it pointed, whoever else is connected; the phones letting
// go leaves what it holds.
TEST_F(InputPathTest, AViewingComputerTravelsTheSameRoadUnderItsOwnPolicy) {
    std::vector<std::string> logged;
    InputPath road{poster, executor, [&](std::string_view line) { logged.emplace_back(line); }};
    constexpr InputPath::ChannelKey computer = 3;
    const InputPath::Gate open{true, true, 2};
    road.setChannel(phone, {0, 0, 1280, 720}, input::InputSender::phone, "Pocket");
    road.setChannel(computer, {0, 0, 1280, 720}, input::InputSender::viewingComputer, "Studio");
    injector.clear();

    const std::vector<wire::WireMessage> refused{
        msg::PointerMove{1.5, 0.5}, msg::PointerMove{0.2, 2}, msg::PointerDelta{5, 5},
        msg::KeyDown{300, {}},      msg::KeyUp{65535, {}},    msg::TypeText{std::string(16385, 'x')},
    };
    for (const auto& message : refused) road.handle(computer, message, open);
    EXPECT_TRUE(injector.inputCalls().empty());
    EXPECT_EQ(road.inputCount(), 0u);
    EXPECT_EQ(road.refusedCount(), refused.size());
    EXPECT_EQ(logged, (std::vector<std::string>{
                          "input: Studio's pointerMove refused: a position outside the screen",
                          "input: Studio's pointerDelta refused: not input this sender sends",
                          "input: Studio's keyDown refused: a key code no keyboard has",
                          "input: Studio's typeText refused: a text past its bound",
                      }));
    // The key code and the text the phone may not send either, refused the same way.
    road.handle(phone, msg::KeyDown{300, {}}, open);
    road.handle(phone, msg::TypeText{std::string(16385, 'x')}, open);
    EXPECT_TRUE(injector.inputCalls().empty());
    EXPECT_EQ(road.refusedCount(), refused.size() + 2);
    EXPECT_EQ(std::vector(logged.end() - 2, logged.end()),
              (std::vector<std::string>{"input: Pocket's keyDown refused: a key code no keyboard has",
                                        "input: Pocket's typeText refused: a text past its bound"}));

    // Pointed, then clicked after the local user moved the pointer: the click is where it pointed.
    road.handle(computer, msg::PointerMove{0.5, 0.5}, open);
    injector.location = {100, 100};
    injector.clear();
    road.handle(computer, msg::MouseDown{MouseButton::left}, open);
    auto calls = injector.inputCalls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), RecordingInjector::move(100, 100)), 0);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), RecordingInjector::mouse(1, true));
    EXPECT_EQ(injector.location, (platform_input::PointerLocation{640, 360}));

    // A held key is not repeated here.
    road.handle(computer, msg::KeyDown{0, {}}, open);
    for (int i = 0; i < 70; ++i) {
        executor.advance(15ms);
        road.tick();
    }
    EXPECT_EQ(poster.repeatsPosted(), 0u);
    EXPECT_EQ(road.inputCount(), 3u);

    // The phones let go; the computer keeps its button and key until it lets go itself.
    injector.clear();
    road.releaseHeld(input::InputSender::phone);
    EXPECT_TRUE(injector.inputCalls().empty());
    road.releaseHeld(input::InputSender::viewingComputer);
    calls = injector.inputCalls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), RecordingInjector::mouse(1, false)), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), RecordingInjector::press(xLetterA, false)), 1);
}

}  // namespace
}  // namespace qm::host
