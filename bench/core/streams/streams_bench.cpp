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
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/include/quillmere_net.h"

#include "bench/support/kernel_tcp.h"
#include "bench/support/raw_core_stream.h"

namespace {

using qm::bench::raw_stream::ours_once;
using qm::bench::raw_stream::transfer_size;
using Clock = std::chrono::steady_clock;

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

// Streams one after another between the same two nodes, as a host's sessions come and go: each
// connects, carries transfer_size bytes one way and closes. The nodes keep a stream's buffers
// once used, so the later streams do not grow theirs again. "ratio": ours / kernel, both for the
// same number of fresh connections and bytes.
constexpr int streams_in_turn = 4;

double streams_in_turn_once() {
    using qm::bench::raw_stream::node_with;
    using qm::bench::raw_stream::on_reader;
    using qm::bench::raw_stream::on_writer;
    using qm::bench::raw_stream::port;
    using qm::bench::raw_stream::Transfer;
    using qm::bench::raw_stream::wait_for;
    qm_node* a = node_with('1');
    qm_node* b = node_with('2');
    std::array<std::uint8_t, 32> ka{}, kb{};
    qm_node_public_key(a, ka.data());
    qm_node_public_key(b, kb.data());
    const auto at = [](qm_node* n) { return "127.0.0.1:" + std::to_string(qm_node_local_port(n)); };
    qm_node_add_peer(a, kb.data(), false, at(b).c_str());
    qm_node_add_peer(b, ka.data(), false, at(a).c_str());
    qm_node_start(a);
    qm_node_start(b);
    double seconds = 0;
    bool ok = wait_for([&] { return qm_node_path(a, kb.data()) == 1 && qm_node_path(b, ka.data()) == 1; }) &&
              qm_node_listen(b, port);
    for (int i = 0; ok && i < streams_in_turn; ++i) {
        Transfer t;
        t.a = a;
        t.b = b;
        const auto start = Clock::now();
        t.out = qm_stream_connect(a, kb.data(), port);
        ok = t.out > 0 && wait_for([&] { return (t.in = qm_node_accept(b, port, nullptr)) > 0; });
        if (!ok) break;
        qm_stream_set_callback(b, t.in, on_reader, &t);
        qm_stream_set_callback(a, t.out, on_writer, &t);
        t.write_more();
        {
            std::unique_lock lock(t.mutex);
            ok = t.done.wait_for(lock, std::chrono::seconds(60), [&] { return t.finished; });
        }
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        qm_stream_set_callback(a, t.out, nullptr, nullptr);
        qm_stream_set_callback(b, t.in, nullptr, nullptr);
        qm_stream_close(a, t.out);
        qm_stream_close(b, t.in);
    }
    qm_node_free(a);
    qm_node_free(b);
    return ok ? seconds : -1;
}

void BM_StreamsOneAfterAnotherVsKernel(benchmark::State& state) {
    double ours = 0, kernel = 0;
    for (auto _ : state) {
        const double s = streams_in_turn_once();
        if (s < 0) {
            state.SkipWithError("a stream between the two nodes did not complete");
            return;
        }
        ours += s;
        for (int i = 0; i < streams_in_turn; ++i) kernel += kernel_once();
    }
    const double mib = double(transfer_size) / (1 << 20) * streams_in_turn * double(state.iterations());
    state.counters["ours_MiBps"] = mib / ours;
    state.counters["kernel_MiBps"] = mib / kernel;
    state.counters["ratio"] = kernel / ours;
}
BENCHMARK(BM_StreamsOneAfterAnotherVsKernel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// Both ways at once on one stream: each node writes transfer_size bytes of its own pattern and
// checks, byte for byte, the other's as it reads. "ratio": ours (each way) / kernel (one way).
std::uint8_t pattern_at(std::size_t i, std::uint8_t side) {
    return static_cast<std::uint8_t>((i * 131 + (i >> 16)) ^ side);
}

// The pattern of bytes [from, from + out.size()), a 64 KiB block at a time: within a block
// only the low 16 bits of the position vary, so the block is a table plus a constant. The
// check runs on the engines' threads and must not cost more than the transfer it checks.
void fill_pattern(std::span<std::uint8_t> out, std::size_t from, std::uint8_t side) {
    static const std::vector<std::uint8_t> low = [] {
        std::vector<std::uint8_t> t(0x10000);
        for (std::size_t j = 0; j < t.size(); ++j) t[j] = static_cast<std::uint8_t>(j * 131);
        return t;
    }();
    std::size_t i = 0;
    while (i < out.size()) {
        const std::size_t at = from + i;
        const std::size_t offset = at & 0xffff;
        const std::size_t n = std::min(out.size() - i, low.size() - offset);
        const auto high = static_cast<std::uint8_t>(at >> 16);
        const std::uint8_t* row = low.data() + offset;
        std::uint8_t* dst = out.data() + i;
        for (std::size_t k = 0; k < n; ++k) dst[k] = static_cast<std::uint8_t>(row[k] + high) ^ side;
        i += n;
    }
}

struct End {
    qm_node* node = nullptr;
    int64_t stream = 0;
    std::uint8_t side = 0;  // this end's pattern; the peer's is the other
    std::size_t sent = 0, received = 0, wrong = 0;
    std::vector<std::uint8_t> chunk = std::vector<std::uint8_t>(256 * 1024);
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(256 * 1024);
    std::vector<std::uint8_t> expected = std::vector<std::uint8_t>(256 * 1024);
    std::mutex writing;
};

struct BothWays {
    End ends[2];
    std::mutex mutex;
    std::condition_variable done;
    int finished = 0;

    void write_more(End& e) {
        std::lock_guard g(e.writing);
        while (e.sent < transfer_size) {
            const std::size_t n = std::min(e.chunk.size(), transfer_size - e.sent);
            fill_pattern(std::span(e.chunk.data(), n), e.sent, e.side);
            const int64_t wrote = qm_stream_write(e.node, e.stream, e.chunk.data(), n);
            if (wrote <= 0) return;
            e.sent += std::size_t(wrote);
        }
    }
    void read_all(End& e) {
        const std::uint8_t other = e.side ^ 0xa5;
        const bool was_done = e.received >= transfer_size;
        for (;;) {
            const int64_t n = qm_stream_read(e.node, e.stream, e.buffer.data(), e.buffer.size());
            if (n <= 0) break;
            const auto got = std::span(e.buffer.data(), std::size_t(n));
            const auto want = std::span(e.expected.data(), std::size_t(n));
            fill_pattern(want, e.received, other);
            if (std::memcmp(got.data(), want.data(), got.size()) != 0)
                for (std::size_t i = 0; i < got.size(); ++i)
                    if (got[i] != pattern_at(e.received + i, other)) ++e.wrong;
            e.received += std::size_t(n);
        }
        if (!was_done && e.received >= transfer_size) {
            std::lock_guard g(mutex);
            ++finished;
            done.notify_all();
        }
    }
};

// The callbacks carry the End itself; the pair is reached through it.
struct Binding {
    BothWays* pair;
    End* end;
};
void on_bound(void* c, uint64_t, uint32_t mask) {
    auto* b = static_cast<Binding*>(c);
    if (mask & 1) b->pair->read_all(*b->end);
    if (mask & 2) b->pair->write_more(*b->end);
}

// Seconds until both directions arrived whole; negative when one failed or a byte was wrong.
double both_ways_once() {
    using qm::bench::raw_stream::node_with;
    using qm::bench::raw_stream::port;
    using qm::bench::raw_stream::wait_for;
    BothWays t;
    End& a = t.ends[0];
    End& b = t.ends[1];
    a.side = 0x00;
    b.side = 0xa5;
    a.node = node_with('1');
    b.node = node_with('2');
    std::array<std::uint8_t, 32> ka{}, kb{};
    qm_node_public_key(a.node, ka.data());
    qm_node_public_key(b.node, kb.data());
    const auto at = [](qm_node* n) { return "127.0.0.1:" + std::to_string(qm_node_local_port(n)); };
    qm_node_add_peer(a.node, kb.data(), false, at(b.node).c_str());
    qm_node_add_peer(b.node, ka.data(), false, at(a.node).c_str());
    qm_node_start(a.node);
    qm_node_start(b.node);
    Binding bind_a{&t, &a}, bind_b{&t, &b};
    double seconds = -1;
    if (wait_for([&] { return qm_node_path(a.node, kb.data()) == 1 && qm_node_path(b.node, ka.data()) == 1; }) &&
        qm_node_listen(b.node, port)) {
        a.stream = qm_stream_connect(a.node, kb.data(), port);
        if (a.stream > 0 && wait_for([&] { return (b.stream = qm_node_accept(b.node, port, nullptr)) > 0; })) {
            const auto start = Clock::now();
            qm_stream_set_callback(a.node, a.stream, on_bound, &bind_a);
            qm_stream_set_callback(b.node, b.stream, on_bound, &bind_b);
            t.write_more(a);
            t.write_more(b);
            std::unique_lock lock(t.mutex);
            if (t.done.wait_for(lock, std::chrono::seconds(60), [&] { return t.finished == 2; }) && a.wrong == 0 &&
                b.wrong == 0)
                seconds = std::chrono::duration<double>(Clock::now() - start).count();
        }
    }
    qm_node_free(a.node);
    qm_node_free(b.node);
    return seconds;
}

void BM_TwoNodeStreamBothWaysVsKernel(benchmark::State& state) {
    double ours = 0, kernel = 0;
    for (auto _ : state) {
        const double s = both_ways_once();
        if (s < 0) {
            state.SkipWithError("the two directions did not both arrive byte for byte");
            return;
        }
        ours += s;
        kernel += kernel_once();
    }
    const double mib = double(transfer_size) / (1 << 20) * double(state.iterations());
    state.counters["each_way_MiBps"] = mib / ours;
    state.counters["kernel_MiBps"] = mib / kernel;
    state.counters["ratio"] = kernel / ours;
}
BENCHMARK(BM_TwoNodeStreamBothWaysVsKernel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
