// The whole video path: test pattern -> encoder -> packet bytes -> depacketizer -> decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>

#include "kit/media/picture_size.h"
#include "kit/media/test_pattern.h"
#include "kit/media/video_decoder.h"
#include "kit/media/video_depacketizer.h"
#include "kit/media/video_encoder.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace qm::media {
namespace {

using Codec = VideoPacket::Codec;

// The codecs' statistics lines would drown the test output.
const bool quietCodecs = [] {
    av_log_set_level(AV_LOG_ERROR);
    return true;
}();

// Collects packets from the encoder's worker thread.
struct Sink {
    std::mutex mutex;
    std::vector<VideoPacket> packets;
    VideoEncoder::PacketHandler handler() {
        return [this](VideoPacket p) {
            std::lock_guard g(mutex);
            packets.push_back(std::move(p));
        };
    }
    std::vector<VideoPacket> take() {
        std::lock_guard g(mutex);
        return std::move(packets);
    }
};

std::shared_ptr<const PixelBuffer> pattern(int w, int h, long long index) {
    return std::make_shared<const PixelBuffer>(*TestPattern::frame(w, h, index));
}

std::unique_ptr<VideoEncoder> makeEncoder(Codec codec, Sink& sink, int fps = 30, int bitrate = 2'000'000,
                                          int w = 640, int h = 480, int maxPending = 4) {
    auto r = VideoEncoder::create(w, h, fps, bitrate, maxPending, codec, sink.handler());
    EXPECT_TRUE(r) << "status " << (r ? 0 : r.error().status);
    return r ? std::move(r).value() : nullptr;
}

// Encodes one frame and waits for its packet.
void encodeOne(VideoEncoder& e, std::shared_ptr<const PixelBuffer> f, std::int64_t us) {
    auto r = e.encode(std::move(f), MediaTime::micros(us));
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r);
    e.flush();
}

bool near(Bgra got, Bgra want, int tolerance) {
    return std::abs(got.red - want.red) <= tolerance && std::abs(got.green - want.green) <= tolerance &&
           std::abs(got.blue - want.blue) <= tolerance;
}

class MediaVideoPath : public ::testing::TestWithParam<Codec> {};

