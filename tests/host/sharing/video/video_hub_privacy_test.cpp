// The hub's content filters over fake captures: what an update confirms, the failure path that
// holds a capture's picture back until an update succeeds, and a private window watched on its own.
#include <gtest/gtest.h>

#include <future>

#include "host/sharing/video/video_hub.h"
#include "tests/host/sharing/video/video_test_support.h"

namespace qm::host::video {
namespace {

using namespace std::chrono_literals;
using test::RecordingChannel;
using Codec = media::VideoPacket::Codec;
using Windows = std::set<std::uint32_t>;

// A capture that leaves windows out only where the screen can.
struct PrivacyScreen {
    std::shared_ptr<test::FakeScreen> screen = std::make_shared<test::FakeScreen>();
    // Grabbers hold the shared PrivacyScreen and read this at each call, so one switch governs
    // every capture of the test.
    std::atomic<bool> composes{true};
};

class ExcludingGrabber final : public test::FakeGrabber {
public:
    // The base is initialised before s_, so s->screen is read while s still holds its pointer; the
    // move comes after.
    ExcludingGrabber(std::shared_ptr<PrivacyScreen> s) : FakeGrabber(s->screen, 320, 240), s_(std::move(s)) {}
    bool excludesWindows() const override { return s_->composes; }
    std::string exclusionProblem() const override { return "the X server has no Composite extension"; }

private:
    std::shared_ptr<PrivacyScreen> s_;
};

struct HubPrivacy : ::testing::Test {
    std::shared_ptr<PrivacyScreen> screen = std::make_shared<PrivacyScreen>();
    std::shared_ptr<platform_capture::WindowExclusion> exclusion = std::make_shared<platform_capture::WindowExclusion>();
    // The windows that exist as far as the hub can tell. existingWindows returns the part of a
    // question found here: asked for 0x400001 and 0x499999, it returns 0x400001 alone.
    Windows onServer{0x400001, 0x400002, 0x500001};
    bool allowed = true;
    std::mutex logMutex;
    std::vector<std::string> logs;
    std::shared_ptr<VideoHub> hub;

    void SetUp() override {
        VideoHubEnvironment env;
        auto s = screen;
        env.openGrabber = [s](const platform_capture::CaptureTarget&) {
            platform_capture::OpenResult r;
            r.grabber = std::make_unique<ExcludingGrabber>(s);
            return r;
        };
        // Read through the fixture at each call, so a test can withdraw the permission after the
        // hub was made.
        env.screenCaptureAllowed = [this] { return allowed; };
        env.mainDisplay = [] { return 7u; };
        env.exclusion = exclusion;
        // This lookup never returns nullopt, so a failed update in these tests has another cause
        // than the window query.
        env.existingWindows = [this](const Windows& asked) -> std::optional<Windows> {
            Windows out;
            for (auto w : asked)
                if (onServer.count(w)) out.insert(w);
            return out;
        };
        env.log = [this](std::string_view line) {
            // The hub may log from a thread other than the test's; logCount reads the lines under
            // the same mutex.
            std::lock_guard lock(logMutex);
            logs.emplace_back(line);
        };
        hub = VideoHub::make(env);
    }
    // The environment's lambdas point into the fixture, so the hub is shut down while the members
    // they use still exist.
    void TearDown() override { hub->shutdown(); }

