// RTP packets and RTCP feedback: header rules, refusals, round trips and the builders' bytes.
#include <gtest/gtest.h>

#include "kit/media_plane/rtcp_feedback.h"
#include "kit/media_plane/rtp_packet.h"
#include "kit/wire/wire_reader.h"

using namespace qm::mediaplane;
using qm::wire::bytesFromHex;
using Bytes = std::vector<std::uint8_t>;

namespace {
// Pins down how RTP packets are parsed and encoded and how RTCP feedback is built and split, byte
// by byte and without encryption. Malformed RTP headers come from this zero-filled buffer builder,
// where the first byte sets version and flags and a nonzero last byte sets the padding count. RTCP
// packets are compared with literal hex, then joined and split again by their length fields.
Bytes withSize(std::uint8_t first, std::size_t size, std::uint8_t last = 0) {
    Bytes b(size, 0);
    if (size > 0) b[0] = first;
    if (size > 0 && last) b.back() = last;
    return b;
}
}  // namespace

TEST(RtpPacket, RefusesMalformedHeaders) {
    struct Case {
        Bytes data;
        const char* error;  // nullptr: parses
    };
    // 0x90 is version 2 with the extension bit. The 20 bytes are a 12-byte header, a 4-byte
    // extension header and one 4-byte word; byte 15 is the low byte of the word count.
    Bytes extension1 = withSize(0x90, 20);
    extension1[15] = 1;  // one extension word
    Bytes extension1Short = extension1;
    extension1Short.resize(19);
    // Sizes sit at the limits. 0x82 promises two CSRCs, so 12 + 8 = 20 bytes are needed and 19
    // fail; 0x92 needs 24 with its extension header and gets 22. With 0xA0, a padding count of 0
    // is refused, as is 3 when 2 bytes remain, while 2 leaves an empty payload.
    const std::vector<Case> cases{
        {withSize(0x80, 11), "Not RTP"},
        {withSize(0x40, 20), "Not RTP"},
        {withSize(0xC0, 20), "Not RTP"},
        {withSize(0x90, 15), "RTP extension"},
        {extension1Short, "RTP header"},
        {extension1, nullptr},
        {withSize(0x82, 19), "RTP header"},
        {withSize(0x92, 22), "RTP extension"},
        {withSize(0xA0, 13, 0), "RTP padding"},
        {withSize(0xA0, 14, 3), "RTP padding"},
        {withSize(0xA0, 14, 2), nullptr},
        {withSize(0x80, 12), nullptr},
    };
    for (const auto& c : cases) {
        auto p = RTPPacket::parse(c.data);
        if (c.error) {
            ASSERT_FALSE(p) << qm::wire::bytesFromHex("").size() << c.error;
            EXPECT_EQ(p.error().text, c.error);
        } else {
            ASSERT_TRUE(p) << p.error().text;
            // In each accepted case header, extension and padding use up the whole buffer, so a
            // leftover byte would mean a wrong offset.
            EXPECT_TRUE(p->payload.empty());
            EXPECT_TRUE(p->csrcs.empty());
        }
    }
}

TEST(RtpPacket, RoundTripsFieldsAndDropsPaddingAndExtension) {
    RTPPacket p;
    p.marker = true;
    p.payloadType = 96;
    p.sequence = 0xFFFE;
    p.timestamp = 0xDEADBEEF;
    p.ssrc = 500;
    p.csrcs = {1, 2, 3};
    p.payload = {9, 8, 7};
    auto back = RTPPacket::parse(p.encoded());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, p);

    // Extension of one word and two bytes of padding around a payload of 2.
    const Bytes wire = bytesFromHex("B0 E0 0001 00000002 00000003 BEDE0001 AABBCCDD 5566 0002");
    auto q = RTPPacket::parse(wire);
    ASSERT_TRUE(q);
    EXPECT_TRUE(q->marker);
    EXPECT_EQ(q->payloadType, 0x60);
    EXPECT_EQ(q->payload, bytesFromHex("5566"));
}

TEST(RtpPacket, TellsRtcpBySecondByte) {
    for (int second = 0; second < 256; ++second) {
        const Bytes d{0x80, static_cast<std::uint8_t>(second)};
        EXPECT_EQ(RTPPacket::isRTCP(d), second >= 200 && second <= 207) << second;
    }
    // One byte is too short to hold a type, even though its value lies in the range.
    EXPECT_FALSE(RTPPacket::isRTCP(Bytes{0xC9}));
}

TEST(RtcpFeedback, BuildsTheirExactBytes) {
    RTCPFeedback::ReportBlock block(0x0A0B0C0D, 70000);
    block.fractionLost = 3;
    // The loss count has 24 bits on the wire, so 0x12345678 keeps 345678 behind the fraction 03.
    // 70000 appears as 00011170.
    block.cumulativeLost = 0x12345678;
    const auto rr = RTCPFeedback::receiverReport(0x01020304, std::vector{block});
    EXPECT_EQ(rr, bytesFromHex("81C90007 01020304 0A0B0C0D 03345678 00011170 00000000 00000000 00000000"));
    EXPECT_EQ(RTCPFeedback::receiverReport(5, {}), bytesFromHex("80C90001 00000005"));
    EXPECT_EQ(RTCPFeedback::pli(1, 2), bytesFromHex("81CE0002 00000001 00000002"));
    // The media SSRC field stays zero and the target, 2, goes in the entry behind it, followed by
    // the sequence byte.
    EXPECT_EQ(RTCPFeedback::fir(1, 2, 0xAB), bytesFromHex("84CE0004 00000001 00000000 00000002 AB000000"));
    EXPECT_EQ(RTCPFeedback::legacyFIR(500), bytesFromHex("80C00001 000001F4"));
}

TEST(RtcpFeedback, SplitsWholePacketsAndIgnoresTheRest) {
    Bytes compound = RTCPFeedback::receiverReport(7, {});
    const auto fir = RTCPFeedback::legacyFIR(9);
    compound.insert(compound.end(), fir.begin(), fir.end());
    auto parts = RTCPFeedback::split(compound);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].type, 201);
    EXPECT_EQ(parts[1].type, 192);
    EXPECT_EQ(parts[1].packet, fir);

    EXPECT_TRUE(RTCPFeedback::split(Bytes{}).empty());
    EXPECT_TRUE(RTCPFeedback::split(Bytes{0x80, 0xC9, 0x00}).empty());
    // A length field of 0 means one 4-byte word, so these are two complete packets.
    EXPECT_EQ(RTCPFeedback::split(bytesFromHex("80C80000 80C90000")).size(), 2u);
    Bytes overlong = RTCPFeedback::receiverReport(7, {});
    // Length 5 claims 24 bytes where 8 are present: this packet is dropped, the one before it
    // kept.
    const Bytes claim = bytesFromHex("80C90005 00000001");
    overlong.insert(overlong.end(), claim.begin(), claim.end());
    EXPECT_EQ(RTCPFeedback::split(overlong).size(), 1u);
}
