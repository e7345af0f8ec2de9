// The session's formats on their published byte layouts: client messages, the prelude, the SRP
// login's messages, displays and layouts, clipboards, metadata and cursor shapes.
#include <gtest/gtest.h>

#include <zlib.h>

#include <bit>
#include <fstream>
#include <random>

#include "kit/hp/apple_prelude.h"
#include "kit/rfb/deflater.h"
#include "kit/hp/hp_clipboard.h"
#include "kit/hp/hp_cursor.h"
#include "kit/hp/hp_display.h"
#include "kit/hp/hp_messages.h"
#include "kit/hp/hp_metadata.h"
#include "kit/hp/srp_wire.h"
#include "kit/coding/rfb_error.h"
#include "kit/wire/wire_reader.h"
#include "tests/support/test_env.h"

namespace qm::hp {
namespace {

using wire::bytesFromHex;
using Bytes = std::vector<std::uint8_t>;
using rfb::RFBError;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Does not check its range: from + count must not pass the end of b, so tests assert the size
// first where it could differ.
Bytes slice(const Bytes& b, std::size_t from, std::size_t count) {
    return Bytes(b.begin() + std::ptrdiff_t(from), b.begin() + std::ptrdiff_t(from + count));
}
// A zlib stream of the bytes made by zlib itself, split into `pieces` parts of one stream.
std::vector<Bytes> zlibPieces(const Bytes& data, int pieces) {
    // compress2 reads size as the room available and writes back the length used, so the buffer
    // starts at the worst case and is cut afterwards.
    uLongf size = compressBound(uLong(data.size()));
    Bytes out(size);
    compress2(out.data(), &size, data.data(), uLong(data.size()), 6);
    out.resize(size);
    std::vector<Bytes> parts;
    // The added 1 keeps the number of parts from exceeding pieces. A stream of 30 bytes in 3 parts
    // gives a step of 11 and parts of 11, 11 and 8; a very short stream can give fewer.
    const std::size_t step = out.size() / std::size_t(pieces) + 1;
    for (std::size_t at = 0; at < out.size(); at += step) parts.push_back(slice(out, at, std::min(step, out.size() - at)));
    return parts;
}

TEST(HPMessages, ClientMessagesHaveTheirWireBytes) {
    EXPECT_EQ(AppleClientMessage::hpEncodings(false),
              (std::vector<std::int32_t>{16, 6, 1, 0, 1104, 1105, 1107, 1109, 1110}));
    // The flag adds one encoding, 1010, at the end and leaves the other nine as they are.
    EXPECT_EQ(AppleClientMessage::hpEncodings(true).size(), 10u);
    EXPECT_EQ(AppleClientMessage::hpEncodings(true).back(), 1010);
    EXPECT_EQ(*AppleClientMessage::setEncodings({}), bytesFromHex("02 00 00 00"));
    const Bytes encodings = *AppleClientMessage::setEncodings(AppleClientMessage::hpEncodings(false));
    // Four bytes of header and nine encodings of four bytes make 40. The last one, at offset 36,
    // is 0x456 = 1110.
    ASSERT_EQ(encodings.size(), 40u);
    EXPECT_EQ(slice(encodings, 0, 12), bytesFromHex("02 00 00 09 00 00 00 10 00 00 00 06"));
    EXPECT_EQ(slice(encodings, 36, 4), bytesFromHex("00 00 04 56"));
    const std::int32_t desktop[] = {-223};
    // Encodings are signed and go out in two's complement: 2^32 - 223 is FFFFFF21.
    EXPECT_EQ(slice(*AppleClientMessage::setEncodings(desktop), 4, 4), bytesFromHex("FF FF FF 21"));
    // The count travels in two bytes, so 65536 entries are refused and not wrapped to 0.
    EXPECT_FALSE(AppleClientMessage::setEncodings(std::vector<std::int32_t>(65536, 0)));

    // Coordinates are clamped to what two bytes hold: -5 becomes 0 and 70000 becomes FFFF, while
    // 1920 and 1080 pass as 0780 and 0438.
    EXPECT_EQ(AppleClientMessage::autoFramebufferUpdate(-5, 70000, 1920, 1080, 1),
              bytesFromHex("09 00 00 01 00 00 00 01 00 00 FF FF 07 80 04 38"));
    // The factor is a big-endian double after two bytes of header; 2.0 is 40 followed by seven
    // zero bytes.
    EXPECT_EQ(AppleClientMessage::scaleFactor(2.0), bytesFromHex("08 00 40 00 00 00 00 00 00 00"));
    EXPECT_EQ(AppleClientMessage::setDisplay(true, 7), bytesFromHex("0D 01 00 00 00 00 00 07"));
    EXPECT_EQ(AppleClientMessage::setDisplay(false, 7)[1], 0);
    EXPECT_EQ(*AppleClientMessage::setKeyboardInputSource(""), bytesFromHex("1A 00 04 00 01 00 00"));
    EXPECT_EQ(*AppleClientMessage::setKeyboardInputSource("com.x"), cat({bytesFromHex("1A 00 09 00 01 00 05"), text("com.x")}));
    // The length at offset 1 counts four more bytes than the text, as 9 does for the five of
    // com.x. So 65531 is the longest text that fits, and this one is a byte longer.
    EXPECT_FALSE(AppleClientMessage::setKeyboardInputSource(std::string(65532, 'a')));
    EXPECT_EQ(HPStatus::encode(rawValue(HPStatusCommand::heartbeat)), bytesFromHex("14 00 00 04 00 01 00 0C"));
    // A raw value without a command gives nothing, so callers have to handle unknown status codes.
    EXPECT_FALSE(statusCommandFromRaw(3));
    EXPECT_EQ(statusCommandFromRaw(11), HPStatusCommand::userSessionChanged);
}

TEST(HPMessages, PreludeMessages) {
    EXPECT_EQ(ApplePrelude::capabilityBitmap({}), Bytes(32, 0));
    // The map has 256 bits in 32 bytes, highest bit first: 0 sets 0x80 in the first byte, 7 sets
    // 0x01 there and 255 sets 0x01 in the last. A repeated number changes nothing, and 256 and -1
    // are skipped. In the observed set, b0 stands for bits 0, 2 and 3.
    const struct {
        std::vector<int> bits;
        Bytes expected;
    } maps[] = {
        {{0}, cat({{0x80}, Bytes(31, 0)})},
        {{255}, cat({Bytes(31, 0), {0x01}})},
        {{7, 7}, cat({{0x01}, Bytes(31, 0)})},
        {{256, -1}, Bytes(32, 0)},
        {ApplePrelude::observedCapabilityBits(), cat({bytesFromHex("b0 00 08 03 90 00 00 00 00 00 40"), Bytes(21, 0)})},
    };
    for (const auto& m : maps) EXPECT_EQ(ApplePrelude::capabilityBitmap(m.bits), m.expected);

    // The length 0x2a is 42: ten bytes of numbers and then the 32 bytes of the bitmap.
    const Bytes info = *ApplePrelude::viewerInfo(std::nullopt, 1, {5, 0, 0}, ApplePrelude::observedCapabilityBits());
    EXPECT_EQ(info, cat({bytesFromHex("21 00 00 2a 00 01 00 01 00 05 00 00 00 00 b0 00 08 03 90 00 00 00 00 00 40"),
                         Bytes(21, 0)}));
    const Bytes body = bytesFromHex("01 02 03");
    // A body passed in is sent as it is, and the other arguments no longer show in the message.
    EXPECT_EQ(*ApplePrelude::viewerInfo(body, 9, {1, 2, 3}, {}), bytesFromHex("21 00 00 03 01 02 03"));
    // The length field has two bytes, so a body of 65536 does not fit.
    EXPECT_FALSE(ApplePrelude::viewerInfo(Bytes(65536, 0), 1, {5, 0, 0}, {}));
    EXPECT_EQ(ApplePrelude::setEncryption(1, true), bytesFromHex("12 00 00 01 00 01 00 01 00 00 00 01"));
    EXPECT_EQ(ApplePrelude::setEncryption(1, false), bytesFromHex("12 00 00 01 00 01 00 01"));
    // The flag is true here too, yet the message stays at eight bytes; the four extra bytes appear
    // above with 1 as the first argument.
    EXPECT_EQ(ApplePrelude::setEncryption(2, true), bytesFromHex("12 00 00 02 00 01 00 00"));
    EXPECT_EQ(ApplePrelude::setEncryption(0, false), bytesFromHex("12 00 00 00 00 01 00 00"));
    EXPECT_EQ(ApplePrelude::setMode(true), bytesFromHex("0a 00 00 01"));
    EXPECT_EQ(ApplePrelude::setMode(false), bytesFromHex("0a 00 00 00"));
}

TEST(SRPWire, FramesChallengesAndPackets) {
    // Three lengths are nested. The text has 3 bytes, the middle length is 7 because it counts the
    // inner length field as well, and the outer one is 12 for everything after itself.
    EXPECT_EQ(SRPWire::frame(1, text("abc")), bytesFromHex("00 00 00 0c 01 00 00 00 07 00 00 00 03 61 62 63"));
    EXPECT_EQ(SRPWire::frame(0, {}), bytesFromHex("00 00 00 09 00 00 00 00 04 00 00 00 00"));
    const Bytes framed = SRPWire::frame(1, text("abc"));
    // unframe expects the message without its outer four-byte length, which is why the tests cut
    // it off first.
    EXPECT_EQ(*SRPWire::unframe(slice(framed, 4, framed.size() - 4)), text("abc"));
    // The inner length announces 5 bytes but 2 are there; the result is what arrived, not an
    // error. Only a header cut short, as in the next check, fails.
    EXPECT_EQ(*SRPWire::unframe(bytesFromHex("01 00 00 00 09 00 00 00 05 61 62")), text("ab"));
    EXPECT_EQ(SRPWire::unframe(bytesFromHex("01 00 00 00 09 00 00 00")).error().text, "Message too short");

    SRPWire::Challenge c(Bytes(512, 0xAB), {5}, Bytes(16, 1), Bytes(512, 2), 20000);
    EXPECT_EQ(c.control, 0);
    EXPECT_EQ(c.options, SRPWire::defaultOptions);
    EXPECT_EQ(SRPWire::defaultOptions.size(), 80u);
    // A control value other than the default 0 shows that the round trip carries this field and
    // does not just fill it in again.
    c.control = 7;
    const Bytes encoded = *c.encoded();
    const Bytes payload = *SRPWire::unframe(slice(encoded, 4, encoded.size() - 4));
    EXPECT_EQ(*SRPWire::Challenge::parse(payload), c);
    // A salt length of 20 with only 10 bytes behind it.
    Bytes shortSalt = cat({{0, 0, 1, 0xFF, 0, 1, 5, 20}, Bytes(10, 0)});
    // In these bytes come a control byte, two numbers with two-byte lengths, and the salt with a
    // one-byte length. Both numbers are complete, so it is the salt that runs out.
    EXPECT_EQ(SRPWire::Challenge::parse(shortSalt).error().text, "Message too short");
    wire::WireReader r(bytesFromHex("00 02 ff 41"));
    // The byte FF is not valid UTF-8 and turns into U+FFFD; the reader does not fail over it.
    EXPECT_EQ(*SRPWire::readS(r), "\xEF\xBF\xBD" "A");

    // The login's sizes: 512-byte A, 64-byte M1, the 80-byte options, 16-byte random.
    const Bytes A(512, 3), M1(64, 4), random(16, 5);
    const Bytes plain = *SRPWire::packet2(A, M1, SRPWire::defaultOptions, random, 384, false);
    const Bytes enveloped = *SRPWire::packet2(A, M1, SRPWire::defaultOptions, random, 384, true);
    // A takes 2 + 512 bytes, M1 1 + 64, the options 2 + 80 and the random 1 + 16, which makes 678.
    // With the four-byte length in front and the 384 passed in, the body is 1066.
    EXPECT_EQ(plain.size(), 4u + 1066u);
    EXPECT_EQ(slice(plain, 0, 4), bytesFromHex("00 00 04 2a"));
    EXPECT_EQ(slice(plain, 4, 4), bytesFromHex("00 00 02 a6"));  // inner body 678
    // The envelope puts ten bytes before the same body. Its last two hold 682, the inner 678 and
    // their four-byte length.
    EXPECT_EQ(slice(enveloped, 4, 10), bytesFromHex("01 00 52 53 41 31 00 02 02 aa"));  // aux 682
    EXPECT_EQ(slice(enveloped, 14, 1066), slice(plain, 4, 1066));
    const auto parsed = *SRPWire::parsePacket2Body(slice(plain, 4, 1066));
    EXPECT_EQ(parsed, (SRPWire::Packet2{A, M1, std::string(SRPWire::defaultOptions), random}));
    // Options a server can push past what packet 2's lengths hold are refused, not cut.
    EXPECT_FALSE(SRPWire::packet2(A, M1, std::string(65000, 'x'), random, 0, true));
    // This form has a one-byte length, so 256 bytes are one too many.
    EXPECT_FALSE(SRPWire::o(Bytes(256, 0)));

    const Bytes proof = *SRPWire::finalProof(Bytes(64, 9), Bytes(16, 8));
    // The frame takes 13 bytes and the payload 88. The payload's length sits at offset 9, after
    // the outer length, the step byte and the middle length.
    EXPECT_EQ(proof.size(), 101u);
    EXPECT_EQ(slice(proof, 9, 4), bytesFromHex("00 00 00 58"));  // 88-byte payload
}

TEST(HPDisplay, RequestsEncodeAndDecode) {
    const HPDisplayRequest studio(2880, 1800, 2, 60.0, false, "Studio");
    const Bytes m = *HPDisplayConfig::encode(studio);
    // The length at offset 2 is 220, for all that follows the first four bytes. The one at offset
    // 12 is 212 and counts itself: 12 + 212 = 224.
    ASSERT_EQ(m.size(), 224u);
    EXPECT_EQ(slice(m, 0, 14), bytesFromHex("1d 00 00 dc 00 01 00 01 00 00 00 00 00 d4"));
    EXPECT_EQ(slice(m, 14, 7), cat({text("Studio"), {0}}));
    // The two floats are the physical size, about 277.1 by 173.2 mm, in the same 8:5 proportion as
    // the 2880 by 1800 pixels after them.
    EXPECT_EQ(slice(m, 134, 32), bytesFromHex("00000000 00000000 438A8BA3 432D2E8C 00000B40 00000708 0000 0000 00000000"));
    // Scale 2 offers two modes of 28 bytes each. The first has 2880x1800 pixels shown as 1440x900,
    // the second has 1440x900 for both; 404E000000000000 is 60.0 as a double.
    EXPECT_EQ(slice(m, 166, 2), bytesFromHex("00 02"));
    EXPECT_EQ(slice(m, 168, 28), bytesFromHex("00000B40 00000708 000005A0 00000384 404E000000000000 00000000"));
    EXPECT_EQ(slice(m, 196, 28), bytesFromHex("000005A0 00000384 000005A0 00000384 404E000000000000 00000000"));

    // A scale of 0 or less is raised to 1, and at scale 1 a single mode remains, since a second
    // one would repeat it.
    for (int scale : {1, 0, -3}) {
        const HPDisplayRequest single(2880, 1800, scale, 60.0, false, "Studio");
        EXPECT_EQ(single.scale, 1);
        const auto c = *HPDisplayConfig::decode(*HPDisplayConfig::encode(single));
        ASSERT_EQ(c.modes.size(), 1u);
        EXPECT_EQ(c.modes[0], (HPDisplayMode{2880, 1800, 2880, 1800, 60.0, 0}));
    }
    // 1001 / 2 is rounded down to 500.
    EXPECT_EQ(HPDisplayRequest(1001, 10, 2, 60, false, "").logicalWidth(), 500);

    const auto back = *HPDisplayConfig::decode(m);
    EXPECT_EQ(back.version, 1);
    EXPECT_EQ(back.name, "Studio");
    EXPECT_EQ(back.maxWidth, 2880u);
    EXPECT_FALSE(back.isDynamic());
    EXPECT_EQ(back.physicalMM.size(), 2u);
    EXPECT_EQ(back.modes.size(), 2u);

    // A dynamic display changes the flags, the type and the default rotations together. The
    // rotations can also be given, as the 3 in the last check shows.
    const auto dynamic = *HPDisplayConfig::decode(*HPDisplayConfig::encode({1920, 1080, 1, 120, true, "D"}));
    EXPECT_EQ(dynamic.displayFlags, 1u);
    EXPECT_EQ(dynamic.displayType, 4u);
    EXPECT_EQ(dynamic.rotations, 7u);
    EXPECT_TRUE(dynamic.isDynamic());
    EXPECT_EQ(HPDisplayConfig::decode(*HPDisplayConfig::encode({1920, 1080, 1, 120, true, "D", std::nullopt, 3}))->rotations, 3u);

    const Bytes longName = *HPDisplayConfig::encode({10, 10, 1, 60, false, std::string(200, 'n')});
    // The name field has 120 bytes and keeps a closing zero, so 200 letters are cut to 119.
    EXPECT_EQ(slice(longName, 14, 120), cat({Bytes(119, 'n'), {0}}));
    EXPECT_EQ(HPDisplayConfig::decode(*HPDisplayConfig::encode({10, 10, 1, 60, false, ""}))->name, "");
    Bytes fullName = longName;
    std::fill(fullName.begin() + 14, fullName.begin() + 134, 'x');
    fullName[20] = 0xFF;
    // Without a zero in the field the decoder stops at its end: 6 letters, U+FFFD for the FF at
    // offset 20, and 113 more letters make up the 120 bytes. It does not run on into the next
    // field.
    EXPECT_EQ(HPDisplayConfig::decode(fullName)->name, std::string(6, 'x') + "\xEF\xBF\xBD" + std::string(113, 'x'));
    // Sizes go out in four bytes; 2^32 is refused and does not wrap to 0.
    EXPECT_FALSE(HPDisplayConfig::encode({std::int64_t(1) << 32, 10, 1, 60, false, ""}));

    auto failure = [](Bytes data) { return HPDisplayConfig::decode(data).error().text; };
    Bytes wrongType = m;
    wrongType[0] = 28;
    EXPECT_EQ(failure(wrongType), "Not 0x1d");
    EXPECT_EQ(failure({}), "Message too short");
    // The first four bytes still announce 220 more, so the failure is about the size and not about
    // a missing field.
    EXPECT_EQ(failure(slice(m, 0, 4)), "0x1d size");
    Bytes noDisplay = m;
    // Offset 7 is the low byte of the display count.
    noDisplay[7] = 0;
    EXPECT_EQ(failure(noDisplay), "0x1d no display");
    Bytes badIndex = m;
    // Offset 161 is the low byte of a mode index. With two modes the valid values are 0 and 1, so
    // 2 is the first one out of range.
    badIndex[161] = 2;
    EXPECT_EQ(failure(badIndex), "0x1d modes");
    Bytes moreModes = slice(m, 0, 196);  // two modes announced, one there, length field matching
    moreModes[3] = 196 - 4;
    EXPECT_EQ(failure(moreModes), "Message too short");
}

TEST(HPDisplay, LayoutsParseWithFallbacksAndEncode) {
    // An empty payload takes both sizes from the rectangle. When only one size is present it
    // serves for the other too: 1440x900 is used as backing although the rectangle says 2880x1800,
    // and a scaled size of zero takes over the backing size.
    const struct {
        Bytes payload;
        std::int64_t rectW, rectH;
        std::int64_t sw, sh, bw, bh;
    } cases[] = {
        {{}, 1920, 1080, 1920, 1080, 1920, 1080},
        {bytesFromHex("0001 05A0 0384"), 2880, 1800, 1440, 900, 1440, 900},
        {bytesFromHex("0001 0000 0000 0B40 0708"), 1, 1, 2880, 1800, 2880, 1800},
        {bytesFromHex("0001 05A0 0384 0B40 0708"), 1, 1, 1440, 900, 2880, 1800},
    };
    for (const auto& c : cases) {
        const auto l = HPDisplayLayout::parse(c.payload, c.rectW, c.rectH);
        EXPECT_EQ(std::vector<std::int64_t>({l.scaledWidth, l.scaledHeight, l.backingWidth, l.backingHeight}),
                  std::vector<std::int64_t>({c.sw, c.sh, c.bw, c.bh}));
        EXPECT_EQ(l.displayCount, 1);
    }
    // The count follows from the length, as these payloads are all zeros. One display takes 76
    // bytes and each further one 56: 132 is two and 188 is three, while 131 is still one.
    for (auto [length, count] : {std::pair{76, 1}, {131, 1}, {132, 2}, {188, 3}}) {
        EXPECT_EQ(HPDisplayLayout::parse(Bytes(std::size_t(length), 0), 1, 1).displayCount, count);
    }
    const HPDisplayLayout layout{1, 1440, 900, 2880, 1800, 1, {}};
    // The 5 passed in appears at offset 36. Before it, at offset 28, stands the ratio of backing
    // to scaled width, 2880 / 1440 = 2.0 as a double.
    const Bytes payload = *layout.encodedPayload(5);
    EXPECT_EQ(payload, bytesFromHex("0001 05A0 0384 0B40 0708 00000000 02000000 0001 404E000000000000 4000000000000000 "
                                    "00000005 00000000 05A00384 00000000 05A00384 00000001 "
                                    "20180001 00FF00FF 00FF1008 00000000"));
    // The rectangle of 3 by 4 must not show in the result, because the payload has sizes of its
    // own. parse also keeps the raw payload, so the expected value contains it.
    const auto back = HPDisplayLayout::parse(payload, 3, 4);
    EXPECT_EQ(back, (HPDisplayLayout{1, 1440, 900, 2880, 1800, 1, payload}));
    // With a scaled width of 0 the ratio is taken against 1, giving 2880.0 and not a division by
    // zero.
    const Bytes zeroScaled = *HPDisplayLayout{1, 0, 0, 2880, 1800, 1, {}}.encodedPayload(1);
    EXPECT_EQ(slice(zeroScaled, 28, 8), bytesFromHex("40A6800000000000"));  // 2880.0
    // Widths have two bytes here, so 70000 cannot be encoded.
    EXPECT_FALSE((HPDisplayLayout{1, 70000, 1, 1, 1, 1, {}}.encodedPayload(1)));
}

TEST(HPClipboard, ArchivesTextAndMessages) {
    EXPECT_EQ(HPPasteboard{}.archive(), bytesFromHex("00 00 00 00"));
    EXPECT_TRUE(HPPasteboard::fromArchive(bytesFromHex("00 00 00 00"))->items.empty());
    // No bytes at all count as an empty pasteboard, just like a count of zero.
    EXPECT_TRUE(HPPasteboard::fromArchive({})->items.empty());
    const HPPasteboard hi{{{"public.utf8-plain-text", {}, text("hi")}}};
    const Bytes archive = hi.archive();
    // The count comes first, then the type name with its length (0x16 = 22), a word of zero, the
    // number of aliases, and the data with its length.
    EXPECT_EQ(archive, cat({bytesFromHex("00000001 00000016"), text("public.utf8-plain-text"),
                            bytesFromHex("00000000 00000000 00000002 6869")}));
    EXPECT_EQ(*HPPasteboard::fromArchive(archive), hi);

    // Builds an archive of small items named a, without data. The aliases go to the first item
    // alone and are pairs of empty strings, so both limits can be reached with little data.
    auto items = [](std::uint32_t count, std::uint32_t aliases) {
        Bytes b;
        wire::put32(b, count);
        for (std::uint32_t i = 0; i < count; ++i) {
            wire::put32(b, 1);
            b.push_back('a');
            wire::put32(b, 0);
            wire::put32(b, i == 0 ? aliases : 0);
            for (std::uint32_t a = 0; a < (i == 0 ? aliases : 0); ++a) {
                wire::put32(b, 0);
                wire::put32(b, 0);
            }
            wire::put32(b, 0);
        }
        return b;
    };
    EXPECT_EQ(HPPasteboard::fromArchive(items(1024, 0))->items.size(), 1024u);
    // 0x401 is 1025, one over the limit. The count is refused before the items are read; otherwise
    // the missing items would give the message about length.
    EXPECT_EQ(HPPasteboard::fromArchive(cat({bytesFromHex("00000401"), items(1, 0)})).error().text, "Pasteboard item count");
    EXPECT_EQ(HPPasteboard::fromArchive(items(1, 1024))->items[0].aliases.size(), 1024u);
    EXPECT_EQ(HPPasteboard::fromArchive(items(1, 1025)).error().text, "Pasteboard aliases");
    EXPECT_EQ(HPPasteboard::fromArchive(slice(archive, 0, archive.size() - 1)).error().text, "Message too short");
    // A length of FFFFFFFF is compared with what is left, so it ends as a short message.
    Bytes hugeLength = bytesFromHex("00000001 FFFFFFFF");
    EXPECT_EQ(HPPasteboard::fromArchive(hugeLength).error().text, "Message too short");

    // Text is offered in three encodings, so that a receiver can take the one it knows.
    const HPPasteboard made = HPPasteboard::text("hi");
    ASSERT_EQ(made.items.size(), 3u);
    EXPECT_EQ(made.items[0].uti, "public.utf8-plain-text");
    EXPECT_EQ(made.items[0].aliases[2], (std::pair<std::string, Bytes>{"public.mime-type", text("text/plain;charset=utf-8")}));
    EXPECT_EQ(made.items[1].uti, "com.apple.traditional-mac-plain-text");
    EXPECT_EQ(made.items[2].uti, "public.utf16-plain-text");
    // UTF-16 goes out with the high byte first and without a byte order mark.
    EXPECT_EQ(made.items[2].data, bytesFromHex("0068 0069"));
    EXPECT_EQ(made.text(), "hi");
    const HPPasteboard accents = HPPasteboard::text("é✓");
    // A character that Mac OS Roman lacks becomes a question mark, 3F; the other two forms still
    // carry it.
    EXPECT_EQ(accents.items[1].data, bytesFromHex("8E 3F"));  // é in Mac OS Roman, ✓ has no form there
    EXPECT_EQ(accents.items[2].data, bytesFromHex("00E9 2713"));

    // UTF-8 is preferred even when it comes second in the list. Broken UTF-8 yields U+FFFD, but a
    // lone surrogate in UTF-16 gives no text at all, and the Mac OS Roman item after it is not
    // tried.
    const struct {
        HPPasteboard pb;
        std::optional<std::string> text;
    } texts[] = {
        {{{{"com.apple.traditional-mac-plain-text", {}, {0x8E}}, {"public.utf8-plain-text", {}, text("second")}}}, "second"},
        {{{{"public.utf8-plain-text", {}, {0xFF}}}}, "\xEF\xBF\xBD"},
        {{{{"public.utf16-plain-text", {}, bytesFromHex("0068 0069")}}}, "hi"},
        {{{{"public.utf16-plain-text", {}, bytesFromHex("D800")}, {"com.apple.traditional-mac-plain-text", {}, text("x")}}},
         std::nullopt},
        {{{{"com.apple.traditional-mac-plain-text", {}, {0x8E, 'a'}}}}, "éa"},
        {{{{"public.png", {}, {1, 2}}}}, std::nullopt},
    };
    for (const auto& t : texts) EXPECT_EQ(t.pb.text(), t.text);

    // An empty pasteboard is sent as a zlib stream of no bytes, not as the four-byte archive of a
    // zero count. The header's last word, 8, is the size of that stream.
    EXPECT_EQ(*HPClipboard::encodeSend({}, false),
              bytesFromHex("1F 00 00 00 00 00 00 00 00 00 00 00 00 00 00 08 78 9C 03 00 00 00 00 01"));
    EXPECT_EQ((*HPClipboard::encodeSend({}, true))[2], 1);
    EXPECT_EQ(HPClipboard::fetchRequest(), bytesFromHex("0B 00 00 00"));
    EXPECT_EQ(HPClipboard::autoPasteboard(true), bytesFromHex("15 00 00 01 00 00 00 00"));
    EXPECT_EQ(HPClipboard::autoPasteboard(false), bytesFromHex("15 00 00 02 00 00 00 00"));

    const Bytes sent = *HPClipboard::encodeSend(made, false);
    EXPECT_EQ(*HPClipboard::decodeReceived(slice(sent, 0, 16), slice(sent, 16, sent.size() - 16)), made);
    // A declared size of 0 gives an empty pasteboard without looking at the body, so bytes that
    // are not zlib do no harm here.
    EXPECT_TRUE(HPClipboard::decodeReceived(Bytes(16, 0), text("not zlib"))->items.empty());
    // The declared size at offset 8 is 64 MiB plus one byte. It is refused from the header alone,
    // as the empty body shows.
    EXPECT_EQ(HPClipboard::decodeReceived(bytesFromHex("1F000000 00000000 04000001 00000000"), {}).error().text,
              "Clipboard too big");
    // A declared 64 MiB is taken up to the 4 MiB the inflater may produce.
    const Bytes big = HPPasteboard{{{"public.utf8-plain-text", {}, Bytes(5 << 20, 'a')}}}.archive();
    const Bytes bigStream = *Deflater::zlib(big);
    EXPECT_EQ(HPClipboard::decodeReceived(bytesFromHex("1F000000 00000000 04000000 00000000"), bigStream).error().text,
              "Decompressed data is too large");
    // The size occupies offsets 8 to 11, so 11 bytes cut off its last one.
    EXPECT_EQ(HPClipboard::decodeReceived(Bytes(11, 0), {}).error().text, "Message too short");
}

TEST(HPMetadata, KeyboardSourceDeviceInfoAndKeysyms) {
    const Bytes source = *HPMetadata::encodeKeyboardSource({true, "ABCDE"});
    EXPECT_EQ(source, bytesFromHex("00 01 00 00 00 01 00 05 41 42 43 44 45"));
    EXPECT_EQ(HPMetadata::keyboardSource(source), (HPKeyboardSource{true, "ABCDE"}));
    EXPECT_FALSE(HPMetadata::keyboardSource(Bytes(7, 0)));
    // The text announces 3 bytes and has 2. Here that makes the whole record invalid, unlike the
    // shortened text in the SRP frame.
    EXPECT_FALSE(HPMetadata::keyboardSource(bytesFromHex("0001 00000000 0003 4142")));
    // Every flag but the lowest is set, and the answer is still false: secure input is the lowest
    // bit alone.
    EXPECT_EQ(HPMetadata::keyboardSource(bytesFromHex("0001 FFFFFFFE 0000"))->secureInput, false);

    const HPDeviceInfo empty{false, "", "", "", -1};
    const Bytes info = *HPMetadata::encodeDeviceInfo(empty);
    // The three text lengths count the closing zero, so an empty text has length 1 and one zero
    // byte.
    EXPECT_EQ(info, bytesFromHex("00 02 00 00 00 00 00 00 00 00 00 01 00 01 00 01 00 00 00 FF FF FF FF"));
    EXPECT_EQ(HPMetadata::deviceInfo(info), empty);
    const HPDeviceInfo full{true, "Mac14,3", "silver", "space gray", -123456};
    EXPECT_EQ(HPMetadata::deviceInfo(*HPMetadata::encodeDeviceInfo(full)), full);
    // The version, two words and three lengths take 16 bytes, and less than that is no record.
    // With exactly 16, the number after the texts is missing and reads as 0.
    EXPECT_FALSE(HPMetadata::deviceInfo(Bytes(15, 0)));
    EXPECT_EQ(HPMetadata::deviceInfo(Bytes(16, 0)), (HPDeviceInfo{false, "", "", "", 0}));
    // The model has 6 bytes, Mac, a zero and xx; the text ends at the zero.
    EXPECT_EQ(HPMetadata::deviceInfo(bytesFromHex("0002 00000000 00000000 0006 0000 0000 4D616300 7878 00000001"))->model, "Mac");
    // A model longer than what is left is empty, and the next field starts where it would have.
    const auto shortModel = HPMetadata::deviceInfo(bytesFromHex("0002 00000001 00000000 0040 0003 0000 414200"));
    // The model claims 0x40 = 64 bytes with 3 left. It takes none of them, so the second text
    // still finds its AB.
    EXPECT_EQ(shortModel, (HPDeviceInfo{true, "", "AB", "", 0}));
    EXPECT_EQ(HPMetadata::vendorKeysyms(), bytesFromHex("00 01 00 04 10 08 FD 00 10 08 FD 01 10 08 FD 02 10 08 FD 03"));
}

// One shape's planes: colour (B, G, R, X) then alpha.
Bytes planes(int w, int h, std::uint8_t b, std::uint8_t g, std::uint8_t r, std::uint8_t x, std::uint8_t a) {
    Bytes out;
    for (int i = 0; i < w * h; ++i) out.insert(out.end(), {b, g, r, x});
    // Alpha follows as a plane of its own, which makes five bytes per pixel in all. The size
    // checks below depend on that figure.
    out.insert(out.end(), std::size_t(w * h), a);
    return out;
}

TEST(HPCursor, DecodesPremultipliesCachesAndRecalls) {
    HPCursorCache cache;
    // An empty payload asks for a cursor seen before. An unknown id gives nothing and leaves the
    // current cursor unset.
    EXPECT_FALSE(cache.decode(1, {}, 0, 0, 0, 0));
    EXPECT_FALSE(cache.current());

    const struct {
        // Colour is multiplied by alpha and divided by 255: 128 * 128 / 255 = 64.25 gives 64, and
        // 255 at alpha 128 gives 128.
        std::uint8_t colour, alpha, expected;
    } premultiplied[] = {{200, 255, 200}, {200, 0, 0}, {255, 128, 128}, {128, 128, 64}, {1, 255, 1}};
    std::uint32_t id = 10;
    for (const auto& p : premultiplied) {
        // The 77 is the unused fourth byte of the colour plane. It must not appear in the result,
        // where alpha takes that place.
        const auto shape = *cache.decode(id, zlibPieces(planes(2, 1, p.colour, p.colour, p.colour, 77, p.alpha), 1)[0],
                                         3, 4, 2, 1);
        EXPECT_EQ(shape.bgra, (Bytes{p.expected, p.expected, p.expected, p.alpha, p.expected, p.expected, p.expected, p.alpha}))
            << int(p.colour) << "/" << int(p.alpha);
        EXPECT_EQ(shape.hotspotX, 3);
        EXPECT_EQ(shape.hotspotY, 4);
        ++id;
    }
    // A recall returns the stored shape with its own hotspot, so the 99s are ignored, and it
    // becomes the current cursor.
    const auto recalled = cache.decode(10, {}, 99, 99, 0, 0);
    ASSERT_TRUE(recalled);
    EXPECT_EQ(recalled->hotspotX, 3);
    EXPECT_EQ(cache.current(), recalled);

    // One zlib stream across three rectangles; a new header restarts it.
    const auto pieces = zlibPieces(planes(16, 16, 1, 2, 3, 4, 255), 3);
    ASSERT_EQ(pieces.size(), 3u);
    // A third of the stream cannot yield the 16 * 16 * 5 = 1280 bytes needed. The failure must
    // leave the current cursor as it was, which the next line checks.
    EXPECT_THROW(cache.decode(50, pieces[0], 0, 0, 16, 16), RFBError);  // too short so far
    EXPECT_EQ(cache.current(), recalled);
    HPCursorCache streaming;
    const Bytes all = cat({pieces[0], pieces[1], pieces[2]});
    const auto whole = *streaming.decode(50, all, 0, 0, 16, 16);
    EXPECT_EQ(whole.bgra.size(), 16u * 16u * 4u);
    // A second complete stream on the same cache decodes by itself, with nothing left over from
    // the first.
    const auto again = *streaming.decode(51, zlibPieces(planes(1, 1, 9, 9, 9, 9, 255), 1)[0], 0, 0, 1, 1);
    EXPECT_EQ(again.bgra, (Bytes{9, 9, 9, 255}));

    auto error = [](HPCursorCache& c, const Bytes& payload, int w, int h) {
        try {
            c.decode(7, payload, 0, 0, w, h);
        } catch (const RFBError& e) {
            return e.text;
        }
        return std::string("no error");
    };
    HPCursorCache sizes;
    EXPECT_EQ(error(sizes, zlibPieces(planes(1, 1, 0, 0, 0, 0, 0), 1)[0], 0, 1), "Cursor size");
    EXPECT_EQ(error(sizes, zlibPieces(planes(1, 1, 0, 0, 0, 0, 0), 1)[0], 513, 1), "Cursor size");
    // 4 by 4 pixels need exactly 80 bytes. With 79 the size is wrong, and with 81 the inflater
    // stops first, hence the different message below.
    EXPECT_EQ(error(sizes, zlibPieces(Bytes(4 * 4 * 5 - 1, 0), 1)[0], 4, 4), "Cursor size");
    EXPECT_EQ(error(sizes, zlibPieces(Bytes(4 * 4 * 5 + 1, 0), 1)[0], 4, 4), "Decompressed data is too large");
    EXPECT_EQ(error(sizes, zlibPieces(Bytes(512 * 512 * 5, 0), 1)[0], 512, 512), "no error");
    // Every attempt used id 7, and only the one that succeeded at 512 by 512 was stored.
    EXPECT_EQ(sizes.size(), 1u);

    HPCursorCache full;
    // The cache holds 16 shapes. The 17th takes the place of another, and the checks show that the
    // newest one, id 16, is kept.
    for (std::uint32_t i = 0; i < 17; ++i) full.decode(i, zlibPieces(planes(1, 1, 0, 0, 0, 0, 0), 1)[0], 0, 0, 1, 1);
    EXPECT_EQ(full.size(), 16u);
    EXPECT_TRUE(full.decode(16, {}, 0, 0, 0, 0));
    // Decoding a known id again replaces its shape and does not use up another place.
    full.decode(16, zlibPieces(planes(1, 1, 5, 5, 5, 5, 255), 1)[0], 0, 0, 1, 1);
    EXPECT_EQ(full.size(), 16u);
    EXPECT_EQ(full.decode(16, {}, 0, 0, 0, 0)->bgra, (Bytes{5, 5, 5, 255}));

    HPCursorImage image = whole;
    auto picture = image.makeImage();
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width(), 16);
    EXPECT_EQ(picture->pixel(0, 0), (media::Bgra{1, 2, 3, 255}));
    // Extra bytes after the pixels are accepted; one byte too few is not.
    image.bgra.push_back(0);
    EXPECT_TRUE(image.makeImage());
    image.bgra.resize(16 * 16 * 4 - 1);
    EXPECT_FALSE(image.makeImage());
    // No pixel bytes would be needed at width 0, so this failure comes from the width and not from
    // the buffer, which is still one byte short.
    image.width = 0;
    EXPECT_FALSE(image.makeImage());
}

TEST(Deflater, StreamsPythonsZlibReads) {
    EXPECT_EQ(*Deflater::zlib({}), bytesFromHex("78 9C 03 00 00 00 00 01"));
    const Bytes abc = *Deflater::zlib(text("abc"));
    // A zlib stream ends with the Adler-32 of its input, high byte first; for abc that is
    // 024D0127.
    EXPECT_EQ(slice(abc, abc.size() - 4, 4), bytesFromHex("02 4D 01 27"));
    QM_REQUIRE_PROGRAM("python3");
    test::TempDir dir;
    // The fixed seed gives the same inputs in every run, so a failure can be repeated.
    std::mt19937 random(51);
    // 65535 is the most a stored deflate block can hold, so the sizes fall on it, just past it and
    // well beyond it.
    const std::size_t sizes[] = {0, 1, 2, 100, 65535, 65536, 300001, 1 << 20};
    int n = 0;
    for (std::size_t size : sizes) {
        for (bool compressible : {false, true}) {
            Bytes input(size);
            // Values from 0 to 3 compress well and full random bytes hardly at all, so both kinds
            // of output get tested.
            for (auto& b : input) b = static_cast<std::uint8_t>(compressible ? random() % 4 : random());
            const Bytes stream = *Deflater::zlib(input);
            // The temporary stream closes at the end of the statement, so the file is complete
            // before Python reads it. Input and stream share the number n, which ends at 16 for
            // eight sizes of two kinds.
            std::ofstream(dir.file(std::to_string(n) + ".in"), std::ios::binary).write(reinterpret_cast<const char*>(input.data()), std::streamsize(input.size()));
            std::ofstream(dir.file(std::to_string(n) + ".z"), std::ios::binary).write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size()));
            ++n;
        }
    }
    std::ofstream(dir.file("check.py")) << "import zlib\n"
                                         << "for i in range(" << n << "):\n"
                                         << "    z = open(f'{i}.z', 'rb').read()\n"
                                         << "    assert zlib.decompress(z) == open(f'{i}.in', 'rb').read(), i\n"
                                         << "print('ok')\n";
    // The script opens its files by relative name, so it has to run inside the folder. A failed
    // assertion in it means ok is never printed.
    const auto check = test::shell("cd " + dir.path() + " && python3 check.py");
    EXPECT_EQ(check.output, "ok\n");
}

}  // namespace
}  // namespace qm::hp
