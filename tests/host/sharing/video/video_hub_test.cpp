// The video hub over a fake screen and real encoders: sharing of pipelines, the key-frame wait,
// pause and resume, send budgets, datagrams, bitrates of shared pipelines, the log lines, and
// tearing pipelines down while their capture threads deliver frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "tests/host/sharing/video/video_test_support.h"

namespace qm::host::video {
namespace {

using test::FakeScreen;
using test::RecordingChannel;
using Codec = media::VideoPacket::Codec;

struct HubTest : ::testing::Test {
    std::shared_ptr<FakeScreen> screen = std::make_shared<FakeScreen>();
    std::mutex logMutex;
    std::vector<std::string> logs;
    bool allowed = true;
    std::shared_ptr<VideoHub> hub;

    void SetUp() override { hub = makeHub(); }

    // The hub's next once-a-second step, its probe to `viewer` answered in 30 ms: the viewer's
    // target after it.
    std::uint64_t ticks = 0;
    int healthyTick(const std::shared_ptr<RecordingChannel>& viewer) {
        const std::uint64_t second = 1'000'000'000;
        ++ticks;
        hub->qualityTick(ticks * second);
        hub->recordPong(viewer, ticks * second, ticks * second + 30'000'000);
        return hub->targetBitrate(viewer).value_or(0);
    }
    void TearDown() override {
        if (hub) hub->shutdown();
    }

    std::shared_ptr<VideoHub> makeHub(int width = 320, int height = 240, int framesPerSecond = 60) {
        VideoHubEnvironment env;
        env.framesPerSecond = framesPerSecond;
        env.openGrabber = test::fakeOpener(screen, width, height);
        env.screenCaptureAllowed = [this] { return allowed; };
        env.mainDisplay = [] { return 7u; };
        env.log = [this](std::string_view line) {
            std::lock_guard lock(logMutex);
            logs.emplace_back(line);
        };
        return VideoHub::make(env);
    }

    // A data-saver viewer on a road that holds everything it is sent, of a screen whose
    // keyframes are costly and whose frames between them are cheap.
    std::shared_ptr<RecordingChannel> slowDataSaverViewer() {
        screen->busy = true;
        hub->shutdown();
        hub = makeHub(640, 480);
        auto a = std::make_shared<RecordingChannel>();
        a->slowRoad = true;
        hub->addViewer(a, true, Codec::h264);
        hub->setQuality(a, wire::StreamQuality::dataSaver);
        test::attachAndWait(*hub, a, wire::StreamSource::display(7));
        return a;
    }

