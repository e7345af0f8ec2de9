// SRTP and SRTCP: the RFC 3711 vectors, the context's own rules, and libsrtp2 as the counterpart
// on the wire (AES-256-CM with HMAC-SHA1-80 under the 46-byte key blob, window 64).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "kit/media_plane/media_stream_options.h"
#include "kit/media_plane/rtcp_feedback.h"
#include "kit/media_plane/rtp_packet.h"
#include "kit/media_plane/srtp_context.h"
#include "kit/wire/wire_reader.h"
#include "tests/kit/media_plane/libsrtp_peer.h"

using namespace qm::mediaplane;
using qm::wire::bytesFromHex;
using Kind = SRTPError::Kind;
using Bytes = std::vector<std::uint8_t>;
using qm::mediaplane::test::LibSrtp;

namespace {

// Checks the SRTP context against published vectors, an independent AES, its own replay and
// counter rules, and libsrtp. Most tests build a sending and a receiving context from the same
// 46-byte blob, seal packets made by rtp or the RTCP builders, and open them in a chosen order.
// Each context keeps its own counters and replay windows, so a fresh one is made wherever earlier
// packets must not count. The interop tests run the same packets through both implementations and
// compare bytes and refusals.
SRTPKeyBlob blobOf(std::uint8_t seed) {
    Bytes raw(46);
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(seed + 7 * i);
    return *SRTPKeyBlob::make(raw);
}

// Each call returns a context with no history, even for a blob used before, so two calls give the
// two ends of one connection.
std::unique_ptr<SRTPContext> context(const SRTPKeyBlob& blob) { return std::move(*SRTPContext::create(blob)); }

// Payload bytes start from the sequence number, so neighbouring packets differ in content as well
// as in header. The header is 12 bytes, as no CSRC or extension is set.
Bytes rtp(std::uint16_t seq, std::uint32_t ssrc = 0x11223344, std::size_t payload = 40) {
    RTPPacket p;
    p.payloadType = 96;
    p.sequence = seq;
    p.timestamp = 1000u * seq;
    p.ssrc = ssrc;
    p.payload.resize(payload);
    for (std::size_t i = 0; i < payload; ++i) p.payload[i] = static_cast<std::uint8_t>(seq + i);
    return p.encoded();
}

}  // namespace

TEST(SrtpVectors, KeyStreamAndKeyDerivationMatchRfc3711) {
    // RFC 3711 B.2: AES-CM key stream.
    std::array<std::uint8_t, 16> iv{};
    auto ivBytes = bytesFromHex("F0F1F2F3F4F5F6F7F8F9FAFBFCFD0000");
    std::copy(ivBytes.begin(), ivBytes.end(), iv.begin());
    // 48 bytes span three AES blocks, so the counter's step from block to block is checked along
    // with the first block.
    auto stream = SRTPContext::keystream(bytesFromHex("2B7E151628AED2A6ABF7158809CF4F3C"), iv, 48);
    ASSERT_TRUE(stream);
    EXPECT_EQ(*stream, bytesFromHex("E03EAD0935C95E80E166B16DD92B4EB4 D23513162B02D0F72A43A2FE4A5F97AB"
                                    "41E95B3BB0A2E8DD477901E4FCA894C0"));
    // The counter carries through all 16 bytes.
    std::array<std::uint8_t, 16> top{};
    top.fill(0xFF);
    // The first block uses a counter of all ones and the next must use all zeros, so bytes 16 to
    // 31 equal the first block produced from a zero IV. A carry confined to the low 16 bits would
    // fail here.
    auto wrapped = SRTPContext::keystream(bytesFromHex("2B7E151628AED2A6ABF7158809CF4F3C"), top, 32);
    std::array<std::uint8_t, 16> zero{};
    auto fromZero = SRTPContext::keystream(bytesFromHex("2B7E151628AED2A6ABF7158809CF4F3C"), zero, 16);
    ASSERT_TRUE(wrapped && fromZero);
    EXPECT_TRUE(std::equal(fromZero->begin(), fromZero->end(), wrapped->begin() + 16));

    // RFC 3711 B.3: session keys from a master key and salt.
    const auto masterKey = bytesFromHex("E1D1A04BBDFB00F95C07463AF37BB78B");
    const auto masterSalt = bytesFromHex("0EC675AD498AFEEBB6960B3AABE6");
    // Labels 0, 1 and 2 give the cipher key, the authentication key and the salt, with lengths 16,
    // 20 and 14.
    EXPECT_EQ(*SRTPContext::deriveKey(masterKey, masterSalt, 0, 16), bytesFromHex("C68F6A88ABBDE30D49907B1B13300BA6"));
    EXPECT_EQ(*SRTPContext::deriveKey(masterKey, masterSalt, 2, 14), bytesFromHex("30B2A1B3BB5D65E6AEDD841258F6"));
    EXPECT_EQ(*SRTPContext::deriveKey(masterKey, masterSalt, 1, 20),
              bytesFromHex("CEBE321F6FF7716B6FD4AB49AF256A156D38BAA4"));
}

