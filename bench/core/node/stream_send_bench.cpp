// What one stream costs each of two engines per MiB, without threads, sockets or waiting: the
// sending engine (the host's writes, segments, sealing, path choice, the acknowledgements it
// takes) and the receiving one, each timed on its own, against sealing the same bytes in
// packet-sized messages with the bare AEAD in the same run. The engines trade their datagrams
// directly under a driven clock, a window at a time, as two nodes do over loopback.
#include <benchmark/benchmark.h>

#include <time.h>

#include <array>
#include <chrono>
#include <vector>

#include "bench/core/node/engine_pair.h"
#include "core/node/engine.h"
#include "platform/crypto/crypto.h"

namespace {

using namespace quillmere_net;
using namespace std::chrono_literals;

constexpr std::size_t stream_bytes = 16u << 20;

double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

config::NodeConfig stream_node(std::uint8_t seed) {
    config::NodeConfig c;
    node::Key k{};
    for (auto& b : k) b = static_cast<std::uint8_t>(seed * 13 + 5);
    c.private_key = keys::NodeKey(k);
    c.streams = config::StreamConfig{};
    c.streams->buffer = 1 << 20;
    // One thread each, as the benchmark times what runs on it.
    c.crypto_workers = 1;
    return c;
}

struct StreamPair : qm::bench::EnginePair {
    double sender = 0, receiver = 0;  // seconds of CPU each engine took

    StreamPair() : EnginePair(stream_node(1), stream_node(2)) {}

    // One exchange: a's datagrams to b in one held turn, then b's answers to a likewise; the
    // sent buffers go back to their engine as a node gives them back. Each side's share is timed.
    bool exchange() {
        auto to_b = a.take_transmits();
        const double t0 = thread_seconds();
        b.hold_stream_pump();
        for (auto& t : to_b) b.handle_datagram(now, at_a, t.bytes);
        b.release_stream_pump(now);
        auto to_a = b.take_transmits();
        const double t1 = thread_seconds();
        a.hold_stream_pump();
        for (auto& t : to_a) a.handle_datagram(now, at_b, t.bytes);
        a.release_stream_pump(now);
        for (auto& t : to_b) a.recycle(std::move(t.bytes));
        const double t2 = thread_seconds();
        for (auto& t : to_a) b.recycle(std::move(t.bytes));
        receiver += t1 - t0;
        sender += t2 - t1;
        return !to_b.empty() || !to_a.empty();
    }

    void step(std::chrono::nanoseconds d) {
        now += d;
        if (a.poll_timeout(now) <= now) a.handle_timeout(now);
        if (b.poll_timeout(now) <= now) b.handle_timeout(now);
        for (int i = 0; i < 100 && exchange(); ++i) {
        }
    }
};

// Seconds of each side's CPU to carry stream_bytes from a to b; false when it stalled.
bool one_stream(double& sender, double& receiver) {
    StreamPair p;
    if (!p.b.listen(7000)) return false;
    auto id = p.a.connect(p.now, p.b.public_key(), 7000);
    if (!id) return false;
    p.step(1ms);
    auto in = p.b.accept(p.now, 7000);
    if (!in) return false;
    p.sender = p.receiver = 0;
    std::vector<std::uint8_t> chunk(256 * 1024, 0x5a), buffer(256 * 1024);
    std::size_t sent = 0, received = 0;
    for (int round = 0; received < stream_bytes && round < 200000; ++round) {
        const double w0 = thread_seconds();
        while (sent < stream_bytes) {
            const auto r = p.a.stream_write(p.now, *id, std::span(chunk.data(), std::min(chunk.size(), stream_bytes - sent)));
            const auto* n = std::get_if<std::size_t>(&r);
            if (n == nullptr || *n == 0) break;
            sent += *n;
        }
        const double w1 = thread_seconds();
        p.sender += w1 - w0;
        p.exchange();
        const double r0 = thread_seconds();
        for (;;) {
            const auto r = p.b.stream_read(p.now, in->first, buffer);
            const auto* n = std::get_if<std::size_t>(&r);
            if (n == nullptr || *n == 0) break;
            received += *n;
        }
        p.receiver += thread_seconds() - r0;
        p.step(20us);
    }
    sender = p.sender;
    receiver = p.receiver;
    return received == stream_bytes;
}

// Bare sealing of stream_bytes in messages of a segment's size, on one thread.
double seal_alone() {
    constexpr std::size_t message = 1200;
    qm::crypto::Key32 key{};
    key.fill(3);
    qm::crypto::ChaChaPolyKey sealer(key);
    std::vector<std::uint8_t> in(message, 0x5a), out(message + 16);
    std::uint8_t nonce[12] = {};
    const double t0 = thread_seconds();
    for (std::size_t done = 0; done < stream_bytes; done += message) {
        nonce[4] = static_cast<std::uint8_t>(done);
        benchmark::DoNotOptimize(sealer.seal(out.data(), nonce, {}, in));
    }
    return thread_seconds() - t0;
}

void StreamCostPerMiB(benchmark::State& state) {
    double sender = 0, receiver = 0, seal = 0;
    for (auto _ : state) {
        double s = 0, r = 0;
        if (!one_stream(s, r)) {
            state.SkipWithError("the stream between the two engines did not complete");
            return;
        }
        sender += s;
        receiver += r;
        seal += seal_alone();
    }
    const double mib = double(stream_bytes) / (1 << 20) * double(state.iterations());
    state.counters["sender_us_per_MiB"] = sender / mib * 1e6;
    state.counters["receiver_us_per_MiB"] = receiver / mib * 1e6;
    state.counters["seal_us_per_MiB"] = seal / mib * 1e6;
    state.counters["sender_vs_seal"] = sender / seal;
}
BENCHMARK(StreamCostPerMiB)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
