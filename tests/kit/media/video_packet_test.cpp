/*
 * Pins the byte layout of a VideoPacket in both directions. A 13-byte header holds flags, an
 * 8-byte time, then 2-byte width and height, big-endian; a keyframe adds a count byte and
 * length-prefixed parameter sets, and whatever remains is sample data. Since the sample has no
 * length of its own, a miscounted set would leak into it, which several tests look for.
 */
#include "kit/media/video_packet.h"

#include <gtest/gtest.h>

namespace qm::media {
namespace {

using Codec = VideoPacket::Codec;

TEST(MediaVideoPacket, NonKeyframeH264BytesAreExact) {
    VideoPacket p{false, Codec::h264, 1'000'000, 1920, 1080, {}, {0xaa, 0xbb, 0xcc}};
    // Flag bit 0 marks a keyframe and bit 1 H.264, hence 0x02. The time 1000000 is 0x0f4240, 1920
    // is 0x0780 and 1080 is 0x0438.
    const Bytes expected{0x02, 0, 0, 0, 0, 0, 0x0f, 0x42, 0x40, 0x07, 0x80, 0x04, 0x38, 0xaa, 0xbb, 0xcc};
    EXPECT_EQ(p.serialized(), expected);
    auto back = VideoPacket::parse(expected);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, p);
}

TEST(MediaVideoPacket, HevcKeyframeWithParameterSetsRoundTrips) {
    VideoPacket p{true, Codec::hevc, 0x0102030405060708, 640, 480, {{0x40, 0x01}, {0x42, 0x01, 0x01}}, {}};
    const Bytes expected{0x01, 1, 2, 3, 4, 5, 6, 7, 8, 0x02, 0x80, 0x01, 0xe0,
                         0x02, 0x00, 0x02, 0x40, 0x01, 0x00, 0x03, 0x42, 0x01, 0x01};
    const Bytes bytes = p.serialized();
    // 13 header bytes, 1 for the count, 2 + 2 for the first set and 2 + 3 for the second; the
    // sample is empty.
    EXPECT_EQ(bytes.size(), 23u);
    EXPECT_EQ(bytes, expected);
    auto back = VideoPacket::parse(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, p);
}

TEST(MediaVideoPacket, NonKeyframeDropsParameterSets) {
    VideoPacket p{false, Codec::h264, 5, 10, 10, {{0x67, 1}}, {9}};
    // 13 header bytes and 1 sample byte: without the key flag there is no count byte, and the set
    // is not written.
    EXPECT_EQ(p.serialized().size(), 14u);
    auto back = VideoPacket::parse(p.serialized());
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->parameterSets.empty());
    EXPECT_NE(*back, p);
}

TEST(MediaVideoPacket, SizesAreClamped) {
    struct Case { int in; std::uint8_t hi, lo; int back; };
    // Cutting to 16 bits instead of clamping would turn 70000 into 4464 and -5 into 65531.
    for (Case c : {Case{70000, 0xff, 0xff, 65535}, Case{-5, 0, 0, 0}, Case{65535, 0xff, 0xff, 65535}}) {
        VideoPacket p{false, Codec::hevc, 0, c.in, c.in, {}, {}};
        const Bytes b = p.serialized();
        // Bytes 9 and 10 hold the width, after the flag byte and the 8 time bytes.
        EXPECT_EQ(b[9], c.hi);
        EXPECT_EQ(b[10], c.lo);
        auto back = VideoPacket::parse(b);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->width, c.back);
        EXPECT_EQ(back->height, c.back);
    }
}

TEST(MediaVideoPacket, FlagsAndShortBodies) {
    struct Case { Bytes body; bool ok; bool key; Codec codec; std::size_t sets; std::size_t sample; };
    Bytes header(13, 0);
    auto with = [&](std::uint8_t flags, Bytes tail) {
        Bytes b = header;
        b[0] = flags;
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    // The last body reads as count 1, length 1, the set 0xaa, then 0x05 as the sample. Failing
    // cases leave the other fields at their defaults, since the loop skips them.
    const Case cases[] = {
        {with(0x00, {}), true, false, Codec::hevc, 0, 0},                 // bare header, no sample
        {Bytes(12, 0), false},                                             // one byte short
        {with(0x01, {}), false},                                           // keyframe without count
        {with(0xfc, {7}), true, false, Codec::hevc, 0, 1},                 // high bits ignored
        {with(0x03, {0x00, 0x11, 0x22}), true, true, Codec::h264, 0, 2},   // count 0: rest is sample
        {with(0x01, {0x02, 0x00, 0x01, 0xaa, 0x00, 0x02, 0xbb}), false},   // second set one byte short
        {with(0x01, {0x01, 0x00}), false},                                 // length field cut
        {with(0x01, {0x01, 0x00, 0x01, 0xaa, 0x05}), true, true, Codec::hevc, 1, 1},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        auto r = VideoPacket::parse(c.body);
        ASSERT_EQ(bool(r), c.ok) << "case " << i;
        if (!c.ok) {
            EXPECT_EQ(r.error(), VideoPacket::ParseError::truncated);
            continue;
        }
        EXPECT_EQ(r->isKeyframe, c.key) << "case " << i;
        EXPECT_EQ(r->codec, c.codec) << "case " << i;
        EXPECT_EQ(r->parameterSets.size(), c.sets) << "case " << i;
        EXPECT_EQ(r->sampleData.size(), c.sample) << "case " << i;
    }
}

TEST(MediaVideoPacket, ParsesFromASliceOfALargerBuffer) {
    const Bytes whole{0xee, 0xee, 0x02, 0, 0, 0, 0, 0, 0, 0, 9, 0, 4, 0, 3, 0x55};
    // The header starts at index 2, so offsets must count from the start of the span; read from
    // the start of the buffer, 0xee would be taken as the flags.
    auto r = VideoPacket::parse(std::span(whole).subspan(2));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ptsMicros, 9u);
    EXPECT_EQ(r->width, 4);
    EXPECT_EQ(r->sampleData, Bytes{0x55});
}

TEST(MediaVideoPacket, OversizedParameterSetsNeverDisagreeWithTheirCount) {
    VideoPacket p{true, Codec::h264, 0, 1, 1, {}, {0x42}};
    p.parameterSets.push_back(Bytes(70000, 1));  // too long for its length field: left out
    // The count is one byte, so at most 255 sets fit. The long one takes no slot, which leaves the
    // sets 0 to 254; values of i that wrap past 255 are not reached.
    for (int i = 0; i < 300; ++i) p.parameterSets.push_back({std::uint8_t(i)});
    auto back = VideoPacket::parse(p.serialized());
    ASSERT_TRUE(back);
    ASSERT_EQ(back->parameterSets.size(), 255u);
    EXPECT_EQ(back->parameterSets[0], Bytes{0});
    EXPECT_EQ(back->parameterSets[254], Bytes{254});
    // Had more sets been written than counted, the surplus would show up here ahead of 0x42.
    EXPECT_EQ(back->sampleData, Bytes{0x42});
}

}  // namespace
}  // namespace qm::media
