// The media negotiation: protobuf-style messages, media offers (binary property lists with zlib
// blobs), the blob builder and message 0x1C, checked against python3's plistlib and zlib and
// against protoc's raw decoder.
#include <gtest/gtest.h>

#include "tests/kit/media_plane/joined_bytes.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "kit/rfb/deflater.h"
#include "kit/media_plane/media_blob_builder.h"
#include "kit/media_plane/media_offer.h"
#include "kit/media_plane/media_stream_options.h"
#include "kit/media_plane/proto_message.h"
#include "kit/wire/wire_reader.h"

using namespace qm::mediaplane;
using qm::coding::Uuid;
using qm::wire::bytesFromHex;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Runs a shell command with `input` on its standard input; returns its standard output.
std::string runWithInput(const std::string& command, const Bytes& input, int* status = nullptr) {
    // mkstemp replaces the six X characters in place, so this has to be a writable array. The
    // input goes through a file because popen gives a pipe in one direction only.
    char path[] = "/tmp/qm-media-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    FILE* f = fdopen(fd, "wb");
    std::fwrite(input.data(), 1, input.size(), f);
    std::fclose(f);
    // The parentheses make the redirection apply to the whole command. Without them the input of
    // "sha256sum | cut" would go to cut. Error output is merged in, so a failing script shows up
    // in the compared text.
    const std::string full = "( " + command + " ) < " + path + " 2>&1";
    FILE* pipe = popen(full.c_str(), "r");
    std::string out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // pclose waits for the command to end, so the file can be removed afterwards. status receives
    // the raw wait status, not a plain exit code.
    const int rc = pclose(pipe);
    if (status) *status = rc;
    std::remove(path);
    return out;
}

bool have(const char* program) { return std::system((std::string("command -v ") + program + " >/dev/null").c_str()) == 0; }

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

TEST(ProtoMessage, ReadsAndRefusesTheWireForms) {
    struct Case {
        const char* hex;
        const char* error;  // nullptr: parses
    };
    // A key byte is the field number times 8 plus the wire type, so 0B is field 1 with type 3.
    // 120561 promises five bytes and has one. A varint may take ten bytes, enough for 64 bits, but
    // not eleven. The length 2^63 must be refused as too long without overflowing the position.
    const std::vector<Case> cases{
        {"", nullptr},
        {"089601", nullptr},
        {"1203616263", nullptr},
        {"0D01020304", nullptr},
        {"0B", "protobuf wire type 3"},
        {"0C", "protobuf wire type 4"},
        {"0E", "protobuf wire type 6"},
        {"08", "Message too short"},
        {"120561", "Message too short"},
        {"0D0102", "Message too short"},
        {"090102030405060708", nullptr},
        {"09010203", "Message too short"},
        {"08FFFFFFFFFFFFFFFFFF01", nullptr},
        {"08FFFFFFFFFFFFFFFFFFFF01", "protobuf varint"},
        {"1280808080808080808001", "Message too short"},  // length 2^63
    };
    for (const auto& c : cases) {
        auto m = ProtoMessage::parse(bytesFromHex(c.hex));
        if (c.error) {
            ASSERT_FALSE(m) << c.hex;
            EXPECT_EQ(m.error().text, c.error) << c.hex;
        } else {
            ASSERT_TRUE(m) << c.hex << ": " << m.error().text;
        }
    }
    auto m = *ProtoMessage::parse(bytesFromHex("089601 1203616263 0D01020304"));
    // 96 01 gives 0x16 plus 1 shifted left by 7, which is 22 + 128 = 150.
    EXPECT_EQ(m.varint(1), 150u);
    ASSERT_EQ(m.fields.size(), 3u);
    EXPECT_EQ(std::get<ProtoMessage::Bytes>(m.fields[1].value).value, text("abc"));
    // A fixed32 value is kept as its four bytes in wire order and is not turned into a number.
    EXPECT_EQ(std::get<ProtoMessage::Fixed32>(m.fields[2].value).raw, bytesFromHex("01020304"));
    EXPECT_EQ(ProtoMessage::parse(bytesFromHex("08FFFFFFFFFFFFFFFFFF01"))->varint(1), UINT64_MAX);
    // 80 00 is a zero written in two bytes, and encoding gives the shortest form. Parsing and
    // encoding a message can therefore change its bytes but not its values.
    EXPECT_EQ(ProtoMessage::parse(bytesFromHex("088000"))->encoded(), bytesFromHex("0800"));
}

