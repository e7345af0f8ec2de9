#include "kit/channel/secure_channel.h"
#include "tests/kit/channel/memory_transport.h"
#include "tests/kit/channel/raw_peer.h"

#include <gtest/gtest.h>

#include <future>

#include <thread>

namespace qm::channel {
namespace {

using namespace std::chrono_literals;
using test::MemoryTransport;
using test::RawPeer;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kWait = 5s;

struct Pair {
    std::shared_ptr<SecureChannel> client;
    std::shared_ptr<SecureChannel> server;
};

Pair openPair(DeviceIdentity clientIdentity, DeviceIdentity serverIdentity) {
    auto a = std::make_shared<MemoryTransport>();
    auto b = std::make_shared<MemoryTransport>();
    MemoryTransport::link(a, b);
    auto accepting = SecureChannel::accept(b, std::move(serverIdentity));
    auto connecting = SecureChannel::connect(a, std::move(clientIdentity));
    auto client = connecting->waitFor(kWait);
    auto server = accepting->waitFor(kWait);
    if (!client || !server || !*client || !*server) return {};
    return {**client, **server};
}

EventResult nextEvent(EventStream& stream) {
    auto result = stream.nextFor(kWait);
    if (!result) return unexpected(ChannelFailure(std::make_error_code(std::errc::timed_out)));
    return std::move(*result);
}

ChannelFailure endOf(EventStream& stream) {
    for (;;) {
        auto event = nextEvent(stream);
        if (!event) return event.error();
    }
}

class SecureChannelTest : public testing::Test {
protected:
    DeviceIdentity host = DeviceIdentity::generate("Studio Mac");
    DeviceIdentity phone = DeviceIdentity::generate("Anna's phone");

    DeviceIdentity inviteClient() {
        DeviceIdentity identity = phone;
        identity.invitePairing = true;
        return identity;
    }

