// HEVC over RTP: the depacketizer and tile orderer on hand-made packets and on FFmpeg's RTP
// muxer, the packetizer into FFmpeg's demuxer, and the decode check on the sample clips.
#include <gtest/gtest.h>

#include <algorithm>

#include "kit/media/nal_units.h"
#include "kit/media_plane/hevc_decode_check.h"
#include "kit/media_plane/hevc_depacketizer.h"
#include "kit/media_plane/hevc_packetizer.h"
#include "kit/media_plane/rtp_packet.h"
#include "kit/wire/wire_reader.h"
#include "tests/kit/media_plane/ffmpeg_peer.h"

using namespace qm::mediaplane;
using namespace qm::mediaplane::test;
using qm::wire::bytesFromHex;

namespace {

// The two-byte NAL header holds the type in bits 1 to 6 of the first byte, so type 19 becomes 0x26
// 0x01. The size must be at least 2, because the header overwrites the first two fill bytes.
Bytes unit(int type, std::size_t size, std::uint8_t fill = 0xAB) {
    Bytes u(size, fill);
    u[0] = static_cast<std::uint8_t>(type << 1);
    u[1] = 0x01;
    return u;
}

// The default SSRC 500 is what the loss tests expect the depacketizer to report, and a packet
// without an explicit marker leaves its access unit open.
RTPPacket packet(std::uint16_t seq, std::uint32_t ts, Bytes payload, bool marker = false, std::uint32_t ssrc = 500) {
    RTPPacket p;
    p.payloadType = 96;
    p.sequence = seq;
    p.timestamp = ts;
    p.ssrc = ssrc;
    p.marker = marker;
    p.payload = std::move(payload);
    return p;
}

// 0x60 is type 48 shifted left by one, an aggregation packet. Each unit follows behind a 16-bit
// big-endian size, so a unit must stay below 65536 bytes to be described correctly.
Bytes aggregate(const std::vector<Bytes>& units, HEVCDONLMode mode) {
    Bytes p{0x60, 0x01};
    // Both DONL modes put one two-byte decoding order number in front of the first unit. They
    // differ after that: only rfc7798 also puts a one-byte DOND in front of each later unit.
    if (mode != HEVCDONLMode::none) p.insert(p.end(), {0, 0});
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (mode == HEVCDONLMode::rfc7798 && i > 0) p.push_back(0);
        p.push_back(static_cast<std::uint8_t>(units[i].size() >> 8));
        p.push_back(static_cast<std::uint8_t>(units[i].size()));
        p.insert(p.end(), units[i].begin(), units[i].end());
    }
    return p;
}

// Keeps the units in the order the pushes return them. One push can return two, as when a new
// timestamp ends the previous unit and the same packet's marker ends its own.
std::vector<HEVCAccessUnit> pushAll(HEVCDepacketizer& d, const std::vector<RTPPacket>& packets) {
    std::vector<HEVCAccessUnit> out;
    for (const auto& p : packets)
        for (auto& u : d.push(p)) out.push_back(std::move(u));
    return out;
}

std::vector<NalUnit> views(const std::vector<Bytes>& units) { return {units.begin(), units.end()}; }

}  // namespace

