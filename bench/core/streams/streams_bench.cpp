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
#include <memory>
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
// The same with the connection made inside the time, for streams timed from their connect.
double kernel_connecting_once() { return qm::bench::kernel_loopback_seconds(transfer_size, 256 * 1024, true); }

// Each iteration: `once` (seconds for `transfers` of transfer_size bytes, negative when one
// failed), then as many kernel transfers over loopback (`kernel_transfer`). Sets `rate` (ours, MiB/s),
// the kernel's rate and "ratio" (ours / kernel).
template <class Once>
void versus_kernel(benchmark::State& state, Once once, int transfers, const char* rate, const char* failure,
                   double (*kernel_transfer)() = kernel_once) {
    double ours = 0, kernel = 0;
    for (auto _ : state) {
        const double s = once();
        if (s < 0) {
            state.SkipWithError(failure);
            return;
        }
        ours += s;
        for (int i = 0; i < transfers; ++i) kernel += kernel_transfer();
    }
    const double mib = double(transfer_size) / (1 << 20) * transfers * double(state.iterations());
    state.counters[rate] = mib / ours;
    state.counters["kernel_MiBps"] = mib / kernel;
    state.counters["ratio"] = kernel / ours;
}

void BM_TwoNodeStreamVsKernel(benchmark::State& state) {
    versus_kernel(state, ours_once, 1, "ours_MiBps", "the stream between the two nodes did not complete");
}
BENCHMARK(BM_TwoNodeStreamVsKernel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Two started nodes peered with each other over loopback, freed when it goes; `ready` once each
// has a path to the other and b listens on the benchmark's port.
struct NodePair {
    qm_node* a = qm::bench::raw_stream::node_with('1');
    qm_node* b = qm::bench::raw_stream::node_with('2');
    std::array<std::uint8_t, 32> ka{}, kb{};
    bool ready = false;
    // b's "incoming" events, counted as they come.
    std::mutex events;
    std::condition_variable incoming;
    std::uint64_t incoming_seen = 0;

    NodePair() {
        using qm::bench::raw_stream::wait_for;
        qm_node_public_key(a, ka.data());
        qm_node_public_key(b, kb.data());
        const auto at = [](qm_node* n) { return "127.0.0.1:" + std::to_string(qm_node_local_port(n)); };
        qm_node_add_peer(a, kb.data(), false, at(b).c_str());
        qm_node_add_peer(b, ka.data(), false, at(a).c_str());
        qm_node_set_event_callback(b, on_event, this);
        qm_node_start(a);
        qm_node_start(b);
        ready = wait_for([&] { return qm_node_path(a, kb.data()) == 1 && qm_node_path(b, ka.data()) == 1; }) &&
                qm_node_listen(b, qm::bench::raw_stream::port);
    }
    ~NodePair() {
        qm_node_free(a);
        qm_node_free(b);
    }
    static void on_event(void* context, const char* json) {
        if (std::strstr(json, "\"incoming\"") == nullptr) return;
        auto* pair = static_cast<NodePair*>(context);
        std::lock_guard g(pair->events);
        ++pair->incoming_seen;
        pair->incoming.notify_all();
    }
    // The next stream b accepts on the benchmark's port, taken when its "incoming" event comes,
    // as a host takes its streams; 0 after 10 s without one.
    int64_t accept() {
        const auto give_up = Clock::now() + std::chrono::seconds(10);
        std::unique_lock lock(events);
        for (;;) {
            const std::uint64_t seen = incoming_seen;
            lock.unlock();
            const int64_t id = qm_node_accept(b, qm::bench::raw_stream::port, nullptr);
            lock.lock();
            if (id > 0) return id;
            if (Clock::now() > give_up) return 0;
            // Bounded, so an event missed for any reason costs a millisecond, not the stream.
            incoming.wait_until(lock, std::min(give_up, Clock::now() + std::chrono::milliseconds(1)),
                                [&] { return incoming_seen != seen; });
        }
    }
    NodePair(const NodePair&) = delete;
    NodePair& operator=(const NodePair&) = delete;
};

// Streams one after another between the same two nodes, as a host's sessions come and go: each
// connects, carries transfer_size bytes one way and closes. The nodes keep a stream's buffers
// once used, so the later streams do not grow theirs again. "ratio": ours / kernel, both for the
// same number of fresh connections and bytes, each timed from before its connection is made.
constexpr int streams_in_turn = 4;

double streams_in_turn_once() {
    using qm::bench::raw_stream::on_reader;
    using qm::bench::raw_stream::on_writer;
    using qm::bench::raw_stream::port;
    using qm::bench::raw_stream::Transfer;
    // The transfers outlive the nodes: a callback already under way may still reach one.
    std::vector<std::unique_ptr<Transfer>> transfers;
    NodePair nodes;
    double seconds = 0;
    bool ok = nodes.ready;
    for (int i = 0; ok && i < streams_in_turn; ++i) {
        Transfer& t = *transfers.emplace_back(std::make_unique<Transfer>());
        t.a = nodes.a;
        t.b = nodes.b;
        const auto start = Clock::now();
        t.out = qm_stream_connect(t.a, nodes.kb.data(), port);
        ok = t.out > 0 && (t.in = nodes.accept()) > 0;
        if (!ok) break;
        qm_stream_set_callback(t.b, t.in, on_reader, &t);
        qm_stream_set_callback(t.a, t.out, on_writer, &t);
        t.write_more();
        {
            std::unique_lock lock(t.mutex);
            ok = t.done.wait_for(lock, std::chrono::seconds(60), [&] { return t.finished; });
        }
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        qm_stream_set_callback(t.a, t.out, nullptr, nullptr);
        qm_stream_set_callback(t.b, t.in, nullptr, nullptr);
        qm_stream_close(t.a, t.out);
        qm_stream_close(t.b, t.in);
    }
    return ok ? seconds : -1;
}

void BM_StreamsOneAfterAnotherVsKernel(benchmark::State& state) {
    versus_kernel(state, streams_in_turn_once, streams_in_turn, "ours_MiBps",
                  "a stream between the two nodes did not complete", kernel_connecting_once);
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
        // Sixteen bytes at a time (each lane wraps on its own, as the byte sum does).
        typedef std::uint8_t Lane __attribute__((vector_size(16)));
        std::size_t k = 0;
        for (; k + 16 <= n; k += 16) {
            Lane v;
            std::memcpy(&v, row + k, 16);
            v = (v + high) ^ side;
            std::memcpy(dst + k, &v, 16);
        }
        for (; k < n; ++k) dst[k] = static_cast<std::uint8_t>(row[k] + high) ^ side;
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
    using qm::bench::raw_stream::port;
    using qm::bench::raw_stream::wait_for;
    BothWays t;  // outlives the nodes, whose callbacks reach it
    End& a = t.ends[0];
    End& b = t.ends[1];
    a.side = 0x00;
    b.side = 0xa5;
    NodePair nodes;
    a.node = nodes.a;
    b.node = nodes.b;
    Binding bind_a{&t, &a}, bind_b{&t, &b};
    double seconds = -1;
    if (nodes.ready) {
        a.stream = qm_stream_connect(a.node, nodes.kb.data(), port);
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
    return seconds;
}

void BM_TwoNodeStreamBothWaysVsKernel(benchmark::State& state) {
    versus_kernel(state, both_ways_once, 1, "each_way_MiBps", "the two directions did not both arrive byte for byte");
}
BENCHMARK(BM_TwoNodeStreamBothWaysVsKernel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