// Session keys of every label for a 256-bit master key, against python3-cryptography's AES.
TEST(SrtpVectors, Aes256KeyDerivationMatchesAnIndependentAes) {
    // The command fails both when Python is absent and when the module is, and the test is skipped
    // in either case.
    if (std::system("python3 -c 'import cryptography' 2>/dev/null") != 0) GTEST_SKIP() << "needs python3-cryptography";
    const Bytes masterKey = bytesFromHex("f0f2f91b5253c9603c22827cd5e32bedc202641baee27035d0ea2878ec34cb3e");
    const Bytes masterSalt = bytesFromHex("e0e1e2e3e4e5e6e7e8e9eaebeced");
    std::string expected;
    {
        // The IV is the 14-byte salt with two zero bytes, and the label is XORed into byte 7:
        // label and 48-bit index form 7 bytes aligned to the salt's right end. The source sits in
        // shell double quotes, so its own strings use single quotes.
        const std::string script =
            "python3 -c \"from cryptography.hazmat.primitives.ciphers import Cipher,algorithms,modes\n"
            "k=bytes.fromhex('f0f2f91b5253c9603c22827cd5e32bedc202641baee27035d0ea2878ec34cb3e')\n"
            "s=bytes.fromhex('e0e1e2e3e4e5e6e7e8e9eaebeced')\n"
            "for label,n in [(0,32),(1,20),(2,14),(3,32),(4,20),(5,14)]:\n"
            " iv=bytearray(s+bytes(2)); iv[7]^=label\n"
            " e=Cipher(algorithms.AES(k),modes.CTR(bytes(iv))).encryptor()\n"
            " print(e.update(bytes(n)).hex())\"";
        FILE* pipe = popen(script.c_str(), "r");
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe)) expected += buffer;
        pclose(pipe);
    }
    std::string ours;
    // Labels 3 to 5 are the SRTCP counterparts of 0 to 2. Order, lower-case digits and the newline
    // after each key must match the script's output, since both are compared as one string.
    for (auto [label, length] : std::vector<std::pair<int, std::size_t>>{{0, 32}, {1, 20}, {2, 14}, {3, 32}, {4, 20}, {5, 14}}) {
        auto k = *SRTPContext::deriveKey(masterKey, masterSalt, static_cast<std::uint8_t>(label), length);
        static const char* digits = "0123456789abcdef";
        for (auto b : k) ours += {digits[b >> 4], digits[b & 15]};
        ours += "\n";
    }
    EXPECT_EQ(ours, expected);
}

TEST(SrtpContext, RefusesKeysOfTheWrongSize) {
    // One size is wrong in each pair: the salt is a byte short or long, or the key is not an AES
    // length.
    for (auto [key, salt] : std::vector<std::pair<std::size_t, std::size_t>>{{32, 13}, {32, 15}, {20, 14}, {0, 14}}) {
        auto c = SRTPContext::create(Bytes(key, 1), Bytes(salt, 2));
        ASSERT_FALSE(c) << key << "/" << salt;
        EXPECT_EQ(c.error().kind, Kind::badKey);
    }
    for (std::size_t key : {16, 24, 32}) EXPECT_TRUE(SRTPContext::create(Bytes(key, 1), Bytes(14, 2))) << key;
}