TEST(ProtoMessage, ChangesVarintsInPlaceAndFindsTheFirstOfAKind) {
    auto m = *ProtoMessage::parse(bytesFromHex("0A0178 1005"));
    // Field 1 is a byte string here. Setting it turns it into a varint but keeps its place in
    // front of field 2, while in the next case the missing field is added at the end.
    m.setVarint(1, 5);
    EXPECT_EQ(m.encoded(), bytesFromHex("0805 1005"));
    auto n = *ProtoMessage::parse(bytesFromHex("1005"));
    n.setVarint(1, 5);
    EXPECT_EQ(n.encoded(), bytesFromHex("1005 0805"));
    auto k = *ProtoMessage::parse(bytesFromHex("0A0178 0809"));
    // The first field 1 is the string "x"; varint looks past it to the first one that really is a
    // varint.
    EXPECT_EQ(k.varint(1), 9u);
    // The outer message parses, since field 5 is just two bytes to it. The error appears only when
    // message reads those bytes as a message.
    EXPECT_FALSE(ProtoMessage::parse(bytesFromHex("2A020B00"))->message(5));  // nested wire type 3
    ProtoWriter w;
    w.varint(1, 1);
    w.bytes(6, "abc");
    EXPECT_EQ(w.data, bytesFromHex("0801 3203616263"));
}

TEST(Deflater, WritesZlibStreamsPythonReads) {
    // Even empty input gives a complete stream: the two-byte header, an empty final block and the
    // Adler-32 checksum of nothing, which is 1.
    EXPECT_EQ(*qm::hp::Deflater::zlib({}), bytesFromHex("789C 0300 00000001"));
    auto abc = *qm::hp::Deflater::zlib(text("abc"));
    EXPECT_EQ(Bytes(abc.begin(), abc.begin() + 2), bytesFromHex("789C"));
    // Adler-32 of "abc": the first sum is 1 + 97 + 98 + 99 = 295 = 0x0127, the second is 98 + 196
    // + 295 = 589 = 0x024D, and the second is written first.
    EXPECT_EQ(Bytes(abc.end() - 4, abc.end()), bytesFromHex("024D0127"));
    if (!have("python3")) GTEST_SKIP() << "needs python3";
    Bytes big(300000);
    // A byte depends only on the product modulo 8192, so the pattern repeats every 8192 bytes and
    // gives the compressor long matches, over far more data than deflate's 32 KiB window.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>((i * 7919) >> 5);
    const auto out = runWithInput(
        "python3 -c 'import sys,zlib,hashlib; print(hashlib.sha256(zlib.decompress(sys.stdin.buffer.read())).hexdigest())'",
        *qm::hp::Deflater::zlib(big));
    // cut keeps the 64 hex digits and drops the file name column, so the line equals what Python
    // prints, including the newline.
    const auto expected = runWithInput("sha256sum | cut -c1-64", big);
    EXPECT_EQ(out, expected);
}

TEST(MediaOffer, WritesThreeOrFourEntriesAndReadsThemBack) {
    const Uuid id = Uuid::random();
    const Bytes blob = text("media blob");
    auto offer = MediaOfferBlob::encode(MediaOfferBlob::audioMode, blob, id);
    ASSERT_TRUE(offer);
    // The eight-byte signature of a binary property list, which also rules out the XML form.
    EXPECT_EQ(Bytes(offer->begin(), offer->begin() + 8), text("bplist00"));
    auto d = MediaOfferBlob::decode(*offer);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->mode, 8);
    EXPECT_EQ(d->callID, id.text());
    EXPECT_EQ(d->mediaBlob, blob);

    // The skip comes only here, so the checks above have already run on machines without python3.
    if (!have("python3")) GTEST_SKIP() << "needs python3";
    const std::string script =
        "python3 -c 'import sys,plistlib,zlib; d=plistlib.loads(sys.stdin.buffer.read()); "
        "print(sorted(d.keys())); print(d[\"avcMediaStreamNegotiatorMode\"], d[\"avcMediaStreamOptionCallID\"], "
        "zlib.decompress(d[\"avcMediaStreamNegotiatorMediaBlob\"]), d.get(\"avcMediaStreamOptionRemoteEndpointInfo\"))'";
    EXPECT_EQ(runWithInput(script, *offer),
              "['avcMediaStreamNegotiatorMediaBlob', 'avcMediaStreamNegotiatorMode', 'avcMediaStreamOptionCallID']\n"
              "8 " + id.text() + " b'media blob' None\n");
    // The optional last argument adds the fourth entry; in the first offer it was absent and
    // Python printed None for it.
    auto withEndpoint = *MediaOfferBlob::encode(MediaOfferBlob::videoMode, blob, id, Bytes{1, 2});
    EXPECT_EQ(runWithInput(script, withEndpoint),
              "['avcMediaStreamNegotiatorMediaBlob', 'avcMediaStreamNegotiatorMode', 'avcMediaStreamOptionCallID', "
              "'avcMediaStreamOptionRemoteEndpointInfo']\n7 " + id.text() + " b'media blob' b'\\x01\\x02'\n");
}

