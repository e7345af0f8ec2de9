// The video and audio receivers: driven through the in-process pair with our own sender, and end
// to end over loopback UDP with FFmpeg's packets protected by libsrtp2.
#include <gtest/gtest.h>

#include "tests/kit/media_plane/joined_bytes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "kit/hp/hp_audio.h"
#include "kit/media_plane/audio_receiver.h"
#include "kit/media_plane/rtcp_feedback.h"
#include "kit/media_plane/rtp_packet.h"
#include "kit/media_plane/udp_transport.h"
#include "kit/media_plane/video_receiver.h"
#include "kit/wire/wire_reader.h"
#include "tests/kit/media_plane/ffmpeg_peer.h"
#include "tests/kit/media_plane/libsrtp_peer.h"

using namespace qm::mediaplane;
using namespace qm::mediaplane::test;
using qm::wire::bytesFromHex;

namespace {

// Checks the video and audio receivers by feeding them SRTP-protected packets and comparing their
// callbacks, counters and return traffic with expected results. The first group of tests seals
// packets with Sender and passes them through a memory pair, with VideoFixture supplying keys,
// clock and recorded pictures. The second group seals with libsrtp and sends through loopback
// sockets held by Peer; callbacks may run on another thread there, so results are kept under a
// mutex or in an atomic. Packets are sealed with the receiver's receive key, and its reports are
// opened with the separate send key.
SRTPKeyBlob key(std::uint8_t seed) {
    Bytes raw(46);
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(seed * 31 + i);
    return *SRTPKeyBlob::make(raw);
}

// 0x02 0x01 is an HEVC NAL header of type 1 (0x02 >> 1), and the top bit of the third byte marks
// the first slice segment of a picture. Size must be at least 3, because three bytes are
// overwritten.
Bytes slice(std::size_t size = 20) {
    Bytes u(size, 0x5A);
    u[0] = 0x02;  // a trailing picture's slice
    u[1] = 0x01;
    u[2] = 0x80;
    return u;
}

// A sender of protected RTP into one end of a memory pair, and what comes back to it.
struct Sender {
    std::shared_ptr<MemoryDatagramTransport> end;
    std::unique_ptr<SRTPContext> srtp;
    // Datagrams from the receiver under test, still encrypted; VideoFixture::openFeedback removes
    // the protection.
    std::vector<Bytes> received;

    Sender(std::shared_ptr<MemoryDatagramTransport> e, const SRTPKeyBlob& k)
        : end(std::move(e)), srtp(std::move(*SRTPContext::create(k))) {
        // The handler keeps this, so a Sender must stay at one address once built; VideoFixture
        // holds it through a unique_ptr.
        end->setReceiveHandler([this](std::span<const std::uint8_t> d) { received.emplace_back(d.begin(), d.end()); });
    }
    // Returns the datagram instead of sending it, so a test can alter, repeat or delay it. Use
    // each SSRC and sequence pair once: protect refuses an index it has already used, and its
    // result is dereferenced unchecked.
    Bytes seal(std::uint32_t ssrc, std::uint16_t seq, std::uint32_t ts, Bytes payload, bool marker = true,
               std::uint8_t type = 96) {
        RTPPacket p;
        p.payloadType = type;
        p.sequence = seq;
        p.timestamp = ts;
        p.ssrc = ssrc;
        p.marker = marker;
        p.payload = std::move(payload);
        return *srtp->protect(p.encoded());
    }
    // With the defaults one call is a whole access unit: a single slice packet with the marker
    // set.
    void send(std::uint32_t ssrc, std::uint16_t seq, std::uint32_t ts, Bytes payload = slice(), bool marker = true) {
        end->send(seal(ssrc, seq, ts, std::move(payload), marker));
    }
};

// Joins one receiver to end b and one Sender to end a. Both callbacks are recorded, so a test can
// tell when a single strip's unit was reported from when its whole picture was released.
struct VideoFixture {
    SRTPKeyBlob receiveKey = key(1), sendKey = key(2);
    std::shared_ptr<MemoryDatagramTransport> a, b;
    std::unique_ptr<Sender> sender;
    std::shared_ptr<HPVideoReceiver> receiver;
    // The receiver's clock in seconds, read through the lambda given to create. Time moves only
    // when a test adds to it, which makes the key frame interval exact.
    double now = 100;
    std::vector<std::vector<HEVCAccessUnit>> pictures;
    std::vector<HEVCAccessUnit> units;

