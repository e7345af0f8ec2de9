/*
 * Runs the desktop relay transport against a real relay on loopback TLS, and against a scripted
 * fake for messages a real one would not send. Two sides that open with the same capability and
 * opposite roles meet in one room. Each then starts its transport, after which frames pass until a
 * side cancels. Later tests put a secure channel on top and finally use two separate processes.
 * Results arrive through callbacks or pending attempts, so the helpers turn them into waits with a
 * limit.
 */
#include "kit/relay/desktop_relay_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "constants/relay_labels.h"
#include "kit/runtime/channel_queue.h"
#include "platform/tcp_backoff/send_backlog.h"
#include "tests/kit/relay/fake_relay.h"
#include "tests/relay/client/test_link.h"
#include "tests/relay/support/test_pki.h"
#include "tests/support/test_env.h"
#include "tests/support/checkout_dirs.h"

namespace qm::relay {
namespace {

using namespace std::chrono_literals;
using channel::ChannelError;
using channel::ChannelQueue;
using channel::DeviceIdentity;
using channel::HandshakeError;
using channel::SecureChannel;
using channel::TransportError;
using channel::TransportState;
using Role = DesktopRelayTransport::Role;
using Bytes = std::vector<std::uint8_t>;

// Writes the high half of each byte first, so 0xa0 becomes "a0". The peer program is given its
// keys and room in this form.
std::string hex(crypto::ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// What one receive callback reported. A stream that ended in good order has complete set with
// neither bytes nor an error.
struct Received {
    std::optional<Bytes> bytes;
    bool complete = false;
    std::optional<TransportError> error;
};

// Asks for one message and waits for it. The promise is shared because a lambda that owned a
// std::promise could not be copied. The callback may run once per call, as setting a promise twice
// throws.
Received receiveOne(DesktopRelayTransport& transport) {
    auto promise = std::make_shared<std::promise<Received>>();
    auto future = promise->get_future();
    transport.receive([promise](std::optional<Bytes> bytes, bool complete, std::optional<TransportError> error) {
        promise->set_value({std::move(bytes), complete, std::move(error)});
    });
    EXPECT_EQ(future.wait_for(5s), std::future_status::ready);
    return future.get();
}

// Starts the transport and returns the first state it reports. A second report to this handler
// would throw from set_value.
TransportState startOne(DesktopRelayTransport& transport) {
    auto promise = std::make_shared<std::promise<TransportState>>();
    auto future = promise->get_future();
    auto queue = ChannelQueue::create("test");
    transport.start(queue, [promise](TransportState state) { promise->set_value(state); });
    EXPECT_EQ(future.wait_for(5s), std::future_status::ready);
    return future.get();
}

// A failure can hold other error types as well. The pointer is null for those, so they compare as
// not equal.
bool isChannelError(const channel::ChannelFailure& failure, ChannelError expected) {
    const auto* error = failure.get<ChannelError>();
    return error && *error == expected;
}

struct DesktopRelayTest : ::testing::Test {
    // The order of these members matters: the certificates are written into the directory while
    // the fixture is built, and the relay that was given their paths is destroyed before the
    // directory.
    test::TempDir dir;
    test::TestPki pki = test::make_test_pki(dir.path());
    std::unique_ptr<test::RunningRelay> relay;
    std::array<std::uint8_t, 32> capability{};

    void SetUp() override {
        ASSERT_TRUE(pki.ok);
        auto settings = test::loopback_settings();
        settings.certificate_file = pki.cert_file;
        settings.key_file = pki.key_file;
        relay = std::make_unique<test::RunningRelay>(settings);
        ASSERT_TRUE(relay->ok()) << relay->error();
        // A fresh capability for each test keeps its room apart from those of other tests.
        crypto::random_bytes(capability);
    }
    std::string base() const { return "https://127.0.0.1:" + std::to_string(relay->port()); }
    RendezvousOptions options() const { return {base(), pki.ca_file}; }
    DesktopRelayConnectOptions connectOptions() const {
        DesktopRelayConnectOptions o;
        o.relay = options();
        return o;
    }

    // Both sides of one room, opened at once.
    std::pair<std::shared_ptr<DesktopRelayTransport>, std::shared_ptr<DesktopRelayTransport>> openPair() {
        // Both attempts must be under way before either is waited for. A host alone in the room
        // gets no answer, so waiting for it first would use up the 5 seconds before the client was
        // even opened.
        auto host = DesktopRelayTransport::open(capability, Role::host, options());
        auto client = DesktopRelayTransport::open(capability, Role::client, options());
        auto h = host.waitFor(5s);
        auto c = client.waitFor(5s);
        EXPECT_TRUE(h && *h) << (h ? h->error().describe() : "no answer");
        EXPECT_TRUE(c && *c) << (c ? c->error().describe() : "no answer");
        // The outer value says whether an answer came in time, the inner one whether the room
        // opened. On failure the caller gets two null pointers and has to check them.
        if (!h || !*h || !c || !*c) return {};
        return {**h, **c};
    }
};

TEST_F(DesktopRelayTest, FramesCrossTheRoomOneMessageEachUntilASideLeaves) {
    auto [host, client] = openPair();
    ASSERT_TRUE(host && client);

    // Never started: the end is reported at once, on the caller's thread.
    bool called = false;
    // Capturing the local flag by reference works because the callback runs before receive
    // returns.
    client->receive([&](std::optional<Bytes> bytes, bool complete, std::optional<TransportError> error) {
        called = true;
        EXPECT_FALSE(bytes);
        EXPECT_TRUE(complete);
        EXPECT_TRUE(error);
    });
    EXPECT_TRUE(called);

    EXPECT_EQ(startOne(*host), TransportState::ready());
    EXPECT_EQ(startOne(*client), TransportState::ready());
    EXPECT_FALSE(client->remoteHost());
    EXPECT_FALSE(client->supportsDatagrams());
    EXPECT_FALSE(client->sendDatagram(Bytes{1, 2}));
    EXPECT_FALSE(client->isWaiting());

    Bytes large(SecureChannel::maxRecord + 4);  // the largest frame the channel accepts
    // A period of 253 does not divide the usual block sizes, so lost or repeated blocks show up. A
    // gap of 4096 bytes, for instance, shifts the pattern by 48.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i % 253);
    auto sent = std::make_shared<std::promise<std::optional<TransportError>>>();
    auto sentResult = sent->get_future();
    client->send(large, [sent](std::optional<TransportError> error) { sent->set_value(error); });
    // Sent right behind the large frame and without a callback. The host must still get it as a
    // message of its own, not joined to the one before.
    client->send(Bytes{0, 0, 0, 1, 1}, nullptr);
    // The relay passes the frame on as it arrives and holds the sender back by what the host
    // has not read, so the send completes as the host reads.
    auto first = receiveOne(*host);
    EXPECT_FALSE(first.complete);
    EXPECT_EQ(first.bytes, large);
    ASSERT_EQ(sentResult.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(sentResult.get());
    EXPECT_EQ(receiveOne(*host).bytes, (Bytes{0, 0, 0, 1, 1}));

    // The client leaves: the host's next receive is the end of the stream, and its room is gone.
    client->cancel();
    EXPECT_TRUE(client->isClosed());
    auto end = receiveOne(*host);
    EXPECT_TRUE(end.complete);
    EXPECT_FALSE(end.bytes);
    // The text after << is evaluated when the check fails, so the empty error is not dereferenced
    // on success.
    EXPECT_FALSE(end.error) << "the relay closed the room in good order: " << channel::describe(*end.error);
    EXPECT_TRUE(host->isClosed());
}

// What waits below the transport is counted: toward a side that stops reading, the relay holds
// its sender back, so the frames whose sends completed wait in the sender's own socket, which
// reports them unsent and unacknowledged; once the other side reads they leave and the counts
// fall to nothing. A transport whose connection is gone counts nothing.
TEST_F(DesktopRelayTest, TheSocketsUnsentAndUnacknowledgedBytesRiseWhileTheOtherSideStopsReading) {
    auto [host, client] = openPair();
    ASSERT_TRUE(host && client);
    ASSERT_EQ(startOne(*host), TransportState::ready());
    ASSERT_EQ(startOne(*client), TransportState::ready());
    EXPECT_EQ(host->unsentBelow(), 0u);
    EXPECT_EQ(host->unacknowledgedBelow(), 0u);

    // Small frames, so that what the kernel holds is mostly of sends that completed (the frame
    // being written is its sender's own still).
    const int count = 2000;
    const Bytes frame(4 * 1024, 7);  // 8 MiB in all, far more than the relay and sockets take in
    // Atomic because the completions can run on another thread while this one watches the count.
    std::atomic<int> completed{0};
    for (int i = 0; i < count; ++i) {
        host->send(frame, [&completed](std::optional<TransportError> error) {
            EXPECT_FALSE(error);
            ++completed;
        });
    }
    // The sends stop completing once the relay holds the host back.
    int before = -1;
    // Goes on while the count still moves or less than 32 KiB wait in the socket, for 100 rounds
    // of 100 ms at most. Starting from -1 makes sure of at least one round, since no count equals
    // it.
    for (int i = 0; i < 100 && (completed.load() != before || host->unsentBelow() < 32u * 1024); ++i) {
        before = completed.load();
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_LT(completed.load(), count) << "every send completed while nobody read";
    // Read while the flow stands still, so the two numbers can be compared. Bytes not yet sent are
    // also unacknowledged, hence the second is at least the first.
    const auto unsent = host->unsentBelow(), unacknowledged = host->unacknowledgedBelow();
    std::printf("held back after %d frames: %zu unsent, %zu unacknowledged\n", completed.load(), unsent,
                unacknowledged);
    EXPECT_GE(unsent, 32u * 1024);
    EXPECT_GE(unacknowledged, unsent);
    // One frame more than the limit is allowed for.
    EXPECT_LE(unsent, std::size_t(net::unsentLimit) + frame.size());

    // Reading lets the relay take more from the host. Each message must have the full frame size,
    // so held-back frames are neither split nor merged.
    for (int i = 0; i < count; ++i) {
        auto got = receiveOne(*client);
        ASSERT_TRUE(got.bytes) << i;
        ASSERT_EQ(got.bytes->size(), frame.size()) << i;
    }
    EXPECT_EQ(completed.load(), count);
    // The last acknowledgements may come a little after the client has read everything, so the
    // count gets up to a second to reach zero.
    for (int i = 0; i < 100 && host->unacknowledgedBelow() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(host->unacknowledgedBelow(), 0u);
    EXPECT_EQ(host->unsentBelow(), 0u);

    // A frame goes in just before the cancel, so the socket may still hold bytes when it closes.
    // The count has to be zero then, not the last value seen.
    host->send(frame, nullptr);
    host->cancel();
    for (int i = 0; i < 100 && !host->isClosed(); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(host->unacknowledgedBelow(), 0u);
}

TEST_F(DesktopRelayTest, OnlyTheExactTextReadyOpensTheRoom) {
    using Say = test::FakeRelay::Say;
    struct Case {
        const char* name;
        std::vector<Say> says;
    };
    // Each row differs from a text message "ready" in one respect: capitals, an extra blank, the
    // binary type, or a frame in its place.
    const Case cases[] = {
        {"READY", {Say{"READY", false}}},
        {"trailing blank", {Say{"ready ", false}}},
        {"binary ready", {Say{"ready", true}}},
        {"a frame first", {Say{std::string("\0\0\0\1\1", 5), true}}},
    };
    for (const auto& c : cases) {
        test::FakeRelay fake(pki, c.says);
        const auto began = std::chrono::steady_clock::now();
        auto result =
            DesktopRelayTransport::open(capability, Role::client, {"https://127.0.0.1:" + std::to_string(fake.port()), pki.ca_file})
                .waitFor(5s);
        ASSERT_TRUE(result) << c.name;
        ASSERT_FALSE(*result) << c.name;
        EXPECT_TRUE(isChannelError(result->error(), ChannelError::closed())) << c.name << ": " << result->error().describe();
        // Well under the 5 seconds allowed for the wait, which shows that the message itself
        // caused the refusal and not a time limit.
        EXPECT_LT(std::chrono::steady_clock::now() - began, 3s) << c.name;
    }
}

TEST_F(DesktopRelayTest, AnythingButAFrameAfterReadyEndsTheTransport) {
    using Say = test::FakeRelay::Say;
    struct Case {
        const char* name;
        Say after;
        bool failure;  // the layer's error comes with the end
    };
    // Text and empty messages end the stream without an error. A message one byte over the limit
    // is refused a layer below, and that layer's error is passed on.
    const Case cases[] = {
        {"text", Say{"hello", false}, false},
        {"empty", Say{"", true}, false},
        {"over the largest frame", Say{std::string(RendezvousSocket::maxMessage + 1, 'x'), true}, true},
    };
    for (const auto& c : cases) {
        // A good frame stands between the opening and the bad message, to show that what came
        // before the end is still delivered.
        test::FakeRelay fake(pki, {Say{"ready", false}, Say{std::string("\0\0\0\1\1", 5), true}, c.after});
        auto result =
            DesktopRelayTransport::open(capability, Role::client, {"https://127.0.0.1:" + std::to_string(fake.port()), pki.ca_file})
                .waitFor(5s);
        ASSERT_TRUE(result && *result) << (result ? result->error().describe() : "no answer");
        auto transport = **result;
        EXPECT_EQ(fake.request()["X-Quillmere-Role"], "client");
        EXPECT_EQ(startOne(*transport), TransportState::ready());
        EXPECT_EQ(receiveOne(*transport).bytes, (Bytes{0, 0, 0, 1, 1}));
        auto end = receiveOne(*transport);
        EXPECT_TRUE(end.complete) << c.name;
        EXPECT_FALSE(end.bytes) << c.name;
        EXPECT_EQ(end.error.has_value(), c.failure) << c.name;
        EXPECT_TRUE(transport->isClosed()) << c.name;
    }
}

TEST_F(DesktopRelayTest, StartingAfterTheRoomEndedReportsCancelled) {
    auto [host, client] = openPair();
    ASSERT_TRUE(host && client);
    client->cancel();
    // The handler is still called, with the final state, so a caller that starts too late is not
    // left waiting.
    EXPECT_EQ(startOne(*client), TransportState::cancelled());
}

TEST_F(DesktopRelayTest, CapabilitiesOfOtherLengthsFailBeforeAnyConnection) {
    // None, one too few and one too many, around the required 32 bytes.
    for (std::size_t size : {0u, 31u, 33u}) {
        Bytes wrong(size, 7);
        auto attempt = DesktopRelayTransport::open(wrong, Role::host, options());
        // The attempt is finished when open returns, so the wait below cannot block.
        ASSERT_TRUE(attempt.isDone()) << size;
        auto result = attempt.wait();
        ASSERT_FALSE(result);
        EXPECT_TRUE(isChannelError(result.error(), ChannelError::malformed())) << size;
        auto connected = DesktopRelayTransport::connect(wrong, DeviceIdentity::generate("Phone"), Bytes(32), connectOptions())
                             .waitFor(2s);
        ASSERT_TRUE(connected && !*connected);
        EXPECT_TRUE(isChannelError(connected->error(), ChannelError::malformed()));
    }
    // The relay counted no connection at all, so the length was checked before anything was
    // dialled.
    EXPECT_EQ(relay->stats().accepted, 0u);
}

TEST_F(DesktopRelayTest, ARelayTheConfiguredAuthorityDoesNotTrustIsRefused) {
    auto attempt = DesktopRelayTransport::open(capability, Role::host, RendezvousOptions{base(), ""});
    auto result = attempt.waitFor(5s);
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    const auto* error = result->error().get<std::error_code>();
    ASSERT_NE(error, nullptr) << result->error().describe();
    // An error code other than the timeout shows that the connection was refused, not that the
    // wait ran out.
    EXPECT_NE(*error, std::error_code(RendezvousErrc::timedOut));
    EXPECT_EQ(relay->stats().links, 0u);
}

TEST_F(DesktopRelayTest, CancellingOrDroppingAWaitingHostLeavesTheRoom) {
    auto attempt = DesktopRelayTransport::open(capability, Role::host, options());
    // Waits up to 5 seconds for the host to appear in the relay. Cancelling sooner could end the
    // attempt before it had joined the room, and the test would prove nothing.
    for (int i = 0; i < 500 && relay->stats().links == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(relay->stats().links, 1u);
    // Still no answer, because nobody has joined as client.
    EXPECT_FALSE(attempt.waitFor(50ms));
    attempt.cancel();
    auto result = attempt.waitFor(5s);
    ASSERT_TRUE(result && !*result);
    // Cancelling settles the attempt with an error, so whoever waits on it is released.
    EXPECT_TRUE(isChannelError(result->error(), ChannelError::closed())) << result->error().describe();
    for (int i = 0; i < 500 && relay->stats().links != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(relay->stats().links, 0u);

    {
        // The attempt needs a name to stay alive while the link is counted. Leaving the block
        // destroys it without a cancel, and that alone must free the place.
        auto dropped = DesktopRelayTransport::open(capability, Role::host, options());
        for (int i = 0; i < 500 && relay->stats().links == 0; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(relay->stats().links, 1u);
    }
    for (int i = 0; i < 500 && relay->stats().links != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(relay->stats().links, 0u);
}

// The host waits in the room as host and accepts; the client connects pinning a host key.
TEST_F(DesktopRelayTest, ConnectOpensAChannelOnlyWithTheExpectedHostKey) {
    const auto hostIdentity = DeviceIdentity::generate("Host Computer");
    const auto stranger = DeviceIdentity::generate("Someone Else");
    struct Case {
        const char* name;
        // A view, not a copy: the two identities above have to outlive the rows that point into
        // them.
        crypto::ByteView pinned;
        bool opens;
    };
    for (Case c : {Case{"right key", hostIdentity.publicKey(), true}, Case{"wrong key", stranger.publicKey(), false}}) {
        // The host runs on its own thread because it blocks until the client arrives, and the
        // client is connected from this one. It returns null if the room or the handshake fails.
        auto hostSide = std::async(std::launch::async, [&]() -> std::shared_ptr<SecureChannel> {
            auto room = DesktopRelayTransport::open(capability, Role::host, options()).waitFor(5s);
            if (!room || !*room) return nullptr;
            auto accepted = SecureChannel::accept(**room, hostIdentity)->waitFor(5s);
            return accepted && *accepted ? **accepted : nullptr;
        });
        auto clientIdentity = DeviceIdentity::generate("Phone");
        auto result = DesktopRelayTransport::connect(capability, clientIdentity, c.pinned, connectOptions()).waitFor(8s);
        ASSERT_TRUE(result) << c.name;
        // Joins the host thread before the round ends, as its lambda refers to locals of this
        // test.
        auto hostChannel = hostSide.get();
        if (c.opens) {
            ASSERT_TRUE(*result) << result->error().describe();
            ASSERT_TRUE(hostChannel);
            auto channel = **result;
            EXPECT_EQ(hostChannel->peerFingerprint(), clientIdentity.fingerprint());
            // Both ends work out the code for themselves, so equal codes show that they took part
            // in the same handshake.
            EXPECT_EQ(channel->comparisonCode(), hostChannel->comparisonCode());
            // Taken before the Ping is sent, so the test does not rely on events being kept for a
            // late reader.
            auto events = hostChannel->events();
            channel->send(wire::msg::Ping{});
            auto event = events.nextFor(5s);
            ASSERT_TRUE(event && *event);
            EXPECT_TRUE((*event)->message && (*event)->message->is<wire::msg::Ping>());
            channel->close();
            hostChannel->close();
        } else {
            ASSERT_FALSE(*result);
            EXPECT_TRUE(isChannelError(result->error(), ChannelError::handshake(HandshakeError::badKey())))
                << result->error().describe();
            // The client closed the room: the host's channel ends.
            if (hostChannel) {
                auto events = hostChannel->events();
                auto end = events.nextFor(5s);
                // An outer value with nothing inside is the end of the events, whereas no outer
                // value would mean that 5 seconds passed without news.
                EXPECT_TRUE(end && !*end);
            }
        }
    }
}

TEST_F(DesktopRelayTest, ConnectToARoomThatNeverOpensGivesUpAtTheLimit) {
    EXPECT_EQ(DesktopRelayTransport::connectLimit, 12s);
    auto options = connectOptions();
    // Replaces the 12-second default so the test is quick. The 5-second wait is far longer, so the
    // timeout must come from the attempt itself.
    options.limit = 300ms;
    const auto began = std::chrono::steady_clock::now();
    auto result =
        DesktopRelayTransport::connect(capability, DeviceIdentity::generate("Phone"), Bytes(32), options).waitFor(5s);
    ASSERT_TRUE(result && !*result);
    const auto* error = result->error().get<std::error_code>();
    ASSERT_NE(error, nullptr) << result->error().describe();
    EXPECT_EQ(*error, std::error_code(RendezvousErrc::timedOut));
    // The attempt has to use its whole limit, which rules out an early failure reported as a
    // timeout.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
    // The client's place in the room was given up with it.
    for (int i = 0; i < 500 && relay->stats().links != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(relay->stats().links, 0u);
}

TEST(PairedCapability, IsTheKeyedHashOfTheFixedLabelAndThePeerKey) {
    crypto::SecretKey32 seed;
    // Fixed bytes 1 to 32, so the derived room is the same on every run and can be compared with a
    // constant.
    for (std::size_t i = 0; i < 32; ++i) seed.data()[i] = static_cast<std::uint8_t>(i + 1);
    const DeviceIdentity host(seed, "Host");
    Bytes peer(32);
    // The remainder is taken first, so the bytes run from 0xa0 to 0xaf twice.
    for (std::size_t i = 0; i < 32; ++i) peer[i] = static_cast<std::uint8_t>(0xa0 + i % 16);
    // Every device must compute the same room from the same keys.
    EXPECT_EQ(hex(DesktopRelayTransport::pairedCapability(host, peer).view()),
              "c71adf6adc1ee088a6c84e96f43bd41cd120c5118322d6f92414959117df17a2");
    // The label is part of what is hashed, so another length would name other rooms.
    EXPECT_EQ(constants::paired_desktop_relay_label.size(), 33u);

    // Another peer, or another computing device, names another room.
    Bytes otherPeer = peer;
    // Flips one bit, turning the last byte from 0xaf into 0xae, the smallest difference two keys
    // can have.
    otherPeer[31] ^= 1;
    const DeviceIdentity otherHost = DeviceIdentity::generate("Other");
    const auto room = DesktopRelayTransport::pairedCapability(host, peer).bytes();
    EXPECT_NE(DesktopRelayTransport::pairedCapability(host, otherPeer).bytes(), room);
    EXPECT_NE(DesktopRelayTransport::pairedCapability(otherHost, peer).bytes(), room);
}

std::string peerProgram() { return qm::test::buildPath("tests/kit/relay/relay_peer"); }

// Returns the first group of the first match, or an empty string if there is none. Two failed
// matches therefore compare equal, so a caller that compares two results must also check that one
// is not empty.
std::string match(const std::string& text, const std::string& pattern) {
    std::smatch m;
    return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : std::string();
}

// Two processes meet through the relay over verified TLS: the host finds the relay through its
// configuration file, the client through the environment.
TEST_F(DesktopRelayTest, TwoProcessesMeetThroughTheRelayAndExchange) {
    const auto hostIdentity = DeviceIdentity::generate("Host Computer");
    const auto clientIdentity = DeviceIdentity::generate("Phone");
    // Worked out with the host's identity and the client's public key. The client is handed the
    // result, since the value depends on the device that computes it.
    const auto room = DesktopRelayTransport::pairedCapability(hostIdentity, clientIdentity.publicKey());
    // The temporary stream is closed at the end of the statement, so all 32 raw bytes are on disk
    // before a process reads them.
    std::ofstream(dir.file("host.key"), std::ios::binary)
        .write(reinterpret_cast<const char*>(hostIdentity.privateKey().data()), 32);
    std::ofstream(dir.file("client.key"), std::ios::binary)
        .write(reinterpret_cast<const char*>(clientIdentity.privateKey().data()), 32);
    // The host is given the name localhost and the client the number 127.0.0.1. The two addresses
    // differ as text, so the output shows which source each process used.
    const std::string hostBase = "https://localhost:" + std::to_string(relay->port());
    ASSERT_EQ(test::run({"mkdir", "-p", dir.file("config/quillmere")}).exit_status, 0);
    std::ofstream(dir.file("config/quillmere/host.conf")) << "# relay for this test\nrelay_base = " << hostBase << "\n";

    // The variable is removed from the environment so that an inherited value cannot stand in for
    // the configuration file.
    test::ChildProcess host({"/usr/bin/env", "-u", "QUILLMERE_RELAY_BASE", "XDG_CONFIG_HOME=" + dir.file("config"),
                             "QUILLMERE_RELAY_CA_FILE=" + pki.ca_file, peerProgram(), "host", dir.file("host.key"),
                             hex(room.view())},
                            dir.file("host.log"));
    // The client starts once the host is in the room. If the host never gets there, its log is
    // shown with the failure.
    for (int i = 0; i < 500 && relay->stats().links == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(relay->stats().links, 1u) << host.log();
    auto client = test::run({"/usr/bin/env", "QUILLMERE_RELAY_BASE=" + base(), "QUILLMERE_RELAY_CA_FILE=" + pki.ca_file,
                             peerProgram(), "client", dir.file("client.key"), hex(room.view()),
                             hex(hostIdentity.publicKey())},
                            20s);
    // Gives the host up to 5 seconds to finish by itself, so the status read next is normally its
    // own exit code. The log is read after that, when it is complete.
    for (int i = 0; i < 500 && host.running(); ++i) std::this_thread::sleep_for(10ms);
    const int hostStatus = host.stop(1s);
    const auto hostOut = host.log();
    ASSERT_EQ(client.exit_status, 0) << client.output << "\n--- host ---\n" << hostOut;

    EXPECT_EQ(match(hostOut, "host base=(\\S+)"), hostBase);
    EXPECT_EQ(match(client.output, "client base=(\\S+)"), base());
    const auto code = match(client.output, "client code=(\\d{6})");
    // Needed before the comparison below, which would also hold if neither process had printed a
    // code.
    EXPECT_FALSE(code.empty());
    EXPECT_EQ(match(hostOut, "host code=(\\d{6})"), code);
    EXPECT_EQ(match(hostOut, "peer=(.+) fingerprint"), "Phone");
    EXPECT_EQ(match(hostOut, "fingerprint=([0-9a-f]{16})"), clientIdentity.fingerprint());
    EXPECT_NE(client.output.find("client exchanged"), std::string::npos);
    EXPECT_NE(client.output.find("client goodbye then end"), std::string::npos);
    EXPECT_NE(hostOut.find("host exchanged"), std::string::npos) << hostOut;
    EXPECT_EQ(hostStatus, 0) << hostOut;
    // Shows that the exchange went through this relay and not by some direct path between the
    // processes.
    EXPECT_GE(relay->stats().forwarded, 10u);
}

}  // namespace
}  // namespace qm::relay