TEST(MediaOffer, ReadsWhatItCanOfForeignOffers) {
    if (!have("python3")) GTEST_SKIP() << "needs python3";
    // The literal is placed inside a shell argument in single quotes, so it may use only double
    // quotes. The binary output survives the std::string because it is appended with an explicit
    // length.
    auto plist = [](const std::string& literal) {
        const std::string out = runWithInput(
            "python3 -c 'import sys,plistlib,zlib; sys.stdout.buffer.write(plistlib.dumps(" + literal +
                ", fmt=plistlib.FMT_BINARY))'",
            {});
        return Bytes(out.begin(), out.end());
    };
    // Not zlib, a string mode, no blob: the rest is still read.
    auto d = *MediaOfferBlob::decode(plist("{\"avcMediaStreamNegotiatorMode\": \"x\", "
                                           "\"avcMediaStreamNegotiatorMediaBlob\": b\"junk\", "
                                           "\"avcMediaStreamOptionCallID\": \"id\"}"));
    // Each entry is judged on its own: a mode of the wrong type and a blob that does not inflate
    // stay unset, and the call identifier next to them is still read.
    EXPECT_FALSE(d.mode);
    EXPECT_FALSE(d.mediaBlob);
    EXPECT_EQ(d.callID, "id");
    // Over 4 MiB once inflated: treated as not inflating.
    auto big = *MediaOfferBlob::decode(
        plist("{\"avcMediaStreamNegotiatorMediaBlob\": zlib.compress(bytes(4194305))}"));
    EXPECT_FALSE(big.mediaBlob);
    auto edge = *MediaOfferBlob::decode(plist("{\"avcMediaStreamNegotiatorMediaBlob\": zlib.compress(bytes(4194304))}"));
    ASSERT_TRUE(edge.mediaBlob);
    // The limit is inclusive: exactly 4194304 bytes are accepted, and the single byte more above
    // is not.
    EXPECT_EQ(edge.mediaBlob->size(), 4194304u);
    // An array, or bytes that are no property list at all.
    EXPECT_EQ(MediaOfferBlob::decode(plist("[1, 2]")).error().text, "Media offer isn't a dictionary");
    EXPECT_FALSE(MediaOfferBlob::decode(text("not a plist")));
    // A key that is not UTF-8 is read, but cannot be written back (found by fuzzing): the rewrite
    // fails rather than hand the peer an offer nobody can read.
    const Bytes badKey = text("<plist version=\"1.0\"><dict><key>\x80\xff</key><integer>7</integer></dict></plist>");
    // The input is an XML property list, so this also shows that decoding is not limited to the
    // binary form.
    EXPECT_TRUE(MediaOfferBlob::decode(badKey));
    auto rewritten = MediaOfferBlob::rewrite(badKey, Uuid::random(), 1);
    ASSERT_FALSE(rewritten);
    EXPECT_EQ(rewritten.error().text, "Media offer not written");
    // Rewrite: no call identifier stays without one; a first field 3 that is a varint is kept;
    // a blob with a group fails.
    auto noID = *MediaOfferBlob::rewrite(plist("{\"avcMediaStreamNegotiatorMode\": 8}"), Uuid::random(), 5);
    EXPECT_FALSE(MediaOfferBlob::decode(noID)->callID);
    auto varintFirst = *MediaOfferBlob::rewrite(
        plist("{\"avcMediaStreamNegotiatorMediaBlob\": zlib.compress(bytes.fromhex(\"1807 1A020801\"))}"), Uuid::random(), 5);
    // 1807 is field 3 as varint 7, and 1A020801 is field 3 again as a nested message. Only the
    // first field 3 is considered, so the nested one is not given source 5 and all bytes stay the
    // same.
    EXPECT_EQ(*MediaOfferBlob::decode(varintFirst)->mediaBlob, bytesFromHex("1807 1A020801"));
    auto group = MediaOfferBlob::rewrite(plist("{\"avcMediaStreamNegotiatorMediaBlob\": zlib.compress(bytes.fromhex(\"0B\"))}"),
                                         Uuid::random(), 5);
    ASSERT_FALSE(group);
    // The parser's own error text comes through the rewrite unchanged, so the caller learns why
    // the blob was refused.
    EXPECT_EQ(group.error().text, "protobuf wire type 3");
}

