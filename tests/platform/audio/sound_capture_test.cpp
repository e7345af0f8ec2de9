// The default output's monitor recorded from a PulseAudio server of the test's own while sox
// plays a tone into it; the block clock on tables; no server at all.
#include "platform/audio/sound_capture.h"
#include "tests/support/sound_server.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>

namespace qm::platform_audio {
namespace {

using namespace std::chrono_literals;

// Looks through the comm file of each thread in this process, so the thread must still be running
// when this is called. Linux keeps at most 15 characters of a thread's name; "quillmere.audio" is
// exactly 15, and a longer name would never match.
bool threadNamed(const std::string& name) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string line;
        std::getline(comm, line);
        if (line == name) return true;
    }
    return false;
}

TEST(SoundCapture, RecordsTheDefaultOutputAsPlanarStereoOnItsOwnThread) {
    test::SoundServer server;
    if (!server.unavailable.empty()) GTEST_SKIP() << server.unavailable;
    QM_REQUIRE_PROGRAM("sox");
    ::setenv("PULSE_SERVER", server.address().c_str(), 1);
    auto tone = server.play(4, 1000);

    // These locals are declared before the capture so that they are destroyed after it, even when
    // an ASSERT returns early: the callback holds references to them.
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<SoundBlock> blocks;
    std::size_t loudFrames = 0;
    auto opened = openMonitorCapture([&](SoundBlock block) {
        std::lock_guard lock(mutex);
        // Silence before the tone starts must not count towards the second of sound waited for.
        // Both ends of the block are looked at because a tone can be at zero at either one.
        if (!block.channels.empty() && std::abs(block.channels[0][0]) + std::abs(block.channels[0].back()) > 0)
            loudFrames += block.channels[0].size();
        blocks.push_back(std::move(block));
        arrived.notify_all();
    });
    ASSERT_TRUE(opened.capture) << opened.error;
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(arrived.wait_for(lock, 10s, [&] { return loudFrames >= 48'000; })) << blocks.size() << " blocks";
    }
    EXPECT_TRUE(threadNamed("quillmere.audio"));
    opened.capture->stop();
    // From here on the blocks are read without the mutex, which holds only because stop() has
    // ended the callbacks.
    const auto count = blocks.size();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(blocks.size(), count);  // nothing after stop

    std::vector<float> left;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const auto& block = blocks[i];
        ASSERT_EQ(block.channels.size(), 2u);
        ASSERT_EQ(block.channels[0].size(), block.channels[1].size());
        if (i > 0) {
            const auto& before = blocks[i - 1];
            // Blocks may leave a gap but not overlap: 480 frames last 10,000 µs, so the next block
            // starts at least that much later. The extra 1 allows for a microsecond lost to
            // whole-number rounding.
            EXPECT_GE(block.ptsMicros + 1, before.ptsMicros + before.channels[0].size() * 1'000'000 / 48'000);
        }
        left.insert(left.end(), block.channels[0].begin(), block.channels[0].end());
    }
    // One second of the tone: about 2,000 zero crossings at 1 kHz.
    std::size_t start = 0;
    while (start < left.size() && left[start] == 0.0f) ++start;
    // Also keeps the loop below inside the vector, as it reads up to start + 48,000.
    ASSERT_GE(left.size() - start, 48'000u);
    int crossings = 0;
    for (std::size_t i = start + 1; i < start + 48'000; ++i)
        if ((left[i - 1] < 0) != (left[i] < 0)) ++crossings;
    // The margin is 1 %, tight enough to notice a wrong sample rate: a 1 kHz tone taken at 44,100
    // Hz would give about 2,177 crossings in 48,000 samples.
    EXPECT_NEAR(crossings, 2000, 20);
}

TEST(SoundCapture, NoServerIsAReasonNotAHang) {
    test::TempDir dir;
    ::setenv("PULSE_SERVER", ("unix:" + dir.file("nobody")).c_str(), 1);
    // The address names a socket in a fresh folder where nothing listens, so the connection has to
    // fail by itself.
    auto opened = openMonitorCapture([](SoundBlock) {});
    EXPECT_FALSE(opened.capture);
    EXPECT_NE(opened.error.find("no sound server"), std::string::npos) << opened.error;
    std::string why;
    EXPECT_FALSE(soundServerReachable(&why));
    EXPECT_FALSE(why.empty());
}

TEST(SoundClock, TimesFollowTheSamplesAndOnlyJumpForward) {
    // The slack is 200,000 µs. In the third step the arrival less the block's 10,000 µs is
    // 1,090,000, only 70,000 past the expected 1,020,000, so the samples win. In the fourth it is
    // 1,980,000 against 1,030,000, so the clock jumps.
    SoundClock clock(48'000, 200'000);
    // (arrival, frames) → pts
    const struct {
        std::uint64_t arrival;
        std::size_t frames;
        std::uint64_t pts;
    } steps[] = {
        {1'010'000, 480, 1'000'000},  // the first block started a block's length before it arrived
        {1'015'000, 480, 1'010'000},  // early arrival (jitter): still follows the samples
        {1'100'000, 480, 1'020'000},  // late by less than the slack
        {2'000'000, 960, 1'980'000},  // a gap: restarts from the arrival
        {2'000'100, 480, 2'000'000},
    };
    // One clock runs through all the steps, so each expected time depends on the rows before it
    // and their order matters.
    for (const auto& step : steps) EXPECT_EQ(clock.next(step.arrival, step.frames), step.pts) << step.arrival;
}

TEST(SoundClock, InterleavedSamplesBecomePlanar) {
    const float samples[] = {1, -1, 2, -2, 3, -3, 4};
    // Seven samples in two channels make three whole frames; the odd 4 at the end is dropped,
    // which keeps the channels equally long.
    const auto planar = deinterleave(samples, 7, 2);
    ASSERT_EQ(planar.size(), 2u);
    EXPECT_EQ(planar[0], (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(planar[1], (std::vector<float>{-1, -2, -3}));
    // Zero channels must give an empty result instead of a division by zero.
    EXPECT_TRUE(deinterleave(samples, 7, 0).empty());
}

}  // namespace
}  // namespace qm::platform_audio