    // An accepted server channel whose client is the test.
    std::pair<std::shared_ptr<SecureChannel>, std::unique_ptr<RawPeer>> acceptRaw(
        DeviceIdentity client, SecureChannel::Timing timing = SecureChannel::serverTiming()) {
        auto peer = std::make_unique<RawPeer>();
        auto attempt = SecureChannel::accept(peer->transport, host, timing);
        EXPECT_TRUE(peer->clientHandshake(std::move(client)).has_value());
        auto result = attempt->waitFor(kWait);
        if (!result || !*result) return {nullptr, std::move(peer)};
        return {**result, std::move(peer)};
    }
};

TEST_F(SecureChannelTest, BothSidesAgreeAndRecordsCrossInBothDirections) {
    auto [client, server] = openPair(phone, host);
    ASSERT_TRUE(client && server);
    ASSERT_TRUE(client->comparisonCode() && server->comparisonCode());
    EXPECT_EQ(*client->comparisonCode(), *server->comparisonCode());
    EXPECT_EQ(server->peerName(), "Anna's phone");
    EXPECT_EQ(server->peerFingerprint(), phone.fingerprint());
    EXPECT_EQ(client->peerName(), "Studio Mac");
    EXPECT_FALSE(server->invitePairing());

    for (auto [from, to] : {std::pair{client, server}, std::pair{server, client}}) {
        auto events = to->events();
        from->send(wire::msg::Ping{});
        from->sendVideo(Bytes{});
        from->sendFileData(Bytes{1, 2, 3});
        from->sendAudio(Bytes(5000, 4));
        // Chunks sealed together still arrive as one record each, in order.
        const std::vector<Bytes> chunks{Bytes{7}, Bytes(70'000, 8), Bytes{9, 9}};
        from->sendFileChunks(chunks);
        auto control = nextEvent(events);
        ASSERT_TRUE(control);
        EXPECT_EQ(control->kind, ChannelEvent::Kind::control);
        EXPECT_TRUE(control->message->is<wire::msg::Ping>());
        auto video = nextEvent(events);
        ASSERT_TRUE(video);
        EXPECT_EQ(video->kind, ChannelEvent::Kind::video);
        EXPECT_TRUE(video->bytes.empty());
        auto file = nextEvent(events);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->kind, ChannelEvent::Kind::file);
        EXPECT_EQ(file->bytes, (Bytes{1, 2, 3}));
        auto audio = nextEvent(events);
        ASSERT_TRUE(audio);
        EXPECT_EQ(audio->kind, ChannelEvent::Kind::audio);
        EXPECT_EQ(audio->bytes.size(), 5000u);
        for (const auto& chunk : chunks) {
            auto batched = nextEvent(events);
            ASSERT_TRUE(batched);
            EXPECT_EQ(batched->kind, ChannelEvent::Kind::file);
            EXPECT_EQ(batched->bytes, chunk);
        }
    }

    auto clientEvents = client->events();
    server->sendThenClose(wire::msg::Goodbye{});
    auto goodbye = nextEvent(clientEvents);
    ASSERT_TRUE(goodbye);
    EXPECT_TRUE(goodbye->message->is<wire::msg::Goodbye>());
    EXPECT_TRUE(endOf(clientEvents).is(ChannelError::Kind::closed));
}

TEST_F(SecureChannelTest, StartFailuresBeforeReady) {
    // Waiting before ready: connect fails with that error, cancels, writes nothing.
    auto waiting = std::make_shared<MemoryTransport>(false);
    auto connecting = SecureChannel::connect(waiting, phone);
    while (!waiting->started()) std::this_thread::yield();
    const auto refused = std::make_error_code(std::errc::connection_refused);
    waiting->report(TransportState::waiting(refused));
    auto result = connecting->waitFor(kWait);
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error(), ChannelFailure(refused));
    EXPECT_TRUE(waiting->waitCancelled());
    EXPECT_EQ(waiting->writtenSize(), 0u);

    // Cancelled before ready: accept fails with closed.
    auto cancelled = std::make_shared<MemoryTransport>(false);
    auto accepting = SecureChannel::accept(cancelled, host);
    while (!cancelled->started()) std::this_thread::yield();
    cancelled->report(TransportState::cancelled());
    result = accepting->waitFor(kWait);
    ASSERT_TRUE(result && !*result);
    EXPECT_TRUE(result->error().is(ChannelError::Kind::closed));
}

TEST_F(SecureChannelTest, WatchdogClosesASilentClientWithoutRefusal) {
    auto silent = std::make_shared<MemoryTransport>();
    auto timing = SecureChannel::serverTiming();
    timing.handshakeLimit = 150ms;
    const auto began = std::chrono::steady_clock::now();
    auto result = SecureChannel::accept(silent, host, timing)->waitFor(kWait);
    ASSERT_TRUE(result && !*result);
    EXPECT_GE(std::chrono::steady_clock::now() - began, 150ms);
    EXPECT_TRUE(silent->cancels() > 0);
    EXPECT_EQ(silent->writtenSize(), 0u);
}

TEST_F(SecureChannelTest, ConnectGivesUpAtItsTimeLimit) {
    auto silent = std::make_shared<MemoryTransport>();
    auto timing = SecureChannel::clientTiming();
    timing.handshakeLimit = 150ms;
    auto result = SecureChannel::connect(silent, phone, timing)->waitFor(kWait);
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error(), ChannelFailure(std::make_error_code(std::errc::timed_out)));
    EXPECT_TRUE(silent->waitCancelled());
}

TEST_F(SecureChannelTest, ServerRefusesAnotherVersionAndSaysWhy) {
    RawPeer peer;
    auto attempt = SecureChannel::accept(peer.transport, host);
    ClientCommit commit;
    commit.version = 2;
    commit.name = "old phone";
    commit.signingKey.assign(phone.publicKey().begin(), phone.publicKey().end());
    commit.commitment.assign(32, 1);
    peer.writeHandshake(commit);
    auto refusal = peer.readHandshake();
    ASSERT_TRUE(refusal && refusal->is<Rejected>());
    EXPECT_EQ(refusal->get<Rejected>()->reason, "versionMismatch(2)");
    auto result = attempt->waitFor(kWait);
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error(), ChannelFailure(ChannelError::handshake(HandshakeError::versionMismatch(2))));
    EXPECT_TRUE(peer.transport->waitCancelled());
}