TEST(MediaBlobBuilder, WritesTheDescribedBytes) {
    MediaBlobBuilder b;
    // A fixed clock makes the output repeatable. 0x12345 appears in the header below as the varint
    // C5 C6 04 behind key 68.
    b.clock = [] { return std::uint64_t{0x12345}; };
    const Bytes header = bytesFromHex("0801 1001 3209") + text("Quillmere");
    const Bytes headerRest = bytesFromHex("4000 4A0B 0800 10808ECE1C 18808010 68C5C604 7002 800100 900101");
    Bytes expectedAudio = header;
    expectedAudio.insert(expectedAudio.end(), headerRest.begin(), headerRest.end());
    // 1A11 is field 3 with 17 bytes. In it 84 86 88 08 is the source 0x01020304, seven bits at a
    // time with the lowest first.
    const Bytes audioDescription = bytesFromHex("1A11 0884868808 1000 1800 20FFBC01 2800 3000");
    expectedAudio.insert(expectedAudio.end(), audioDescription.begin(), audioDescription.end());
    EXPECT_EQ(b.audio(0x01020304), expectedAudio);

    Bytes expectedScreen = header;
    expectedScreen.insert(expectedScreen.end(), headerRest.begin(), headerRest.end());
    // The screen description is field 5 with 31 bytes and starts with the same source encoding;
    // the header before it is identical to the audio one.
    const Bytes screenDescription =
        bytesFromHex("2A1F 0884868808 1001 1A0E 0864 120A 0801 1002 18C38703 2000 3004 3800 4009 4801");
    expectedScreen.insert(expectedScreen.end(), screenDescription.begin(), screenDescription.end());
    EXPECT_EQ(b.screen(0x01020304), expectedScreen);

    // Each option shows up in the description below: the feature string as an added 1A0178, ltrp
    // as 3801 instead of 3800, and the disabled feedback as 1000 instead of 1001.
    b.featureString = "x";
    b.ltrp = true;
    b.allowRTCPFeedback = false;
    b.userAgent = "";
    auto screen = *ProtoMessage::parse(b.screen(0));
    auto description = *screen.message(5);
    EXPECT_EQ(description.encoded(),
              bytesFromHex("0800 1000 1A11 0864 120A 0801 1002 18C38703 2000 1A0178 3004 3801 4009 4801"));
    // An empty user agent is still written, as a field of length zero, so the fields behind it
    // keep their positions.
    EXPECT_EQ(std::get<ProtoMessage::Bytes>(screen.fields[2].value).value, Bytes{});
}