TEST(SrtpContext, RoundTripsAndRefusesReplaysTamperingAndShortPackets) {
    auto tx = context(blobOf(1));
    auto rx = context(blobOf(1));
    const Bytes plain = rtp(100);
    auto sealed = tx->protect(plain);
    ASSERT_TRUE(sealed);
    // The payload keeps its length in counter mode; the 10 extra bytes are the authentication tag.
    EXPECT_EQ(sealed->size(), plain.size() + 10);
    // Compares just the payload, from after the 12-byte header up to the tag, to show that it was
    // encrypted.
    EXPECT_NE(Bytes(sealed->begin() + 12, sealed->end() - 10), Bytes(plain.begin() + 12, plain.end()));

    Bytes tampered = *sealed;
    tampered.back() ^= 1;
    EXPECT_EQ(rx->unprotect(tampered).error().kind, Kind::authFailed);
    auto opened = rx->unprotect(*sealed);  // the genuine copy still passes after a forged one
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plain);
    EXPECT_EQ(rx->unprotect(*sealed).error().kind, Kind::replayed);
    // A 12-byte header and a 10-byte tag need 22 bytes, so 21 are refused for length before
    // anything else is looked at.
    EXPECT_EQ(rx->unprotect(Bytes(21, 0x80)).error().kind, Kind::tooShort);
    // 0x40 is version 1. The length is sufficient, so the header parser's own error comes through
    // inside the SRTP error.
    auto notRtp = rx->unprotect(Bytes(30, 0x40));
    ASSERT_FALSE(notRtp);
    EXPECT_EQ(notRtp.error().kind, Kind::header);
    EXPECT_EQ(notRtp.error().headerError.text, "Not RTP");
}

TEST(SrtpContext, ReplayWindowEdgesAndRolloverEstimates) {
    auto tx = context(blobOf(2));
    auto rx = context(blobOf(2));
    std::vector<Bytes> sent;
    for (std::uint16_t seq = 0; seq <= 200; ++seq) sent.push_back(*tx->protect(rtp(seq)));
    ASSERT_TRUE(rx->unprotect(sent[200]));
    // With 200 as the newest, the window covers 137 to 200. Packet 136 was never received, yet is
    // refused because its state can no longer be told; 137 is accepted once.
    EXPECT_EQ(rx->unprotect(sent[200 - 64]).error().kind, Kind::replayed);
    EXPECT_TRUE(rx->unprotect(sent[200 - 63]));
    EXPECT_EQ(rx->unprotect(sent[200 - 63]).error().kind, Kind::replayed);

    // The sender's counter moves to 1 at the wrap; the receiver follows from either side.
    auto tx2 = context(blobOf(3));
    auto rx2 = context(blobOf(3));
    const Bytes before = *tx2->protect(rtp(0xFFF0));
    const Bytes late = *tx2->protect(rtp(0xFFF1));  // delivered after the wrap: counter - 1
    // The sequence drops from 0xFFF1 to 5, so the sender's index becomes 65536 + 5 = 65541. When
    // 0xFFF1 arrives afterwards, the receiver must take it as index 65521, 20 behind and within
    // the window, and not as a large step forward under counter 1.
    const Bytes after = *tx2->protect(rtp(0x0005));
    EXPECT_TRUE(rx2->unprotect(before));
    EXPECT_TRUE(rx2->unprotect(after));
    EXPECT_TRUE(rx2->unprotect(late));
    EXPECT_EQ(rx2->unprotect(late).error().kind, Kind::replayed);

    // A sender asked to reuse an index refuses instead of reusing its key stream.
    EXPECT_EQ(tx2->protect(rtp(0x0005)).error().kind, Kind::replayed);
    // The refusal leaves the sender usable: the next unused number is still sealed.
    EXPECT_TRUE(tx2->protect(rtp(0x0006)));
}

