// Stream throughput of two of our stacks wired back to back in memory, against the kernel's TCP
// over loopback in the same run. The figure to watch is the "ratio" counter (ours / kernel).
//
// BM_StreamOverALossyLink: the same stream across the test link's model of a phone's network (a
// capacity, a queue, a round trip, random loss each way) on a driven clock, beside the same link
// without loss in the same run: "Mbps" is what crossed per second of the link's time, "ratio" that
// over the lossless link's, "resent" the segments sent again a run.
//
// BM_StreamAfterABlackout: a stream handed 1.5 Mbit/s (a picture stream on a phone's network,
// at most 128 KiB waiting unsent) across the mobile link model; nothing crosses for 3 s, at a
// phase that moves run to run. "back_s" is the mean time, from half a second after the link
// returned, until the peer has all that was handed over by then.
//
// The last argument of each: the congestion control, the path model (0, the default) or CUBIC (1).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/tcp/stack.h"

#include "bench/support/kernel_tcp.h"
#include "tests/core/tcp/link.h"

namespace {

using namespace quillmere_net::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t transfer_size = 32u << 20;
constexpr std::size_t buffer = 1u << 20;  // the streams' default queue size

// Seconds to move transfer_size bytes from one of our stacks to another, handing packets over
// directly (no latency, no loss), with the real clock as `now`.
double ours_once() {
    Stack a({0x0a4d0001, 16, 1200, 1});
    Stack b({0x0a4d0002, 16, 1200, 2});
    SocketConfig c;
    c.rx_buffer = c.tx_buffer = buffer;
    const SocketHandle lb = b.add_socket(c);
    b.listen(lb, 80);
    const SocketHandle ha = a.add_socket(c);
    a.connect(ha, {0x0a4d0002, 80}, 40000, Clock::now());
    auto exchange = [&] {
        const auto now = Clock::now();
        a.poll(now);
        for (auto& p : a.take_outbound()) b.receive(p, now);
        b.poll(now);
        for (auto& p : b.take_outbound()) a.receive(p, now);
    };
    while (b.socket(lb)->state() != State::Established) exchange();

    std::vector<std::uint8_t> out(64 * 1024, 0x5a), in(256 * 1024);
    std::size_t sent = 0, received = 0;
    const auto start = Clock::now();
    while (received < transfer_size) {
        while (sent < transfer_size) {
            const auto n = a.socket(ha)->send(std::span(out).first(std::min(out.size(), transfer_size - sent)));
            if (!n || *n == 0) break;
            sent += *n;
        }
        exchange();
        for (;;) {
            const auto n = b.socket(lb)->recv(in);
            if (!n || *n == 0) break;
            received += *n;
        }
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double kernel_once() { return qm::bench::kernel_loopback_seconds(transfer_size, 64 * 1024); }

void BM_StreamThroughputVsKernel(benchmark::State& state) {
    double ours = 0, kernel = 0;
    for (auto _ : state) {
        ours += ours_once();
        kernel += kernel_once();
    }
    const double mib = double(transfer_size) / (1 << 20) * double(state.iterations());
    state.counters["ours_MiBps"] = mib / ours;
    state.counters["kernel_MiBps"] = mib / kernel;
    state.counters["ratio"] = kernel / ours;
}
BENCHMARK(BM_StreamThroughputVsKernel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

struct LinkRun {
    double seconds = 0;  // of the link's clock
    std::uint64_t resent = 0;
};

// A connection from A to B across the link, established.
std::pair<SocketHandle, SocketHandle> open_across(test::Pair& p, CongestionControl cc = CongestionControl::bbr) {
    SocketConfig c;
    c.rx_buffer = c.tx_buffer = buffer;
    c.congestion = cc;
    const SocketHandle lb = p.b.add_socket(c);
    p.b.listen(lb, 80);
    const SocketHandle ha = p.a.add_socket(c);
    p.a.connect(ha, {p.b.interface().address, 80}, 40000, p.now);
    p.run_until([&] { return p.b.socket(lb)->state() == State::Established; }, std::chrono::seconds(60));
    return {ha, lb};
}

// Bytes read from `s` until it has no more for now.
std::size_t read_all(Socket* s, std::vector<std::uint8_t>& in) {
    std::size_t got = 0;
    for (;;) {
        const auto n = s->recv(in);
        if (!n || *n == 0) return got;
        got += *n;
    }
}

LinkRun over_link(const test::Faults& faults, std::uint64_t seed, std::size_t size, CongestionControl cc) {
    test::Pair p(faults, seed);
    const auto [ha, lb] = open_across(p, cc);
    std::vector<std::uint8_t> out(64 * 1024, 0x5a), in(256 * 1024);
    std::size_t sent = 0, received = 0;
    const Instant start = p.now;
    p.run_until([&] {
        while (sent < size) {
            const auto n = p.a.socket(ha)->send(std::span(out).first(std::min(out.size(), size - sent)));
            if (!n || *n == 0) break;
            sent += *n;
        }
        received += read_all(p.b.socket(lb), in);
        return received >= size;
    }, std::chrono::seconds(600));
    return {std::chrono::duration<double>(p.now - start).count(), p.a.socket(ha)->retransmitted_segments()};
}

// Arguments: loss in tenths of a percent, round trip in ms, capacity in Mbit/s, and the congestion
// control (0: the path model, the default; 1: CUBIC).
void BM_StreamOverALossyLink(benchmark::State& state) {
    const auto cc = state.range(3) == 0 ? CongestionControl::bbr : CongestionControl::cubic;
    constexpr std::size_t size = 4u << 20;
    test::Faults lossy{.drop = double(state.range(0)) / 1000, .delay = std::chrono::milliseconds(state.range(1)) / 2,
                       .rate = std::uint64_t(state.range(2)) * 1'000'000};
    test::Faults clean = lossy;
    clean.drop = 0;
    double lossy_s = 0, clean_s = 0;
    std::uint64_t resent = 0, seed = 1;
    for (auto _ : state) {
        const LinkRun r = over_link(lossy, seed++, size, cc);
        lossy_s += r.seconds;
        resent += r.resent;
        clean_s += over_link(clean, 1, size, cc).seconds;
    }
    const double bits = double(size) * 8 * double(state.iterations());
    state.counters["Mbps"] = bits / lossy_s / 1e6;
    state.counters["clean_Mbps"] = bits / clean_s / 1e6;
    state.counters["ratio"] = clean_s / lossy_s;
    state.counters["resent"] = double(resent) / double(state.iterations());
}
BENCHMARK(BM_StreamOverALossyLink)
    ->Args({10, 60, 10, 0})   // mobile: 1 %, 60 ms, 10 Mbit/s
    ->Args({10, 60, 10, 1})
    ->Args({30, 150, 3, 0})   // poor mobile: 3 %, 150 ms, 3 Mbit/s
    ->Args({30, 150, 3, 1})
    ->Args({1, 5, 50, 0})     // home Wi-Fi: 0.1 %, 5 ms, 50 Mbit/s
    ->Args({1, 5, 50, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8);

double back_after_blackout(std::uint64_t seed, CongestionControl cc) {
    using namespace std::chrono_literals;
    test::Pair p(test::Faults{.drop = 0.01, .delay = 30ms, .rate = 10'000'000, .queue = 200ms}, seed);
    const auto [ha, lb] = open_across(p, cc);
    const Instant start = p.now, dark = start + 5s + std::chrono::milliseconds(seed * 37 % 1000), light = dark + 3s;
    const Instant mark = light + 500ms;
    p.filter = [&](bool, const test::Pair::Packet&) { return p.now < dark || p.now >= light; };
    std::vector<std::uint8_t> out(64 * 1024, 0x5a), in(256 * 1024);
    std::size_t handed = 0, received = 0, target = 0;
    std::optional<Instant> back;
    p.run_until([&] {
        Socket* a = p.a.socket(ha);
        const double due = std::chrono::duration<double>(p.now - start).count() * 1.5e6 / 8;
        while (double(handed) < due && a->unsent() < 128 * 1024) {
            const auto n = a->send(std::span(out).first(std::min<std::size_t>(out.size(), std::size_t(due) - handed + 1)));
            if (!n || *n == 0) break;
            handed += *n;
        }
        received += read_all(p.b.socket(lb), in);
        if (target == 0 && p.now >= mark) target = handed;
        if (target > 0 && received >= target) back = p.now;
        return back.has_value();
    }, 120s);
    return back ? std::chrono::duration<double>(*back - mark).count() : 120.0;
}

// Argument: the congestion control (0: the path model, 1: CUBIC).
void BM_StreamAfterABlackout(benchmark::State& state) {
    const auto cc = state.range(0) == 0 ? CongestionControl::bbr : CongestionControl::cubic;
    double total = 0;
    std::uint64_t seed = 1;
    for (auto _ : state) total += back_after_blackout(seed++, cc);
    state.counters["back_s"] = total / double(state.iterations());
}
BENCHMARK(BM_StreamAfterABlackout)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
