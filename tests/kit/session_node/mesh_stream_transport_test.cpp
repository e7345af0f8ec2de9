// Two session nodes on loopback, each with its engine thread: streams between them as channel
// transports, and a secure channel over them.
#include "kit/runtime/channel_queue.h"
#include "kit/channel/device_identity.h"
#include "kit/channel/event_stream.h"
#include "kit/channel/secure_channel.h"
#include "kit/session_node/mesh_stream_transport.h"
#include "kit/session_node/session_node.h"
#include "platform/crypto/crypto.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <random>
#include <thread>

namespace qm::mesh {
namespace {

using namespace std::chrono_literals;
using channel::ChannelTransport;

constexpr std::uint16_t meshPort = 47020;

template <class F>
bool waitFor(F&& done, std::chrono::milliseconds limit = 10s) {
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

std::shared_ptr<SessionNode> loopbackNode(const channel::DeviceIdentity& identity,
                                          SessionNode::Options options = {}) {
    options.listenAddress = "127.0.0.1";
    options.stunServers = std::vector<std::string>{};
    options.lighthouse = true;
    options.listenBacklog = 8;
    return SessionNode::create(identity, options);
}

// Node a's stream to node b's mesh port, accepted on b.
struct StreamPair {
    channel::DeviceIdentity ida = channel::DeviceIdentity::generate("Phone");
    channel::DeviceIdentity idb = channel::DeviceIdentity::generate("Host");
    SessionNode::Options options;
    std::shared_ptr<SessionNode> a = loopbackNode(ida, options);
    std::shared_ptr<SessionNode> b = loopbackNode(idb, options);

    StreamPair() = default;
    explicit StreamPair(SessionNode::Options given)
        : options(given), a(loopbackNode(ida, options)), b(loopbackNode(idb, options)) {}
    std::shared_ptr<MeshStreamTransport> out;
    std::shared_ptr<MeshStreamTransport> in;

    bool open() {
        if (!a || !b) return false;
        const auto at = [](const SessionNode& n) { return "127.0.0.1:" + std::to_string(n.port()); };
        if (!a->addPeer(b->publicKey(), at(*b), false) || !b->addPeer(a->publicKey(), at(*a), false)) return false;
        if (!b->listen(meshPort) || !a->start() || !b->start()) return false;
        if (!waitFor([&] { return a->path(b->publicKey()) == "direct" && b->path(a->publicKey()) == "direct"; }))
            return false;
        out = a->connect(b->publicKey(), meshPort);
        if (!out) return false;
        // The core connects once the handshake has a path; a first byte makes it go.
        out->start(channel::ChannelQueue::create("test.out"), [](channel::TransportState) {});
        return waitFor([&] {
            if (auto accepted = b->accept(meshPort)) {
                in = accepted->first;
                return accepted->second == a->publicKey();
            }
            return false;
        });
    }
};

struct Received {
    std::promise<std::pair<std::vector<std::uint8_t>, bool>> promise;
};

// The next receive's bytes and end flag, within the limit.
std::optional<std::pair<std::vector<std::uint8_t>, bool>> receiveOnce(ChannelTransport& transport,
                                                                      std::chrono::milliseconds limit = 10s) {
    auto done = std::make_shared<Received>();
    auto future = done->promise.get_future();
    transport.receive([done](std::optional<ChannelTransport::Bytes> bytes, bool end, auto) {
        done->promise.set_value({bytes.value_or(ChannelTransport::Bytes{}), end});
    });
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
}

std::optional<std::optional<channel::TransportError>> sendOnce(ChannelTransport& transport, ChannelTransport::Bytes bytes,
                                                               std::chrono::milliseconds limit = 10s) {
    auto promise = std::make_shared<std::promise<std::optional<channel::TransportError>>>();
    auto future = promise->get_future();
    transport.send(std::move(bytes), [promise](std::optional<channel::TransportError> e) { promise->set_value(e); });
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
}

TEST(MeshStreamTransport, BytesBothWaysEmptySendAndEndOfStream) {
    StreamPair pair;
    ASSERT_TRUE(pair.open());
    pair.in->start(channel::ChannelQueue::create("test.in"), [](channel::TransportState) {});
    EXPECT_TRUE(pair.a->hasStream(pair.b->publicKey()));

    // An empty send completes at once, without an error, and sends nothing.
    auto empty = sendOnce(*pair.out, {}, 2s);
    ASSERT_TRUE(empty.has_value()) << "an empty send never completed";
    EXPECT_FALSE(empty->has_value());

    auto sent = sendOnce(*pair.out, {1, 2, 3});
    ASSERT_TRUE(sent && !*sent);
    auto got = receiveOnce(*pair.in);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_FALSE(got->second);

    // The peer ends the stream: the reader sees the end, and a later send fails instead of
    // waiting for ever (so a send-then-close on this side ends).
    pair.in->cancel();
    EXPECT_FALSE(pair.b->hasStream(pair.a->publicKey()));
    auto end = receiveOnce(*pair.out);
    ASSERT_TRUE(end) << "the end of the stream never arrived";
    EXPECT_TRUE(end->first.empty());
    EXPECT_TRUE(end->second);
    auto late = sendOnce(*pair.out, {4, 5, 6}, 3s);
    ASSERT_TRUE(late.has_value()) << "a send after the end of the stream hung";
    ASSERT_TRUE(late->has_value());
    EXPECT_EQ(*late, MeshStreamTransport::closedError());

    pair.out->cancel();
    EXPECT_FALSE(pair.a->hasStream(pair.b->publicKey()));
    EXPECT_EQ(pair.a->streamCount(), 0u);
}

TEST(MeshStreamTransport, CancelFailsQueuedSendsInOrderOnce) {
    StreamPair pair;
    ASSERT_TRUE(pair.open());
    // The accepting side never reads: the sender's window fills and sends queue up.
    std::vector<int> results;
    std::mutex lock;
    const ChannelTransport::Bytes chunk(1 << 20, 0x42);
    for (int i = 0; i < 16; ++i) {
        pair.out->send(chunk, [&, i](std::optional<channel::TransportError> e) {
            std::lock_guard g(lock);
            results.push_back(e ? -1 - i : i);
        });
    }
    std::this_thread::sleep_for(200ms);
    pair.out->cancel();
    pair.out->cancel();
    std::this_thread::sleep_for(100ms);
    std::lock_guard g(lock);
    ASSERT_EQ(results.size(), 16u) << "every send completes exactly once";
    bool failed = false;
    for (std::size_t i = 0; i < results.size(); ++i) {
        const int r = results[i];
        if (r < 0) failed = true;
        else EXPECT_FALSE(failed) << "a send completed after an earlier one failed";
    }
    EXPECT_TRUE(failed) << "the unread peer took 16 MiB";
}

// A peer that does not read: the stream's send queue would take a megabyte beyond what the peer's
// window holds; the transport hands the core only what keeps its bytes not sent yet under the
// limit, and the rest waits as sends not completed, where a channel counts them (a video backlog
// the host then sees).
TEST(MeshStreamTransport, SendsCompleteOnlyWhileTheCoreHoldsLittleUnsent) {
    StreamPair pair;
    ASSERT_TRUE(pair.open());
    EXPECT_EQ(pair.out->unsentBelow(), 0u);
    std::atomic<std::size_t> completed{0};
    const ChannelTransport::Bytes chunk(16 << 10, 0x42);
    for (int i = 0; i < 256; ++i)  // 4 MiB
        pair.out->send(chunk, [&](std::optional<channel::TransportError> e) {
            if (!e) completed += chunk.size();
        });
    // The peer's window (its megabyte of receive queue) fills, then sends stop completing.
    std::size_t before = 0;
    ASSERT_TRUE(waitFor([&] {
        const std::size_t now = completed;
        const bool still = now > 0 && now == before;
        before = now;
        std::this_thread::sleep_for(300ms);
        return still;
    }));
    EXPECT_GE(completed.load(), std::size_t(512) << 10);
    // The peer's megabyte and the stream's megabyte of send queue would be 2 MiB; what is in
    // flight when the window closes stays counted as sent.
    EXPECT_LE(completed.load(), (std::size_t(2) << 20) - 2 * std::size_t(MeshStreamTransport::unsentLimit))
        << "the core's send queue took the backlog";
    // What the core holds unsent of the completed sends is told, as a socket's send queue: the
    // channel counts it as the video's backlog.
    const std::size_t held = pair.out->unsentBelow();
    EXPECT_GT(held, 0u);
    EXPECT_LE(held, std::size_t(MeshStreamTransport::unsentLimit));
    // And what the peer has not acknowledged: that, and what is in flight (nothing here: the
    // peer's window is shut and what it let in is acknowledged).
    EXPECT_GE(pair.out->unacknowledgedBelow(), held);
    pair.out->cancel();
    EXPECT_EQ(pair.out->unsentBelow(), 0u);
    EXPECT_EQ(pair.out->unacknowledgedBelow(), 0u);
}

// The bytes a channel delivers as file records, until `size` arrived.
std::vector<std::uint8_t> readFileRecords(channel::SecureChannel& channel, std::size_t size) {
    std::vector<std::uint8_t> got;
    got.reserve(size);
    auto events = channel.events();
    while (got.size() < size) {
        auto event = events.nextFor(30s);
        if (!event || !*event) break;
        if ((*event)->kind == channel::ChannelEvent::Kind::file) got.insert(got.end(), (*event)->bytes.begin(), (*event)->bytes.end());
    }
    return got;
}

TEST(MeshStreamTransport, SecureChannelCarries64MiBEachWay) {
    StreamPair pair;
    ASSERT_TRUE(pair.open());
    auto serverAttempt = channel::SecureChannel::accept(pair.in, pair.idb);
    auto clientAttempt = channel::SecureChannel::connect(pair.out, pair.ida);
    auto server = serverAttempt->waitFor(20s);
    auto client = clientAttempt->waitFor(20s);
    ASSERT_TRUE(server && *server) << "the server side did not open";
    ASSERT_TRUE(client && *client) << "the client side did not open";
    EXPECT_EQ((**server)->peerPublicKey(), std::vector<std::uint8_t>(pair.ida.publicKey().begin(), pair.ida.publicKey().end()));

    constexpr std::size_t size = 64u << 20;
    std::vector<std::uint8_t> data(size);
    std::mt19937_64 random(27);
    for (std::size_t i = 0; i < size; i += 8) {
        const auto v = random();
        std::memcpy(data.data() + i, &v, 8);
    }
    const auto digest = crypto::sha256(data);
    const auto pump = [&](channel::SecureChannel& channel) {
        constexpr std::size_t piece = 256 * 1024;
        for (std::size_t at = 0; at < size; at += piece) {
            // Hold the sender to a few MiB in flight, as the file service does.
            while (channel.pendingSendBytes() > (8 << 20)) std::this_thread::sleep_for(1ms);
            channel.sendFileData(std::span(data).subspan(at, piece));
        }
    };
    std::thread upSender([&] { pump(***client); });
    std::thread downSender([&] { pump(***server); });
    auto down = std::async(std::launch::async, [&] { return readFileRecords(***client, size); });
    const auto up = readFileRecords(***server, size);
    upSender.join();
    downSender.join();
    const auto downBytes = down.get();
    ASSERT_EQ(up.size(), size);
    ASSERT_EQ(downBytes.size(), size);
    EXPECT_EQ(crypto::sha256(up), digest);
    EXPECT_EQ(crypto::sha256(downBytes), digest);
    (**client)->close();
    (**server)->close();
}


// A peer that vanishes without closing: its streams end once the keep-alive probes go
// unanswered for the timeout (short settings here; 5 s and 30 s in use), so whatever a stream
// carries, a relayed SSH connection say, gives its place back. A quiet peer that is still there
// answers the probes and keeps its stream.
TEST(MeshStreamTransport, AStreamOfAVanishedPeerEndsAfterTheKeepAlive) {
    SessionNode::Options quick;
    quick.streamKeepAliveMillis = 100;
    quick.streamTimeoutMillis = 600;
    StreamPair pair(quick);
    ASSERT_TRUE(pair.open());
    pair.in->start(channel::ChannelQueue::create("test.in"), [](channel::TransportState) {});
    std::this_thread::sleep_for(1500ms);  // quiet for more than the timeout, both nodes running
    auto sent = sendOnce(*pair.out, {1, 2, 3});
    ASSERT_TRUE(sent && !*sent);
    auto got = receiveOnce(*pair.in);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->second) << "a quiet stream of a peer that is there stays";

    pair.a->stop();
    const auto stopped = std::chrono::steady_clock::now();
    auto end = receiveOnce(*pair.in, 10s);
    ASSERT_TRUE(end) << "the stream of the vanished peer never ended";
    EXPECT_TRUE(end->second);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s);
}

// The node carrying a stream goes (the host closed it): the stream ends at once rather than
// waiting for a pass that would never come.
TEST(MeshStreamTransport, AStreamEndsWhenItsNodeGoes) {
    StreamPair pair;
    ASSERT_TRUE(pair.open());
    auto in = pair.in;
    in->start(channel::ChannelQueue::create("test.in"), [](channel::TransportState) {});
    pair.in.reset();
    pair.b.reset();
    auto end = receiveOnce(*in, 5s);
    ASSERT_TRUE(end) << "a stream whose node went waited for ever";
    EXPECT_TRUE(end->second);
    auto late = sendOnce(*in, {1}, 3s);
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(*late, MeshStreamTransport::closedError());
}

}  // namespace
}  // namespace qm::mesh
