// Data-path cost of our tunnel: encapsulate on one side and decapsulate on the other for
// 1200-byte packets, beside the bare ChaCha20-Poly1305 seal and open of the same bytes.
// The figure to watch is `vs_bare_aead` (bare time / tunnel time; 1.0 means no overhead).
#include <array>
#include <chrono>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/wg/tunnel.h"

namespace {

using namespace quillmere_net::wg;
using Clock = std::chrono::steady_clock;

constexpr std::size_t packet_size = 1200;

std::vector<std::uint8_t> ipv4_packet() {
    // A valid-looking IPv4 header on filler bytes: 0x45 is version 4 with a 20-byte header, and
    // the total length is stored big-endian, so 1200 (0x04B0) becomes 0x04, 0xB0.
    std::vector<std::uint8_t> p(packet_size, 0x42);
    p[0] = 0x45;
    p[2] = packet_size >> 8;
    p[3] = packet_size & 0xff;
    return p;
}

// Two tunnels holding each other's public key, with the handshake finished inside the constructor.
// `now` is declared before it is used there and stays fixed afterwards, so every call through a
// Pair sees the same instant.
struct Pair {
    std::unique_ptr<Tunnel> a, b;
    Instant now = Instant{} + std::chrono::seconds(1000);
    std::vector<std::uint8_t> out = std::vector<std::uint8_t>(65535 + 148);
    std::vector<std::uint8_t> back = std::vector<std::uint8_t>(65535 + 148);

    Pair() {
        TunnelConfig ca, cb;
        ca.private_key = qm::crypto::x25519_generate();
        cb.private_key = qm::crypto::x25519_generate();
        ca.peer_public = qm::crypto::x25519_public(cb.private_key);
        cb.peer_public = qm::crypto::x25519_public(ca.private_key);
        ca.index = 1;
        cb.index = 2;
        ca.created = cb.created = now;
        a = std::make_unique<Tunnel>(ca);
        b = std::make_unique<Tunnel>(cb);
        // Handshake, then let B see A's confirming packet so both sessions are current.
        const auto p = ipv4_packet();
        // With no session yet, A answers the packet with a handshake initiation. B's reply to it
        // lands in `back`, and A's answer to that reply is the confirming packet B reads last.
        // Each message is copied to `msg` before the next call writes into a buffer.
        Result r = a->encapsulate(p, out, now);
        std::vector<std::uint8_t> msg(r.data.begin(), r.data.end());
        r = b->decapsulate({}, msg, back, now);
        msg.assign(r.data.begin(), r.data.end());
        r = a->decapsulate({}, msg, out, now);
        msg.assign(r.data.begin(), r.data.end());
        b->decapsulate({}, msg, back, now);
    }
};

// Times the tunnel with its own clock as well as the library's, because the ratio needs both
// durations from one run, under the same machine conditions.
void BM_TunnelEncapDecap1200(benchmark::State& state) {
    Pair pair;
    const auto packet = ipv4_packet();
    std::size_t delivered = 0;
    Clock::duration tunnel_time{};
    std::int64_t rounds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        Result sealed = pair.a->encapsulate(packet, pair.out, pair.now);
        Result opened = pair.b->decapsulate({}, sealed.data, pair.back, pair.now);
        tunnel_time += Clock::now() - t0;
        delivered += opened.data.size();
        ++rounds;
        benchmark::DoNotOptimize(opened.data.data());
    }
    // Each round must give back the full 1200 bytes. A refused packet costs little time, so
    // without this check a broken session would look like a fast tunnel.
    if (delivered != packet_size * std::size_t(rounds)) state.SkipWithError("packets were lost");

