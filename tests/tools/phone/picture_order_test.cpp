// The scripted phone's order of pictures, on the host's own HEVC encoder's output: the order
// counts read from real slices, a lost picture seen at the next one, late copies passed over, a
// key frame asked for at most every half second while one is awaited.
#include "tests/tools/phone/picture_order.h"

#include "kit/media/test_pattern.h"
#include "kit/media/video_encoder.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

namespace qm::test::phone {
namespace {

using media::VideoPacket;
using Verdict = PictureOrder::Verdict;

// `count` pictures of a moving pattern from the encoder, a key frame first and at `keyAt`.
std::vector<VideoPacket> encoded(int count, std::vector<int> keyAt = {}) {
    av_log_set_level(AV_LOG_ERROR);
    std::mutex mutex;
    std::vector<VideoPacket> packets;
    auto encoder = media::VideoEncoder::create(320, 240, 30, 1'000'000, 1, VideoPacket::Codec::hevc, [&](VideoPacket p) {
        std::lock_guard guard(mutex);
        packets.push_back(std::move(p));
    });
    EXPECT_TRUE(encoder);
    if (!encoder) return {};
    for (int i = 0; i < count; ++i) {
        if (std::find(keyAt.begin(), keyAt.end(), i) != keyAt.end()) (*encoder)->requestKeyframe();
        const auto frame = std::make_shared<const media::PixelBuffer>(*media::TestPattern::frame(320, 240, i));
        EXPECT_TRUE((*encoder)->encode(frame, media::MediaTime::micros(i * 33'333)));
        (*encoder)->flush();
    }
    (*encoder)->shutdown();
    std::lock_guard guard(mutex);
    return packets;
}

TEST(PhonePictureOrder, ReadsEachPicturesOrderCountFromItsSlice) {
    const auto packets = encoded(12, {8});
    ASSERT_EQ(packets.size(), 12u);
    ASSERT_TRUE(packets[0].isKeyframe);
    ASSERT_TRUE(packets[8].isKeyframe);
    PictureOrder order;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const auto count = order.orderCount(packets[i]);
        ASSERT_TRUE(count) << "picture " << i;
        // Each key frame starts the count again; the pictures after it count on by one.
        EXPECT_EQ(*count, i < 8 ? i : i - 8) << "picture " << i;
    }
}

// Arrival orders and what the phone does with each picture: shown, passed over, or dropped until
// a key frame.
TEST(PhonePictureOrder, ShowsOnlyPicturesThatFollowTheLastShown) {
    const auto packets = encoded(12, {8});
    ASSERT_EQ(packets.size(), 12u);
    struct Case {
        const char* what;
        std::vector<int> arrivals;
        std::vector<Verdict> verdicts;
    };
    const auto S = Verdict::show, L = Verdict::lost, W = Verdict::waiting, O = Verdict::stale;
    const std::vector<Case> cases = {
        {"all in order", {0, 1, 2, 3}, {S, S, S, S}},
        {"nothing before the first key frame", {1, 2, 0, 1}, {W, W, S, S}},
        {"a lost picture: nothing until the next key frame", {0, 1, 3, 4, 7, 8, 9}, {S, S, L, W, W, S, S}},
        {"a late copy, and one that came twice", {0, 1, 2, 1, 2, 3}, {S, S, S, O, O, S}},
        {"the key frame lost: the pictures after it wait", {0, 1, 2, 3, 4, 5, 6, 7, 9, 10}, {S, S, S, S, S, S, S, S, L, W}},
        {"a stream copy older than a newer key frame", {0, 1, 8, 2, 9}, {S, S, S, O, S}},
    };
    for (const auto& c : cases) {
        PictureOrder order;
        std::vector<Verdict> got;
        for (int i : c.arrivals) got.push_back(order.take(packets[std::size_t(i)]));
        EXPECT_EQ(got, c.verdicts) << c.what;
    }
}

TEST(PhonePictureOrder, AsksForAKeyFrameAtMostEveryHalfSecondWhileOneIsAwaited) {
    const auto packets = encoded(6);
    ASSERT_EQ(packets.size(), 6u);
    PictureOrder order;
    const auto start = std::chrono::steady_clock::now();
    using std::chrono::milliseconds;
    EXPECT_TRUE(order.shouldRequestKeyframe(start)) << "none came yet";
    EXPECT_FALSE(order.shouldRequestKeyframe(start + milliseconds(100)));
    EXPECT_EQ(order.take(packets[0]), Verdict::show);
    EXPECT_FALSE(order.shouldRequestKeyframe(start + milliseconds(600))) << "a key frame came";
    EXPECT_EQ(order.take(packets[2]), Verdict::lost);
    EXPECT_TRUE(order.shouldRequestKeyframe(start + milliseconds(600)));
    EXPECT_FALSE(order.shouldRequestKeyframe(start + milliseconds(1000)));
    EXPECT_TRUE(order.shouldRequestKeyframe(start + milliseconds(1100)));
}

}  // namespace
}  // namespace qm::test::phone