TEST(HevcDepacketizer, AssemblesKeyFramesFromAggregatesAndSingleUnits) {
    const Bytes vps = unit(32, 24), sps = unit(33, 40), pps = unit(34, 8), idr = unit(19, 300);
    HEVCDepacketizer d(HEVCDONLMode::none);
    // Both packets share timestamp 9000, so they build one access unit, and the marker on the
    // second one closes it.
    auto units = pushAll(d, {packet(1, 9000, aggregate({vps, sps, pps}, HEVCDONLMode::none)), packet(2, 9000, idr, true)});
    ASSERT_EQ(units.size(), 1u);
    EXPECT_TRUE(units[0].packet.isKeyframe);
    EXPECT_EQ(units[0].packet.parameterSets, (std::vector<Bytes>{vps, sps, pps}));
    // The sample data is the slice behind a four-byte length. The parameter sets travel only in
    // their own list, so their 72 bytes must not show up here.
    EXPECT_EQ(units[0].packet.sampleData.size(), 4 + idr.size());
    // RTP video time runs at 90000 ticks a second, so 9000 ticks are 0.1 s or 100000 microseconds.
    EXPECT_EQ(units[0].packet.ptsMicros, 100000u);

    HEVCDepacketizer partial(HEVCDONLMode::none);
    // The same picture without its VPS is still delivered with the two sets it has, but it does
    // not count as a key frame, since a decoder could not start from it.
    auto two = pushAll(partial, {packet(1, 9000, aggregate({sps, pps}, HEVCDONLMode::none)), packet(2, 9000, idr, true)});
    ASSERT_EQ(two.size(), 1u);
    EXPECT_FALSE(two[0].packet.isKeyframe);
    EXPECT_EQ(two[0].packet.parameterSets.size(), 2u);

    // DONL placements: aggregates with and without DOND, DONL on every fragment or the first.
    for (auto mode : {HEVCDONLMode::rfc7798, HEVCDONLMode::apple}) {
        // One depacketizer reads the aggregate and then the fragments, so the sequence numbers run
        // on from 1 to 4; a restart would look like a gap.
        HEVCDepacketizer m(mode);
        const Bytes a = unit(1, 10, 1), b = unit(1, 12, 2);
        auto got = pushAll(m, {packet(1, 0, aggregate({a, b}, mode), true)});
        ASSERT_EQ(got.size(), 1u);
        Bytes expected;
        qm::media::nal::appendLengthPrefixed(expected, a);
        qm::media::nal::appendLengthPrefixed(expected, b);
        EXPECT_EQ(got[0].packet.sampleData, expected);

        // Fragments: S with DONL, middle and end with DONL only in apple mode.
        const Bytes big = unit(1, 9, 7);
        // 0x62 is type 49, a fragmentation unit. The third byte holds the start bit 0x80, the end
        // bit 0x40 and the real type, here 1. The start fragment carries DONL 5 in both modes.
        Bytes start{0x62, 0x01, 0x81, 0x00, 0x05}, middle{0x62, 0x01, 0x01}, end{0x62, 0x01, 0x41};
        if (mode == HEVCDONLMode::apple) {
            middle.insert(middle.end(), {0x00, 0x05});
            end.insert(end.end(), {0x00, 0x05});
        }
        // The unit's own two header bytes are not sent. The depacketizer has to rebuild 0x02 0x01
        // from the fragment headers, and the remaining seven bytes go out as 2, 2 and 3.
        start.insert(start.end(), big.begin() + 2, big.begin() + 4);
        middle.insert(middle.end(), big.begin() + 4, big.begin() + 6);
        end.insert(end.end(), big.begin() + 6, big.end());
        auto frag = pushAll(m, {packet(2, 90, start), packet(3, 90, middle), packet(4, 90, end, true)});
        ASSERT_EQ(frag.size(), 1u);
        Bytes one;
        qm::media::nal::appendLengthPrefixed(one, big);
        EXPECT_EQ(frag[0].packet.sampleData, one);
    }
}