    VideoFixture() {
        std::tie(a, b) = MemoryDatagramTransport::pair();
        sender = std::make_unique<Sender>(a, receiveKey);
        receiver = std::move(*HPVideoReceiver::create(b, receiveKey, sendKey, HEVCDONLMode::none, [this] { return now; }));
        receiver->onPicture = [this](const std::vector<HEVCAccessUnit>& p) { pictures.push_back(p); };
        receiver->onAccessUnit = [this](const HEVCAccessUnit& u) { units.push_back(u); };
    }
    // Each call builds a new libsrtp session, so no replay state carries over between reports.
    // Decryption happens in place, hence the copy; the recorded datagram stays sealed.
    Bytes openFeedback(const Bytes& datagram) {
        LibSrtp lib(sendKey, true);
        Bytes copy = datagram;
        EXPECT_EQ(lib.unprotectRTCP(copy), srtp_err_status_ok);
        return copy;
    }
};

// Network byte order: 500 becomes 00 00 01 F4.
Bytes be32(std::uint32_t v) { return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)}; }

}  // namespace

TEST(VideoReceiver, CountsRefusedDatagramsButNotRtcp) {
    VideoFixture f;
    const Bytes good = f.sender->seal(500, 1, 0, slice());
    // The last byte belongs to the authentication tag, so the header still parses and only the tag
    // check fails.
    Bytes forged = good;
    forged.back() ^= 1;
    f.b->send(Bytes{});  // nothing to the receiver: its own end
    f.a->send(forged);
    EXPECT_EQ(f.receiver->authFailures(), 1);
    // The genuine packet is accepted after its altered copy, so a failed check must not mark the
    // sequence number as seen. The count stays at 1 here and reaches 2 with the repeat.
    f.a->send(good);
    f.a->send(good);  // replayed
    EXPECT_EQ(f.receiver->authFailures(), 2);
    // Second byte 0xC9 is 201, an RTCP type, so the datagram is set aside before any SRTP check
    // and the counter stays at 2.
    f.a->send(Bytes{0x80, 0xC9, 0x00, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18});
    EXPECT_EQ(f.receiver->authFailures(), 2);
    f.a->send(Bytes{0x80, 0x60, 0x00});  // truncated RTP
    EXPECT_EQ(f.receiver->authFailures(), 3);
    // Just the SSRC of the accepted packet is listed, once, whatever the refused datagrams did.
    EXPECT_EQ(f.receiver->knownSSRCs(), std::vector<std::uint32_t>{500});
}

TEST(VideoReceiver, ReleasesPicturesOfTwoStripsOrderedAndEarly) {
    VideoFixture f;
    f.sender->send(500, 1, 1000);
    f.sender->send(501, 1, 1000);
    // Both strips of timestamp 1000 are in, but nothing has yet told the receiver how many strips
    // a picture has, so it keeps waiting.
    EXPECT_TRUE(f.pictures.empty());
    f.sender->send(500, 2, 2000);  // the next picture begins: the first is complete
    ASSERT_EQ(f.pictures.size(), 1u);
    ASSERT_EQ(f.pictures[0].size(), 2u);
    EXPECT_EQ(f.pictures[0][0].ssrc, 500u);
    EXPECT_EQ(f.pictures[0][1].tile, 1);
    EXPECT_EQ(f.receiver->stripsPerPicture(), 2);
    f.sender->send(501, 2, 2000);  // both strips in: released at once
    ASSERT_EQ(f.pictures.size(), 2u);
    EXPECT_EQ(f.pictures[1][0].tile, 0);
    // Four packets gave four units, reported one by one alongside the two grouped pictures.
    EXPECT_EQ(f.units.size(), 4u);

    f.pictures.clear();
    f.sender->send(500, 3, 3500);
    // The sequence number moves on while the timestamp goes back from 3500 to 3000. One strip of
    // two is present for each timestamp, so neither picture counts as complete.
    f.sender->send(500, 4, 3000);  // older: joins the held picture
    EXPECT_TRUE(f.pictures.empty());
    f.receiver->flush();  // held units of two timestamps: two calls
    EXPECT_EQ(f.pictures.size(), 2u);
    // A second flush must find nothing, which shows that the first one emptied the held units.
    f.pictures.clear();
    f.receiver->flush();
    EXPECT_TRUE(f.pictures.empty());
}

