// A secure channel over MeshStreamTransport between two session nodes on loopback, against the
// raw stream between two core nodes through the C interface in the same run (the baseline of
// bench/core/streams). The figure is the "ratio" counter (channel / raw); aim at 0.8 or more.
#include <benchmark/benchmark.h>

#include "bench/support/raw_core_stream.h"
#include "kit/runtime/channel_queue.h"
#include "kit/channel/device_identity.h"
#include "kit/channel/event_stream.h"
#include "kit/channel/secure_channel.h"
#include "kit/session_node/mesh_stream_transport.h"
#include "kit/session_node/session_node.h"

#include <thread>

namespace {

using namespace std::chrono_literals;
using qm::mesh::SessionNode;
using Clock = std::chrono::steady_clock;

// The channel moves as many bytes as the raw stream does, which lets the two times be compared
// directly.
constexpr std::size_t transferSize = qm::bench::raw_stream::transfer_size;

std::shared_ptr<SessionNode> loopbackNode(const qm::channel::DeviceIdentity& identity) {
    SessionNode::Options options;
    options.listenAddress = "127.0.0.1";
    options.stunServers = std::vector<std::string>{};
    options.streamBuffer = 1 << 20;
    return SessionNode::create(identity, options);
}

// Seconds to move transferSize bytes as file records through the channel; negative on failure.
double channelOnce() {
    const auto ida = qm::channel::DeviceIdentity::generate("Phone");
    const auto idb = qm::channel::DeviceIdentity::generate("Host");
    auto a = loopbackNode(ida), b = loopbackNode(idb);
    if (!a || !b) return -1;
    // A node's port is read from the node once it exists, so the peers can only be told each
    // other's address after both have been created.
    const auto at = [](const SessionNode& n) { return "127.0.0.1:" + std::to_string(n.port()); };
    a->addPeer(b->publicKey(), at(*b), false);
    b->addPeer(a->publicKey(), at(*a), false);
    // The receiving node listens before either node starts, so the port is already open when the
    // other one connects.
    if (!b->listen(SessionNode::sessionPort) || !a->start() || !b->start()) return -1;
    // The transfer waits for the direct path, so that the figure does not include time spent on
    // finding one.
    if (!qm::bench::raw_stream::wait_for([&] { return a->path(b->publicKey()) == "direct"; })) return -1;
    auto out = a->connect(b->publicKey(), SessionNode::sessionPort);
    if (!out) return -1;
    // The client's handshake is started but not waited for here. It needs the server's answers,
    // and the server side is set up further down on this same thread, so waiting now would block
    // both.
    auto client = qm::channel::SecureChannel::connect(out, ida);
    std::shared_ptr<qm::mesh::MeshStreamTransport> in;
    if (!qm::bench::raw_stream::wait_for([&] {
            auto accepted = b->accept(SessionNode::sessionPort);
            if (accepted) in = accepted->first;
            return in != nullptr;
        }))
        return -1;
    auto server = qm::channel::SecureChannel::accept(in, idb)->waitFor(10s);
    auto sender = client->waitFor(10s);
    // Two levels are tested for each side: whether the wait gave a result at all, and whether that
    // result holds a channel.
    if (!server || !*server || !sender || !*sender) return -1;

    const std::vector<std::uint8_t> piece(256 * 1024, 0x5a);
    auto events = (**server)->events();
    // The clock starts once both ends are ready, so creating the nodes and the handshake are left
    // out.
    const auto start = Clock::now();
    // Sending has its own thread because this one receives. The sender pauses while more than 8
    // MiB are pending, which bounds the memory in use. It sends whole pieces, so the total may
    // pass transferSize if that is not a multiple of 256 KiB.
    std::thread pump([&] {
        for (std::size_t sent = 0; sent < transferSize; sent += piece.size()) {
            while ((**sender)->pendingSendBytes() > (8 << 20)) std::this_thread::sleep_for(100us);
            (**sender)->sendFileData(piece);
        }
    });
    std::size_t received = 0;
    while (received < transferSize) {
        auto event = events.nextFor(30s);
        // Thirty seconds without an event, or the end of the stream, stops the loop; the short
        // count then makes the function return -1.
        if (!event || !*event) break;
        received += (*event)->bytes.size();
    }
    // The time is read when the last byte has arrived, before the thread is joined and the
    // channels are closed.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The thread uses the sender and locals of this function by reference, so it has to end before
    // they go away.
    pump.join();
    (**sender)->close();
    (**server)->close();
    return received >= transferSize ? seconds : -1;
}

void BM_MeshChannelVsRawStream(benchmark::State& state) {
    double channel = 0, raw = 0;
    for (auto _ : state) {
        // Both transfers run within each round, so a change in the machine's load is likely to
        // touch both.
        const double c = channelOnce();
        const double r = qm::bench::raw_stream::ours_once();
        if (c < 0 || r < 0) {
            state.SkipWithError("a transfer between the two nodes did not complete");
            return;
        }
        channel += c;
        raw += r;
    }
    const double mib = double(transferSize) / (1 << 20) * double(state.iterations());
    state.counters["channel_MiBps"] = mib / channel;
    state.counters["raw_MiBps"] = mib / raw;
    // For equal byte counts the ratio of the rates is the inverse ratio of the times: 1 second raw
    // against 1.25 seconds through the channel gives 0.8.
    state.counters["ratio"] = raw / channel;
}
// The printed time covers both transfers and their setup, so the counters carry the result.
BENCHMARK(BM_MeshChannelVsRawStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