TEST(MediaStreamOptions, EncodesAndDecodesMessage0x1C) {
    auto key = [](std::uint8_t v) { return *SRTPKeyBlob::make(Bytes(46, v)); };
    MediaStreamOptions o(*Uuid::parse("00112233-4455-6677-8899-AABBCCDDEEFF"), {key(1), key(2), text("AA")},
                         {key(3), key(4), text("VVV")});
    const Bytes wire = *o.encoded();
    // Four header bytes, 32 fixed bytes, four keys of 46 bytes each, and the two offers of 2 and 3
    // bytes.
    ASSERT_EQ(wire.size(), 4u + 32 + 184 + 2 + 3);
    // The size 00DD is 221 = 32 + 184 + 5 and leaves out the four header bytes. The flags value 7
    // is written in little-endian order, while the lengths 2 and 3 that follow are big-endian.
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 20), bytesFromHex("1C00 00DD 0003 07000000 0002 0003 0000 00000000"));
    EXPECT_EQ(*MediaStreamOptions::decode(wire, MediaStreamOptions::FlagsByteOrder::littleEndian), o);
    // The message does not say which order its flags use, so decoding with the wrong one gives
    // 0x07000000 without an error.
    EXPECT_EQ(MediaStreamOptions::decode(wire, MediaStreamOptions::FlagsByteOrder::bigEndian)->flags, 0x07000000u);
    o.flagsByteOrder = MediaStreamOptions::FlagsByteOrder::bigEndian;
    const Bytes bigEndian = *o.encoded();
    EXPECT_EQ(Bytes(bigEndian.begin() + 6, bigEndian.begin() + 10), bytesFromHex("00000007"));

    Bytes extra = wire;
    extra.push_back(0xEE);
    // The size field still describes the original message, and a byte beyond that is ignored.
    EXPECT_TRUE(MediaStreamOptions::decode(extra, MediaStreamOptions::FlagsByteOrder::littleEndian));
    // A second video stream with an empty offer is written but not read back.
    MediaStreamOptions three = o;
    three.video2 = MediaStreamOptions::Stream{key(5), key(6), {}};
    auto back = *MediaStreamOptions::decode(*three.encoded(), o.flagsByteOrder);
    // An offer length of zero stands for an absent stream when reading, so the keys written with
    // the empty offer are not returned. Giving the offer one byte makes the round trip complete.
    EXPECT_FALSE(back.video2);
    three.video2->offer = text("2");
    EXPECT_EQ(*MediaStreamOptions::decode(*three.encoded(), o.flagsByteOrder), three);

    struct Bad {
        Bytes data;
        std::string error;
    };
    // The size field is set to 96, which agrees with the 100 bytes left. The message thus passes
    // the size check and fails only because the keys and offers do not fit in it.
    Bytes truncated = wire;
    truncated.resize(100);
    truncated[2] = 0;
    truncated[3] = 96;
    // The second case has a size that matches but nothing behind the header; the third announces
    // 16 bytes and brings two, which is a different error.
    const std::vector<Bad> bad{
        {bytesFromHex("1D000000"), "Not 0x1c"},
        {bytesFromHex("1C000000"), "Message too short"},
        {bytesFromHex("1C000010 0003"), "0x1c size"},
        {truncated, "Message too short"},
    };
    for (const auto& b : bad) {
        auto r = MediaStreamOptions::decode(b.data, MediaStreamOptions::FlagsByteOrder::littleEndian);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, b.error);
    }
    EXPECT_EQ(SRTPKeyBlob::make(Bytes(47)).error().text, "SRTP key blob length 47");
    auto blob = *SRTPKeyBlob::make(bytesFromHex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F"
                                                "2021222324252627282930313233"));
    // The first 32 of the 46 bytes are the master key and the last 14 the salt; the counting bytes
    // make a shifted split visible.
    EXPECT_EQ(blob.masterKey.back(), 0x1F);
    EXPECT_EQ(blob.masterSalt.front(), 0x20);

    // Lengths that do not fit 16 bits are refused rather than cut.
    MediaStreamOptions huge = o;
    // 65536 would be cut to 0 in a 16-bit length field and then read back as an absent offer.
    huge.audio.offer = Bytes(65536);
    EXPECT_FALSE(huge.encoded());
    huge.audio.offer = Bytes(40000);
    // Here each offer fits its own length field, but the total of 80216 does not fit the size
    // field.
    huge.video1.offer = Bytes(40000);
    EXPECT_FALSE(huge.encoded());
    // This brings the total to exactly 65535, the largest size that can be written, so the refusal
    // has to start one byte above it.
    huge.video1.offer = Bytes(65535 - 32 - 184 - 40000);
    EXPECT_TRUE(huge.encoded());
}