TEST(SrtpContext, ConcurrentCopiesOfOnePacketAreAcceptedOnce) {
    auto tx = context(blobOf(4));
    std::vector<Bytes> packets;
    for (std::uint16_t seq = 1; seq <= 300; ++seq) packets.push_back(*tx->protect(rtp(seq)));
    // Races depend on timing, so the run is repeated, each time with a receiver that has seen
    // nothing.
    for (int round = 0; round < 20; ++round) {
        auto rx = context(blobOf(4));
        std::atomic<int> accepted{0};
        std::vector<std::thread> threads;
        // All four threads offer every packet to one context, in order. Whichever thread is
        // furthest ahead gets each packet in first, so the window cannot pass one that was never
        // tried, and the total must be exactly 300. More would mean that checking and marking an
        // index are not one step.
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                for (const auto& p : packets)
                    if (rx->unprotect(p)) ++accepted;
            });
        for (auto& t : threads) t.join();
        ASSERT_EQ(accepted.load(), 300);
    }
}

TEST(SrtcpContext, IndexWordsWindowAndClearPackets) {
    auto tx = context(blobOf(5));
    auto rx = context(blobOf(5));
    // An RTCP packet needs 8 bytes, its header and SSRC, which also stay readable after
    // protection.
    EXPECT_EQ(tx->protectRTCP(Bytes(7, 0x80)).error().kind, Kind::tooShort);
    const Bytes report = RTCPFeedback::receiverReport(0xAABBCCDD, {});
    const Bytes first = *tx->protectRTCP(report);
    const Bytes second = *tx->protectRTCP(report);
    // 8 bytes of report, a 4-byte index word and a 10-byte tag.
    ASSERT_EQ(first.size(), 22u);
    // The top bit says that the packet is encrypted and the other 31 hold the index, which starts
    // at 0 and rises by one per packet.
    EXPECT_EQ(Bytes(first.begin() + 8, first.begin() + 12), bytesFromHex("80000000"));
    EXPECT_EQ(Bytes(second.begin() + 8, second.begin() + 12), bytesFromHex("80000001"));
    // Opened in reverse order on purpose: index 0 is behind 1 but still in the window, so it
    // passes once.
    EXPECT_EQ(*rx->unprotectRTCP(second), report);
    EXPECT_EQ(*rx->unprotectRTCP(first), report);
    EXPECT_EQ(rx->unprotectRTCP(first).error().kind, Kind::replayed);
    // 21 bytes is one less than the smallest protected report, 22.
    EXPECT_EQ(rx->unprotectRTCP(Bytes(21, 0)).error().kind, Kind::tooShort);
}

TEST(SrtcpContext, WindowMovesAndIndexSpaceEndsInsteadOfWrapping) {
    auto tx = context(blobOf(6));
    auto rx = context(blobOf(6));
    const Bytes report = RTCPFeedback::receiverReport(1, {});
    std::vector<Bytes> sent;
    for (int i = 0; i <= 70; ++i) sent.push_back(*tx->protectRTCP(report));
    // Accepting 70 moves the window to 7 to 70. Index 6 is 64 behind and is refused although it
    // was never seen.
    ASSERT_TRUE(rx->unprotectRTCP(sent[5]));
    ASSERT_TRUE(rx->unprotectRTCP(sent[70]));
    EXPECT_EQ(rx->unprotectRTCP(sent[6]).error().kind, Kind::replayed);

    // Index 0x7FFFFFFF is the last one under these keys; the next packet is refused.
    tx->setNextRTCPIndexForTesting(1, 0x7FFFFFFF);
    auto last = tx->protectRTCP(report);
    ASSERT_TRUE(last);
    // The encrypted bit with 31 index bits all set. The receiver accepts the jump from 70 because
    // the index is carried in the packet and needs no estimate.
    EXPECT_EQ(Bytes(last->begin() + 8, last->begin() + 12), bytesFromHex("FFFFFFFF"));
    EXPECT_TRUE(rx->unprotectRTCP(*last));
    // Starting again at 0 would repeat the key stream under the same keys, so the sender stops
    // with an error.
    EXPECT_EQ(tx->protectRTCP(report).error().kind, Kind::exhausted);
}

