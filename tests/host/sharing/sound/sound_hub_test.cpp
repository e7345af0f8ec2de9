// The sound hub over a fake sound source: one recording while anybody listens, what the
// listeners receive (AAC that decodes, times that never go back), and a recording the sound
// server refuses.
#include "host/sharing/sound/sound_hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kit/media/aac_codec.h"
#include "kit/media/audio_packet.h"

namespace qm::host::sound {
namespace {

using namespace std::chrono_literals;

// A sound source playing a 1 kHz tone in 10 ms blocks, as fast as 2 ms apart.
struct FakeSound {
    // Counts attempts, refused ones included, because openSound raises it before it looks at
    // refuse.
    std::atomic<int> opened{0};
    // Raised in the capture's constructor and lowered in stop() after the join, so 0 means that no
    // tone thread is left running.
    std::atomic<int> recording{0};
    std::atomic<bool> refuse{false};
};

// Runs its own thread from construction until stop(), and calls the handler on that thread, so
// whatever the handler touches must be ready for calls from there.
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
                // The phase runs on from block to block through frame + i, so the tone has no jump
                // at block edges; 480 samples at 48 kHz hold ten whole periods of 1 kHz.
                for (std::size_t i = 0; i < 480; ++i)
                    block.channels[0][i] = block.channels[1][i] =
                        0.5f * float(std::sin(2 * M_PI * 1000.0 * double(frame + i) / 48'000.0));
                // Multiplying before dividing keeps the integer arithmetic exact: frame 480 gives
                // 480,000,000 / 48,000 = 10,000, so the second block is stamped 5,010,000.
                // Dividing first would give 0.
                block.ptsMicros = 5'000'000 + frame * 1'000'000 / 48'000;
                frame += 480;
                handler(std::move(block));
                std::this_thread::sleep_for(2ms);
            }
        });
    }
    // A std::thread destroyed while still joinable ends the program, so the destructor goes
    // through stop() as well.
    ~FakeSoundCapture() override { stop(); }
    void stop() override {
        // After the first join the thread is no longer joinable, so a second stop(), such as the
        // destructor's, returns here and recording is lowered once per capture.
        if (!thread_.joinable()) return;
        stopping_ = true;
        // Waits out a handler call in progress, so no block is delivered after stop() returns. A
        // call from inside the handler would make the thread join itself, which fails.
        thread_.join();
        --sound_->recording;
    }

private:
    std::shared_ptr<FakeSound> sound_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// What one listener received.
struct Ear {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<std::uint8_t>> records;

    SoundHub::Send send() {
        return [this](std::span<const std::uint8_t> record) {
            std::lock_guard lock(mutex);
            // The span only borrows the encoded bytes, so they are copied to be read after the
            // callback has returned.
            records.emplace_back(record.begin(), record.end());
            changed.notify_all();
        };
    }
    bool waitFor(std::size_t count, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex);
        // The predicate is checked before waiting and after each wake-up, so records that came
        // earlier count too; false means the limit passed first.
        return changed.wait_for(lock, limit, [&] { return records.size() >= count; });
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return records.size();
    }
};

struct SoundHubTest : ::testing::Test {
    std::shared_ptr<FakeSound> sound = std::make_shared<FakeSound>();
    std::mutex logMutex;
    std::vector<std::string> logs;
    std::shared_ptr<SoundHub> hub;

    void SetUp() override {
        SoundHubEnvironment env;
        env.openSound = [sound = sound](platform_audio::SoundHandler handler) {
            // Counted before the refusal check, which lets the tests tell "asked and refused" from
            // "never asked".
            ++sound->opened;
            platform_audio::OpenSound result;
            // A refusal leaves capture empty and sets error; the refusal test expects this text at
            // the end of the logged line.
            if (sound->refuse) result.error = "no sound server: Connection refused";
            else result.capture = std::make_unique<FakeSoundCapture>(sound, std::move(handler));
            return result;
        };
        env.log = [this](std::string_view line) {
            std::lock_guard lock(logMutex);
            logs.emplace_back(line);
        };
        hub = SoundHub::make(env);
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can rely on an
        // encoder being there.
        ASSERT_TRUE(hub->hasEncoder());
    }
    void TearDown() override {
        if (hub) hub->shutdown();
    }
    // Matches a whole line, not a part of one, so the tests spell out the complete text.
    bool logged(const std::string& line) {
        std::lock_guard lock(logMutex);
        return std::find(logs.begin(), logs.end(), line) != logs.end();
    }
};

