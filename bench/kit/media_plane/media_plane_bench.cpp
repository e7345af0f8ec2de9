// The media plane's two hot paths, each against its baseline in the same run:
// - SRTP protect + unprotect of 1,200-byte RTP packets, ours against libsrtp2 (AES-256-CM,
//   HMAC-SHA1-80). Aim: ours at least 0.8 of libsrtp2's throughput.
// - Depacketizing, tile ordering and access-unit assembly of a 1080p-sized HEVC stream (four
//   strips, 1,200-byte payloads) against copying the same payload bytes. Aim: at least 0.5.
#include <benchmark/benchmark.h>
#include <srtp2/srtp.h>

#include <cstring>
#include <vector>

#include "kit/media_plane/hevc_depacketizer.h"
#include "kit/media_plane/hevc_packetizer.h"
#include "kit/media_plane/rtp_packet.h"
#include "kit/media_plane/srtp_context.h"

using namespace qm::mediaplane;
using Bytes = std::vector<std::uint8_t>;

namespace {

// This size fills the SRTP packets and also limits the payloads the packetizer makes for the
// assembly stream.
constexpr std::size_t payloadSize = 1200;

// The 46 bytes are a 32-byte AES-256 key followed by a 14-byte salt, in one block as libsrtp2
// expects it. The values are fixed, so both implementations work with the same key.
Bytes keyBlob() {
    Bytes k(46);
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 11 + 3);
    return k;
}

Bytes rtp(std::uint16_t seq) {
    RTPPacket p;
    p.payloadType = 96;
    p.sequence = seq;
    p.timestamp = seq * 3000u;
    p.ssrc = 0x1234;
    p.payload.assign(payloadSize, 0x5A);
    return p.encoded();
}

void SrtpOurs(benchmark::State& state) {
    const Bytes k = keyBlob();
    // The spans point into k, which therefore has to stay alive while the contexts are created.
    // Sender and receiver get the same key and salt, or the receiver could not authenticate what
    // the sender sealed.
    const std::span<const std::uint8_t> key(k.data(), 32), salt(k.data() + 32, 14);
    auto tx = std::move(*SRTPContext::create(key, salt));
    auto rx = std::move(*SRTPContext::create(key, salt));
    std::uint16_t seq = 0;
    Bytes packet = rtp(0);
    for (auto _ : state) {
        // Bytes 2 and 3 of an RTP header hold the sequence number, high byte first: 258 is written
        // as 1 and 2. Each round needs a new number because SRTP receivers refuse a repeated
        // packet as a replay. Patching the encoded packet keeps RTP encoding out of the timing.
        packet[2] = static_cast<std::uint8_t>(seq >> 8);
        packet[3] = static_cast<std::uint8_t>(seq);
        auto sealed = tx->protect(packet);
        auto opened = rx->unprotect(*sealed);
        benchmark::DoNotOptimize(opened);
        ++seq;
    }
    // Only payload bytes are counted, without the RTP header and the tag. The libsrtp2 case counts
    // the same way, so the two throughputs can be divided directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payloadSize));
}

void SrtpLibsrtp(benchmark::State& state) {
    // The library is started once per process, since the benchmark function may be called several
    // times while the iteration count is being found.
    static bool initialised = srtp_init() == srtp_err_status_ok;
    if (!initialised) {
        state.SkipWithError("libsrtp2 did not start");
        return;
    }
    Bytes k = keyBlob();
    auto make = [&](bool inbound) {
        srtp_policy_t policy;
        // Clearing the policy also sets its next pointer to null, which ends the list of policies
        // that srtp_create walks.
        std::memset(&policy, 0, sizeof policy);
        srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80(&policy.rtp);
        srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80(&policy.rtcp);
        // A libsrtp2 session with a wildcard SSRC serves one direction, so protecting and
        // unprotecting need a session each.
        policy.ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
        policy.key = k.data();
        policy.window_size = 64;
        srtp_t session = nullptr;
        srtp_create(&session, &policy);
        return session;
    };
    srtp_t tx = make(false), rx = make(true);
    std::uint16_t seq = 0;
    const Bytes plain = rtp(0);
    // srtp_protect appends the authentication tag in place, so the buffer needs room beyond the
    // plain packet.
    Bytes buffer(plain.size() + SRTP_MAX_TRAILER_LEN);
    for (auto _ : state) {
        // Both sides work in place; the copy stands for the buffer our side allocates.
        std::memcpy(buffer.data(), plain.data(), plain.size());
        // The number is patched after the copy, because the copy brings back sequence 0 each
        // round.
        buffer[2] = static_cast<std::uint8_t>(seq >> 8);
        buffer[3] = static_cast<std::uint8_t>(seq);
        // The length is read and changed by both calls: protecting adds the 10-byte tag and
        // unprotecting takes it off again. It is set afresh for each packet.
        int length = static_cast<int>(plain.size());
        srtp_protect(tx, buffer.data(), &length);
        srtp_unprotect(rx, buffer.data(), &length);
        benchmark::DoNotOptimize(buffer.data());
        ++seq;
    }
    srtp_dealloc(tx);
    srtp_dealloc(rx);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payloadSize));
}