TEST_F(SecureChannelTest, ClientKeepsRecordsThatArriveWithTheFinish) {
    RawPeer peer;
    auto attempt = SecureChannel::connect(peer.transport, phone);
    auto serverSide = peer.serverHandshake(host, [](RawPeer& p) {
        auto a = p.sealedFrame(buildRecord(1, Bytes{1}));
        auto b = p.sealedFrame(buildRecord(2, Bytes{2}));
        a.insert(a.end(), b.begin(), b.end());
        return a;
    });
    ASSERT_TRUE(serverSide);
    peer.transport->endStream();
    auto result = attempt->waitFor(kWait);
    ASSERT_TRUE(result && *result);
    auto events = (**result)->events();
    auto first = nextEvent(events);
    auto second = nextEvent(events);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->bytes, Bytes{1});
    EXPECT_EQ(second->bytes, Bytes{2});
    EXPECT_TRUE(endOf(events).is(ChannelError::Kind::closed));
}

TEST_F(SecureChannelTest, MalformedInputEndsTheChannel) {
    using Inject = std::function<void(RawPeer&)>;
    const std::pair<const char*, Inject> cases[] = {
        {"zero length", [](RawPeer& p) { p.transport->inject(Bytes{0, 0, 0, 0, 1}); }},
        {"length over the limit, header only", [](RawPeer& p) { p.transport->inject(Bytes{0, 0x80, 0, 1, 1}); }},
        {"frame type 2", [](RawPeer& p) { p.transport->inject(writeFrame(2, Bytes{1})); }},
        {"empty plaintext", [](RawPeer& p) { p.writeSealed(Bytes{}); }},
        {"record that does not open", [](RawPeer& p) { p.transport->inject(writeFrame(1, Bytes(40, 1))); }},
        {"handshake frame once open", [](RawPeer& p) { p.writeHandshake(ServerFinish{Bytes(64, 0)}); }},
        {"empty handshake frame", [](RawPeer& p) { p.transport->inject(writeFrame(0, Bytes{})); }},
    };
    for (const auto& [name, inject] : cases) {
        SCOPED_TRACE(name);
        auto [server, peer] = acceptRaw(phone);
        ASSERT_TRUE(server);
        auto events = server->events();
        inject(*peer);
        EXPECT_TRUE(endOf(events).is(ChannelError::Kind::malformed));
        EXPECT_TRUE(peer->transport->waitCancelled());
    }
}

TEST_F(SecureChannelTest, UnknownRecordsAreDroppedAndTheChannelStaysOpen) {
    auto [server, peer] = acceptRaw(phone);
    ASSERT_TRUE(server);
    auto events = server->events();
    peer->writeRecord(7, Bytes{1, 2});
    peer->writeRecord(0, std::string_view(R"({"notAMessage":{}})"));
    peer->writeRecord(0, std::string_view(R"({"ping":{"_0":1}})"));
    auto event = nextEvent(events);
    ASSERT_TRUE(event);
    EXPECT_TRUE(event->message->is<wire::msg::Ping>());
    EXPECT_FALSE(server->failure());
}