TEST(HevcDepacketizer, CountsLossesAndMalformedPayloads) {
    struct Case {
        const char* name;
        std::vector<RTPPacket> packets;
        int delivered;
        int lost;
    };
    const Bytes slice = unit(1, 20);
    // A whole fragment payload in mode none: its header byte picks start, middle or end, and the
    // three data bytes follow directly with no DONL between.
    auto fu = [](std::uint8_t header) { return Bytes{0x62, 0x01, header, 1, 2, 3}; };
    // A loss counts per access unit, not per packet. In the first case packet 12 is missing, so
    // the unit at timestamp 0 is lost once although its end arrives, and packet 14 is still
    // delivered. In the wrap case 0 directly follows 65535 and nothing is lost.
    const std::vector<Case> cases{
        {"gap inside a fragmented unit",
         {packet(10, 0, fu(0x81)), packet(11, 0, fu(0x01)), packet(13, 0, fu(0x41), true), packet(14, 90, slice, true)},
         1, 1},
        {"lost marker packet: the next timestamp ends it",
         {packet(1, 0, fu(0x81)), packet(3, 90, slice, true)}, 1, 1},
        {"a new timestamp finishes the previous unit first",
         {packet(1, 0, slice), packet(2, 90, slice, true)}, 2, 0},
        {"aggregate with a zero size", {packet(1, 0, Bytes{0x60, 0x01, 0x00, 0x00, 0x01}, true)}, 0, 1},
        {"one-byte payload", {packet(1, 0, Bytes{0x02}, true)}, 0, 1},
        {"fragment without its start", {packet(1, 0, fu(0x41), true)}, 0, 1},
        {"PACI adds nothing but its marker ends the unit", {packet(1, 0, slice), packet(2, 0, Bytes{0x64, 0x01, 9}, true)}, 1, 0},
        {"aggregate with a trailing byte", {packet(1, 0, Bytes{0x60, 0x01, 0x00, 0x02, 0x02, 0x01, 0x07}, true)}, 1, 0},
        {"sequence wrap", {packet(65535, 0, fu(0x81)), packet(0, 0, fu(0x41), true)}, 1, 0},
    };
    for (const auto& c : cases) {
        HEVCDepacketizer d(HEVCDONLMode::none);
        std::vector<std::uint32_t> losses;
        // The callback captures a local vector by reference, so the vector is declared anew for
        // each case along with the depacketizer, and no count carries over.
        d.onLoss = [&](std::uint32_t ssrc) { losses.push_back(ssrc); };
        EXPECT_EQ(pushAll(d, c.packets).size(), static_cast<std::size_t>(c.delivered)) << c.name;
        EXPECT_EQ(d.lostAccessUnits(), c.lost) << c.name;
        // The parentheses build a vector of c.lost copies of 500, empty when nothing is lost. This
        // ties the callback to the counter: one call for each lost unit, with that stream's SSRC.
        EXPECT_EQ(losses, std::vector<std::uint32_t>(static_cast<std::size_t>(c.lost), 500)) << c.name;
    }
}

TEST(HevcDepacketizer, BoundsWhatOneSenderCanMakeItHold) {
    HEVCDepacketizer d(HEVCDONLMode::none);
    // Fragments of one unit past 8 MiB: the unit is dropped as broken, the stream goes on.
    std::uint16_t seq = 0;
    Bytes start{0x62, 0x01, 0x81};
    start.resize(60000, 0x11);
    Bytes middle{0x62, 0x01, 0x01};
    middle.resize(60000, 0x11);
    d.push(packet(seq++, 0, start));
    // Each payload has 59997 bytes behind its three header bytes, so 151 of them make 9059547
    // bytes, past the limit of 8388608. The limit is crossed well before the end fragment arrives.
    for (int i = 0; i < 150; ++i) d.push(packet(seq++, 0, middle));
    auto end = d.push(packet(seq++, 0, Bytes{0x62, 0x01, 0x41, 1}, true));
    EXPECT_TRUE(end.empty());
    // The fragments that arrive after the unit was given up must not count as further losses, nor
    // may the end fragment deliver what is left of it.
    EXPECT_EQ(d.lostAccessUnits(), 1);
    // The sequence number continues without a gap, so this checks that dropping the oversized unit
    // leaves the stream usable for the next timestamp.
    EXPECT_EQ(d.push(packet(seq++, 90, unit(1, 10), true)).size(), 1u);

    // Streams that went quiet are forgotten.
    for (std::uint32_t ssrc = 1000; ssrc < 1100; ++ssrc) d.push(packet(0, 0, unit(1, 10), true, ssrc));
    // SSRC 500 from above may still be held next to the 100 new ones, hence a lower bound instead
    // of an exact count.
    EXPECT_GE(d.streamCount(), 100u);
    // Only SSRC 7 sends here, each packet a complete unit with its own timestamp. The 8192 packets
    // beyond the idle limit keep the test from depending on the exact packet at which pruning
    // happens.
    for (std::uint32_t i = 0; i < HEVCDepacketizer::idlePacketsBeforePrune + 8192; ++i)
        d.push(packet(static_cast<std::uint16_t>(i), i, unit(1, 3), true, 7));
    EXPECT_LE(d.streamCount(), 2u);
}