// Sixty pictures of four strips each, sized like a 1080p stream at about 40 Mbit/s (key frame
// 400 kB, then 80 kB per picture), packetized into 1,200-byte payloads.
const std::vector<RTPPacket>& stream() {
    static const auto packets = [] {
        std::vector<RTPPacket> out;
        // Each strip is sent under its own SSRC, 700 to 703, and so counts its own sequence
        // numbers from 0.
        std::uint16_t seq[4] = {};
        HEVCPacketizer packetizer(HEVCDONLMode::none, payloadSize);
        for (std::uint32_t picture = 0; picture < 60; ++picture) {
            const std::size_t bytes = picture == 0 ? 400'000 : 80'000;
            for (std::uint32_t strip = 0; strip < 4; ++strip) {
                // A strip is 100,000 bytes in the first picture and 20,000 in the others, far
                // above the payload limit, so each one is split over many packets. After the three
                // leading bytes set below, the content is filler.
                Bytes slice(bytes / 4, static_cast<std::uint8_t>(picture));
                slice[0] = picture == 0 ? 0x26 : 0x02;
                slice[1] = 0x01;
                slice[2] = 0x80;
                const std::vector<NalUnit> units{slice};
                auto payloads = packetizer.payloads(units);
                for (std::size_t i = 0; i < payloads.size(); ++i) {
                    RTPPacket p;
                    p.payloadType = 96;
                    p.ssrc = 700 + strip;
                    p.sequence = seq[strip]++;
                    p.timestamp = picture * 1500;
                    // The marker goes on the last packet of each strip, so every picture carries
                    // four of them, one per SSRC.
                    p.marker = i + 1 == payloads.size();
                    p.payload = std::move(payloads[i]);
                    out.push_back(std::move(p));
                }
            }
        }
        return out;
    }();
    return packets;
}

// The sum is taken over the packetized payloads, so it includes what the packetizer adds when it
// splits a unit. It walks the whole stream, which is why it is called outside the timed loops.
std::size_t streamBytes() {
    std::size_t n = 0;
    for (const auto& p : stream()) n += p.payload.size();
    return n;
}

void AssemblyOurs(benchmark::State& state) {
    const auto& packets = stream();
    for (auto _ : state) {
        // Both objects are new for each pass because the stream starts over at sequence 0 and
        // picture 0; state left from the pass before would meet old numbers again.
        HEVCDepacketizer depacketizer(HEVCDONLMode::none);
        HEVCTileOrderer orderer;
        std::size_t pictures = 0;
        for (const auto& p : packets)
            for (auto& u : depacketizer.push(p))
                if (!orderer.push(std::move(u)).empty()) ++pictures;
        benchmark::DoNotOptimize(pictures);
        // Flushing ends the pass, so whatever the orderer still holds is handed out within the
        // timed part.
        benchmark::DoNotOptimize(orderer.flush());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * streamBytes()));
}

void AssemblyCopy(benchmark::State& state) {
    const auto& packets = stream();
    Bytes buffer(streamBytes());
    for (auto _ : state) {
        // The same payload bytes copied once, back to back, into a buffer made beforehand.
        std::size_t at = 0;
        for (const auto& p : packets) {
            std::memcpy(buffer.data() + at, p.payload.data(), p.payload.size());
            at += p.payload.size();
        }
        benchmark::DoNotOptimize(buffer.data());
        // This makes the compiler treat the copied bytes as read, so the copies cannot be dropped.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * streamBytes()));
}

}  // namespace

BENCHMARK(SrtpLibsrtp);
BENCHMARK(SrtpOurs);
BENCHMARK(AssemblyCopy);
BENCHMARK(AssemblyOurs);
BENCHMARK_MAIN();