TEST_F(SecureChannelTest, InviteAdmissionLetsExactlyOneSmallMessageThrough) {
    const std::string id = "00112233445566aa";
    auto redeemJson = [&](std::size_t padding) {
        // Extra members are ignored by the decoder and only make the text longer.
        std::string json = R"({"redeemInvite":{"id":")" + id + R"(","secret":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}})";
        if (padding > 0) json.insert(json.size() - 1, R"(,"pad":")" + std::string(padding, 'x') + "\"");
        return json;
    };
    const std::string smallRedeem = redeemJson(0);
    const std::size_t fixed = redeemJson(1).size() - 1;
    const std::string longestRedeem = redeemJson(redemptionTextLimit - fixed);
    const std::string tooLongRedeem = redeemJson(redemptionTextLimit - fixed + 1);
    ASSERT_EQ(longestRedeem.size(), redemptionTextLimit);

    struct Case {
        const char* name;
        std::function<void(RawPeer&)> send;
        bool delivered;
    };
    const Case cases[] = {
        {"redemption", [&](RawPeer& p) { p.writeRecord(0, smallRedeem); }, true},
        {"redemption of 2,048 bytes", [&](RawPeer& p) { p.writeRecord(0, longestRedeem); }, true},
        {"redemption of 2,049 bytes", [&](RawPeer& p) { p.writeRecord(0, tooLongRedeem); }, false},
        {"grant", [](RawPeer& p) { p.writeRecord(0, std::string_view(R"({"presentGrant":{"_0":"qmg1.abc"}})")); }, true},
        {"hello first", [](RawPeer& p) { p.writeRecord(0, std::string_view(R"({"hello":{"name":"x","version":1}})")); }, false},
        {"video record", [](RawPeer& p) { p.writeRecord(1, Bytes{1}); }, false},
        {"undecodable control", [](RawPeer& p) { p.writeRecord(0, std::string_view("{}")); }, false},
        {"handshake frame", [](RawPeer& p) { p.writeHandshake(ServerFinish{Bytes(64, 0)}); }, false},
        {"length 12,289", [](RawPeer& p) { p.transport->inject(Bytes{0, 0, 0x30, 0x01, 1}); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [server, peer] = acceptRaw(inviteClient());
        ASSERT_TRUE(server);
        EXPECT_TRUE(server->invitePairing());
        auto events = server->events();
        c.send(*peer);
        if (!c.delivered) {
            EXPECT_TRUE(endOf(events).is(ChannelError::Kind::malformed));
            continue;
        }
        auto event = nextEvent(events);
        ASSERT_TRUE(event);
        EXPECT_EQ(event->kind, ChannelEvent::Kind::control);
        // Anything further before the host finishes admission ends the channel.
        peer->writeRecord(0, std::string_view(R"({"ping":{"_0":1}})"));
        EXPECT_TRUE(endOf(events).is(ChannelError::Kind::malformed));
    }
}

TEST_F(SecureChannelTest, FinishedAdmissionRestoresTheOrdinaryRules) {
    auto [server, peer] = acceptRaw(inviteClient());
    ASSERT_TRUE(server);
    auto events = server->events();
    peer->writeRecord(0, std::string_view(R"({"presentGrant":{"_0":"qmg1.abc"}})"));
    ASSERT_TRUE(nextEvent(events));
    server->finishInviteAdmission();
    peer->writeRecord(0, std::string_view(R"({"notAMessage":{}})"));
    peer->writeRecord(1, Bytes(100000, 3));
    auto video = nextEvent(events);
    ASSERT_TRUE(video);
    EXPECT_EQ(video->bytes.size(), 100000u);

    // Finished before anything arrived: the first record already follows the ordinary rules.
    auto [early, earlyPeer] = acceptRaw(inviteClient());
    ASSERT_TRUE(early);
    early->finishInviteAdmission();
    auto earlyEvents = early->events();
    earlyPeer->writeRecord(2, Bytes(20000, 1));
    auto file = nextEvent(earlyEvents);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->kind, ChannelEvent::Kind::file);
}

TEST_F(SecureChannelTest, ClientWithInviteIdentityAppliesNoAdmissionRules) {
    RawPeer peer;
    auto attempt = SecureChannel::connect(peer.transport, inviteClient());
    ASSERT_TRUE(peer.serverHandshake(host));
    auto result = attempt->waitFor(kWait);
    ASSERT_TRUE(result && *result);
    auto events = (**result)->events();
    peer.writeRecord(1, Bytes(20000, 1));
    auto video = nextEvent(events);
    ASSERT_TRUE(video);
    EXPECT_EQ(video->bytes.size(), 20000u);
}