TEST_P(MediaVideoPath, PatternSurvivesEncodeSerializeDepacketizeDecode) {
    Sink sink;
    auto encoder = makeEncoder(GetParam(), sink);
    ASSERT_TRUE(encoder);
    constexpr int frames = 6;
    for (int i = 0; i < frames; ++i) encodeOne(*encoder, pattern(640, 480, i), i * 33'333);
    auto packets = sink.take();
    ASSERT_EQ(packets.size(), std::size_t(frames));

    VideoDepacketizer depacketizer;
    VideoDecoder decoder;
    std::vector<PixelBuffer> pictures;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const VideoPacket& sent = packets[i];
        EXPECT_EQ(sent.codec, GetParam());
        EXPECT_EQ(sent.isKeyframe, i == 0) << i;
        EXPECT_EQ(sent.parameterSets.size(), i == 0 ? (GetParam() == Codec::hevc ? 3u : 2u) : 0u);
        EXPECT_EQ(sent.ptsMicros, i * 33'333);
        EXPECT_EQ(sent.width, 640);
        EXPECT_EQ(sent.height, 480);
        // Sample data is length-prefixed NAL units, never start codes.
        ASSERT_GE(sent.sampleData.size(), 5u);
        EXPECT_EQ(sent.sampleData[0], 0);

        auto parsed = VideoPacket::parse(sent.serialized());
        ASSERT_TRUE(parsed);
        ASSERT_EQ(*parsed, sent);
        auto sample = depacketizer.sampleBuffer(*parsed, false);
        ASSERT_TRUE(sample);
        ASSERT_TRUE(*sample);
        auto decoded = decoder.decode(**sample);
        ASSERT_TRUE(decoded) << "decoder status " << decoded.error();
        for (auto& p : *decoded) pictures.push_back(std::move(p));
    }
    ASSERT_EQ(pictures.size(), std::size_t(frames));
    const PixelBuffer& last = pictures.back();
    ASSERT_EQ(last.width(), 640);
    ASSERT_EQ(last.height(), 480);
    const auto sq = TestPattern::squareOrigin(640, 480, frames - 1);
    struct Probe { int x, y; Bgra want; };
    const Probe probes[] = {
        {40, 30, TestPattern::topBand[0]},     {200, 30, TestPattern::topBand[1]},
        {400, 30, TestPattern::topBand[2]},    {600, 30, TestPattern::topBand[3]},
        {600, 400, TestPattern::background},   {sq.x + sq.size / 2, sq.y + sq.size / 2, TestPattern::square},
    };
    for (const Probe& p : probes) {
        const Bgra got = last.pixel(p.x, p.y);
        EXPECT_TRUE(near(got, p.want, 16)) << "at " << p.x << "," << p.y << " got r" << int(got.red) << " g"
                                           << int(got.green) << " b" << int(got.blue);
    }
}

// Pictures given back are written over: what comes out is the same, byte for byte, as from
// new memory, and a picture of another size is never used.
TEST_P(MediaVideoPath, RecycledPicturesDecodeTheSameAsNewOnes) {
    Sink sink;
    auto encoder = makeEncoder(GetParam(), sink);
    ASSERT_TRUE(encoder);
    constexpr int frames = 4;
    for (int i = 0; i < frames; ++i) encodeOne(*encoder, pattern(320, 240, i), i * 33'333);
    const auto packets = sink.take();
    ASSERT_EQ(packets.size(), std::size_t(frames));

    const auto same = [](const PixelBuffer& a, const PixelBuffer& b) {
        if (a.width() != b.width() || a.height() != b.height()) return false;
        for (int y = 0; y < a.height(); ++y) {
            if (!std::ranges::equal(a.row(y), b.row(y))) return false;
        }
        return true;
    };
    VideoDepacketizer plainSide, recycledSide;
    VideoDecoder plain, recycling;
    auto stale = *PixelBuffer::make(320, 240);
    for (int y = 0; y < 240; ++y) std::ranges::fill(stale.row(y), 0x5A);
    recycling.recycle(*PixelBuffer::make(64, 64));  // dropped: another size comes after it
    recycling.recycle(std::move(stale));
    for (const auto& packet : packets) {
        auto a = plain.decode(**plainSide.sampleBuffer(packet, false));
        auto b = recycling.decode(**recycledSide.sampleBuffer(packet, false));
        ASSERT_TRUE(a && b);
        ASSERT_EQ(a->size(), 1u);
        ASSERT_EQ(b->size(), 1u);
        EXPECT_TRUE(same(a->front(), b->front()));
        recycling.recycle(std::move(b->front()));
    }
}

TEST_P(MediaVideoPath, RequestedKeyframeComesOnTheNextPacket) {
    Sink sink;
    auto encoder = makeEncoder(GetParam(), sink);
    ASSERT_TRUE(encoder);
    for (int i = 0; i < 3; ++i) encodeOne(*encoder, pattern(640, 480, i), i * 33'333);
    encoder->requestKeyframe();
    encodeOne(*encoder, pattern(640, 480, 3), 3 * 33'333);
    encodeOne(*encoder, pattern(640, 480, 4), 4 * 33'333);
    auto packets = sink.take();
    ASSERT_EQ(packets.size(), 5u);
    const bool keys[] = {true, false, false, true, false};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(packets[i].isKeyframe, keys[i]) << i;
    EXPECT_FALSE(packets[3].parameterSets.empty());
}

TEST_P(MediaVideoPath, KeyframesAreNeverMoreThanTenSecondsApart) {
    Sink sink;
    // At 30 frames per second the frame-count interval would be 300 frames; frames one second
    // apart must still bring a keyframe every 10 seconds.
    auto encoder = makeEncoder(GetParam(), sink, 30, 500'000, 320, 240);
    ASSERT_TRUE(encoder);
    for (int i = 0; i <= 25; ++i) encodeOne(*encoder, pattern(320, 240, i), std::int64_t(i) * 1'000'000);
    auto packets = sink.take();
    ASSERT_EQ(packets.size(), 26u);
    std::uint64_t lastKey = 0;
    int keys = 0;
    for (const auto& p : packets) {
        if (!p.isKeyframe) continue;
        EXPECT_LE(p.ptsMicros - lastKey, 10'000'000u);
        lastKey = p.ptsMicros;
        ++keys;
    }
    EXPECT_GE(keys, 3);
    EXPECT_LE(packets.back().ptsMicros - lastKey, 10'000'000u);
}

TEST_P(MediaVideoPath, LowerBitrateGivesSmallerFrames) {
    Sink sink;
    auto encoder = makeEncoder(GetParam(), sink, 10, 8'000'000, 320, 240);
    ASSERT_TRUE(encoder);
    std::mt19937 rng(7);
    auto noise = [&] {
        auto f = PixelBuffer::make(320, 240);
        for (int y = 0; y < 240; ++y)
            for (auto& b : f->row(y)) b = std::uint8_t(rng());
        return std::make_shared<const PixelBuffer>(std::move(*f));
    };
    auto averageSize = [&](int from) {
        std::size_t total = 0;
        for (int i = 0; i < 6; ++i) encodeOne(*encoder, noise(), (from + i) * 100'000);
        auto packets = sink.take();
        for (std::size_t i = 1; i < packets.size(); ++i) total += packets[i].sampleData.size();
        return total / (packets.size() - 1);
    };
    const std::size_t high = averageSize(0);
    encoder->setBitrate(200'000);
    const std::size_t low = averageSize(6);
    EXPECT_LT(low * 3, high) << "high " << high << " low " << low;
}

TEST_P(MediaVideoPath, RateChangesOnAStillScreenStartNoNewStream) {
    // The frames stay far below either rate, so neither change is worth a keyframe; the one due
    // every 10 s or asked for takes the new rate up.
    Sink sink;
    auto encoder = makeEncoder(GetParam(), sink, 30, 2'000'000, 320, 240);
    ASSERT_TRUE(encoder);
    const auto still = pattern(320, 240, 0);
    for (int i = 0; i < 30; ++i) {
        if (i == 10) encoder->setBitrate(1'000'000);
        if (i == 20) encoder->setBitrate(4'000'000);
        encodeOne(*encoder, still, i * 33'333);
    }
    auto packets = sink.take();
    ASSERT_EQ(packets.size(), 30u);
    EXPECT_EQ(std::count_if(packets.begin(), packets.end(), [](auto& p) { return p.isKeyframe; }), 1);
    encoder->requestKeyframe();
    encodeOne(*encoder, still, 30 * 33'333);
    packets = sink.take();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_TRUE(packets[0].isKeyframe);
}

// A still screen of small text at 60 pictures a second, where only a counter changes: after a
// keyframe the frames stay small, so nothing large queues right behind the keyframe on a slow
// road. (Encoders that sharpen a still picture frame by frame after a keyframe sent as much
// again within the next twenty frames.)
// A 1280x720 screen of small text beside a panel of shades, with a counter showing `n`.
struct TextScreen {
    static constexpr int w = 1280, h = 720;
    std::optional<PixelBuffer> screen = PixelBuffer::make(w, h);
    TextScreen() {
        std::mt19937 rng(3);
        for (int y = 0; y < h; ++y) {
            auto row = screen->row(y);
            for (int x = 0; x < w; ++x) {
                const bool ink = (y / 12) % 2 == 0 && rng() % 3 == 0;
                const std::uint8_t v = ink ? 20 : (x > 900 ? std::uint8_t(100 + (y / 80) * 10) : 235);
                row[4 * x] = row[4 * x + 1] = v;
                row[4 * x + 2] = std::uint8_t(v / 2 + 60);
                row[4 * x + 3] = 255;
            }
        }
    }
    std::shared_ptr<const PixelBuffer> withCounter(int n) const {
        auto f = std::make_shared<PixelBuffer>(*screen);
        for (int y = 100; y < 164; ++y) {
            auto row = f->row(y);
            for (int x = 100; x < 228; ++x) row[4 * x] = row[4 * x + 1] = row[4 * x + 2] = ((n >> ((x - 100) / 16)) & 1) ? 0 : 255;
        }
        return f;
    }
};

// Peak signal to noise of a decoded picture's green channel against the one drawn, in dB.
double psnr(const PixelBuffer& got, const PixelBuffer& want) {
    double squares = 0;
    for (int y = 0; y < want.height(); ++y)
        for (int x = 0; x < want.width(); ++x) {
            const double d = double(got.pixel(x, y).green) - double(want.pixel(x, y).green);
            squares += d * d;
        }
    const double mean = squares / (double(want.width()) * want.height());
    return mean > 0 ? 10 * std::log10(255.0 * 255.0 / mean) : 99;
}

TEST_P(MediaVideoPath, FramesRightAfterAKeyframeOnAStillScreenStaySmall) {
    constexpr int w = TextScreen::w, h = TextScreen::h;
    const TextScreen text;
    ASSERT_TRUE(text.screen);
    const auto withCounter = [&](int n) { return text.withCounter(n); };
    Sink sink;
    auto encoder = makeEncoder(GetParam(), sink, 60, 12'000'000, w, h, 1);
    ASSERT_TRUE(encoder);
    constexpr int after = 20;
    for (int i = 0; i < 2 * (after + 1); ++i) {
        if (i == after + 1) encoder->requestKeyframe();
        encodeOne(*encoder, withCounter(i), std::int64_t(i) * 16'667);
    }
    const auto packets = sink.take();
    ASSERT_EQ(packets.size(), std::size_t(2 * (after + 1)));
    for (int start : {0, after + 1}) {
        ASSERT_TRUE(packets[start].isKeyframe) << start;
        std::size_t behind = 0;
        for (int i = start + 1; i <= start + after; ++i) behind += packets[i].sampleData.size();
        EXPECT_LT(behind * 2, packets[start].sampleData.size())
            << "keyframe at " << start << ": " << packets[start].sampleData.size() << " bytes, the " << after
            << " frames after it " << behind;
    }
}

// On a slow road the keyframe of a screen of small text is held to half a second of the rate
// (a whole second of it would hold the picture behind it for as long), and the frames after it
// sharpen what it left coarse: a second on, the picture is as good as where nothing held the
// keyframe back.
TEST_P(MediaVideoPath, AKeyframeAtALowRateTakesHalfASecondOfItAndTheFramesAfterItSharpenThePicture) {
    const TextScreen text;
    ASSERT_TRUE(text.screen);
    struct Run {
        std::size_t keyframeBytes = 0;
        std::vector<double> quality;  // of the pictures 0, 15, 30 and 60 after the keyframe
    };
    const auto run = [&](int bitrate, int frames) {
        Sink sink;
        auto encoder = makeEncoder(GetParam(), sink, 60, bitrate, TextScreen::w, TextScreen::h, 1);
        Run out;
        if (!encoder) return out;
        VideoDepacketizer depacketizer;
        VideoDecoder decoder;
        for (int i = 0; i < frames; ++i) {
            const auto drawn = text.withCounter(i);
            encodeOne(*encoder, drawn, std::int64_t(i) * 16'667);
            for (auto& packet : sink.take()) {
                if (i == 0) {
                    EXPECT_TRUE(packet.isKeyframe);
                    out.keyframeBytes = packet.sampleData.size();
                }
                auto sample = depacketizer.sampleBuffer(packet, false);
                if (!sample || !*sample) continue;
                auto decoded = decoder.decode(**sample);
                if (!decoded) continue;
                for (auto& picture : *decoded)
                    if (i == 0 || i == 15 || i == 30 || i == 60) out.quality.push_back(psnr(picture, *drawn));
            }
        }
        return out;
    };
    const Run slow = run(3'000'000, 61);
    const Run free = run(20'000'000, 1);
    ASSERT_EQ(slow.quality.size(), 4u);
    ASSERT_EQ(free.quality.size(), 1u);
    const auto report = ::testing::Message() << "3 Mbit/s: keyframe " << slow.keyframeBytes << " bytes, quality "
                                              << slow.quality[0] << " " << slow.quality[1] << " " << slow.quality[2]
                                              << " " << slow.quality[3] << " dB; 20 Mbit/s: " << free.keyframeBytes
                                              << " bytes, " << free.quality[0] << " dB";
    SCOPED_TRACE(report);
    // Half a second of 3 Mbit/s, with what a frame's share adds.
    EXPECT_LE(slow.keyframeBytes, 3'000'000 / 8 / 2 + 3'000'000 / 8 / 60);
    EXPECT_LT(slow.keyframeBytes * 5 / 4, free.keyframeBytes) << "the screen must need more than the cap gives";
    EXPECT_GT(slow.quality[3], slow.quality[0] + 2);
    EXPECT_GT(slow.quality[3], free.quality[0] - 1.5);
}

TEST_P(MediaVideoPath, DecoderRefusesDamagedFramesAndRecoversOnTheNextKeyframe) {
    Sink sink;
    auto encoder = makeEncoder(GetParam(), sink, 30, 1'000'000, 320, 240);
    ASSERT_TRUE(encoder);
    encodeOne(*encoder, pattern(320, 240, 0), 0);
    encodeOne(*encoder, pattern(320, 240, 1), 33'333);
    encoder->requestKeyframe();
    encodeOne(*encoder, pattern(320, 240, 2), 66'666);
    auto packets = sink.take();
    ASSERT_EQ(packets.size(), 3u);
    ASSERT_TRUE(packets[2].isKeyframe);

    VideoDepacketizer depacketizer;
    VideoDecoder decoder;
    auto first = depacketizer.sampleBuffer(packets[0], false);
    ASSERT_TRUE(first && *first);
    ASSERT_TRUE(decoder.decode(**first));
    VideoPacket damaged = packets[1];
    for (std::size_t i = 5; i < damaged.sampleData.size(); ++i) damaged.sampleData[i] ^= 0x5a;
    auto broken = depacketizer.sampleBuffer(damaged, false);
    ASSERT_TRUE(broken && *broken);
    (void)decoder.decode(**broken);  // an error or a damaged picture, but no crash
    auto key = depacketizer.sampleBuffer(packets[2], false);
    ASSERT_TRUE(key && *key);
    auto pictures = decoder.decode(**key);
    ASSERT_TRUE(pictures);
    ASSERT_EQ(pictures->size(), 1u);
    const auto sq = TestPattern::squareOrigin(320, 240, 2);
    EXPECT_TRUE(near((*pictures)[0].pixel(sq.x + sq.size / 2, sq.y + sq.size / 2), TestPattern::square, 16));
}

// A peer can send a frame without NAL units; the codec would take it for the end of the stream.
TEST_P(MediaVideoPath, EmptySampleIsRefusedAndDecodingGoesOn) {
    Sink sink;
    auto encoder = makeEncoder(GetParam(), sink, 30, 1'000'000, 320, 240);
    ASSERT_TRUE(encoder);
    encodeOne(*encoder, pattern(320, 240, 0), 0);
    encodeOne(*encoder, pattern(320, 240, 1), 33'333);
    auto packets = sink.take();
    ASSERT_EQ(packets.size(), 2u);

    VideoDepacketizer depacketizer;
    VideoDecoder decoder;
    auto key = depacketizer.sampleBuffer(packets[0], false);
    ASSERT_TRUE(key && *key);
    ASSERT_TRUE(decoder.decode(**key));
    VideoPacket empty = packets[1];
    empty.sampleData.clear();
    auto hollow = depacketizer.sampleBuffer(empty, false);
    ASSERT_TRUE(hollow && *hollow);
    auto refused = decoder.decode(**hollow);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), AVERROR(EINVAL));
    auto next = depacketizer.sampleBuffer(packets[1], false);
    ASSERT_TRUE(next && *next);
    auto pictures = decoder.decode(**next);
    ASSERT_TRUE(pictures);
    EXPECT_EQ(pictures->size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Codecs, MediaVideoPath, ::testing::Values(Codec::h264, Codec::hevc),
                         [](const auto& info) { return info.param == Codec::h264 ? "H264" : "Hevc"; });

// Sequence parameter sets claiming 6000x6000, just over the largest picture any level allows,
// and 16000x16000 (which cost the codec hundreds of megabytes zeroed before its own bound
// applied); then an intra slice of garbage. The size is the peer's to choose, so it is refused
// before the codec allocates anything for it, and a real picture after it still decodes.
const Bytes sequence6000{0x67, 0x42, 0xc0, 0x3e, 0xda, 0x00, 0x5d, 0xc0, 0x2e, 0xf9};
const Bytes sequence16000{0x67, 0x3e, 0xc0, 0x42, 0xda, 0x00, 0x3e, 0x80, 0x07, 0xd1, 0x90};

TEST(MediaVideoDecoder, RefusesPicturesBeyondTheLargestLevelAndGoesOn) {
    VideoDepacketizer depacketizer;
    VideoDecoder decoder;
    for (const auto& sequence : {sequence6000, sequence16000}) {
        VideoPacket forged;
        forged.codec = Codec::h264;
        forged.isKeyframe = true;
        forged.width = 320;
        forged.height = 240;
        forged.parameterSets = {sequence, {0x68, 0xce, 0x3c, 0x80}};
        forged.sampleData = {0x00, 0x00, 0x00, 0x1d, 0x65, 0x88, 0x84, 0xaf};
        forged.sampleData.resize(forged.sampleData.size() + 24, 0xff);
        forged.sampleData.push_back(0xf8);
        auto sample = depacketizer.sampleBuffer(forged, false);
        ASSERT_TRUE(sample && *sample);
        auto decoded = decoder.decode(**sample);
        ASSERT_FALSE(decoded) << decoded->size() << " pictures";
        EXPECT_EQ(decoded.error(), AVERROR_INVALIDDATA);
    }

    // The same announced in band, in a sample of a format that is fine.
    Sink sink;
    auto encoder = makeEncoder(Codec::h264, sink, 30, 1'000'000, 320, 240);
    ASSERT_TRUE(encoder);
    encodeOne(*encoder, pattern(320, 240, 0), 0);
    auto packets = sink.take();
    ASSERT_EQ(packets.size(), 1u);
    VideoPacket inBand = packets[0];
    Bytes units{0x00, 0x00, 0x00, std::uint8_t(sequence16000.size())};
    units.insert(units.end(), sequence16000.begin(), sequence16000.end());
    inBand.sampleData.insert(inBand.sampleData.begin(), units.begin(), units.end());
    auto carried = depacketizer.sampleBuffer(inBand, false);
    ASSERT_TRUE(carried && *carried);
    auto refused = decoder.decode(**carried);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), AVERROR_INVALIDDATA);

    auto real = depacketizer.sampleBuffer(packets[0], false);
    ASSERT_TRUE(real && *real);
    auto pictures = decoder.decode(**real);
    ASSERT_TRUE(pictures);
    ASSERT_EQ(pictures->size(), 1u);
    EXPECT_EQ((*pictures)[0].width(), 320);
}

// The sizes read from the encoders' own sequence parameter sets are the coded ones (before
// cropping: 1080 lines are coded as 1088); other units and sets cut short give none.
TEST(MediaPictureSize, SequenceParameterSetsOfBothCodecs) {
    struct Case {
        Codec codec;
        int width, height;
        PictureSize coded;
    };
    const Case cases[] = {
        {Codec::h264, 320, 240, {320, 240}},
        {Codec::h264, 1920, 1080, {1920, 1088}},
        {Codec::h264, 200, 100, {208, 112}},
        {Codec::hevc, 320, 240, {320, 240}},
        {Codec::hevc, 1920, 1080, {1920, 1088}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + (c.codec == Codec::h264 ? " H.264" : " HEVC"));
        Sink sink;
        auto encoder = makeEncoder(c.codec, sink, 30, 1'000'000, c.width, c.height);
        ASSERT_TRUE(encoder);
        encodeOne(*encoder, pattern(c.width, c.height, 0), 0);
        auto packets = sink.take();
        ASSERT_EQ(packets.size(), 1u);
        const auto& sets = packets[0].parameterSets;
        const std::size_t sequenceAt = c.codec == Codec::h264 ? 0 : 1;
        ASSERT_GT(sets.size(), sequenceAt + 1);
        const auto& sequence = sets[sequenceAt];
        EXPECT_EQ(sequencePictureSize(c.codec, sequence), c.coded);
        EXPECT_EQ(sequencePictureSize(c.codec, sets[sequenceAt + 1]), std::nullopt);  // the picture set
        EXPECT_EQ(sequencePictureSize(c.codec, std::span(sequence).first(4)), std::nullopt);
    }
    EXPECT_EQ(sequencePictureSize(Codec::h264, sequence6000), (PictureSize{6000, 6000}));
    EXPECT_EQ(sequencePictureSize(Codec::h264, sequence16000), (PictureSize{16000, 16000}));
    EXPECT_EQ(sequencePictureSize(Codec::hevc, sequence16000), std::nullopt);
}

TEST(MediaVideoEncoder, FramesInFlightAreBoundedAndKeyframeRequestsSurviveDrops) {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    std::vector<VideoPacket> packets;
    // maxPendingFrames 0 counts as 1. The first packet's handler blocks, holding its frame in flight.
    auto r = VideoEncoder::create(320, 240, 30, 1'000'000, 0, Codec::h264, [&](VideoPacket p) {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return open; });
        packets.push_back(std::move(p));
    });
    ASSERT_TRUE(r);
    auto& encoder = **r;
    ASSERT_TRUE(*encoder.encode(pattern(320, 240, 0), MediaTime::micros(0)));
    encoder.requestKeyframe();
    EXPECT_FALSE(*encoder.encode(pattern(320, 240, 1), MediaTime::micros(33'333)));  // dropped
    {
        std::lock_guard g(mutex);
        open = true;
    }
    cv.notify_all();
    encoder.flush();
    ASSERT_TRUE(*encoder.encode(pattern(320, 240, 2), MediaTime::micros(66'666)));
    encoder.flush();
    ASSERT_TRUE(*encoder.encode(pattern(320, 240, 3), MediaTime::micros(100'000)));
    encoder.flush();
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_TRUE(packets[0].isKeyframe);
    EXPECT_TRUE(packets[1].isKeyframe);  // the request outlived the dropped frame
    EXPECT_FALSE(packets[2].isKeyframe);
}

TEST(MediaVideoEncoder, EachFrameDoneFreesItsPlaceAndSaysSo) {
    Sink sink;
    auto encoder = makeEncoder(Codec::h264, sink, 30, 1'000'000, 320, 240, 1);
    ASSERT_TRUE(encoder);
    std::atomic<int> freed{0};
    std::atomic<bool> takenAgain{false};
    encoder->setSlotFreedHandler([&] {
        // Called once the place is free: a frame offered from here is taken.
        if (++freed == 1) takenAgain = *encoder->encode(pattern(320, 240, 9), MediaTime::micros(50'000));
    });
    ASSERT_TRUE(*encoder->encode(pattern(320, 240, 0), MediaTime::micros(0)));
    EXPECT_FALSE(*encoder->encode(pattern(320, 240, 1), MediaTime::micros(16'000)));  // the place is taken
    encoder->flush();
    EXPECT_TRUE(takenAgain);
    EXPECT_EQ(freed, 2);
    EXPECT_EQ(sink.take().size(), 2u);
}

// A picture lent by its maker (rows wider than the picture, as a compositor's buffer) reads as
// the same picture, is encoded as one, is held until the encoder is done with it, and a copy of
// it owns its bytes.
TEST(MediaVideoEncoder, ALentPictureIsReadInPlaceAndHeldUntilDone) {
    const int w = 320, h = 240;
    const std::size_t stride = std::size_t(w) * 4 + 64;
    auto memory = std::make_shared<std::vector<std::uint8_t>>(stride * std::size_t(h), 0);
    const auto source = pattern(w, h, 3);
    for (int y = 0; y < h; ++y)
        std::copy(source->row(y).begin(), source->row(y).end(), memory->begin() + std::ptrdiff_t(std::size_t(y) * stride));
    std::weak_ptr<std::vector<std::uint8_t>> held = memory;
    auto lent = PixelBuffer::lend(w, h, stride, memory->data(), memory);
    memory.reset();
    ASSERT_TRUE(lent);
    EXPECT_EQ(lent->bytesPerRow(), stride);
    EXPECT_EQ(lent->pixel(w - 1, h - 1), source->pixel(w - 1, h - 1));
    EXPECT_EQ(PixelBuffer::lend(w, h, std::size_t(w) * 4 - 4, lent->data(), nullptr), nullptr);  // rows too short

    PixelBuffer copy = *lent;
    const_cast<std::uint8_t*>(lent->data())[0] ^= 0xff;  // the maker writes on: the copy keeps its own
    EXPECT_EQ(copy.pixel(0, 0), source->pixel(0, 0));
    const_cast<std::uint8_t*>(lent->data())[0] ^= 0xff;

    Sink sink;
    auto encoder = makeEncoder(Codec::h264, sink, 30, 2'000'000, w, h);
    ASSERT_TRUE(encoder);
    encodeOne(*encoder, std::move(lent), 0);
    EXPECT_EQ(sink.take().size(), 1u);
    encoder->shutdown();
    encoder.reset();
    EXPECT_TRUE(held.expired()) << "the lent memory is held after the encoder let the picture go";
}

TEST(MediaVideoEncoder, ShutdownStopsEverything) {
    Sink sink;
    auto encoder = makeEncoder(Codec::h264, sink, 30, 1'000'000, 320, 240);
    ASSERT_TRUE(encoder);
    encodeOne(*encoder, pattern(320, 240, 0), 0);
    encoder->shutdown();
    auto r = encoder->encode(pattern(320, 240, 1), MediaTime::micros(1));
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    encoder->setBitrate(5);
    encoder->flush();
    encoder->shutdown();
    EXPECT_EQ(sink.take().size(), 1u);
}

TEST(MediaVideoEncoder, PacketsCarryTheConfiguredSizeAndTime) {
    Sink sink;
    auto encoder = makeEncoder(Codec::h264, sink, 30, 1'000'000, 321, 241);  // odd sizes are accepted
    ASSERT_TRUE(encoder);
    encodeOne(*encoder, pattern(640, 480, 0), 1'500'000);  // a picture of another size is scaled
    auto r = encoder->encode(pattern(640, 480, 1), MediaTime::invalid());
    ASSERT_TRUE(r && *r);
    encoder->flush();
    encodeOne(*encoder, pattern(640, 480, 2), -7);
    auto packets = sink.take();
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0].ptsMicros, 1'500'000u);
    EXPECT_EQ(packets[1].ptsMicros, 0u);
    EXPECT_EQ(packets[2].ptsMicros, 0u);
    for (const auto& p : packets) {
        EXPECT_EQ(p.width, 321);
        EXPECT_EQ(p.height, 241);
    }
}

TEST(MediaVideoEncoder, CreationRejectsImpossibleSettings) {
    Sink sink;
    for (auto [w, h, fps, rate] : {std::tuple{0, 480, 30, 1000}, {640, -1, 30, 1000}, {640, 480, 0, 1000},
                                   {640, 480, 30, 0}, {100000, 480, 30, 1000}}) {
        auto r = VideoEncoder::create(w, h, fps, rate, 1, Codec::h264, sink.handler());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, VideoEncoder::EncoderError::Kind::create);
    }
    auto r = makeEncoder(Codec::h264, sink);
    auto e = r->encode(nullptr, MediaTime::micros(0));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind, VideoEncoder::EncoderError::Kind::encode);
}

}  // namespace
}  // namespace qm::media