TEST(SrtpInterop, ProtectMatchesLibsrtpByteForByteAcrossTheSequenceWrap) {
    const SRTPKeyBlob key = blobOf(9);
    // Four separate sessions, one per implementation and direction, so sealing and opening do not
    // share state.
    auto ours = context(key);
    LibSrtp theirs(key, false);
    LibSrtp theirsIn(key, true);
    auto oursIn = context(key);
    for (std::uint32_t i = 0; i < 40; ++i) {
        const std::uint16_t seq = static_cast<std::uint16_t>(0xFFEC + i);  // 0xFFEC ... 0x0013
        // At i = 20 the sequence reaches 0 and the rollover counter becomes 1 on both sides. The
        // counter is not sent, but enters cipher and tag, so equal bytes prove equal counters.
        // Lengths from 100 to 139 also cover partial AES blocks.
        Bytes plain = rtp(seq, 0xCAFE0001, 100 + i);
        auto mine = ours->protect(plain);
        ASSERT_TRUE(mine);
        // libsrtp works in place, so it gets a copy and the plain bytes stay available for
        // comparison.
        Bytes theirsPacket = plain;
        ASSERT_EQ(theirs.protect(theirsPacket), srtp_err_status_ok);
        ASSERT_EQ(*mine, theirsPacket) << "seq " << seq;
        // Each side opens the other's packet.
        Bytes forThem = *mine;
        ASSERT_EQ(theirsIn.unprotect(forThem), srtp_err_status_ok);
        EXPECT_EQ(forThem, plain);
        auto opened = oursIn->unprotect(theirsPacket);
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, plain);
    }
}

TEST(SrtpInterop, SrtcpPassesBothWaysAndFailuresAgree) {
    const SRTPKeyBlob key = blobOf(10);
    auto ours = context(key);
    auto oursIn = context(key);
    LibSrtp theirs(key, false);
    LibSrtp theirsIn(key, true);
    Bytes rr = RTCPFeedback::receiverReport(0x01020304, {});
    Bytes rrFir = rr;
    auto fir = RTCPFeedback::legacyFIR(500);
    rrFir.insert(rrFir.end(), fir.begin(), fir.end());
    // The compound of 16 bytes has a second packet beyond the clear first 8, so that packet's
    // header is encrypted too.
    for (const Bytes& plain : {rr, rrFir}) {
        Bytes mine = *ours->protectRTCP(plain);
        EXPECT_EQ(mine[plain.size()] & 0x80, 0x80);  // E flag: encrypted
        Bytes copy = mine;
        ASSERT_EQ(theirsIn.unprotectRTCP(copy), srtp_err_status_ok);
        EXPECT_EQ(copy, plain);
        Bytes theirsPacket = plain;
        ASSERT_EQ(theirs.protectRTCP(theirsPacket), srtp_err_status_ok);
        auto opened = oursIn->unprotectRTCP(theirsPacket);
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, plain);
    }

    // The same failures on both sides: a flipped tag byte, a duplicate, 64 and 63 below the newest.
    auto tx = context(key);
    std::vector<Bytes> sent;
    for (std::uint16_t seq = 1000; seq <= 1100; ++seq) sent.push_back(*tx->protect(rtp(seq, 0x0BADCAFE)));
    auto rx = context(key);
    LibSrtp lib(key, true);
    // Gives one packet to both receivers, so their replay states advance together and each later
    // call depends on the earlier ones. The packet is taken by value because libsrtp overwrites
    // it.
    auto both = [&](Bytes packet, Kind ours, int theirs) {
        auto mine = rx->unprotect(packet);
        if (ours == Kind::tooShort) {  // stands for "accepted" in this table
            EXPECT_TRUE(mine);
        } else {
            ASSERT_FALSE(mine);
            EXPECT_EQ(mine.error().kind, ours);
        }
        EXPECT_EQ(lib.unprotect(packet), theirs);
    };
    Bytes flipped = sent[100];
    // Third byte from the end, inside the 10-byte tag. The packet is the newest, and the next call
    // shows that the failed attempt left both windows unmarked.
    flipped[flipped.size() - 3] ^= 0x10;
    both(flipped, Kind::authFailed, srtp_err_status_auth_fail);
    both(sent[100], Kind::tooShort, srtp_err_status_ok);
    both(sent[100], Kind::replayed, srtp_err_status_replay_fail);
    // Sequence 1036 against the newest, 1100. libsrtp separates "too old" from "already seen",
    // while this context reports both as replayed.
    both(sent[100 - 64], Kind::replayed, srtp_err_status_replay_old);
    both(sent[100 - 63], Kind::tooShort, srtp_err_status_ok);
    both(sent[100 - 63], Kind::replayed, srtp_err_status_replay_fail);
}