TEST_F(SecureChannelTest, PendingCountersFollowSendCompletions) {
    auto [server, peer] = acceptRaw(phone);
    ASSERT_TRUE(server);
    // The handshake's own frames settle first.
    for (int i = 0; i < 500 && server->pendingSendBytes() != 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(server->pendingSendBytes(), 0);
    peer->transport->holdCompletions(true);
    server->sendVideo(Bytes(1000, 1));
    EXPECT_EQ(server->pendingVideoBytes(), 1017);
    EXPECT_EQ(server->pendingSendBytes(), 1022);
    server->sendAudio(Bytes(10, 1));
    EXPECT_EQ(server->pendingVideoBytes(), 1017);
    EXPECT_EQ(server->pendingSendBytes(), 1022 + 10 + 22);
    server->sendFileChunks(std::vector<Bytes>{Bytes(100, 1), Bytes(200, 2)});
    EXPECT_EQ(server->pendingVideoBytes(), 1017);
    EXPECT_EQ(server->pendingSendBytes(), 1022 + 10 + 22 + 122 + 222);
    // A wait for room runs out while nothing is confirmed, and wakes as soon as it is.
    EXPECT_FALSE(server->waitForSendRoom(100, 50ms));
    EXPECT_TRUE(server->waitForSendRoom(1022 + 10 + 22 + 122 + 222, 0ms));
    auto waiting = std::async(std::launch::async, [&] {
        const auto start = std::chrono::steady_clock::now();
        const bool room = server->waitForSendRoom(0, 20s);
        return std::make_pair(room, std::chrono::steady_clock::now() - start);
    });
    std::this_thread::sleep_for(100ms);
    peer->transport->releaseCompletions();
    const auto [room, waited] = waiting.get();
    EXPECT_TRUE(room);
    EXPECT_LT(waited, 10s);
    EXPECT_EQ(server->pendingSendBytes(), 0);
    EXPECT_EQ(server->pendingVideoBytes(), 0);
}

TEST_F(SecureChannelTest, ReplyToAPeerThatLeavesItsAnswersUnreadClosesTheChannel) {
    auto [server, peer] = acceptRaw(phone);
    ASSERT_TRUE(server);
    for (int i = 0; i < 500 && server->pendingSendBytes() != 0; ++i) std::this_thread::sleep_for(1ms);
    auto events = server->events();
    peer->transport->holdCompletions(true);
    // Answers go out while the backlog is within the limit, however many there are.
    int answered = 0;
    while (server->pendingSendBytes() <= SecureChannel::replyBacklogLimit) {
        ASSERT_TRUE(server->sendReply(wire::msg::Pong{std::uint64_t(answered)}));
        ++answered;
    }
    EXPECT_GT(answered, 1000);
    // Past it, the next answer closes the channel instead of queueing.
    const auto before = server->pendingSendBytes();
    EXPECT_FALSE(server->sendReply(wire::msg::Pong{0}));
    EXPECT_EQ(server->pendingSendBytes(), before);
    EXPECT_TRUE(endOf(events).is(ChannelError::Kind::closed));
}

TEST_F(SecureChannelTest, ChannelWithoutHandshakeWritesNothing) {
    auto transport = std::make_shared<MemoryTransport>();
    auto channel = SecureChannel::create(transport);
    channel->send(wire::msg::Ping{});
    channel->sendVideo(Bytes(10, 1));
    EXPECT_EQ(transport->writtenSize(), 0u);
    EXPECT_EQ(channel->pendingSendBytes(), 0);
}

TEST_F(SecureChannelTest, SendThenCloseWaitsForTheDrainUpToItsLimit) {
    auto timing = SecureChannel::serverTiming();
    timing.drainLimit = 300ms;
    auto [server, peer] = acceptRaw(phone, timing);
    ASSERT_TRUE(server);
    peer->transport->holdCompletions(true);
    server->sendThenClose(wire::msg::Goodbye{});
    // The send never completes: the close waits, then happens anyway.
    EXPECT_FALSE(peer->transport->waitCancelled(150ms));
    EXPECT_TRUE(peer->transport->waitCancelled(3s));
    auto plaintext = peer->readPlaintext();
    ASSERT_TRUE(plaintext);
    EXPECT_EQ((*plaintext)[0], 0);

    // Completed at once: closed right after.
    auto [quick, quickPeer] = acceptRaw(phone);
    ASSERT_TRUE(quick);
    const auto began = std::chrono::steady_clock::now();
    quick->sendThenClose(wire::msg::Goodbye{});
    EXPECT_TRUE(quickPeer->transport->waitCancelled(1s));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 500ms);
}