TEST(MediaStreamOptions, OfferAndReplayAsThirdPartiesReadThem) {
    MediaBlobBuilder builder;
    const Uuid session = Uuid::random();
    auto offer = builder.offer(session, 0x01020304, 0x0A0B0C0D);
    ASSERT_TRUE(offer);
    const Bytes wire = *offer->encoded();
    const std::size_t a = offer->audio.offer.size(), v = offer->video1.offer.size();
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 2), bytesFromHex("1C00"));
    // The size is big-endian, so the first of the two bytes is shifted up before both are compared
    // with the computed total.
    EXPECT_EQ(std::size_t{wire[2]} << 8 | wire[3], 32 + 184 + a + v);
    EXPECT_EQ(Bytes(wire.begin() + 4, wire.begin() + 10), bytesFromHex("0003 07000000"));
    EXPECT_EQ(offer->audio.key1.data().size(), 46u);
    EXPECT_NE(offer->audio.key1, offer->audio.key2);

    auto audio = *MediaOfferBlob::decode(offer->audio.offer);
    auto video = *MediaOfferBlob::decode(offer->video1.offer);
    EXPECT_EQ(audio.mode, 8);
    EXPECT_EQ(video.mode, 7);
    EXPECT_EQ(video.callID, session.text());
    EXPECT_EQ(ProtoMessage::parse(*audio.mediaBlob)->message(3)->varint(1), 0x01020304u);
    EXPECT_EQ(ProtoMessage::parse(*video.mediaBlob)->message(5)->varint(1), 0x0A0B0C0Du);

    // Replaying: new session, keys and sources; only the source and call identifier change.
    std::vector<std::uint32_t> drawn;
    std::uint32_t next = 100;
    // The caller supplies the new sources through this function. The recorder shows that it is
    // called just twice, with 100 going to the audio stream, as the comparison below confirms.
    auto replay = offer->replaying([&] {
        drawn.push_back(next);
        return next++;
    });
    ASSERT_TRUE(replay);
    EXPECT_EQ(drawn, (std::vector<std::uint32_t>{100, 101}));
    EXPECT_NE(replay->sessionID, session);
    EXPECT_NE(replay->audio.key1, offer->audio.key1);
    auto replayedAudio = *MediaOfferBlob::decode(replay->audio.offer);
    EXPECT_EQ(replayedAudio.callID, replay->sessionID.text());
    auto before = *ProtoMessage::parse(*audio.mediaBlob);
    auto after = *ProtoMessage::parse(*replayedAudio.mediaBlob);
    // Makes the expected edit by hand: the source in the original's nested message becomes 100 and
    // the message is put back. Equal encodings then prove that nothing else in the blob was
    // changed.
    auto inner = *before.message(3);
    inner.setVarint(1, 100);
    for (auto& f : before.fields)
        if (f.number == 3) f.value = ProtoMessage::Bytes{inner.encoded()};
    EXPECT_EQ(after.encoded(), before.encoded());

    if (!have("python3") || !have("protoc")) GTEST_SKIP() << "needs python3 and protoc";
    const std::string keys = runWithInput(
        "python3 -c 'import sys,plistlib,zlib; d=plistlib.loads(sys.stdin.buffer.read()); print(sorted(d)); "
        "print(len(d[\"avcMediaStreamOptionCallID\"]), d[\"avcMediaStreamOptionCallID\"].isupper() or "
        "d[\"avcMediaStreamOptionCallID\"].upper()==d[\"avcMediaStreamOptionCallID\"]); "
        "open(\"/dev/stdout\",\"wb\").write(b\"\")'",
        offer->video1.offer);
    // 36 characters is the length of a UUID with its hyphens; True confirms that its letters are
    // in upper case.
    EXPECT_EQ(keys, "['avcMediaStreamNegotiatorMediaBlob', 'avcMediaStreamNegotiatorMode', 'avcMediaStreamOptionCallID']\n"
                    "36 True\n");
    const std::string screenText = runWithInput("protoc --decode_raw", *video.mediaBlob);
    // protoc guesses that the user agent's bytes are a nested message; only its place is checked.
    EXPECT_EQ(screenText.rfind("1: 1\n2: 1\n6 ", 0), 0u) << screenText;
    // The match stops after "13: " because that value comes from the builder's clock, which this
    // test does not fix. The next check continues with field 14.
    EXPECT_NE(screenText.find("8: 0\n9 {\n  1: 0\n  2: 60000000\n  3: 262144\n}\n13: "), std::string::npos) << screenText;
    EXPECT_NE(screenText.find("14: 2\n16: 0\n18: 1\n5 {"), std::string::npos) << screenText;
    // 168496141 is 0x0A0B0C0D, the second source passed to offer, and 50115 is the varint C3 87 03
    // from the byte test.
    EXPECT_NE(screenText.find("5 {\n  1: 168496141\n  2: 1\n  3 {\n    1: 100\n    2 {\n      1: 1\n      2: 2\n      3: 50115\n"
                              "      4: 0\n    }\n  }\n  6: 4\n  7: 0\n  8: 9\n  9: 1\n}\n"),
              std::string::npos)
        << screenText;
    const std::string audioText = runWithInput("protoc --decode_raw", *audio.mediaBlob);
    // 16909060 is 0x01020304, the first source, and 24191 is the varint FF BC 01: 127 + 7680 +
    // 16384.
    EXPECT_NE(audioText.find("3 {\n  1: 16909060\n  2: 0\n  3: 0\n  4: 24191\n  5: 0\n  6: 0\n}\n"), std::string::npos)
        << audioText;
}