TEST(VideoReceiver, PicturesAreWholeAgainAfterMoreStripsAppear) {
    VideoFixture f;
    // One counter per strip, kept across pictures, so no strip shows a sequence gap when more
    // strips join.
    std::uint16_t seq[4] = {1, 1, 1, 1};
    auto picture = [&](std::uint32_t ts, int strips) {
        for (int s = 0; s < strips; ++s) f.sender->send(600 + static_cast<std::uint32_t>(s), seq[s]++, ts);
    };
    picture(1000, 2);
    picture(2000, 2);
    picture(3000, 2);
    ASSERT_EQ(f.receiver->stripsPerPicture(), 2);
    // The receiver still expects two strips here, so SSRCs 600 and 601 complete a picture of 2,
    // and 602 and 603 come too late to join it. From timestamp 5000 on it waits for four.
    picture(4000, 4);  // two more strips from now on
    picture(5000, 4);
    picture(6000, 4);
    f.receiver->flush();
    std::vector<std::size_t> sizes;
    std::vector<std::uint32_t> stamps;
    for (const auto& p : f.pictures) {
        sizes.push_back(p.size());
        stamps.push_back(p.front().rtpTimestamp);
    }
    // The picture that changed arrives in two parts; every later one is whole.
    ASSERT_GE(sizes.size(), 3u);
    // Sizes are checked from the end because the split of picture 4000 makes the number of earlier
    // entries less certain; the last two are 6000 and 5000.
    EXPECT_EQ(sizes[sizes.size() - 1], 4u);
    EXPECT_EQ(sizes[sizes.size() - 2], 4u);
    EXPECT_EQ(stamps[stamps.size() - 2], 5000u);
    EXPECT_EQ(f.receiver->stripsPerPicture(), 4);
}

TEST(VideoReceiver, AsksForKeyFramesAtMostOncePerInterval) {
    VideoFixture f;
    // Sends the first and last fragments of one NAL unit and leaves out the sequence number
    // between them. 0x62 >> 1 is 49, a fragmentation unit; 0x81 is the start bit with type 1, and
    // 0x41 the end bit with type 1.
    auto lose = [&](std::uint16_t first, std::uint32_t ts) {
        f.sender->send(500, first, ts, Bytes{0x62, 0x01, 0x81, 1, 2}, false);
        f.sender->send(500, static_cast<std::uint16_t>(first + 2), ts, Bytes{0x62, 0x01, 0x41, 3}, true);
    };
    lose(10, 100);
    ASSERT_EQ(f.sender->received.size(), 1u);
    // One datagram carries two packets: an empty receiver report with the receiver's own SSRC,
    // then the legacy FIR naming SSRC 500 (0x1F4).
    EXPECT_EQ(f.openFeedback(f.sender->received[0]),
              bytesFromHex("80C90001") + be32(f.receiver->ourSSRC()) + bytesFromHex("80C00001 000001F4"));
    // Requests at 100.0 and 100.25 go out, while the loss at 100.2 is held back. An explicit
    // requestKeyframe obeys the same limit as one caused by a loss.
    f.now += 0.2;
    lose(20, 200);
    EXPECT_EQ(f.sender->received.size(), 1u);
    f.receiver->requestKeyframe(500);
    EXPECT_EQ(f.sender->received.size(), 1u);
    f.now += 0.05;
    lose(30, 300);
    EXPECT_EQ(f.sender->received.size(), 2u);
    // An interval of zero turns the limit off: the clock has not moved since the last request, yet
    // another is sent.
    f.receiver->keyframeInterval = 0;
    lose(40, 400);
    EXPECT_EQ(f.sender->received.size(), 3u);

    // Reports are not subject to the key frame limit, and one sent this way holds the receiver
    // report alone, with no FIR behind it.
    f.receiver->sendReport();
    ASSERT_EQ(f.sender->received.size(), 4u);
    EXPECT_EQ(f.openFeedback(f.sender->received[3]), bytesFromHex("80C90001") + be32(f.receiver->ourSSRC()));
}

