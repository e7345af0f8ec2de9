#include "kit/input/macro_runner.h"
#include "kit/input/macro_step.h"
#include "kit/runtime/manual_executor.h"

#include <gtest/gtest.h>

#include "tests/kit/input/json_bytes.h"

#include <cmath>
#include <limits>
#include <string>

namespace qm::input {
namespace {

using namespace std::chrono_literals;
using wire::KeyModifiers;
using wire::MacAction;
using wire::WireMessage;

const coding::Uuid snippetId = *coding::Uuid::parse("00000000-0000-4000-8000-00000000000A");

TEST(MacroStep, JsonForms) {
    const std::pair<MacroStep, const char*> cases[] = {
        {MacroStep::keys(8, KeyModifiers(KeyModifiers::command)), R"({"keys":{"keyCode":8,"modifiers":8}})"},
        {MacroStep::keys(256, KeyModifiers(0x41)), R"({"keys":{"keyCode":256,"modifiers":65}})"},
        {MacroStep::action(MacAction::missionControl), R"({"action":{"_0":"missionControl"}})"},
        {MacroStep::text("h\xC3\xA9llo"), R"({"text":{"_0":"h\u00e9llo"}})"},
        {MacroStep::snippet(snippetId), R"({"snippet":{"id":"00000000-0000-4000-8000-00000000000A"}})"},
        {MacroStep::launchApp("com.apple.Safari", "Safari"), R"({"launchApp":{"bundleID":"com.apple.Safari","name":"Safari"}})"},
        {MacroStep::wait(1.5), R"({"wait":{"seconds":1.5}})"},
    };
    for (const auto& [step, expected] : cases) {
        const auto written = coding::encode(step);
        ASSERT_TRUE(written);
        // The writer may spell non-ASCII text either way; what matters is that it reads back.
        if (std::string_view(expected).find("\\u") == std::string_view::npos) {
            EXPECT_EQ(text(*written), expected);
        }
        EXPECT_EQ(coding::decode<MacroStep>(json(expected)).value(), step) << expected;
        EXPECT_EQ(coding::decode<MacroStep>(*written).value(), step) << expected;
    }
    // A macro is an array of steps in playing order; other members beside the one case are ignored.
    const auto macro = coding::decode<std::vector<MacroStep>>(
        json(R"([{"wait":{"seconds":2},"note":1},{"text":{"_0":"a","extra":true}}])"));
    ASSERT_TRUE(macro);
    EXPECT_EQ(*macro, (std::vector<MacroStep>{MacroStep::wait(2), MacroStep::text("a")}));
    // Waits are read unchanged; the limits apply when played.
    EXPECT_EQ(coding::decode<MacroStep>(json(R"({"wait":{"seconds":-2}})")).value(), MacroStep::wait(-2));

    EXPECT_TRUE(MacroStep::launchApp("a", "b").needsHost());
    EXPECT_FALSE(MacroStep::text("a").needsHost());
    EXPECT_NE(std::hash<MacroStep>{}(MacroStep::text("a")), std::hash<MacroStep>{}(MacroStep::action(MacAction::mute)));
    EXPECT_NE(MacroStep::keys(8, KeyModifiers(8)), MacroStep::keys(8, KeyModifiers(9)));
}

TEST(MacroStep, BadJson) {
    struct Case {
        const char* json;
        coding::ErrorKind kind;
        const char* path;
        const char* description;  // empty: any
    };
    const Case cases[] = {
        {R"({})", coding::ErrorKind::typeMismatch, "", coding::invalidKeyCountText.data()},
        {R"({"text":{"_0":"a"},"wait":{"seconds":1}})", coding::ErrorKind::typeMismatch, "", coding::invalidKeyCountText.data()},
        {R"({"Keys":{"keyCode":8,"modifiers":8}})", coding::ErrorKind::typeMismatch, "", coding::invalidKeyCountText.data()},
        {R"({"keys":{"keyCode":8}})", coding::ErrorKind::keyNotFound, "keys.modifiers", ""},
        {R"({"keys":{"keyCode":70000,"modifiers":0}})", coding::ErrorKind::dataCorrupted, "keys.keyCode", ""},
        {R"({"keys":{"keyCode":8,"modifiers":256}})", coding::ErrorKind::dataCorrupted, "keys.modifiers", ""},
        {R"({"action":{"_0":"explode"}})", coding::ErrorKind::dataCorrupted, "action._0", ""},
        {R"({"action":{"_0":3}})", coding::ErrorKind::typeMismatch, "action._0", ""},
        {R"({"snippet":{"id":"nope"}})", coding::ErrorKind::dataCorrupted, "snippet.id", ""},
        {R"({"launchApp":{"bundleID":"com.apple.Safari"}})", coding::ErrorKind::keyNotFound, "launchApp.name", ""},
        {R"({"wait":{"seconds":"2"}})", coding::ErrorKind::typeMismatch, "wait.seconds", ""},
        {R"({"wait":2})", coding::ErrorKind::typeMismatch, "wait", ""},
        {R"([])", coding::ErrorKind::typeMismatch, "", ""},
    };
    for (const auto& c : cases) {
        const auto read = coding::decode<MacroStep>(json(c.json));
        ASSERT_FALSE(read) << c.json;
        EXPECT_EQ(read.error().kind, c.kind) << c.json << "\n" << read.error().text();
        EXPECT_EQ(read.error().pathText(), c.path) << c.json;
        if (*c.description) {
            EXPECT_EQ(read.error().description, c.description);
        }
    }
    const auto inArray = coding::decode<std::vector<MacroStep>>(json(R"([{"text":{"_0":"a"}},{"wait":{}}])"));
    ASSERT_FALSE(inArray);
    EXPECT_EQ(inArray.error().pathText(), "[1].wait.seconds");
}

TEST(MacroRunner, WaitDurations) {
    const std::pair<double, std::chrono::milliseconds> cases[] = {
        {-2, 0ms}, {std::nan(""), 0ms}, {45, 30000ms}, {0.0015, 1ms}, {0, 0ms}, {2.9999, 2999ms},
        {std::numeric_limits<double>::infinity(), 30000ms}, {-std::numeric_limits<double>::infinity(), 0ms},
        {30, 30000ms},
    };
    for (const auto& [seconds, expected] : cases) EXPECT_EQ(MacroRunner::waitDuration(seconds), expected) << seconds;
}

// Runs macros on virtual time and records what reaches the computer, and when.
class MacroPlay : public ::testing::Test {
protected:
    struct Event {
        runtime::Duration at;
        std::string what;
        friend bool operator==(const Event&, const Event&) = default;
        friend std::ostream& operator<<(std::ostream& os, const Event& e) {
            return os << std::chrono::duration_cast<std::chrono::milliseconds>(e.at).count() << "ms " << e.what;
        }
    };