    // Turns the callback into a blocking call. The promise lives on this stack frame and takes one
    // value: a callback that never came would hang the test, and a second one would throw.
    VideoHub::FilterResult update(bool force = false) {
        std::promise<VideoHub::FilterResult> done;
        auto result = done.get_future();
        hub->updateContentFilters(force, [&](VideoHub::FilterResult r) { done.set_value(std::move(r)); });
        return result.get();
    }
    int logCount(const std::string& text) {
        std::lock_guard lock(logMutex);
        return int(std::count(logs.begin(), logs.end(), text));
    }
    // Whether packets still arrive on `channel` within a short while.
    static bool flowing(RecordingChannel& channel) {
        // Counts from the packets already recorded and wants three more, so one or two stragglers
        // from before a hold do not pass for a running stream. A held channel costs the full two
        // seconds.
        const auto before = channel.sent().size();
        return channel.waitForPackets(before + 3, 2s);
    }
};

TEST_F(HubPrivacy, WithoutCapturesTheWindowsThatExistAreConfirmed) {
    // An empty set is a success with nothing to confirm; a failed update gives nullopt instead.
    EXPECT_EQ(update(), Windows{});
    exclusion->setPrivate({0x400001, 0x499999});
    EXPECT_EQ(update(), Windows{0x400001});
    allowed = false;  // nothing can capture the screen: nothing to check
    // Without permission the set comes back whole, including 0x499999, which the previous update
    // dropped because no such window exists.
    EXPECT_EQ(update(), (Windows{0x400001, 0x499999}));
}

TEST_F(HubPrivacy, ACaptureThatComposesConfirmsAndKeepsSending) {
    auto viewer = std::make_shared<RecordingChannel>();
    hub->addViewer(viewer, true, Codec::h264);
    test::attachAndWait(*hub, viewer, wire::StreamSource::display(7));
    // The cover window exists on the server too, yet it is not part of the answer: an update
    // confirms private windows only.
    exclusion->setCover({0x500001});
    exclusion->setPrivate({0x400001, 0x400002});
    EXPECT_EQ(update(true), (Windows{0x400001, 0x400002}));
    EXPECT_TRUE(flowing(*viewer));
}

TEST_F(HubPrivacy, ACaptureThatCannotLeaveWindowsOutIsHeldUntilAnUpdateSucceeds) {
    // Set before the viewer attaches, so the capture cannot leave windows out from its start.
    screen->composes = false;
    auto viewer = std::make_shared<RecordingChannel>();
    hub->addViewer(viewer, true, Codec::h264);
    test::attachAndWait(*hub, viewer, wire::StreamSource::display(7));
    ASSERT_TRUE(flowing(*viewer));  // nothing to leave out yet

    exclusion->setPrivate({0x400001});
    EXPECT_EQ(update(), std::nullopt);
    EXPECT_EQ(logCount("screen cover filter update failed: the X server has no Composite extension"), 1);
    std::this_thread::sleep_for(100ms);  // a frame already on its way may still arrive
    EXPECT_FALSE(flowing(*viewer));

    // A capture started meanwhile is held from its first frame.
    auto late = std::make_shared<RecordingChannel>();
    hub->addViewer(late, true, Codec::hevc);
    test::attachAndWait(*hub, late, wire::StreamSource::display(7));
    EXPECT_FALSE(flowing(*late));

    // The grabber still cannot compose. This update succeeds because no window is left to hide,
    // and both held viewers go on without attaching again.
    exclusion->setPrivate({});
    EXPECT_EQ(update(), Windows{});
    EXPECT_TRUE(flowing(*viewer));
    EXPECT_TRUE(flowing(*late));
}

TEST_F(HubPrivacy, APrivateWindowWatchedOnItsOwnFailsUnlessForced) {
    auto viewer = std::make_shared<RecordingChannel>();
    hub->addViewer(viewer, true, Codec::h264);
    // composes keeps its default of true here, so the failure below comes from the watched window
    // itself being private, not from a screen that cannot leave windows out.
    test::attachAndWait(*hub, viewer, wire::StreamSource::window(0x400001));
    exclusion->setPrivate({0x400001});
    EXPECT_EQ(update(), std::nullopt);
    EXPECT_EQ(logCount("capture privacy: a phone is streaming a private window on its own; its secret stays hidden"), 1);
    // With force the same state is confirmed, although the viewer was not detached in between.
    EXPECT_EQ(update(true), Windows{0x400001});
}

}  // namespace
}  // namespace qm::host::video