TEST_F(SecureChannelTest, EventsReadLateOrTwice) {
    auto [server, peer] = acceptRaw(phone);
    ASSERT_TRUE(server);
    peer->writeRecord(1, Bytes{1});
    peer->writeRecord(1, Bytes{2});
    peer->transport->endStream();
    ASSERT_TRUE(peer->transport->waitCancelled());
    // Read for the first time after the end: queued events, then the failure.
    auto first = server->events();
    auto a = nextEvent(first);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->bytes, Bytes{1});
    // A second reader takes over; the first one ends.
    auto second = server->events();
    EXPECT_TRUE(endOf(first).is(ChannelError::Kind::closed));
    auto b = nextEvent(second);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->bytes, Bytes{2});
    EXPECT_TRUE(endOf(second).is(ChannelError::Kind::closed));
    EXPECT_TRUE(server->failure()->is(ChannelError::Kind::closed));
}

TEST_F(SecureChannelTest, WaitingTransportIsToleratedForTheGraceOnly) {
    auto timing = SecureChannel::serverTiming();
    timing.waitingGrace = 100ms;
    for (bool recovers : {true, false}) {
        auto peer = std::make_unique<RawPeer>();
        auto attempt = SecureChannel::accept(peer->transport, host, timing);
        ASSERT_TRUE(peer->clientHandshake(phone));
        auto result = attempt->waitFor(kWait);
        ASSERT_TRUE(result && *result);
        auto channel = **result;
        auto events = channel->events();
        const auto lost = std::make_error_code(std::errc::network_unreachable);
        peer->transport->report(TransportState::waiting(lost));
        if (recovers) peer->transport->report(TransportState::ready());
        auto end = events.nextFor(400ms);
        if (recovers) {
            EXPECT_FALSE(end.has_value());
            EXPECT_FALSE(channel->failure());
        } else {
            ASSERT_TRUE(end && !*end);
            EXPECT_EQ(end->error(), ChannelFailure(lost));
        }
    }
}

TEST_F(SecureChannelTest, CancellingConnectClosesTheChannel) {
    RawPeer peer;
    auto attempt = SecureChannel::connect(peer.transport, phone);
    ASSERT_TRUE(peer.readHandshake());  // the commit
    attempt->cancel();
    auto result = attempt->waitFor(kWait);
    ASSERT_TRUE(result && !*result);
    EXPECT_TRUE(peer.transport->waitCancelled());
}

TEST_F(SecureChannelTest, ConcurrentSendersKeepCounterOrder) {
    auto [client, server] = openPair(phone, host);
    ASSERT_TRUE(client && server);
    auto events = server->events();
    constexpr int perThread = 300;
    std::vector<std::thread> senders;
    for (std::uint8_t t = 0; t < 3; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) client->sendFileData(Bytes{t, std::uint8_t(i)});
        });
    }
    for (auto& s : senders) s.join();
    int seen[3] = {0, 0, 0};
    for (int i = 0; i < 3 * perThread; ++i) {
        auto event = nextEvent(events);
        ASSERT_TRUE(event) << event.error().describe();
        const auto t = event->bytes[0];
        EXPECT_EQ(event->bytes[1], std::uint8_t(seen[t]++));
    }
    EXPECT_FALSE(server->failure());
}

TEST_F(SecureChannelTest, SlowConsumerStopsReadingInsteadOfBuffering) {
    auto [server, peer] = acceptRaw(phone);
    ASSERT_TRUE(server);
    const Bytes chunk(1 << 20, 5);
    constexpr int chunks = 48;
    for (int i = 0; i < chunks; ++i) peer->writeRecord(1, chunk);
    // Nobody reads: the channel stops taking bytes once about 32 MiB wait.
    auto events = server->events();
    std::size_t before = peer->transport->inboundSize();
    for (;;) {
        std::this_thread::sleep_for(50ms);
        const std::size_t now = peer->transport->inboundSize();
        if (now == before) break;
        before = now;
    }
    EXPECT_GT(before, 8u << 20);
    int received = 0;
    while (received < chunks) {
        auto event = nextEvent(events);
        ASSERT_TRUE(event) << event.error().describe();
        EXPECT_EQ(event->bytes.size(), chunk.size());
        ++received;
    }
    EXPECT_FALSE(server->failure());
}

}  // namespace
}  // namespace qm::channel