TEST(AudioReceiver, DeliversNewerPacketsPerStream) {
    auto [a, b] = MemoryDatagramTransport::pair();
    const SRTPKeyBlob k = key(3);
    Sender sender(a, k);
    auto receiver = *HPAudioReceiver::create(b, k, std::nullopt);
    std::vector<std::uint16_t> delivered;
    // The timestamp is set equal to the sequence number below, so the recorded values show which
    // packets came through and in what order.
    receiver->onPacket = [&](std::span<const std::uint8_t> payload, std::uint32_t ts) {
        delivered.push_back(static_cast<std::uint16_t>(ts));
        EXPECT_EQ(payload.size(), 3u);
    };
    auto audio = [&](std::uint32_t ssrc, std::uint16_t seq, std::uint8_t type = 101) {
        RTPPacket p;
        p.payloadType = type;
        p.sequence = seq;
        p.timestamp = seq;
        p.ssrc = ssrc;
        p.payload = {1, 2, 3};
        return *sender.srtp->protect(p.encoded());
    };
    std::map<std::uint16_t, Bytes> sealed;
    // The second 6 is refused by SRTP as a replay. The late 4 is still inside the replay window
    // and decrypts, but is older than 6, so the receiver drops it without counting a failure.
    for (std::uint16_t seq : {5, 6, 6, 4, 9}) {
        // A sender protects each index once: the duplicate is the same datagram again.
        if (!sealed.count(seq)) sealed[seq] = audio(1, seq);
        a->send(sealed[seq]);
    }
    EXPECT_EQ(delivered, (std::vector<std::uint16_t>{5, 6, 9}));
    // Payload type 96 instead of 101: the packet authenticates but is not delivered, and the
    // failure count checked at the end does not include it.
    a->send(audio(1, 10, 96));
    EXPECT_EQ(delivered.size(), 3u);
    a->send(audio(1, 11));
    EXPECT_EQ(delivered.back(), 11);
    // The stream restarts under a new SSRC at a sequence number far behind: delivered at once.
    a->send(audio(2, 40000));
    EXPECT_EQ(delivered.back(), 40000);
    a->send(audio(2, 40001));
    EXPECT_EQ(delivered.back(), 40001);
    EXPECT_EQ(receiver->authFailures(), 1);  // the duplicate, refused by SRTP
    a->send(Bytes{0x80, 0xC8, 0, 0});
    receiver->sendReport();  // no send key: nothing goes out
    EXPECT_TRUE(sender.received.empty());
}

namespace {

// A plain loopback UDP socket standing for the Mac's side of the media plane.
struct Peer {
    int fd = -1;
    std::uint16_t port = 0;
    Peer() {
        // The port is left at zero, so the system picks a free one when binding, and getsockname
        // reads back which it was.
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t length = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        port = ntohs(a.sin_port);
    }
    ~Peer() { ::close(fd); }
    void sendTo(std::uint16_t to, const Bytes& d) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(to);
        ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // The wait applies to each datagram, not to the whole call: reading ends after one quiet
    // period of that length. Tests with nothing to receive also use it as time for the receiver to
    // finish.
    std::vector<Bytes> receive(std::chrono::milliseconds wait) const {
        std::vector<Bytes> out;
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
            std::uint8_t buffer[2048];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n < 0) break;
            out.emplace_back(buffer, buffer + n);
        }
        return out;
    }
};

