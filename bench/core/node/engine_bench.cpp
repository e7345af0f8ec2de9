// One tunnel packet through two engines (sealing, path choice, queueing, decryption, intake),
// alone and under a flood of handshake initiations, against the bare AEAD seal and open of the
// same bytes, measured in the same run.
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/core/node/engine_pair.h"
#include "core/ip/packet.h"
#include "core/node/engine.h"
#include "core/wg/cookie.h"
#include "core/wg/messages.h"
#include "platform/crypto/crypto.h"

namespace {

using namespace quillmere_net;
using namespace std::chrono_literals;
using candidates::SocketAddr;

config::NodeConfig config_with(std::uint8_t seed) {
    config::NodeConfig c;
    node::Key k{};
    for (auto& b : k) b = static_cast<std::uint8_t>(seed * 11 + 1);
    c.private_key = keys::NodeKey(k);
    return c;
}

struct Pair : qm::bench::EnginePair {
    Pair() : EnginePair(config_with(1), config_with(2)) {}
};

void EngineOnePacket(benchmark::State& state) {
    Pair pair;
    std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 7);
    auto packet = ip::udp_packet(pair.a.overlay_ip(), pair.b.overlay_ip(), 1000, 2000, payload);
    pair.a.send_packet(pair.now, packet);
    pair.deliver();
    if (pair.b.take_delivered().size() != 1) {
        state.SkipWithError("no session between the two engines");
        return;
    }
    for (auto _ : state) {
        pair.a.send_packet(pair.now, packet);
        while (auto t = pair.a.poll_transmit()) pair.b.handle_datagram(pair.now, pair.at_a, t->bytes);
        auto got = pair.b.take_delivered();
        benchmark::DoNotOptimize(got);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(EngineOnePacket)->Arg(64)->Arg(1172);

// The same packet while four addresses flood the receiver with initiations that carry a right
// mac1 (all it takes is the receiver's public key), one flood message per packet, as a flood at
// the rate of the tunnel's own traffic would. The clock moves 3.5 us per packet (about the
// packet rate of 3 Gbit/s), so each flooder's handshake budget refills as it would. The figure
// is the ratio to EngineOnePacket/1172; "cookie_replies" counts what the flooders got back.
void EngineOnePacketUnderHandshakeFlood(benchmark::State& state) {
    Pair pair;
    std::vector<std::uint8_t> payload(1172, 7);
    auto packet = ip::udp_packet(pair.a.overlay_ip(), pair.b.overlay_ip(), 1000, 2000, payload);
    pair.a.send_packet(pair.now, packet);
    pair.deliver();
    if (pair.b.take_delivered().size() != 1) {
        state.SkipWithError("no session between the two engines");
        return;
    }
    const auto mac1_key = wg::PeerKeys::from_public(pair.b.public_key()).mac1_key;
    const SocketAddr flooders[4] = {SocketAddr::v4({203, 0, 113, 1}, 9), SocketAddr::v4({203, 0, 113, 2}, 9),
                                    SocketAddr::v4({203, 0, 113, 3}, 9), SocketAddr::v4({203, 0, 113, 4}, 9)};
    // Made before the clock runs: the flooder's work is not ours.
    std::vector<std::vector<std::uint8_t>> forged(4096, std::vector<std::uint8_t>(wg::initiation_size, 0));
    for (std::uint32_t i = 0; i < forged.size(); ++i) {
        forged[i][0] = 1;
        std::memcpy(forged[i].data() + 8, &i, sizeof i);
        const auto mac1 = wg::compute_mac1(mac1_key, forged[i]);
        std::copy(mac1.begin(), mac1.end(), forged[i].begin() + 116);
    }
    std::uint64_t serial = 0, cookie_replies = 0, delivered = 0;
    for (auto _ : state) {
        pair.now += std::chrono::nanoseconds(3500);
        ++serial;
        pair.b.handle_datagram(pair.now, flooders[serial % 4], forged[serial % forged.size()]);
        pair.a.send_packet(pair.now, packet);
        while (auto t = pair.a.poll_transmit()) pair.b.handle_datagram(pair.now, pair.at_a, t->bytes);
        while (auto t = pair.b.poll_transmit()) cookie_replies += t->bytes[0] == 3;
        delivered += pair.b.take_delivered().size();
    }
    if (delivered != static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("packets were lost under the flood");
    state.counters["cookie_replies"] = static_cast<double>(cookie_replies);
    state.counters["driven_seconds"] = static_cast<double>(state.iterations()) * 3.5e-6;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1172);
}
BENCHMARK(EngineOnePacketUnderHandshakeFlood);

void BareAeadSealOpen(benchmark::State& state) {
    qm::crypto::Key32 key{};
    std::uint8_t nonce[12] = {};
    std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)) + 28, 7);
    for (auto _ : state) {
        auto sealed = qm::crypto::chacha20poly1305_seal(key, nonce, {}, payload);
        auto opened = qm::crypto::chacha20poly1305_open(key, nonce, {}, sealed);
        benchmark::DoNotOptimize(opened);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BareAeadSealOpen)->Arg(64)->Arg(1172);

}  // namespace

BENCHMARK_MAIN();