    runtime::Duration elapsed() const { return executor_.now().time_since_epoch() - start_; }

    runtime::TaskHandle start(std::vector<MacroStep> steps, int failingSleep = -1) {
        auto send = [this](WireMessage m) -> runtime::Task<void> {
            events_.push_back({elapsed(), m.description()});
            co_return;
        };
        auto typeSnippet = [this](coding::Uuid id) -> runtime::Task<void> {
            events_.push_back({elapsed(), "snippet " + id.text()});
            co_return;
        };
        auto sleep = [this, failingSleep](runtime::Duration d) -> runtime::Task<bool> {
            sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
            if (static_cast<int>(sleeps_.size()) == failingSleep) co_return false;
            co_return co_await runtime::sleepFor(d);
        };
        return runtime::spawn(executor_, MacroRunner::run(std::move(steps), send, typeSnippet, sleep));
    }

    void finish() {
        executor_.runReady();
        executor_.advance(std::chrono::hours(1));
    }

    runtime::ManualExecutor executor_;
    runtime::Duration start_ = executor_.now().time_since_epoch();
    std::vector<Event> events_;
    std::vector<std::chrono::milliseconds> sleeps_;
};

TEST_F(MacroPlay, StepsWithAGapBetweenThem) {
    start({MacroStep::text("a"), MacroStep::keys(8, KeyModifiers(8)), MacroStep::launchApp("com.x", "X"),
           MacroStep::snippet(snippetId), MacroStep::action(MacAction::mute)});
    finish();
    const std::vector<Event> expected{
        {0ms, R"(typeText("a"))"},
        {80ms, "keyDown(keyCode: 8, modifiers: " + [] { std::string s; wire::describe(s, KeyModifiers(8)); return s; }() + ")"},
        {80ms, "keyUp(keyCode: 8, modifiers: " + [] { std::string s; wire::describe(s, KeyModifiers(8)); return s; }() + ")"},
        {160ms, R"(launchApp(bundleID: "com.x"))"},
        {240ms, "snippet " + snippetId.text()},
        {320ms, "action(mute)"},
    };
    EXPECT_EQ(events_, expected);
    EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>(4, 80ms));
}

TEST_F(MacroPlay, WaitsAreLimitedAndFollowTheGap) {
    start({MacroStep::wait(-2), MacroStep::wait(std::nan("")), MacroStep::wait(45), MacroStep::wait(0.0015),
           MacroStep::text("done")});
    finish();
    EXPECT_EQ(sleeps_, (std::vector<std::chrono::milliseconds>{0ms, 80ms, 0ms, 80ms, 30000ms, 80ms, 1ms, 80ms}));
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].at, 0ms + 80ms + 80ms + 30000ms + 80ms + 1ms + 80ms);
}

TEST_F(MacroPlay, LimitsEmptyRunsFailuresAndCancelling) {
    std::vector<MacroStep> sixty(60, MacroStep::text("x"));
    start(sixty);
    finish();
    EXPECT_EQ(events_.size(), 50u);
    EXPECT_EQ(sleeps_.size(), 49u);

    events_.clear();
    sleeps_.clear();
    start({});
    finish();
    EXPECT_TRUE(events_.empty());
    EXPECT_TRUE(sleeps_.empty());

    // The gap before step 3 fails: steps 3 onward are not played.
    start({MacroStep::text("1"), MacroStep::text("2"), MacroStep::text("3"), MacroStep::text("4")}, 2);
    finish();
    EXPECT_EQ(events_.size(), 2u);

    events_.clear();
    sleeps_.clear();
    const auto handle = start({MacroStep::text("1"), MacroStep::wait(10), MacroStep::text("2")});
    executor_.runReady();
    executor_.advance(1s);
    handle.cancel();
    finish();
    EXPECT_EQ(events_.size(), 1u);
}

}  // namespace
}  // namespace qm::input