TEST(HevcTiles, NumbersStripsAndOrdersPictures) {
    HEVCDepacketizer d(HEVCDONLMode::none);
    const Bytes s = unit(1, 10);
    auto first = d.push(packet(1, 0, s, true, 501));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].tile, 0);  // 501 came first
    // The numbers depend on arrival order: a tile is the distance from the lowest SSRC seen so
    // far. 501 was tile 0 while alone, and becomes 1 as soon as 500 has appeared.
    EXPECT_EQ(d.push(packet(1, 0, s, true, 500))[0].tile, 0);
    EXPECT_EQ(d.push(packet(2, 90, s, true, 501))[0].tile, 1);
    EXPECT_EQ(d.push(packet(1, 0, s, true, 502))[0].tile, 2);
    // 516 is 16 above 500 and gets tile 0 instead of 16, so a far SSRC does not yield a large tile
    // number. 484, which is 16 below 500, gets 0 as well.
    EXPECT_EQ(d.push(packet(1, 0, s, true, 516))[0].tile, 0);
    EXPECT_EQ(d.push(packet(1, 0, s, true, 484))[0].tile, 0);

    // The packet inside stays empty, because only the timestamp and the tile matter for the order
    // checked below.
    auto au = [](std::uint32_t ts, int tile) {
        HEVCAccessUnit u;
        u.rtpTimestamp = ts;
        u.tile = tile;
        u.ssrc = 500 + static_cast<std::uint32_t>(tile);
        return u;
    };
    HEVCTileOrderer o;
    // A strip is held back until a later timestamp shows that its picture is complete, so the
    // first three pushes return nothing.
    EXPECT_TRUE(o.push(au(300, 1)).empty());
    EXPECT_TRUE(o.push(au(300, 0)).empty());
    EXPECT_TRUE(o.push(au(200, 2)).empty());  // older: joins
    EXPECT_EQ(o.heldStrips(), 3u);
    // Timestamp 600 is newer than the held 300, so the three held strips come out sorted by tile,
    // although they arrived as 1, 0, 2. The new strip itself stays behind for the next picture.
    auto picture = o.push(au(600, 0));
    ASSERT_EQ(picture.size(), 3u);
    EXPECT_EQ(picture[0].tile, 0);
    EXPECT_EQ(picture[1].tile, 1);
    EXPECT_EQ(picture[2].tile, 2);
    HEVCTileOrderer wrap;
    // From 0xFFFFFF00 to 256 is 512 ticks forward modulo 2^32. A plain comparison would take 256
    // for older and add it to the held picture instead of releasing it.
    wrap.push(au(0xFFFFFF00u, 0));
    EXPECT_EQ(wrap.push(au(256, 0)).size(), 1u);
}

