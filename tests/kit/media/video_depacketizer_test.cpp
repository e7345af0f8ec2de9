/*
 * Feeds a VideoDepacketizer hand-built packets and checks when it gives out a sample, holds one
 * back or fails. Results have two layers: the outer one tells whether the call succeeded, the
 * inner one whether a sample came out, so a withheld packet is a success holding nothing. State
 * carries over between calls on one depacketizer, so the order of packets within a test matters.
 */
#include "kit/media/video_depacketizer.h"

#include <gtest/gtest.h>

namespace qm::media {
namespace {

using Codec = VideoPacket::Codec;
using Kind = VideoDepacketizer::DepacketizeError::Kind;

const std::vector<Bytes> h264Sets{{0x67, 0x4d, 0x40, 0x1e, 0xec, 0x05, 0x00}, {0x68, 0xeb, 0xec, 0xb2}};
// The unit type is bits 1 to 6 of the first byte: 0x40, 0x42 and 0x44 give 32, 33 and 34, the
// video, sequence and picture sets.
const std::vector<Bytes> hevcSets{
    {0x40, 0x01, 0x0c, 0x01, 0xff, 0xff},
    {0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x5d, 0xa0},
    {0x44, 0x01, 0xc1, 0x72}};
// A 4-byte big-endian length of 2, then a 2-byte unit. Keyframe packets carry it too, so only the
// key flag tells them apart.
const Bytes slice{0, 0, 0, 2, 0x41, 0x9a};

VideoPacket packet(bool key, std::vector<Bytes> sets = {}, Codec codec = Codec::h264, std::uint64_t pts = 0) {
    return VideoPacket{key, codec, pts, 640, 480, std::move(sets), slice};
}

TEST(MediaVideoDepacketizer, WithholdsSamplesUntilAKeyframeWithParameterSets) {
    VideoDepacketizer d;
    EXPECT_TRUE(d.needsKeyframe());
    auto r = d.sampleBuffer(packet(false), false);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    r = d.sampleBuffer(packet(true), false);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    r = d.sampleBuffer(packet(true, h264Sets), false);
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r);
    EXPECT_FALSE((*r)->notSync.has_value());  // keyframes carry no NotSync entry
    EXPECT_EQ((*r)->data, slice);
    EXPECT_EQ((*r)->format->parameterSets(), h264Sets);
    // This packet brings no sets; the format taken from the keyframe before it serves here.
    r = d.sampleBuffer(packet(false), false);
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->notSync, true);
}

TEST(MediaVideoDepacketizer, ResetWaitsForTheNextKeyframeButKeepsTheFormat) {
    VideoDepacketizer d;
    ASSERT_TRUE(*d.sampleBuffer(packet(true, h264Sets), false));
    d.resetUntilKeyframe();
    EXPECT_TRUE(d.formatDescription());
    EXPECT_FALSE(*d.sampleBuffer(packet(false), false));
    // The kept format does not help: after a reset the keyframe has to bring its own sets again.
    EXPECT_FALSE(*d.sampleBuffer(packet(true), false));
    EXPECT_TRUE(*d.sampleBuffer(packet(true, h264Sets), false));
}

TEST(MediaVideoDepacketizer, BadParameterSetsFailAndChangeNothing) {
    const std::vector<std::vector<Bytes>> bad{
        {{0xde, 0xad, 0xbe, 0xef}},              // forbidden bit set
        {h264Sets[0]},                           // no picture parameter set
        {h264Sets[0], {0x65, 0x88}},             // a slice is not a parameter set
        {{0x67, 0x4d}, h264Sets[1]},             // sequence set too short to describe
    };
    for (const auto& sets : bad) {
        VideoDepacketizer fresh;
        auto r = fresh.sampleBuffer(packet(true, sets), false);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, Kind::format);
        EXPECT_EQ(r.error().status, VideoFormatDescription::invalidParameterSets);
        EXPECT_TRUE(fresh.needsKeyframe());
        EXPECT_FALSE(fresh.formatDescription());
    }
    VideoDepacketizer open;
    ASSERT_TRUE(*open.sampleBuffer(packet(true, h264Sets), false));
    const auto before = open.formatDescription();
    // A failure on a running stream must leave both the format and the open state alone, so the
    // delta frame below still comes out.
    EXPECT_FALSE(open.sampleBuffer(packet(true, bad[0]), false));
    EXPECT_EQ(open.formatDescription(), before);
    EXPECT_TRUE(*open.sampleBuffer(packet(false), false));
}

TEST(MediaVideoDepacketizer, HevcNeedsAllThreeParameterSets) {
    VideoDepacketizer d;
    // The video set is left out. The failure does not spoil the depacketizer, which takes the full
    // trio next.
    EXPECT_FALSE(d.sampleBuffer(packet(true, {hevcSets[1], hevcSets[2]}, Codec::hevc), false));
    auto r = d.sampleBuffer(packet(true, hevcSets, Codec::hevc), false);
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r);
    const Bytes& hvcc = (*r)->format->decoderConfiguration();
    ASSERT_GT(hvcc.size(), 23u);
    EXPECT_EQ(hvcc[1], 0x01);        // Main profile, from the sequence set
    // 0x5d is 93, thirty times 3.1. It sits at index 17 of the set, or 14 once the three 0x03
    // bytes before it are dropped.
    EXPECT_EQ(hvcc[12], 0x5d);       // level 3.1, read past the emulation-prevention bytes
    EXPECT_EQ(hvcc[21] & 3, 3);      // 4-byte NAL unit lengths
}

TEST(MediaVideoDepacketizer, TimingAndAttachments) {
    VideoDepacketizer d;
    auto r = d.sampleBuffer(packet(true, h264Sets, Codec::h264, 2'500'000), true);
    ASSERT_TRUE(r && *r);
    EXPECT_DOUBLE_EQ((*r)->presentationTime.seconds(), 2.5);
    EXPECT_FALSE((*r)->duration.isValid());
    EXPECT_FALSE((*r)->decodeTime.isValid());
    EXPECT_EQ((*r)->displayImmediately, true);
    // The largest unsigned time does not fit a signed 64-bit value; a plain cast would turn it
    // into -1.
    r = d.sampleBuffer(packet(false, {}, Codec::h264, UINT64_MAX), false);
    ASSERT_TRUE(r && *r);
    EXPECT_FALSE((*r)->displayImmediately.has_value());
    EXPECT_EQ((*r)->presentationTime.value, INT64_MAX);  // a peer's huge time is clamped
    EXPECT_GT((*r)->presentationTime.seconds(), 0);
}

}  // namespace
}  // namespace qm::media