    // The baseline: the same number of bare seals and opens of the padded bytes, this run.
    qm::crypto::Key32 key{};
    qm::crypto::random_bytes(key);
    // 1200 is already a multiple of 16 (75 blocks), so the padded plaintext has the packet's own
    // size. The seal adds a 16-byte tag.
    std::vector<std::uint8_t> plain(packet_size), sealed(packet_size + 16), opened(packet_size);
    std::uint8_t nonce[12] = {};
    const auto t0 = Clock::now();
    for (std::int64_t i = 0; i < rounds; ++i) {
        // In WireGuard's nonce four zero bytes come before a little-endian counter, so byte 4 is
        // the counter's low byte.
        nonce[4] = std::uint8_t(i);
        qm::crypto::chacha20poly1305_seal(sealed.data(), key, nonce, {}, plain);
        const bool ok = qm::crypto::chacha20poly1305_open(opened.data(), key, nonce, {}, sealed);
        benchmark::DoNotOptimize(ok);
    }
    const auto bare_time = Clock::now() - t0;
    // A packet counts once, although it is both sealed and opened, so throughput here is that of
    // the whole round trip.
    state.SetBytesProcessed(std::int64_t(packet_size) * rounds);
    // Bare time is the numerator: 0.9 s bare against 1.2 s through the tunnel gives 0.75.
    state.counters["vs_bare_aead"] =
        std::chrono::duration<double>(bare_time).count() /
        std::chrono::duration<double>(tunnel_time).count();
}
BENCHMARK(BM_TunnelEncapDecap1200)->MinTime(1.0);

void BM_BareChaCha20Poly1305SealOpen1200(benchmark::State& state) {
    qm::crypto::Key32 key{};
    qm::crypto::random_bytes(key);
    std::vector<std::uint8_t> plain(packet_size), sealed(packet_size + 16), opened(packet_size);
    std::uint8_t nonce[12] = {};
    for (auto _ : state) {
        ++nonce[4];
        qm::crypto::chacha20poly1305_seal(sealed.data(), key, nonce, {}, plain);
        const bool ok = qm::crypto::chacha20poly1305_open(opened.data(), key, nonce, {}, sealed);
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(std::int64_t(packet_size) * state.iterations());
}
BENCHMARK(BM_BareChaCha20Poly1305SealOpen1200);

void BM_HandshakeRoundTrip(benchmark::State& state) {
    // The measured time takes in everything Pair's constructor does: key generation, two buffers
    // of 65683 bytes and the handshake messages.
    for (auto _ : state) {
        Pair pair;
        benchmark::DoNotOptimize(pair.a.get());
    }
}
BENCHMARK(BM_HandshakeRoundTrip);

// What a forged initiation costs the receiver: refused at mac1 (a keyed hash) against one
// that passes mac1 and is refused only after the Diffie-Hellman.
void forged_initiation(benchmark::State& state, bool right_mac1) {
    // The receiver is just an identity, with no Tunnel of its own; the sender is a real Tunnel
    // aimed at its public key, so the message is well formed until it is altered below.
    const StaticIdentity self = StaticIdentity::from_private(qm::crypto::x25519_generate());
    TunnelConfig c;
    c.private_key = qm::crypto::x25519_generate();
    c.peer_public = self.public_key;
    Tunnel sender(c);
    std::vector<std::uint8_t> out(256);
    Result r = sender.format_handshake_initiation(out, true, Instant{});
    std::vector<std::uint8_t> msg(r.data.begin(), r.data.end());
    // The type, sender index and ephemeral key take 4 + 4 + 32 = 40 bytes, so byte 40 is the first
    // of the sealed static key. The change also makes the mac1 already in the message stale, which
    // is the cheap refusal.
    msg[40] ^= 1;  // corrupt the sealed static key
    if (right_mac1) {
        // Recomputed after the corruption, so mac1 matches the altered bytes and the refusal moves
        // on to opening the static key. It sits at 116: 40 + 48 for the sealed key + 28 for the
        // sealed timestamp.
        const Mac mac1 = compute_mac1(self.mac1_key, msg);
        std::copy(mac1.begin(), mac1.end(), msg.begin() + 116);
    }
    CookieChecker cookies(1'000'000'000);
    const std::uint8_t source[4] = {192, 0, 2, 1};
    for (auto _ : state) {
        auto found = read_initiation_anonymous(self, cookies, msg, source, Instant{});
        benchmark::DoNotOptimize(found.status);
    }
}
void BM_ForgedInitiationRefusedAtMac1(benchmark::State& state) { forged_initiation(state, false); }
void BM_ForgedInitiationRefusedAfterDh(benchmark::State& state) { forged_initiation(state, true); }
BENCHMARK(BM_ForgedInitiationRefusedAtMac1);
BENCHMARK(BM_ForgedInitiationRefusedAfterDh);

}  // namespace

BENCHMARK_MAIN();