// Where libsrtp2 differs from this context by design.
TEST(SrtpInterop, DesignDifferencesFromLibsrtp) {
    const SRTPKeyBlob key = blobOf(11);
    // SRTCP: libsrtp keeps a 128-packet window; ours is 64 packets wide.
    {
        auto tx = context(key);
        std::vector<Bytes> sent;
        for (int i = 0; i <= 100; ++i) sent.push_back(*tx->protectRTCP(RTCPFeedback::receiverReport(7, {})));
        auto rx = context(key);
        LibSrtp lib(key, true);
        // Index 20 is 80 behind 100: outside a window of 64, inside one of 128.
        Bytes newest = sent[100], old = sent[100 - 80];
        ASSERT_TRUE(rx->unprotectRTCP(newest));
        ASSERT_EQ(lib.unprotectRTCP(newest), srtp_err_status_ok);
        // The context reads the packet first, since libsrtp's call rewrites the buffer.
        EXPECT_EQ(rx->unprotectRTCP(old).error().kind, Kind::replayed);
        EXPECT_EQ(lib.unprotectRTCP(old), srtp_err_status_ok);
    }
    // A packet whose SEQ lies more than half the space behind the first one, at counter 0: this
    // context estimates the counter as 0 - 1 (and so refuses it), libsrtp2 keeps 0.
    {
        auto tx = context(key);
        // From 5 to 0xFFF0 is a step of 65515, above half of 65536. The sender still seals the
        // second packet under counter 0, which is why libsrtp can open it.
        std::vector<Bytes> sent{*tx->protect(rtp(0x0005, 77)), *tx->protect(rtp(0xFFF0, 77))};
        auto rx = context(key);
        LibSrtp lib(key, true);
        for (auto& p : sent) {
            // Opened in a copy, because the sealed bytes are needed again for the other receiver.
            Bytes copy = p;
            EXPECT_EQ(lib.unprotect(copy), srtp_err_status_ok);
        }
        ASSERT_TRUE(rx->unprotect(sent[0]));
        // A wrong counter estimate shows up as an authentication failure, since the counter is
        // part of what the tag covers.
        EXPECT_EQ(rx->unprotect(sent[1]).error().kind, Kind::authFailed);
    }
    // A repeated SEQ on the sending side: both refuse to protect it again.
    {
        auto tx = context(key);
        LibSrtp lib(key, false);
        Bytes a = rtp(10), b = rtp(10);
        ASSERT_TRUE(tx->protect(a));
        ASSERT_EQ(lib.protect(b), srtp_err_status_ok);
        // A fresh plain packet is needed, as the earlier call turned b into its sealed form. Both
        // sides refuse because the index was used, not because the contents match.
        Bytes again = rtp(10);
        EXPECT_EQ(tx->protect(rtp(10)).error().kind, Kind::replayed);
        EXPECT_EQ(lib.protect(again), srtp_err_status_replay_fail);
    }
}