// The number is copied out before the probe's destructor closes its socket, which frees the port
// for the transport to bind.
std::uint16_t freeUdpPort() {
    Peer probe;
    return probe.port;
}

}  // namespace

TEST(VideoReceiverOverUdp, FfmpegPacketsUnderLibsrtpBecomeTheClipsFrames) {
    if (!haveFfmpeg()) GTEST_SKIP() << "needs ffmpeg, which is not installed";
    const auto reference = frameMd5sOfFile(clipPath("clip420.h265"));
    std::vector<Bytes> plain;
    for (auto& d : ffmpegRtp(clipPath("clip420.h265"), 500, 65530, 412))
        if (!RTPPacket::isRTCP(d)) plain.push_back(std::move(d));
    ASSERT_GT(plain.size(), 8u);
    // The index of a fragment (not the first) of a trailing picture other than the last.
    std::size_t fragment = 0;
    // Searches backwards from the third packet from the end, so packets follow the chosen one and
    // reveal the gap. The tests ask for NAL type 49, a clear start bit and inner type 1.
    for (std::size_t i = plain.size() - 2; i-- > 0;) {
        auto p = *RTPPacket::parse(plain[i]);
        if ((p.payload[0] >> 1 & 0x3F) == 49 && (p.payload[2] & 0x80) == 0 && (p.payload[2] & 0x3F) == 1) {
            fragment = i;
            break;
        }
    }
    // Zero doubles as "none found", so it has to be excluded before the index is used.
    ASSERT_GT(fragment, 0u);

    const SRTPKeyBlob r = key(7), s = key(8);
    // Each run has its own sockets, receiver and libsrtp session, so the same sequence numbers can
    // be sent again without being refused as replays.
    auto run = [&](bool flipOne, bool dropFragment, std::vector<Bytes>& feedback) {
        Peer mac;
        const std::uint16_t local = freeUdpPort();
        auto transport = UdpDatagramTransport::create("127.0.0.1", mac.port, local);
        auto receiver = *HPVideoReceiver::create(transport, r, s, HEVCDONLMode::none);
        std::mutex lock;
        std::vector<HEVCAccessUnit> units;
        receiver->onAccessUnit = [&](const HEVCAccessUnit& u) {
            std::lock_guard g(lock);
            units.push_back(u);
        };
        LibSrtp sender(r, false);
        for (std::size_t i = 0; i < plain.size(); ++i) {
            Bytes d = plain[i];
            // Protection comes before the drop, so the sender's state advances just as it would
            // for a packet lost on the way.
            EXPECT_EQ(sender.protect(d), srtp_err_status_ok);
            if (dropFragment && i == fragment) continue;
            // The altered copy goes first. The genuine packet behind it must still be accepted,
            // which is why the flipped run expects one failure and unchanged frames.
            if (flipOne && i == 3) {
                Bytes bad = d;
                bad.back() ^= 0x01;
                mac.sendTo(local, bad);
            }
            mac.sendTo(local, d);
        }
        // Collects feedback and also gives the receiver time to take in the last packets before
        // flush is called.
        feedback = mac.receive(std::chrono::milliseconds(300));
        // Flushing comes before taking the lock: the callback locks the same non-recursive mutex
        // and would block if flush called it while this thread held it.
        receiver->flush();
        std::lock_guard g(lock);
        Bytes annexB;
        for (const auto& u : units) appendAnnexB(annexB, u.packet);
        return std::make_pair(frameMd5s(annexB), receiver->authFailures());
    };

    std::vector<Bytes> feedback;
    auto [md5s, failures] = run(false, false, feedback);
    EXPECT_EQ(md5s, reference);
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(feedback.empty());

    auto [flippedMd5s, flippedFailures] = run(true, false, feedback);
    EXPECT_EQ(flippedMd5s, reference);
    EXPECT_EQ(flippedFailures, 1);

    auto [lossyMd5s, lossyFailures] = run(false, true, feedback);
    // The loss costs whole frames, so the count is compared instead of the hashes; a single gap
    // leads to a single feedback datagram.
    EXPECT_EQ(lossyMd5s.size(), 5u);
    ASSERT_EQ(feedback.size(), 1u);
    LibSrtp reader(s, true);
    Bytes opened = feedback[0];
    ASSERT_EQ(reader.unprotectRTCP(opened), srtp_err_status_ok);
    ASSERT_EQ(opened.size(), 16u);
    EXPECT_EQ(Bytes(opened.begin(), opened.begin() + 4), bytesFromHex("80C90001"));
    // Bytes 4 to 7 are skipped: they hold the SSRC of a receiver that ended with its run. The 16
    // bytes are an 8-byte report and an 8-byte FIR for SSRC 500.
    EXPECT_EQ(Bytes(opened.begin() + 8, opened.end()), bytesFromHex("80C00001 000001F4"));
}

