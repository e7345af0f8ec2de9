// The hub's sound over a fake screen and a fake sound source: which capture records it (the
// oldest pipeline's while anybody listens), how it moves when that pipeline goes, and what the
// listeners receive (AAC that decodes, times that never go back).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include "kit/media/aac_codec.h"
#include "kit/media/audio_packet.h"
#include "tests/host/sharing/video/video_test_support.h"

namespace qm::host::video {
namespace {

using test::FakeScreen;
using test::RecordingChannel;
using Codec = media::VideoPacket::Codec;
using namespace std::chrono_literals;

// A sound source playing a 1 kHz tone in 10 ms blocks, as fast as 2 ms apart.
struct FakeSound {
    std::atomic<int> opened{0};
    std::atomic<int> recording{0};
    std::atomic<bool> refuse{false};
};

class FakeSoundCapture final : public platform_audio::SoundCapture {
public:
    FakeSoundCapture(std::shared_ptr<FakeSound> sound, platform_audio::SoundHandler handler)
        : sound_(std::move(sound)) {
        ++sound_->recording;
        thread_ = std::thread([this, handler = std::move(handler)] {
            std::uint64_t frame = 0;
            while (!stopping_) {
                platform_audio::SoundBlock block;
                block.channels.assign(2, std::vector<float>(480));
                for (std::size_t i = 0; i < 480; ++i)
                    block.channels[0][i] = block.channels[1][i] =
                        0.5f * float(std::sin(2 * M_PI * 1000.0 * double(frame + i) / 48'000.0));
                block.ptsMicros = 5'000'000 + frame * 1'000'000 / 48'000;
                frame += 480;
                handler(std::move(block));
                std::this_thread::sleep_for(2ms);
            }
        });
    }
    ~FakeSoundCapture() override { stop(); }
    void stop() override {
        if (!thread_.joinable()) return;
        stopping_ = true;
        thread_.join();
        --sound_->recording;
    }

private:
    std::shared_ptr<FakeSound> sound_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

class ListeningChannel : public RecordingChannel {
public:
    void sendAudio(std::span<const std::uint8_t> payload) override {
        std::lock_guard lock(mutex);
        audio.emplace_back(payload.begin(), payload.end());
        changed.notify_all();
    }
    bool waitForAudio(std::size_t count, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return audio.size() >= count; });
    }
    std::size_t audioCount() {
        std::lock_guard lock(mutex);
        return audio.size();
    }
    std::vector<std::vector<std::uint8_t>> audioRecords() {
        std::lock_guard lock(mutex);
        return audio;
    }
    std::vector<std::vector<std::uint8_t>> audio;
};

struct HubSoundTest : ::testing::Test {
    std::shared_ptr<FakeScreen> screen = std::make_shared<FakeScreen>();
    std::shared_ptr<FakeSound> sound = std::make_shared<FakeSound>();
    std::shared_ptr<VideoHub> hub;

    void SetUp() override {
        VideoHubEnvironment env;
        env.openGrabber = test::fakeOpener(screen);
        env.mainDisplay = [] { return 7u; };
        env.openSound = [sound = sound](platform_audio::SoundHandler handler) {
            ++sound->opened;
            platform_audio::OpenSound result;
            if (sound->refuse) result.error = "no sound server: Connection refused";
            else result.capture = std::make_unique<FakeSoundCapture>(sound, std::move(handler));
            return result;
        };
        hub = VideoHub::make(env);
        ASSERT_TRUE(hub->hasSoundEncoder());
    }
    void TearDown() override {
        if (hub) hub->shutdown();
    }