TEST(HevcPacketizer, AggregatesFragmentsAndNumbersDecodingOrder) {
    const std::vector<Bytes> units{unit(32, 24), unit(33, 40), unit(34, 8), unit(19, 900)};
    // The limit of 400 covers the payload headers too. The three parameter sets fit together in 80
    // bytes; the 900-byte unit does not fit and is split into three fragments.
    HEVCPacketizer none(HEVCDONLMode::none, 400);
    auto p = none.payloads(views(units));
    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(p[0][0] >> 1 & 0x3F, 48);
    EXPECT_EQ(p[0].size(), 2u + 3 * 2 + 24 + 40 + 8);
    // The three third bytes show the fragment order: start bit, neither bit, end bit, each with
    // the original type 19.
    EXPECT_EQ(p[1][2], 0x80 | 19);
    EXPECT_EQ(p[2][2], 19);
    EXPECT_EQ(p[3][2], 0x40 | 19);
    // 400 less three header bytes leaves 397. The 898 bytes behind the NAL header therefore split
    // into 397, 397 and 104.
    EXPECT_EQ(p[1].size() - 3, 397u);
    EXPECT_EQ(p[3].size() - 3, 104u);
    // One aggregate and one fragmented unit moved the counter by two, so in this mode it advances
    // once for an aggregate, not once for each unit in it.
    EXPECT_EQ(none.don(), 2);

    HEVCPacketizer rfc(HEVCDONLMode::rfc7798, 400);
    auto r = rfc.payloads(views(units));
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(Bytes(r[0].begin() + 2, r[0].begin() + 4), bytesFromHex("0000"));
    // Index 30 lies behind the payload header, the DONL, the first unit's size field and its 24
    // bytes.
    EXPECT_EQ(r[0][4 + 2 + 24], 0);  // DOND before the second unit
    // In rfc7798 each unit takes a number of its own: the three sets used 0, 1 and 2, so the
    // fragmented unit gets 3.
    EXPECT_EQ(Bytes(r[1].begin() + 3, r[1].begin() + 5), bytesFromHex("0003"));
    EXPECT_EQ(r[1].size() - 5, 395u);
    // The second fragment has no DONL but carries 395 bytes like the first. The piece size is set
    // once for the unit, so this fragment stays two bytes under the limit.
    EXPECT_EQ(r[2].size() - 3, 395u);

    HEVCPacketizer apple(HEVCDONLMode::apple, 400);
    auto a = apple.payloads(views(units));
    // In apple mode the aggregate took number 0 as a whole, and the fragments that follow each
    // repeat number 1.
    for (std::size_t i = 1; i < a.size(); ++i) EXPECT_EQ(Bytes(a[i].begin() + 3, a[i].begin() + 5), bytesFromHex("0001"));

    // Units that fit go out whole in every mode; in mode none that includes maxPayload bytes.
    for (auto mode : {HEVCDONLMode::none, HEVCDONLMode::rfc7798, HEVCDONLMode::apple}) {
        HEVCPacketizer k(mode, 400);
        // 398 bytes leave exactly two of the 400 free, enough for a DONL.
        const Bytes fits = unit(1, 398);
        EXPECT_EQ(k.payloads(views({fits})).size(), 1u);
    }
    HEVCPacketizer edge(HEVCDONLMode::none, 400);
    // In mode none a single unit is its own payload with nothing added, so the payload size equals
    // the unit size right up to the limit.
    for (std::size_t size : {399u, 400u}) {
        auto out = edge.payloads(views({unit(1, size)}));
        ASSERT_EQ(out.size(), 1u) << size;
        EXPECT_EQ(out[0].size(), size);
    }
    // 401 bytes leave 399 behind the NAL header, and a fragment holds 397, so the second one
    // carries the last two.
    auto split = edge.payloads(views({unit(1, 401)}));
    ASSERT_EQ(split.size(), 2u);  // never a single fragment carrying both S and E
}

TEST(HevcPacketizer, SplitsAnnexBAndGroupsAccessUnits) {
    // The first start code has four bytes and the second three; both forms must separate units
    // without leaving a zero on the unit before.
    auto two = HEVCPacketizer::nalUnits(bytesFromHex("00000001 4001 000001 4201"));
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].size(), 2u);
    // Without a start code there is no unit at all; the input is not taken as one large unit.
    EXPECT_TRUE(HEVCPacketizer::nalUnits(bytesFromHex("0102030405")).empty());
    for (auto clip : {HEVCSampleClip::chroma420(), HEVCSampleClip::chroma444()}) {
        auto units = HEVCPacketizer::nalUnits(clip);
        auto aus = HEVCPacketizer::accessUnits(units);
        ASSERT_EQ(aus.size(), 6u);
        std::vector<int> types;
        for (auto u : aus[0]) types.push_back(u[0] >> 1 & 0x3F);
        // VPS, SPS, PPS, a prefix SEI and an IDR slice: what precedes the slice belongs to its
        // access unit and does not form one of its own.
        EXPECT_EQ(types, (std::vector<int>{32, 33, 34, 39, 20}));
    }
    // Packets: parameter sets alone make none; strips join behind the first strip's sets.
    EXPECT_FALSE(hevcPacket(views({unit(32, 5), unit(33, 5)}), 0, 0, 0));
    auto key = *hevcPacket(views({unit(19, 5)}), 0, 16, 16);
    auto withSets = *hevcPacket(views({unit(32, 5), unit(33, 5), unit(34, 5), unit(19, 6)}), 0, 16, 16);
    auto plain = *hevcPacket(views({unit(1, 7)}), 0, 16, 16);
    key.isKeyframe = true;  // a key frame whose sets came on another strip
    // The first strip is a key frame without sets, so the sets have to come from the second one.
    // The sample data of all three is joined in order with no bytes added.
    auto joined = *joinedPacket(std::vector{key, withSets, plain});
    EXPECT_TRUE(joined.isKeyframe);
    EXPECT_EQ(joined.parameterSets, withSets.parameterSets);
    EXPECT_EQ(joined.sampleData.size(), key.sampleData.size() + withSets.sampleData.size() + plain.sampleData.size());
}