TEST_F(SoundHubTest, OneRecordingEncodedOnceForEveryListenerUntilTheLastLeaves) {
    Ear first, second;
    EXPECT_TRUE(hub->listen(&first, first.send()));
    EXPECT_FALSE(hub->listen(&second, second.send()));  // a second listener moves nothing
    // The recording state is read only after drain(); the return from listen() isn't taken as a
    // sign that the source has been opened.
    hub->drain();
    EXPECT_TRUE(hub->recording());
    ASSERT_TRUE(first.waitFor(20));
    ASSERT_TRUE(second.waitFor(20));
    EXPECT_EQ(sound->opened.load(), 1);
    EXPECT_TRUE(logged("sound: recorded"));

    // What arrives is AAC that decodes to the tone's frames, with times that never go back.
    auto decoder = media::AACDecoder::create(SoundHub::sampleRate, SoundHub::channelCount, media::AACFormat::lc(),
                                             std::nullopt);
    ASSERT_TRUE(decoder);
    std::uint64_t last = 0;
    std::size_t frames = 0;
    std::vector<std::vector<std::uint8_t>> records;
    {
        // The first listener is still receiving, so its records are copied under the lock and
        // decoded from the copy.
        std::lock_guard lock(first.mutex);
        records = first.records;
    }
    for (const auto& record : records) {
        auto packet = media::AudioPacket::decode(record);
        ASSERT_TRUE(packet);
        EXPECT_GE(packet->pts, last);
        // The source stamps its first block 5,000,000, so a packet timed from zero instead of from
        // the blocks would fail here.
        EXPECT_GE(packet->pts, 5'000'000u);
        last = packet->pts;
        auto pcm = decoder->decode(packet->aac);
        ASSERT_TRUE(pcm);
        frames += pcm->frameLength();
    }
    // An AAC LC packet usually carries 1024 frames, about 20,480 for twenty records; asking for
    // half leaves room for a decoder that yields less at the start.
    EXPECT_GE(frames, 10u * 1024u);

    // One leaving: the other hears on from the same recording.
    EXPECT_FALSE(hub->stopListening(&first));
    EXPECT_FALSE(hub->stopListening(&first));  // not listening any more: nothing changes
    // Taken after the first listener left, so the five further records must have come since then.
    const auto heard = second.count();
    EXPECT_TRUE(second.waitFor(heard + 5));
    EXPECT_EQ(sound->opened.load(), 1);

    // The last one leaving stops the recording; nothing more arrives.
    EXPECT_TRUE(hub->stopListening(&second));
    hub->drain();
    EXPECT_FALSE(hub->recording());
    EXPECT_EQ(sound->recording.load(), 0);
    EXPECT_TRUE(logged("sound: no longer recorded"));
    const auto count = second.count();
    // At 2 ms a block, a recording still running would add up to about 25 blocks here, 12,000
    // frames or some eleven packets, enough to show in the count.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(second.count(), count);
}

TEST_F(SoundHubTest, ARefusedRecordingIsLoggedAndAskedForAgainWhenListenersComeAnew) {
    sound->refuse = true;
    Ear ear;
    // True although the source refuses: the result tells that this is the first listener, not that
    // a recording runs.
    EXPECT_TRUE(hub->listen(&ear, ear.send()));
    hub->drain();
    EXPECT_FALSE(hub->recording());
    EXPECT_EQ(sound->opened.load(), 1);
    EXPECT_TRUE(logged("sound: couldn't be recorded: no sound server: Connection refused"));
    EXPECT_TRUE(hub->stopListening(&ear));
    hub->drain();

    sound->refuse = false;
    EXPECT_TRUE(hub->listen(&ear, ear.send()));
    hub->drain();
    // One refused attempt and one new one: the second listen() asked the source again instead of
    // keeping the earlier failure.
    EXPECT_EQ(sound->opened.load(), 2);
    EXPECT_TRUE(hub->recording());
    EXPECT_TRUE(ear.waitFor(5));
}

}  // namespace
}  // namespace qm::host::sound
