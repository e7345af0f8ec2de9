// Stream throughput of two of our stacks wired back to back in memory, against the kernel's TCP
// over loopback in the same run. The figure to watch is the "ratio" counter (ours / kernel).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/tcp/stack.h"

#include "bench/support/kernel_tcp.h"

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

}  // namespace

BENCHMARK_MAIN();