    // setAudio as the host server does it: a change queues the carrier's move.
    bool listen(const VideoHub::Channel& channel, bool on) {
        const bool changed = hub->setAudio(channel, on);
        if (changed) hub->reconcileSound();
        hub->drain();
        return changed;
    }
};

TEST_F(HubSoundTest, TheFirstListenerWithoutAPipelineStartsAMainDisplayCaptureThatRecordsSoundAndNoVideo) {
    auto listener = std::make_shared<ListeningChannel>();
    hub->addViewer(listener, false, Codec::hevc);  // a device that may only listen
    EXPECT_TRUE(listen(listener, true));
    EXPECT_EQ(hub->pipelineCount(), 1u);
    EXPECT_EQ(hub->soundCarriers(), 1u);
    EXPECT_EQ(hub->encoderCount(), 0u);
    ASSERT_TRUE(listener->waitForAudio(20));
    EXPECT_TRUE(listener->sent().empty());

    // What arrives is AAC that decodes to the tone's frames, with times that never go back.
    auto decoder = media::AACDecoder::create(48'000, 2, media::AACFormat::lc(), std::nullopt);
    ASSERT_TRUE(decoder);
    std::uint64_t last = 0;
    std::size_t frames = 0;
    for (const auto& record : listener->audioRecords()) {
        auto packet = media::AudioPacket::decode(record);
        ASSERT_TRUE(packet);
        EXPECT_GE(packet->pts, last);
        EXPECT_GE(packet->pts, 5'000'000u);
        last = packet->pts;
        auto pcm = decoder->decode(packet->aac);
        ASSERT_TRUE(pcm);
        frames += pcm->frameLength();
    }
    EXPECT_GE(frames, 10u * 1024u);

    // The last listener leaving stops the recording; nothing more arrives.
    EXPECT_TRUE(listen(listener, false));
    EXPECT_EQ(hub->soundCarriers(), 0u);
    EXPECT_EQ(sound->recording.load(), 0);
    const auto count = listener->audioCount();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(listener->audioCount(), count);
}

TEST_F(HubSoundTest, OnlyTheOldestPipelineCarriesTheSoundAndItMovesWhenThatPipelineStops) {
    auto first = std::make_shared<ListeningChannel>();
    auto second = std::make_shared<ListeningChannel>();
    hub->addViewer(first, true, Codec::hevc);
    hub->addViewer(second, true, Codec::h264);
    test::attachAndWait(*hub, first, wire::StreamSource::display(7));
    test::attachAndWait(*hub, second, wire::StreamSource::display(7));
    ASSERT_EQ(hub->pipelineCount(), 2u);

    EXPECT_TRUE(listen(first, true));
    EXPECT_FALSE(listen(second, true));  // a second listener moves nothing
    EXPECT_EQ(sound->opened.load(), 1);
    EXPECT_EQ(hub->soundCarriers(), 1u);
    ASSERT_TRUE(first->waitForAudio(5));
    ASSERT_TRUE(second->waitForAudio(5));  // encoded once, sent to each listener

    // The oldest pipeline goes with its only viewer: the next one records the sound.
    hub->removeViewer(first);
    hub->drain();
    EXPECT_EQ(hub->pipelineCount(), 1u);
    EXPECT_EQ(sound->opened.load(), 2);
    EXPECT_EQ(sound->recording.load(), 1);
    const auto before = second->audioCount();
    EXPECT_TRUE(second->waitForAudio(before + 5));
    EXPECT_TRUE(second->waitForPackets(1));  // its video went on meanwhile

    EXPECT_TRUE(listen(second, false));
    EXPECT_EQ(sound->recording.load(), 0);
    EXPECT_EQ(hub->pipelineCount(), 1u);
}

TEST_F(HubSoundTest, ChannelsWithoutAViewerNeverListenAndARefusedRecordingIsNotRetried) {
    auto stranger = std::make_shared<ListeningChannel>();
    EXPECT_FALSE(listen(stranger, true));
    EXPECT_EQ(hub->pipelineCount(), 0u);
    EXPECT_EQ(sound->opened.load(), 0);

    sound->refuse = true;
    auto viewer = std::make_shared<ListeningChannel>();
    hub->addViewer(viewer, true, Codec::hevc);
    test::attachAndWait(*hub, viewer, wire::StreamSource::display(7));
    EXPECT_TRUE(listen(viewer, true));
    EXPECT_EQ(sound->opened.load(), 1);
    // Later pipeline changes leave the carrier as it is; the video goes on.
    test::attachAndWait(*hub, viewer, wire::StreamSource::display(7));
    hub->drain();
    EXPECT_EQ(sound->opened.load(), 1);
    EXPECT_EQ(hub->soundCarriers(), 0u);
    EXPECT_TRUE(viewer->waitForPackets(2));
}

}  // namespace
}  // namespace qm::host::video