TEST(AudioReceiverOverUdp, SilentEldFramesDecodeToSilence) {
    const SRTPKeyBlob r = key(9);
    Peer mac;
    const std::uint16_t local = freeUdpPort();
    auto transport = UdpDatagramTransport::create("127.0.0.1", mac.port, local);
    auto receiver = *HPAudioReceiver::create(transport, r, key(10));
    auto decoder = qm::hp::HPAudio::decoder(qm::hp::HPAudio::audioSpecificConfig);
    ASSERT_TRUE(decoder);
    std::mutex lock;
    std::vector<qm::media::PcmBuffer> decoded;
    std::atomic<int> packets{0};
    receiver->onPacket = [&](std::span<const std::uint8_t> payload, std::uint32_t) {
        // Counted before decoding, so the main thread can see 10 while the last frame is still
        // being decoded. The later check therefore asks for some decoded buffers, not for ten.
        ++packets;
        auto pcm = decoder->decode(payload);
        std::lock_guard g(lock);
        if (pcm) decoded.push_back(std::move(*pcm));
    };
    LibSrtp sender(r, false);
    for (std::uint16_t seq = 0; seq < 10; ++seq) {
        RTPPacket p;
        p.payloadType = 101;
        p.sequence = static_cast<std::uint16_t>(30000 + seq);
        // 480 samples at 48000 Hz make 10 ms per packet, matching the frame length checked below.
        p.timestamp = 480u * seq;
        p.ssrc = 0x0A0D10;
        p.payload = Bytes(64, 0);  // a zero-filled frame
        Bytes d = p.encoded();
        ASSERT_EQ(sender.protect(d), srtp_err_status_ok);
        mac.sendTo(local, d);
    }
    // UDP delivery is asynchronous, so the test polls, with a five-second limit that turns lost
    // packets into a failed check instead of a hang.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (packets < 10 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(packets.load(), 10);
    std::lock_guard g(lock);
    ASSERT_FALSE(decoded.empty());
    for (const auto& pcm : decoded) {
        EXPECT_EQ(pcm.format.sampleRate, 48000);
        ASSERT_EQ(pcm.channels.size(), 2u);
        // A decode may succeed and yield no samples, so empty buffers are passed over.
        if (pcm.frameLength() == 0) continue;
        EXPECT_EQ(pcm.frameLength(), 480u);
        for (const auto& channel : pcm.channels)
            for (float v : channel) ASSERT_EQ(v, 0.0f);
    }
    receiver->sendReport();
    auto reports = mac.receive(std::chrono::milliseconds(300));
    ASSERT_EQ(reports.size(), 1u);
    LibSrtp reader(key(10), true);
    ASSERT_EQ(reader.unprotectRTCP(reports[0]), srtp_err_status_ok);
    // Once the SRTCP index word and tag are removed, an empty receiver report remains: a 4-byte
    // header and the SSRC.
    EXPECT_EQ(reports[0].size(), 8u);
}