TEST(HevcDecodeCheck, DecodesBothSampleClips) {
    EXPECT_TRUE(HEVCDecodeCheck::decodesAll(HEVCSampleClip::chroma420()));
    EXPECT_TRUE(HEVCDecodeCheck::decodesAll(HEVCSampleClip::chroma444()));
    // Empty input must fail, or a clip that could not be loaded would pass the check without
    // decoding anything.
    EXPECT_FALSE(HEVCDecodeCheck::decodesAll({}));
    auto clip = HEVCSampleClip::chroma420();
    // The built-in clip and the file are the same bytes, so what the tests below find out about
    // the file also holds for the clip.
    EXPECT_EQ(Bytes(clip.begin(), clip.end()), readFile(clipPath("clip420.h265")));
}

TEST(HevcInterop, FfmpegMuxerIntoOurDepacketizer) {
    if (!haveFfmpeg()) GTEST_SKIP() << "needs ffmpeg, which is not installed";
    const auto reference = frameMd5sOfFile(clipPath("clip420.h265"));
    ASSERT_EQ(reference.size(), 6u);
    // Starting at 65530 makes the sequence number wrap to 0 after six packets, so the real muxer
    // output also covers the wrap.
    const auto datagrams = ffmpegRtp(clipPath("clip420.h265"), 500, 65530, 412);
    ASSERT_GT(datagrams.size(), 8u);

    // Skips the datagram at index drop; SIZE_MAX matches none. lost is overwritten on each call,
    // but losses is only appended to, so the caller has to clear it between runs.
    auto depacketize = [](const std::vector<Bytes>& ds, std::size_t drop, int& lost, std::vector<std::uint32_t>& losses) {
        HEVCDepacketizer d(HEVCDONLMode::none);
        d.onLoss = [&](std::uint32_t s) { losses.push_back(s); };
        std::vector<HEVCAccessUnit> units;
        for (std::size_t i = 0; i < ds.size(); ++i) {
            // RTCP datagrams can be mixed in with the media and are not packets of the stream, so
            // they must not reach the depacketizer.
            if (i == drop || RTPPacket::isRTCP(ds[i])) continue;
            auto p = RTPPacket::parse(ds[i]);
            EXPECT_TRUE(p);
            for (auto& u : d.push(*p)) units.push_back(std::move(u));
        }
        lost = d.lostAccessUnits();
        return units;
    };
    int lost = 0;
    std::vector<std::uint32_t> losses;
    auto units = depacketize(datagrams, SIZE_MAX, lost, losses);
    ASSERT_EQ(units.size(), 6u);
    EXPECT_EQ(lost, 0);
    EXPECT_TRUE(units[0].packet.isKeyframe);
    EXPECT_EQ(units[0].packet.parameterSets.size(), 3u);
    Bytes annexB;
    for (const auto& u : units) appendAnnexB(annexB, u.packet);
    // Equal frame MD5s mean that each picture decodes to the same content as the original file, in
    // the same order, which the unit counts alone would not show.
    EXPECT_EQ(frameMd5s(annexB), reference);

    // Drop one fragment of a trailing picture: exactly that unit is lost and reported.
    // A fragment (not the first) of a trailing picture other than the last.
    std::size_t fragment = SIZE_MAX;
    // The test in the loop head decrements i, so the search begins at the third datagram from the
    // end and runs backwards to the first.
    for (std::size_t i = datagrams.size() - 2; i-- > 0;) {
        auto p = RTPPacket::parse(datagrams[i]);
        // Type 49 is a fragment, and its third byte must lack the start bit and name type 1. The
        // size check has to come first, since that third byte is read here.
        if (p && p->payload.size() > 2 && (p->payload[0] >> 1 & 0x3F) == 49 && !(p->payload[2] & 0x80) &&
            (p->payload[2] & 0x3F) == 1) {
            fragment = i;
            break;
        }
    }
    ASSERT_NE(fragment, SIZE_MAX);
    losses.clear();
    auto fewer = depacketize(datagrams, fragment, lost, losses);
    EXPECT_EQ(fewer.size(), 5u);
    EXPECT_EQ(lost, 1);
    EXPECT_EQ(losses, std::vector<std::uint32_t>{500});

    // Two muxers, SSRC 500 and 501, as two strips: their timestamps are aligned (each muxer
    // draws its own base) and their packets interleaved by picture.
    auto second = ffmpegRtp(clipPath("clip420.h265"), 501, 100, 412);
    // Shifts the timestamps so that the first RTP packet gets 90000; unsigned arithmetic keeps
    // this right even across a wrap. There must be at least one RTP packet, because front() is
    // read unconditionally.
    auto normalised = [](const std::vector<Bytes>& ds) {
        std::vector<RTPPacket> out;
        for (const auto& d : ds)
            if (auto p = RTPPacket::parse(d); p && !RTPPacket::isRTCP(d)) out.push_back(*p);
        const std::uint32_t base = out.front().timestamp;
        for (auto& p : out) p.timestamp = p.timestamp - base + 90000;
        return out;
    };
    auto a = normalised(datagrams), b = normalised(second);
    std::vector<RTPPacket> mixed;
    std::size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        // Merges by timestamp, with the signed difference to survive a wrap. On a tie the packet
        // of SSRC 500 goes first, so it is seen before 501 and the tiles are 0 and 1 from the
        // first picture on.
        if (j >= b.size() || (i < a.size() && static_cast<std::int32_t>(a[i].timestamp - b[j].timestamp) <= 0))
            mixed.push_back(a[i++]);
        else
            mixed.push_back(b[j++]);
    }
    HEVCDepacketizer d(HEVCDONLMode::none);
    HEVCTileOrderer orderer;
    std::vector<std::vector<HEVCAccessUnit>> pictures;
    for (const auto& p : mixed)
        for (auto& u : d.push(p))
            if (auto picture = orderer.push(std::move(u)); !picture.empty()) pictures.push_back(std::move(picture));
    // No later timestamp follows the sixth picture, so the orderer still holds it; without the
    // flush only five would come out.
    pictures.push_back(orderer.flush());
    ASSERT_EQ(pictures.size(), 6u);
    for (const auto& picture : pictures) {
        ASSERT_EQ(picture.size(), 2u);
        EXPECT_EQ(picture[0].tile, 0);
        EXPECT_EQ(picture[0].ssrc, 500u);
        EXPECT_EQ(picture[1].tile, 1);
    }
}