    bool logged(const std::string& text) {
        std::lock_guard lock(logMutex);
        return std::any_of(logs.begin(), logs.end(), [&](auto& l) { return l == text; });
    }
};

TEST_F(HubTest, ViewersOfOneKeyShareOnePipelineAndStartOnAKeyFrame) {
    auto a = std::make_shared<RecordingChannel>();
    auto b = std::make_shared<RecordingChannel>();
    auto c = std::make_shared<RecordingChannel>();
    for (auto& ch : {a, b}) hub->addViewer(ch, true, Codec::h264);
    hub->addViewer(c, true, Codec::hevc);
    auto g = test::attachAndWait(*hub, a, wire::StreamSource::display(7));
    EXPECT_EQ(g.width, 320);
    EXPECT_EQ(g.height, 240);
    EXPECT_EQ(g.mode, SourceMode::screen());
    test::attachAndWait(*hub, b, wire::StreamSource::display(7));
    test::attachAndWait(*hub, c, wire::StreamSource::display(7));
    EXPECT_EQ(hub->pipelineCount(), 2u);  // h264 and hevc
    EXPECT_EQ(screen->opened.load(), 2);
    ASSERT_TRUE(a->waitForPackets(5));
    ASSERT_TRUE(b->waitForPackets(5));
    ASSERT_TRUE(c->waitForPackets(2));
    for (auto& ch : {a, b, c}) {
        auto sent = ch->sent();
        EXPECT_TRUE(sent.front().packet.isKeyframe);
    }
    EXPECT_EQ(a->sent().front().packet.codec, Codec::h264);
    EXPECT_EQ(c->sent().front().packet.codec, Codec::hevc);
    EXPECT_TRUE(logged("video encoder active for display(7)"));
}

TEST_F(HubTest, LastViewerLeavingStopsTheCaptureAndReleasesTheKeepAlive) {
    auto a = std::make_shared<RecordingChannel>();
    hub->addViewer(a, true, Codec::h264);
    auto keepAlive = std::make_shared<int>(1);
    std::weak_ptr<int> weak = keepAlive;
    test::attachAndWait(*hub, a, wire::StreamSource::display(7), keepAlive);
    keepAlive.reset();
    EXPECT_FALSE(weak.expired());
    ASSERT_TRUE(a->waitForPackets(1));
    hub->removeViewer(a);
    hub->drain();
    EXPECT_EQ(hub->pipelineCount(), 0u);
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(logged("capture display(7) stopped (nobody watching)"));
    EXPECT_TRUE(logged("virtual display removed"));
    int grabs = screen->grabs;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(screen->grabs.load(), grabs);  // no capture thread left
}

TEST_F(HubTest, PausingSuspendsTheEncoderAndResumingStartsWithAKeyFrame) {
    auto a = std::make_shared<RecordingChannel>();
    hub->addViewer(a, true, Codec::h264);
    test::attachAndWait(*hub, a, wire::StreamSource::display(7));
    ASSERT_TRUE(a->waitForPackets(3));
    hub->setVideoPaused(true, a);
    hub->drain();
    EXPECT_EQ(hub->encoderCount(), 0u);
    EXPECT_EQ(hub->pipelineCount(), 1u);  // a paused viewer keeps its pipeline
    EXPECT_TRUE(logged("video encoder suspended for display(7)"));
    std::size_t before = a->sent().size();
    hub->setVideoPaused(false, a);
    hub->drain();
    ASSERT_TRUE(a->waitForPackets(before + 1));
    EXPECT_TRUE(a->sent()[before].packet.isKeyframe);
    EXPECT_EQ(hub->encodersMade(), 2u);
}

TEST_F(HubTest, AViewerAddedWithoutVideoGetsNothingAndRunsNoEncoder) {
    auto a = std::make_shared<RecordingChannel>();
    hub->addViewer(a, false, Codec::h264);
    test::attachAndWait(*hub, a, wire::StreamSource::display(7));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(a->sent().empty());
    EXPECT_EQ(hub->encoderCount(), 0u);
    EXPECT_EQ(hub->pipelineCount(), 1u);
}

TEST_F(HubTest, AViewerOverItsBudgetWaitsForTheNextKeyFrame) {
    auto a = std::make_shared<RecordingChannel>();
    hub->addViewer(a, true, Codec::h264);
    test::attachAndWait(*hub, a, wire::StreamSource::display(7));
    ASSERT_TRUE(a->waitForPackets(3));
    a->pending = 200'000;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    std::size_t stalled = a->sent().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(a->sent().size(), stalled);
    a->pending = 0;
    ASSERT_TRUE(a->waitForPackets(stalled + 1));
    EXPECT_TRUE(a->sent()[stalled].packet.isKeyframe);
}

TEST_F(HubTest, AKeyframeLargerThanTheBudgetIsFollowedByTheFramesAfterIt) {
    // A data-saver viewer on a road that holds everything it is sent: the first keyframe alone
    // outweighs its budget, yet what comes after it is no backlog until it outgrows the budget.
    auto a = slowDataSaverViewer();
    ASSERT_TRUE(a->waitForPackets(1));
    const auto key = a->sent().front().packet;
    ASSERT_TRUE(key.isKeyframe);
    ASSERT_GT(key.sampleData.size(), sendBudget(qualityBitrate(wire::StreamQuality::dataSaver)));
    // The frame after it goes out (its backlog is the keyframe itself), and no new keyframe is
    // asked for while the keyframe drains.
    ASSERT_TRUE(a->waitForPackets(2)) << "the frames after the keyframe were held back";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto sent = a->sent();
    EXPECT_TRUE(std::none_of(sent.begin() + 1, sent.end(), [](auto& s) { return s.packet.isKeyframe; }));
    // Past the budget and as much again as the keyframe behind it, the viewer is behind, and
    // waits for the next one.
    a->pending += sendBudget(qualityBitrate(wire::StreamQuality::dataSaver)) + key.sampleData.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const std::size_t stalled = a->sent().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(a->sent().size(), stalled);
}

TEST_F(HubTest, LargeFramesRightBehindAKeyframeDoNotCostAnotherKeyframe) {
    // An encoder's first frames after a keyframe are its largest. A data-saver viewer on a slow
    // road whose keyframe still drains, with frames behind it past the budget yet smaller than the
    // keyframe: skipping them would cost a keyframe larger than they are, so they go out.
    auto a = slowDataSaverViewer();
    ASSERT_TRUE(a->waitForPackets(1));
    const std::size_t key = a->sent().front().packet.sampleData.size();
    const std::size_t budget = sendBudget(qualityBitrate(wire::StreamQuality::dataSaver));
    ASSERT_GT(key, 2 * budget);
    a->pending += budget + key / 4;
    const std::size_t before = a->sent().size();
    ASSERT_TRUE(a->waitForPackets(before + 3, std::chrono::seconds(3))) << "the frames behind the keyframe were skipped";
    auto sent = a->sent();
    EXPECT_TRUE(std::none_of(sent.begin() + 1, sent.end(), [](auto& s) { return s.packet.isKeyframe; }));
}

TEST_F(HubTest, AViewerBehindTakesItsNextKeyFrameOnlyOnceTheOldOneHasDrained) {
    // A data-saver viewer on a slow road falls behind while its first keyframe (larger than its
    // budget) still drains. The keyframe that puts it back must not queue behind that one: it
    // would show a stale picture late, and the ones asked for meanwhile would pile up.
    auto a = slowDataSaverViewer();
    ASSERT_TRUE(a->waitForPackets(2));
    const std::size_t key = a->sent().front().packet.sampleData.size();
    const std::size_t budget = sendBudget(qualityBitrate(wire::StreamQuality::dataSaver));
    ASSERT_GT(key, budget + 1000);
    a->pending += budget + key;  // behind: past the budget and the keyframe's allowance
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const std::size_t stalled = a->sent().size();
    // What followed has gone out; the old keyframe is still on its way (over the budget by
    // itself). Keyframes are asked for every half second meanwhile: none may be sent.
    a->pending = key + 1000;
    hub->requestKeyframe(a);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(a->sent().size(), stalled) << "a keyframe went out behind the one still draining";
    // Drained: the next keyframe puts the viewer back.
    a->pending = 0;
    ASSERT_TRUE(a->waitForPackets(stalled + 1));
    EXPECT_TRUE(a->sent()[stalled].packet.isKeyframe);
}

TEST_F(HubTest, AKeyframeKeepsItsAllowanceUntilItHasReachedTheViewer) {
    // After the road narrows the sender still paces for the faster road: the keyframe leaves the
    // channel and waits in the road's queue, the backlog dipping inside the budget for a moment,
    // and the pictures behind it, stuck there too, push it over again. That is the keyframe still
    // crossing, not a viewer behind: its pictures go on and no keyframe follows it.
    auto a = slowDataSaverViewer();
    ASSERT_TRUE(a->waitForPackets(2));
    const std::size_t key = a->sent().front().packet.sampleData.size();
    const std::size_t budget = sendBudget(qualityBitrate(wire::StreamQuality::dataSaver));
    ASSERT_GT(key, 2 * budget);
    a->inFlight = a->pending.exchange(0);  // on the road, unacknowledged
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    a->pending += budget + key / 4;
    std::size_t before = a->sent().size();
    ASSERT_TRUE(a->waitForPackets(before + 3, std::chrono::seconds(3)))
        << "the pictures behind a keyframe still crossing were skipped";
    auto sent = a->sent();
    EXPECT_TRUE(std::none_of(sent.begin() + 1, sent.end(), [](auto& s) { return s.packet.isKeyframe; }));

    // The encoder makes another while it still crosses (a rate it reopens for): that one queues
    // behind it, and what follows them both is no backlog either until past both keyframes.
    before = a->sent().size();
    hub->requestKeyframe(a);
    ASSERT_TRUE(a->waitForPackets(before + 2));
    sent = a->sent();
    const auto second = std::find_if(sent.begin() + std::ptrdiff_t(before), sent.end(), [](auto& s) {
        return s.packet.isKeyframe;
    });
    ASSERT_NE(second, sent.end());
    a->inFlight += a->pending.exchange(0);
    a->pending += budget + 2 * second->packet.sampleData.size() + key / 2;
    before = a->sent().size();
    ASSERT_TRUE(a->waitForPackets(before + 3, std::chrono::seconds(3)))
        << "the pictures behind two keyframes still crossing were skipped";
    sent = a->sent();
    EXPECT_EQ(std::count_if(sent.begin() + 1, sent.end(), [](auto& s) { return s.packet.isKeyframe; }), 1);

    // Once it has arrived and the backlog is back in budget, the allowance is over: the same
    // backlog again is a viewer behind, which waits for the next keyframe.
    a->inFlight = 0;
    a->pending = 0;
    before = a->sent().size();
    ASSERT_TRUE(a->waitForPackets(before + 3));
    a->pending += budget + key / 4;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const std::size_t stalled = a->sent().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(a->sent().size(), stalled) << "a viewer behind was sent pictures";
    a->pending = 0;
    ASSERT_TRUE(a->waitForPackets(stalled + 1));
    EXPECT_TRUE(a->sent()[stalled].packet.isKeyframe);
}

TEST_F(HubTest, DatagramsOnlyOverTransportsThatEncryptUnderneath) {
    auto tcp = std::make_shared<RecordingChannel>(false);
    auto mesh = std::make_shared<RecordingChannel>(true);
    for (auto& ch : {tcp, mesh}) {
        hub->addViewer(ch, true, Codec::h264);
        test::attachAndWait(*hub, ch, wire::StreamSource::display(7));
    }
    EXPECT_FALSE(hub->setDatagrams(true, tcp));
    EXPECT_TRUE(hub->setDatagrams(true, mesh));
    std::size_t start = mesh->sent().size();
    ASSERT_TRUE(mesh->waitForPackets(start + 3));
    ASSERT_TRUE(tcp->waitForPackets(3));
    // The key frame that starts the datagram pictures goes on the stream, the pictures after it
    // (nothing waits on this road) as datagrams.
    auto sent = mesh->sent();
    EXPECT_TRUE(sent[start].packet.isKeyframe);
    EXPECT_FALSE(sent[start].datagram);
    for (auto it = sent.begin() + std::ptrdiff_t(start); it != sent.end(); ++it)
        EXPECT_EQ(it->datagram, !it->packet.isKeyframe);
    auto tcpSent = tcp->sent();
    EXPECT_TRUE(std::none_of(tcpSent.begin(), tcpSent.end(), [](auto& s) { return s.datagram; }));
    // A refused datagram goes out as a record instead.
    mesh->refuseDatagrams = true;
    std::size_t refusedFrom = mesh->sent().size();
    ASSERT_TRUE(mesh->waitForPackets(refusedFrom + 2));
    sent = mesh->sent();
    EXPECT_FALSE(sent.back().datagram);
}

TEST_F(HubTest, ADatagramViewersPicturesFollowItsKeyFrameOnTheStreamUntilItHasCrossed) {
    // A road that holds what the stream is sent: the key frame and the pictures behind it stay on
    // the stream, in order, while they are on their way; once they have arrived the pictures are
    // datagrams again, and a key frame asked for goes on the stream once more.
    auto mesh = std::make_shared<RecordingChannel>(true);
    hub->addViewer(mesh, true, Codec::h264);
    test::attachAndWait(*hub, mesh, wire::StreamSource::display(7));
    mesh->pending = 100'000;  // within the budget, far more than a few small pictures
    hub->setDatagrams(true, mesh);
    std::size_t start = 0;
    ASSERT_TRUE(mesh->waitForPackets(1));
    auto sent = mesh->sent();
    while (start < sent.size() && !(sent[start].packet.isKeyframe && !sent[start].datagram)) ++start;
    ASSERT_TRUE(mesh->waitForPackets(start + 4));
    sent = mesh->sent();
    ASSERT_LT(start, sent.size()) << "no key frame after the switch";
    for (auto it = sent.begin() + std::ptrdiff_t(start); it != sent.end(); ++it)
        EXPECT_FALSE(it->datagram) << "a picture overtook the key frame still waiting";
    mesh->pending = 0;
    const std::size_t crossed = mesh->sent().size();
    ASSERT_TRUE(mesh->waitForPackets(crossed + 2));
    sent = mesh->sent();
    EXPECT_TRUE(sent.back().datagram);
    EXPECT_FALSE(sent.back().packet.isKeyframe);
    hub->requestKeyframe(mesh);
    const auto key = [&] {
        for (int i = 0; i < 100; ++i) {
            sent = mesh->sent();
            for (std::size_t j = crossed + 2; j < sent.size(); ++j)
                if (sent[j].packet.isKeyframe) return std::optional<std::size_t>(j);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::optional<std::size_t>();
    }();
    ASSERT_TRUE(key);
    EXPECT_FALSE(sent[*key].datagram);
}

TEST_F(HubTest, ADatagramViewerAskingForAKeyFrameCountsAsLossAndIsSentNothingUntilIt) {
    // A datagram viewer asks when a picture did not arrive: the pictures before the key frame are
    // no use to it, and its target falls at the next tick as for any congestion. A viewer of the
    // stream asks for other reasons (its decoder starting): its target stays.
    auto mesh = std::make_shared<RecordingChannel>(true);
    auto stream = std::make_shared<RecordingChannel>(false);
    for (auto& ch : {mesh, stream}) {
        hub->addViewer(ch, true, Codec::h264);
        test::attachAndWait(*hub, ch, wire::StreamSource::display(7));
    }
    hub->setDatagrams(true, mesh);
    ASSERT_TRUE(mesh->waitForPackets(mesh->sent().size() + 3));
    const std::uint64_t second = 1'000'000'000;
    auto answer = [&](std::uint64_t at) {
        for (auto& ch : {mesh, stream}) hub->recordPong(ch, at, at + 30'000'000);
    };
    hub->qualityTick(1 * second);
    answer(1 * second);
    EXPECT_EQ(hub->targetBitrate(mesh), 12'000'000);
    // A still screen: nothing is on its way when the viewer asks.
    screen->idle = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::size_t asked = mesh->sent().size();
    hub->keyframeAsked(mesh);
    hub->keyframeAsked(mesh);  // asked again while it waits: still the one loss
    hub->keyframeAsked(stream);
    hub->qualityTick(2 * second);
    answer(2 * second);
    EXPECT_EQ(hub->targetBitrate(mesh), 9'000'000);
    EXPECT_EQ(hub->targetBitrate(stream), 12'000'000);
    hub->qualityTick(3 * second);
    EXPECT_EQ(hub->targetBitrate(mesh), 9'000'000) << "a loss counted at more than one tick";
    // The pictures after the request wait for the key frame. (The road holds some: the key frame
    // stays on its way.)
    mesh->pending = 20'000;
    screen->idle = false;
    ASSERT_TRUE(mesh->waitForPackets(asked + 2));
    auto sent = mesh->sent();
    EXPECT_TRUE(sent[asked].packet.isKeyframe);
    EXPECT_FALSE(sent[asked].datagram);

    // Asked again while that key frame is still on its way: it answers the request, which is no
    // new loss and costs no other key frame.
    const std::size_t crossing = mesh->sent().size();
    hub->keyframeAsked(mesh);
    answer(3 * second);
    hub->qualityTick(4 * second);
    EXPECT_EQ(hub->targetBitrate(mesh), 9'000'000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sent = mesh->sent();
    EXPECT_TRUE(std::none_of(sent.begin() + std::ptrdiff_t(crossing), sent.end(),
                             [](auto& s) { return s.packet.isKeyframe; }));
}

TEST_F(HubTest, AStreamViewersKeyFrameSlowToCrossLowersItsTarget) {
    // What the channel holds stays within the budget throughout, and every probe is answered in
    // time: only how long each key frame takes to be acknowledged tells the road, which here
    // carries next to nothing while it holds the key frame (the target halves at each fall).
    auto viewer = std::make_shared<RecordingChannel>();
    hub->addViewer(viewer, true, Codec::h264);
    test::attachAndWait(*hub, viewer, wire::StreamSource::display(7));
    ASSERT_TRUE(viewer->waitForPackets(3));
    const auto tick = [&] { return healthyTick(viewer); };
    const auto keyframeOnItsWay = [&] {
        viewer->pending = 36'000;
        const std::size_t before = viewer->sent().size();
        hub->keyframeAsked(viewer);
        for (int i = 0; i < 100; ++i) {
            const auto sent = viewer->sent();
            if (std::any_of(sent.begin() + std::ptrdiff_t(before), sent.end(), [](auto& s) { return s.packet.isKeyframe; }))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    const auto leaves = [&] {
        viewer->pending = 0;
        const std::size_t before = viewer->sent().size();
        return viewer->waitForPackets(before + 2);  // a picture after it finds it acknowledged
    };
    EXPECT_EQ(tick(), 12'000'000);

    // Out in 100 ms: nothing changes.
    ASSERT_TRUE(keyframeOnItsWay());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(leaves());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(tick(), 12'000'000) << "a key frame out within the aim";

    // Still on its way at two ticks: two falls, and none once it has left.
    ASSERT_TRUE(keyframeOnItsWay());
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(tick(), 6'000'000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(tick(), 3'000'000);
    ASSERT_TRUE(leaves());
    EXPECT_EQ(tick(), 3'000'000) << "a key frame counted again after it left";

    // Out after 600 ms, between two ticks: one fall at the next.
    ASSERT_TRUE(keyframeOnItsWay());
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ASSERT_TRUE(leaves());
    EXPECT_EQ(tick(), 1'500'000);
    // Then the healthy run's steps up.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(tick(), 1'500'000);
    EXPECT_EQ(tick(), 2'250'000);
}

TEST_F(HubTest, AStillScreensKeyFrameFoundAcrossOnlyAtTheTickIsNotSlow) {
    // A still screen sends nothing after its key frame: the next tick is the first to find it
    // acknowledged, though it crossed within the aim. Only the time it was last seen on its way
    // tells how long it took at least.
    auto viewer = std::make_shared<RecordingChannel>();
    hub->addViewer(viewer, true, Codec::h264);
    test::attachAndWait(*hub, viewer, wire::StreamSource::display(7));
    ASSERT_TRUE(viewer->waitForPackets(3));
    const auto tick = [&] { return healthyTick(viewer); };
    EXPECT_EQ(tick(), 12'000'000);
    screen->idle = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int round = 0; round < 2; ++round) {
        viewer->pending = 36'000;
        const std::size_t before = viewer->sent().size();
        hub->keyframeAsked(viewer);
        ASSERT_TRUE(viewer->waitForPackets(before + 1));
        ASSERT_TRUE(viewer->sent()[before].packet.isKeyframe);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        viewer->pending = 0;  // acknowledged, with no picture after it to see that
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ASSERT_EQ(viewer->sent().size(), before + 1) << "the screen is still";
        EXPECT_EQ(tick(), 12'000'000) << "a key frame across within the aim, round " << round;
    }
}

TEST_F(HubTest, AStreamViewersFirstKeyFrameIsGivenTheTransportsStart) {
    // The first key frame a viewer is sent, at its start or as it resumes, crosses while the
    // transport's window is still growing: 600 ms then costs nothing, where a later key frame
    // as slow counts; a first one slower than the start explains (1.2 s) still counts, at the
    // rate it crossed at once the start is taken out.
    const auto tick = [&](const std::shared_ptr<RecordingChannel>& viewer) { return healthyTick(viewer); };
    const auto crosses = [&](const std::shared_ptr<RecordingChannel>& viewer, std::chrono::milliseconds taking) {
        std::this_thread::sleep_for(taking);
        viewer->pending = 0;
        viewer->inFlight = 0;
        const std::size_t before = viewer->sent().size();
        return viewer->waitForPackets(before + 2);  // a picture after it finds it acknowledged
    };
    const auto startsWithItsKeyFrameOnItsWay = [&](std::size_t inFlight = 0) {
        auto viewer = std::make_shared<RecordingChannel>();
        viewer->pending = 36'000;
        viewer->inFlight = inFlight;
        hub->addViewer(viewer, true, Codec::h264);
        test::attachAndWait(*hub, viewer, wire::StreamSource::display(7));
        EXPECT_TRUE(viewer->waitForPackets(1));
        return viewer;
    };
    const auto keyframeOnItsWay = [&](const std::shared_ptr<RecordingChannel>& viewer) {
        viewer->pending = 36'000;
        const std::size_t before = viewer->sent().size();
        hub->keyframeAsked(viewer);
        for (int i = 0; i < 100; ++i) {
            const auto sent = viewer->sent();
            if (std::any_of(sent.begin() + std::ptrdiff_t(before), sent.end(), [](auto& s) { return s.packet.isKeyframe; }))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };

    auto viewer = startsWithItsKeyFrameOnItsWay();
    ASSERT_TRUE(crosses(viewer, std::chrono::milliseconds(600)));
    EXPECT_EQ(tick(viewer), 12'000'000) << "the first key frame's 600 ms counted as the road's";
    ASSERT_TRUE(keyframeOnItsWay(viewer));
    ASSERT_TRUE(crosses(viewer, std::chrono::milliseconds(600)));
    EXPECT_EQ(tick(viewer), 6'000'000) << "a later key frame as slow did not count";

    // Paused and resumed: its transport starts again with the key frame it resumes with.
    hub->setVideoPaused(true, viewer);
    viewer->pending = 36'000;
    hub->setVideoPaused(false, viewer);
    ASSERT_TRUE(viewer->waitForPackets(viewer->sent().size() + 1));
    ASSERT_TRUE(crosses(viewer, std::chrono::milliseconds(600)));
    EXPECT_EQ(tick(viewer), 6'000'000) << "the key frame it resumed with counted as the road's";
    hub->removeViewer(viewer);

    auto slow = startsWithItsKeyFrameOnItsWay();
    ASSERT_TRUE(crosses(slow, std::chrono::milliseconds(1200)));
    EXPECT_EQ(tick(slow), 6'000'000) << "a first key frame slower than the start explains did not count";
    hub->removeViewer(slow);

    // 1 MB in 1.2 s, 0.4 s of it the start's: the road carries 10 Mbit/s, and the target falls
    // to three quarters, not to the 6.7 Mbit/s the whole time would say.
    auto large = startsWithItsKeyFrameOnItsWay(1'000'000);
    ASSERT_TRUE(crosses(large, std::chrono::milliseconds(1200)));
    EXPECT_EQ(tick(large), 9'000'000);
}

TEST_F(HubTest, AStreamViewersRequestWhileItsFirstKeyFrameIsOnItsWayIsAnsweredByIt) {
    // A phone asks for a key frame as its decoder starts: while the first one is still on its way
    // no other is made; once it has arrived, or for a later key frame, a request makes one.
    auto viewer = std::make_shared<RecordingChannel>();
    viewer->pending = 36'000;
    hub->addViewer(viewer, true, Codec::h264);
    test::attachAndWait(*hub, viewer, wire::StreamSource::display(7));
    ASSERT_TRUE(viewer->waitForPackets(1));
    const auto keyframesAfterAsking = [&] {
        const std::size_t before = viewer->sent().size();
        hub->keyframeAsked(viewer);
        EXPECT_TRUE(viewer->waitForPackets(before + 8));
        const auto sent = viewer->sent();
        return std::count_if(sent.begin() + std::ptrdiff_t(before), sent.end(), [](auto& s) { return s.packet.isKeyframe; });
    };
    EXPECT_EQ(keyframesAfterAsking(), 0) << "asked while the first key frame was on its way";
    viewer->pending = 0;
    EXPECT_EQ(keyframesAfterAsking(), 1) << "asked after it arrived";
    viewer->pending = 36'000;
    EXPECT_EQ(keyframesAfterAsking(), 1) << "asked while a later key frame was on its way";
}

TEST_F(HubTest, RequestsWhileAKeyFrameIsAwaitedAreAnsweredByIt) {
    // A viewer asks again and again until the key frame it asked for comes out (here every
    // millisecond, some while the encoder works on it): that one answers them all, where asking
    // the encoder again would make a second right behind it.
    screen->busy = true;
    hub = makeHub(1920, 1080);
    auto viewer = std::make_shared<RecordingChannel>();
    hub->addViewer(viewer, true, Codec::h264);
    test::attachAndWait(*hub, viewer, wire::StreamSource::display(7));
    ASSERT_TRUE(viewer->waitForPackets(3));
    const auto keyframesFrom = [&](std::size_t from) {  // without copying the pictures
        std::lock_guard lock(viewer->mutex);
        const auto& sent = viewer->packets;
        return std::count_if(sent.begin() + std::ptrdiff_t(from), sent.end(), [](auto& s) { return s.packet.isKeyframe; });
    };
    for (int round = 0; round < 3; ++round) {
        const std::size_t before = viewer->sent().size();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (keyframesFrom(before) == 0 && std::chrono::steady_clock::now() < until) {
            hub->keyframeAsked(viewer);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(keyframesFrom(before), 1);
        const std::size_t now = viewer->sent().size();
        ASSERT_TRUE(viewer->waitForPackets(now + 10));
        EXPECT_EQ(keyframesFrom(before), 1) << "round " << round << ": a second key frame behind the one asked for";
    }
}

TEST_F(HubTest, APipelineRunsAtTheLowestTargetOfItsActiveViewers) {
    auto fast = std::make_shared<RecordingChannel>();
    auto slow = std::make_shared<RecordingChannel>();
    for (auto& ch : {fast, slow}) {
        hub->addViewer(ch, true, Codec::h264);
        test::attachAndWait(*hub, ch, wire::StreamSource::display(7));
    }
    hub->setQuality(slow, wire::StreamQuality::dataSaver);
    hub->applyBitrates();
    EXPECT_EQ(hub->pipelineBitrate(fast), 3'000'000);
    hub->setVideoPaused(true, slow);
    hub->applyBitrates();
    EXPECT_EQ(hub->pipelineBitrate(fast), 12'000'000);
}

TEST_F(HubTest, QualityTicksProbeAfterTheLockAndSkipFixedAndPausedViewers) {
    auto automatic = std::make_shared<RecordingChannel>();
    auto fixed = std::make_shared<RecordingChannel>();
    auto paused = std::make_shared<RecordingChannel>();
    hub->addViewer(automatic, true, Codec::h264);
    hub->addViewer(fixed, true, Codec::h264);
    hub->addViewer(paused, false, Codec::h264);
    hub->setQuality(fixed, wire::StreamQuality::balanced);
    // The ping goes out with the hub unlocked: the channel may call back into the hub.
    std::optional<int> seenInPing;
    automatic->onPing = [&](std::uint64_t) { seenInPing = hub->targetBitrate(automatic); };
    const std::uint64_t second = 1'000'000'000;
    hub->qualityTick(1 * second);
    EXPECT_EQ(seenInPing, 12'000'000);
    hub->recordPong(automatic, 1 * second, 1 * second + 40'000'000);
    hub->qualityTick(2 * second);
    hub->qualityTick(3 * second);  // the ping of 2 s went unanswered
    EXPECT_EQ(hub->targetBitrate(automatic), 9'000'000);
    EXPECT_EQ(automatic->pings, (std::vector<std::uint64_t>{1 * second, 2 * second, 3 * second}));
    EXPECT_TRUE(fixed->pings.empty());
    EXPECT_TRUE(paused->pings.empty());
    EXPECT_EQ(hub->targetBitrate(fixed), 8'000'000);
    EXPECT_EQ(hub->targetBitrate(paused), 12'000'000);
}

TEST_F(HubTest, CursorChangeMovesTheViewerAndTheKeepAlive) {
    auto a = std::make_shared<RecordingChannel>();
    hub->addViewer(a, true, Codec::h264);
    auto keepAlive = std::make_shared<int>(1);
    test::attachAndWait(*hub, a, wire::StreamSource::display(7), keepAlive);
    EXPECT_FALSE(hub->setCursorVisible(a, true));
    auto moved = hub->setCursorVisible(a, false);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->first, wire::StreamSource::display(7));
    EXPECT_EQ(moved->second, keepAlive);
    test::attachAndWait(*hub, a, moved->first, moved->second);
    hub->drain();
    EXPECT_EQ(hub->pipelineCount(), 1u);
    EXPECT_TRUE(logged("capture display(7) stopped (nobody watching)"));
    EXPECT_FALSE(logged("virtual display removed"));  // it moved along
}

TEST_F(HubTest, FailuresGiveTheirModes) {
    auto a = std::make_shared<RecordingChannel>();
    hub->addViewer(a, true, Codec::h264);
    screen->missing = true;
    auto g = test::attachAndWait(*hub, a, wire::StreamSource::window(99));
    EXPECT_EQ(g.mode, SourceMode::unavailable(wire::CaptureStatus::sourceUnavailable));
    EXPECT_EQ(g.width, 0);
    screen->missing = false;
    // Any other failure to start is an interruption, logged with its reason.
    screen->broken = true;
    g = test::attachAndWait(*hub, a, wire::StreamSource::display(7));
    EXPECT_EQ(g.mode, SourceMode::unavailable(wire::CaptureStatus::interrupted));
    EXPECT_TRUE(logged("screen capture couldn't start: the screen's stream brought no picture"));
    screen->broken = false;
    allowed = false;
    g = test::attachAndWait(*hub, a, wire::StreamSource::display(7));
    EXPECT_EQ(g.mode, SourceMode::unavailable(wire::CaptureStatus::permissionRequired));
    EXPECT_EQ(hub->encoderCount(), 0u);
    allowed = true;
    // A pipeline that never started starts again on the next attach.
    g = test::attachAndWait(*hub, a, wire::StreamSource::display(7));
    EXPECT_EQ(g.mode, SourceMode::screen());
    auto stranger = std::make_shared<RecordingChannel>();
    g = test::attachAndWait(*hub, stranger, wire::StreamSource::display(7));
    EXPECT_EQ(g.mode, SourceMode::unavailable(wire::CaptureStatus::interrupted));
}

TEST_F(HubTest, AVanishedSourceTellsItsViewersOnceAndRestartsOnTheNextAttach) {
    auto a = std::make_shared<RecordingChannel>();
    auto b = std::make_shared<RecordingChannel>();
    std::atomic<int> callbacks{0};
    hub->setOnCaptureInterrupted([&](const VideoHub::Channel&) { ++callbacks; });
    for (auto& ch : {a, b}) {
        hub->addViewer(ch, true, Codec::h264);
        test::attachAndWait(*hub, ch, wire::StreamSource::window(42));
    }
    screen->gone = true;
    ASSERT_TRUE(a->waitForStatus(wire::CaptureStatus::interrupted));
    ASSERT_TRUE(b->waitForStatus(wire::CaptureStatus::interrupted));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(callbacks.load(), 2);
    EXPECT_EQ(std::count(a->statuses.begin(), a->statuses.end(), wire::CaptureStatus::interrupted), 1);
    EXPECT_FALSE(hub->isStreaming(a));
    screen->gone = false;
    int opened = screen->opened;
    auto g = test::attachAndWait(*hub, a, wire::StreamSource::window(42));
    EXPECT_EQ(g.mode, SourceMode::screen());
    EXPECT_EQ(screen->opened.load(), opened + 1);
}

// The most bits a stream sent in any one second of its pictures' time.
std::int64_t peakBitsPerSecond(const std::vector<RecordingChannel::Sent>& sent) {
    std::int64_t best = 0, bits = 0;
    std::size_t first = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        bits += 8 * std::int64_t(sent[i].packet.sampleData.size());
        while (sent[i].packet.ptsMicros - sent[first].packet.ptsMicros >= 1'000'000)
            bits -= 8 * std::int64_t(sent[first++].packet.sampleData.size());
        best = std::max(best, bits);
    }
    return best;
}

// With HEVC a rate change restarts the encoder with a key frame. A stream the rate holds back
// pays a key frame for a congested tick that lowers the rate below it (the noise stream here comes
// near the lower rates only); a stream far below the rate keeps its stream and pays none.
// The pictures are few and small, so that the encoder keeps up with their rate on a loaded
// machine: a stream that falls behind sends fewer bits and is no longer held back by the rate.
TEST_F(HubTest, CongestedTicksCostHevcKeyFramesOnlyWhereTheRateHoldsTheStreamBack) {
    hub->shutdown();
    hub = makeHub(320, 240, 20);
    for (const bool heavy : {true, false}) {
        SCOPED_TRACE(heavy ? "new noise each frame" : "one colour");
        screen->churning = heavy;
        auto a = std::make_shared<RecordingChannel>();
        hub->addViewer(a, true, Codec::hevc);
        test::attachAndWait(*hub, a, wire::StreamSource::display(7));
        ASSERT_TRUE(a->waitForPackets(3));
        auto keyframes = [&] {
            auto sent = a->sent();
            return std::count_if(sent.begin(), sent.end(), [](auto& s) { return s.packet.isKeyframe; });
        };
        const std::uint64_t second = 1'000'000'000;
        hub->qualityTick(1 * second);  // the first ping goes out; nothing is outstanding yet
        std::vector<int> rates;
        std::vector<long> costs;
        for (int tick = 2; tick <= 10; ++tick) {
            std::this_thread::sleep_for(std::chrono::milliseconds(80));
            auto before = keyframes();
            std::size_t count = a->sent().size();
            hub->qualityTick(std::uint64_t(tick) * second);  // the ping before went unanswered
            ASSERT_TRUE(a->waitForPackets(count + 4));
            std::this_thread::sleep_for(std::chrono::milliseconds(80));
            rates.push_back(*hub->pipelineBitrate(a));
            costs.push_back(long(keyframes() - before));
        }
        EXPECT_EQ(rates, (std::vector<int>{9'000'000, 6'750'000, 5'062'500, 3'796'875, 2'847'656, 2'135'742,
                                           1'601'806, 1'500'000, 1'500'000}));
        long total = 0;
        for (long cost : costs) total += cost;
        // At most one key frame for each of the 8 changes (one the stream was below may land in a
        // later tick, once the stream comes near it); none at all for the light stream. The noise
        // comes near the lower rates only while its encoder keeps up with the pictures: on a
        // machine too busy for that (sanitizers, other encoders beside it) the stream falls far
        // below every rate, no change holds it back, and its key frames are not counted on.
        const auto peak = peakBitsPerSecond(a->sent());
        if (heavy) {
            if (peak >= 1'800'000) {
                EXPECT_GE(total, 1) << "the stream came to " << peak << " bit/s";
            } else {
                std::printf("HEVC, heavy: key frames not counted on: the stream stayed below the rates (its encoder "
                            "fell behind on this machine)\n");
            }
            EXPECT_LE(total, 8);
        } else {
            EXPECT_EQ(total, 0);
        }
        std::printf("HEVC, %s: %ld key frames over %zu congested ticks, at most %lld bit/s\n", heavy ? "heavy" : "light",
                    total, costs.size(), static_cast<long long>(peak));
        hub->removeViewer(a);
        hub->drain();
    }
}

// Pipelines torn down while their capture threads are in the middle of delivering frames, in
// each way a pipeline ends: last viewer gone, capture replaced, the whole hub shut down, and
// the hub released from under its callbacks.
TEST_F(HubTest, TeardownWhileDelivering) {
    screen->slowGrabMicros = 2000;
    for (int round = 0; round < 8; ++round) {
        auto a = std::make_shared<RecordingChannel>();
        hub->addViewer(a, true, Codec::h264);
        test::attachAndWait(*hub, a, wire::StreamSource::display(7));
        ASSERT_TRUE(a->waitForPackets(1));
        switch (round % 4) {
            case 0:  // the last viewer leaves
                hub->removeViewer(a);
                hub->drain();
                EXPECT_EQ(hub->pipelineCount(), 0u);
                break;
            case 1:  // the capture is replaced under a running encoder
                screen->missing = false;
                hub->setVideoPaused(true, a);
                hub->setVideoPaused(false, a);
                test::attachAndWait(*hub, a, wire::StreamSource::window(3));
                hub->removeViewer(a);
                hub->drain();
                break;
            case 2: {  // the hub is shut down while frames flow
                hub->shutdown();
                hub = makeHub();
                break;
            }
            case 3: {  // the last reference to the hub goes away while frames flow
                std::weak_ptr<VideoHub> weak = hub;
                hub.reset();
                // A callback may hold it for a moment; it is then freed on that callback's thread.
                for (int i = 0; i < 200 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                EXPECT_TRUE(weak.expired());
                hub = makeHub();
                break;
            }
        }
        std::size_t count = a->sent().size();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_LE(a->sent().size(), count + 2) << "round " << round;  // at most what was in flight
    }
}

}  // namespace
}  // namespace qm::host::video
