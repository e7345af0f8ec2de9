// Stream throughput between two nodes on loopback (WireGuard tunnels over UDP, our TCP inside,
// each node with its own engine thread, driven through the C interface as the host drives it),
// against the kernel's TCP over the same loopback in the same run. The figure to watch is the
// "ratio" counter (ours / kernel).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/include/quillmere_net.h"

#include "bench/support/kernel_tcp.h"
#include "bench/support/raw_core_stream.h"

namespace {

using qm::bench::raw_stream::ours_once;
using qm::bench::raw_stream::transfer_size;

double kernel_once() { return qm::bench::kernel_loopback_seconds(transfer_size, 256 * 1024); }

void BM_TwoNodeStreamVsKernel(benchmark::State& state) {
    double ours = 0, kernel = 0;
    for (auto _ : state) {
        const double s = ours_once();
        if (s < 0) {
            state.SkipWithError("the stream between the two nodes did not complete");
            return;
        }
        ours += s;
        kernel += kernel_once();
    }
    const double mib = double(transfer_size) / (1 << 20) * double(state.iterations());
    state.counters["ours_MiBps"] = mib / ours;
    state.counters["kernel_MiBps"] = mib / kernel;
    state.counters["ratio"] = kernel / ours;
}
BENCHMARK(BM_TwoNodeStreamVsKernel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