// Our packetizer's payloads, read back by the depacketizer that FFmpeg's muxer output checks,
// decode with FFmpeg to the clip's own frames, in each DONL placement.
TEST(HevcInterop, OurPacketizerRoundTripsTheClipFrameForFrame) {
    if (!haveFfmpeg()) GTEST_SKIP() << "needs ffmpeg, which is not installed";
    const Bytes clip = readFile(clipPath("clip420.h265"));
    const auto reference = frameMd5sOfFile(clipPath("clip420.h265"));
    const auto units = HEVCPacketizer::nalUnits(clip);
    // A payload limit one byte above the size of a trailing picture's unit: that unit is
    // exactly maxPayload - 1 bytes long and must go out as one packet.
    std::size_t trailing = 0;
    // Type 1 is a trailing picture's slice; the longest one sets the second payload limit below.
    for (auto u : units)
        if ((u[0] >> 1 & 0x3F) == 1) trailing = std::max(trailing, u.size());
    for (auto mode : {HEVCDONLMode::none, HEVCDONLMode::rfc7798, HEVCDONLMode::apple}) {
        for (int maxPayload : {400, static_cast<int>(trailing) + 1}) {
            // Both ends must use the same mode, since nothing in the payload tells the
            // depacketizer whether a DONL is present. A new pair for each combination also starts
            // the counters afresh.
            HEVCPacketizer packetizer(mode, maxPayload);
            HEVCDepacketizer depacketizer(mode);
            std::uint16_t seq = 65000;
            std::uint32_t ts = 1000;
            Bytes annexB;
            for (const auto& au : HEVCPacketizer::accessUnits(units)) {
                auto payloads = packetizer.payloads(au);
                for (std::size_t k = 0; k < payloads.size(); ++k) {
                    // A fragment must not carry both the start and the end bit. The third byte is
                    // read only when the type is 49.
                    EXPECT_FALSE((payloads[k][0] >> 1 & 0x3F) == 49 && (payloads[k][2] & 0xC0) == 0xC0);
                    for (const auto& u : depacketizer.push(packet(seq++, ts, payloads[k], k + 1 == payloads.size(), 9)))
                        appendAnnexB(annexB, u.packet);
                }
                // 3000 ticks are a thirtieth of a second at 90 kHz. What matters is that each
                // access unit gets a timestamp of its own, or two would be merged.
                ts += 3000;
            }
            EXPECT_EQ(depacketizer.lostAccessUnits(), 0);
            EXPECT_EQ(frameMd5s(annexB), reference) << "maxPayload " << maxPayload;
        }
    }
}

// Our packetizer's RTP packets read by FFmpeg's RTP demuxer decode to the clip's frames.
TEST(HevcInterop, OurPacketizerIntoFfmpegDemuxer) {
    if (!haveFfmpeg()) GTEST_SKIP() << "needs ffmpeg, which is not installed";
    const Bytes clip = readFile(clipPath("clip420.h265"));
    const auto reference = frameMd5sOfFile(clipPath("clip420.h265"));
    const auto units = HEVCPacketizer::nalUnits(clip);
    std::size_t trailing = 0;
    for (auto u : units)
        if ((u[0] >> 1 & 0x3F) == 1) trailing = std::max(trailing, u.size());
    for (int maxPayload : {400, static_cast<int>(trailing) + 1}) {
        // Mode none sends no DONL fields, so the payloads go to the demuxer as plain HEVC over
        // RTP.
        HEVCPacketizer packetizer(HEVCDONLMode::none, maxPayload);
        std::vector<Bytes> datagrams;
        std::uint16_t seq = 40000;
        std::uint32_t ts = 1000;
        // All packets of an access unit share one timestamp and only the last has the marker,
        // which tells the demuxer where the picture ends.
        for (const auto& au : HEVCPacketizer::accessUnits(units)) {
            auto payloads = packetizer.payloads(au);
            for (std::size_t k = 0; k < payloads.size(); ++k)
                datagrams.push_back(packet(seq++, ts, std::move(payloads[k]), k + 1 == payloads.size(), 0x1234).encoded());
            ts += 3000;
        }
        // The demuxer may start decoding after the first key frame went by while it was opening:
        // the clip's frames must come out whole from some key frame on.
        const auto decoded = ffmpegDemuxMd5s(datagrams, 3 * reference.size());
        // With 18 frames asked for from a six-frame clip, the clip's first frame turns up among
        // the first six and a full run follows. If it is not found, from equals end and the
        // assertion stops the test before the range is copied.
        auto from = std::find(decoded.begin(), decoded.end(), reference.front());
        ASSERT_GE(decoded.end() - from, static_cast<std::ptrdiff_t>(reference.size())) << "maxPayload " << maxPayload;
        EXPECT_EQ(std::vector<std::string>(from, from + static_cast<std::ptrdiff_t>(reference.size())), reference)
            << "maxPayload " << maxPayload;
    }
}
