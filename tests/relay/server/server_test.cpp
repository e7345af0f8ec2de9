#include "relay/server/server.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "tests/relay/client/test_link.h"
#include "tests/relay/server/test_tls.h"
#include "tests/relay/support/test_pki.h"
#include "tests/support/test_env.h"
#include "tests/support/checkout_dirs.h"

namespace qm::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Waits (bounded) until the server's counters satisfy `done`; the server runs on its own thread.
template <typename Pred>
bool eventually(const RunningRelay& relay, Pred done) {
    for (int i = 0; i < 500; ++i) {
        if (done(relay.stats())) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

struct Pair {
    TestLink host, client;
    Pair(asio::io_context& io, std::uint16_t port, const std::string& room) : host(io), client(io) {
        EXPECT_FALSE(host.open(port, room, "host"));
        EXPECT_FALSE(client.open(port, room, "client"));
        for (auto* link : {&host, &client}) {
            auto ready = link->read();
            EXPECT_FALSE(ready.error) << ready.error.message();
            EXPECT_TRUE(ready.text);
            EXPECT_EQ(ready.data, "ready");
        }
    }
};

TEST(RelayServer, JoinsOppositeRolesAndForwardsBinaryUnchangedInOrder) {
    RunningRelay relay(loopback_settings());
    ASSERT_TRUE(relay.ok()) << relay.error();
    asio::io_context io;
    Pair pair(io, relay.port(), "Zm9vYmFyYmF6cXV4cXV1eHF1dXhxdXV4cXV1eHF1dXg");

    std::string big(1 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + 7);
    const std::vector<std::string> messages = {"", std::string("\x00\xff\x01", 3), "ready", big, "last"};
    for (const auto& m : messages) ASSERT_FALSE(pair.host.send(m));
    for (const auto& m : messages) {
        auto got = pair.client.read();
        ASSERT_FALSE(got.error) << got.error.message();
        EXPECT_FALSE(got.text);
        EXPECT_EQ(got.data, m);
    }
    // Text from a link is not passed on; the next binary message still is, in both directions.
    ASSERT_FALSE(pair.client.send("chatter", true));
    ASSERT_FALSE(pair.client.send("back"));
    auto back = pair.host.read();
    EXPECT_FALSE(back.text);
    EXPECT_EQ(back.data, "back");
    EXPECT_EQ(relay.stats().rooms, 1u);
}

TEST(RelayServer, KeepsRoomsApartAndWaitsForTheOppositeRole) {
    RunningRelay relay(loopback_settings());
    ASSERT_TRUE(relay.ok());
    asio::io_context io;
    TestLink a(io), b(io), c(io);
    ASSERT_FALSE(a.open(relay.port(), "room-one", "host"));
    ASSERT_FALSE(b.open(relay.port(), "room-two", "client"));  // another room
    ASSERT_FALSE(c.open(relay.port(), "room-two", "client"));  // same role: replaces b, no join
    ASSERT_TRUE(eventually(relay, [](auto s) { return s.links == 2 && s.rooms == 2; }));
    // Nobody was told "ready": a waiting link hears nothing but our keep-alive.
    auto nothing = a.read(std::chrono::milliseconds(200));
    EXPECT_EQ(nothing.error, asio::error::timed_out);
    // Binary sent while waiting is dropped rather than kept for later.
    TestLink d(io);
    ASSERT_FALSE(d.open(relay.port(), "room-three", "host"));
    ASSERT_FALSE(d.send("early"));
    ASSERT_TRUE(eventually(relay, [](auto s) { return s.dropped == 1; }));
}

TEST(RelayServer, NewerLinkReplacesTheOlderWithReasonReplaced) {
    RunningRelay relay(loopback_settings());
    ASSERT_TRUE(relay.ok());
    asio::io_context io;
    TestLink older(io), newer(io), client(io);
    ASSERT_FALSE(older.open(relay.port(), "room", "host"));
    ASSERT_FALSE(newer.open(relay.port(), "room", "host"));
    auto end = older.read();
    EXPECT_EQ(end.error, websocket::error::closed);
    EXPECT_EQ(older.reason().reason, "Replaced");

    ASSERT_FALSE(client.open(relay.port(), "room", "client"));
    EXPECT_EQ(newer.read().data, "ready");
    EXPECT_EQ(client.read().data, "ready");
    ASSERT_FALSE(client.send("to the newer host"));
    EXPECT_EQ(newer.read().data, "to the newer host");
    EXPECT_EQ(relay.stats().replaced, 1u);
}

TEST(RelayServer, ReplacingAJoinedLinkClosesItsPartnerWhichCanRejoin) {
    RunningRelay relay(loopback_settings());
    ASSERT_TRUE(relay.ok());
    asio::io_context io;
    auto pair = std::make_unique<Pair>(io, relay.port(), "room");
    TestLink again(io);
    ASSERT_FALSE(again.open(relay.port(), "room", "client"));
    EXPECT_EQ(pair->client.read().error, websocket::error::closed);
    EXPECT_EQ(pair->client.reason().reason, "Replaced");
    EXPECT_EQ(pair->host.read().error, websocket::error::closed);
    EXPECT_NE(pair->host.reason().reason, "Replaced");  // it was not replaced, it may come back at once

    TestLink host(io);
    ASSERT_FALSE(host.open(relay.port(), "room", "host"));
    EXPECT_EQ(host.read().data, "ready");
    EXPECT_EQ(again.read().data, "ready");
}

TEST(RelayServer, LastMessageBeforeALeaveStillArrivesThenThePartnerIsClosed) {
    RunningRelay relay(loopback_settings());
    ASSERT_TRUE(relay.ok());
    asio::io_context io;
    Pair pair(io, relay.port(), "room");
    ASSERT_FALSE(pair.host.send("goodbye"));
    ASSERT_FALSE(pair.host.close());
    EXPECT_EQ(pair.client.read().data, "goodbye");
    EXPECT_EQ(pair.client.read().error, websocket::error::closed);
    ASSERT_TRUE(eventually(relay, [](auto s) { return s.links == 0 && s.rooms == 0; }));
}

TEST(RelayServer, AnswersPings) {
    RunningRelay relay(loopback_settings());
    ASSERT_TRUE(relay.ok());
    asio::io_context io;
    TestLink link(io);
    ASSERT_FALSE(link.open(relay.port(), "room", "host"));
    ASSERT_FALSE(link.ping());
    // The pong is a control frame; a short read lets it be processed.
    link.read(std::chrono::milliseconds(100));
    EXPECT_GE(link.pongs(), 1);
}

TEST(RelayServer, RefusesUpgradesItCannotPlace) {
    RunningRelay relay(loopback_settings());
    ASSERT_TRUE(relay.ok());
    asio::io_context io;
    struct Case {
        const char* room;
        const char* role;
        const char* path;
        http::status expected;
    };
    const Case cases[] = {
        {"room", "host", "/v1/other", http::status::not_found},
        {"", "host", "/v1/desktop-relay", http::status::unauthorized},
        {"room", "", "/v1/desktop-relay", http::status::bad_request},
        {"room", "viewer", "/v1/desktop-relay", http::status::bad_request},
    };
    for (const auto& c : cases) {
        TestLink link(io);
        auto ec = link.open(relay.port(), c.room, c.role, c.path);
        EXPECT_EQ(ec, websocket::error::upgrade_declined) << c.path << " " << c.role;
    }
    // A plain GET is told to upgrade.
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), relay.port()));
    http::request<http::empty_body> get(http::verb::get, "/v1/desktop-relay", 11);
    get.set(http::field::host, "127.0.0.1");
    http::write(socket, get);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    EXPECT_EQ(response.result(), http::status::upgrade_required);
    EXPECT_EQ(relay.stats().refused, std::size(cases) + 1);
}

TEST(RelayServer, OversizedMessageEndsTheLinkAndItsRoom) {
    auto settings = loopback_settings();
    settings.max_message = 1024;
    RunningRelay relay(settings);
    ASSERT_TRUE(relay.ok());
    asio::io_context io;
    Pair pair(io, relay.port(), "room");
    ASSERT_FALSE(pair.host.send(std::string(1024, 'a')));
    EXPECT_EQ(pair.client.read().data.size(), 1024u);
    pair.host.send(std::string(1025, 'b'));
    auto end = pair.host.read();
    EXPECT_EQ(end.error, websocket::error::closed);
    EXPECT_EQ(pair.host.reason().code, websocket::close_code::too_big);
    EXPECT_EQ(pair.client.read().error, websocket::error::closed);

    // The limit is the whole message's, however many pieces it comes in; the partner gets none.
    Pair pieces(io, relay.port(), "pieces");
    ASSERT_FALSE(pieces.host.send_piece(std::string(600, 'c'), false));
    pieces.host.send_piece(std::string(600, 'd'), true);
    EXPECT_EQ(pieces.host.read().error, websocket::error::closed);
    EXPECT_EQ(pieces.host.reason().code, websocket::close_code::too_big);
    auto partner = pieces.client.read();
    EXPECT_EQ(partner.error, websocket::error::closed) << partner.data.size() << " bytes";
}

TEST(RelayServer, DropsHalfOpenAndSilentConnections) {
    auto settings = loopback_settings();
    settings.idle_timeout = std::chrono::milliseconds(300);
    settings.handshake_timeout = std::chrono::milliseconds(300);
    RunningRelay relay(settings);
    ASSERT_TRUE(relay.ok());
    asio::io_context io;

    // Upgraded, then never a byte again (not even answers to the server's pings).
    tcp::socket upgraded(io);
    upgraded.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), relay.port()));
    http::request<http::empty_body> request(http::verb::get, "/v1/desktop-relay", 11);
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::connection, "upgrade");
    request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    request.set(http::field::sec_websocket_version, "13");
    request.set(http::field::authorization, "Bearer silent-room");
    request.set("X-Quillmere-Role", "host");
    http::write(upgraded, request);
    beast::flat_buffer buffer;
    http::response<http::empty_body> response;
    http::read(upgraded, buffer, response);
    ASSERT_EQ(response.result(), http::status::switching_protocols);
    ASSERT_TRUE(eventually(relay, [](auto s) { return s.links == 1; }));

    // Connected, and never sent a request.
    tcp::socket mute(io);
    mute.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), relay.port()));

    // Both end: reading them reaches the end of the stream (after any pings).
    for (auto* socket : {&upgraded, &mute}) {
        boost::system::error_code ec;
        char scratch[256];
        while (!ec) socket->read_some(asio::buffer(scratch), ec);
        EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    }
    EXPECT_TRUE(eventually(relay, [](auto s) { return s.links == 0; }));

    // A link that answers pings stays, even when it sends nothing of its own.
    TestLink live(io);
    ASSERT_FALSE(live.open(relay.port(), "live-room", "host"));
    // Over three idle limits pass; the read answers the server's pings and only ends when
    // our own limit runs out, not because the server closed the link.
    auto heard = live.read(std::chrono::milliseconds(1000));
    EXPECT_EQ(heard.error, asio::error::timed_out);
}

// Sends `count` numbered messages ("N:payload") from `link` on a thread of its own, counting
// those whose write completed.
std::thread send_numbered(TestLink& link, int count, const std::string& payload, std::atomic<int>& sent) {
    return std::thread([&link, count, &payload, &sent] {
        for (int i = 0; i < count; ++i) {
            if (link.send(std::to_string(i) + ":" + payload)) return;
            ++sent;
        }
    });
}

// Until `figure` stops growing (at most two seconds): the relay no longer takes from a sender.
void wait_until_steady(const std::function<std::uint64_t()>& figure) {
    std::uint64_t before = 0;
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto now = figure();
        if (i > 5 && now == before) break;
        before = now;
    }
}

TEST(RelayServer, SlowReaderHoldsBackItsPartnerWithoutLosingOrder) {
    auto settings = loopback_settings();
    settings.queue_limit = 64 * 1024;
    RunningRelay relay(settings);
    ASSERT_TRUE(relay.ok());
    // Each side on its own io_context so the sender can run while the reader waits.
    asio::io_context host_io, client_io;
    TestLink host(host_io), client(client_io);
    ASSERT_FALSE(host.open(relay.port(), "room", "host"));
    ASSERT_FALSE(client.open(relay.port(), "room", "client"));
    ASSERT_EQ(host.read().data, "ready");
    ASSERT_EQ(client.read().data, "ready");

    const int count = 2000;
    const std::string payload(16 * 1024, 'x');  // 32 MiB in all, far beyond socket buffers
    std::atomic<int> sent{0};
    std::thread sender = send_numbered(host, count, payload, sent);
    // While nobody reads, the relay stops taking from the sender instead of queueing it all.
    wait_until_steady([&] { return relay.stats().forwarded; });
    EXPECT_LT(relay.stats().forwarded, static_cast<std::uint64_t>(count));
    EXPECT_LT(sent.load(), count);

    for (int i = 0; i < count; ++i) {
        auto got = client.read();
        if (got.error) {
            ADD_FAILURE() << i << ": " << got.error.message() << " sent " << sent.load() << " forwarded "
                          << relay.stats().forwarded;
            break;
        }
        ASSERT_EQ(got.data.substr(0, got.data.find(':')), std::to_string(i));
    }
    sender.join();
    EXPECT_EQ(sent.load(), count);
}

// With the relay's own settings, a reader that stops reading holds its sender back after a
// little: what the relay took from the sender and has not handed to the reader (its queue and
// its socket's unsent bytes) stays within a few tens of kilobytes, the sender's writes stop
// completing, and everything arrives in order once the reader reads again.
TEST(RelayServer, SlowReaderLeavesLittleWaitingInTheRelay) {
    const auto settings = loopback_settings();
    RunningRelay relay(settings);
    ASSERT_TRUE(relay.ok());
    asio::io_context host_io, client_io;
    TestLink host(host_io), client(client_io);
    client.set_receive_buffer(32 * 1024);
    ASSERT_FALSE(host.open(relay.port(), "room", "host"));
    ASSERT_FALSE(client.open(relay.port(), "room", "client"));
    ASSERT_EQ(host.read().data, "ready");
    ASSERT_EQ(client.read().data, "ready");

    const int count = 400;
    const std::size_t message = 16 * 1024;
    const std::string payload(message, 'x');
    std::atomic<int> sent{0};
    std::thread sender = send_numbered(host, count, payload, sent);
    wait_until_steady([&] { return relay.stats().forwarded_bytes; });
    const auto held = relay.stats();
    const int sent_then = sent.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(sent.load(), sent_then) << "the sender's writes go on completing";
    EXPECT_LT(sent_then, count);
    // The queue stops at its limit and one message past it.
    EXPECT_LE(held.queued_peak, settings.queue_limit + message + 64);
    // Besides the queue, the relay's socket keeps its unsent limit and what the reader's small
    // window took; a kernel buffer that absorbs the backlog is megabytes here.
    EXPECT_LE(held.forwarded_bytes - held.queued_bytes, 3 * qm::relay::unsent_limit)
        << "forwarded " << held.forwarded_bytes << ", queued " << held.queued_bytes;
    std::printf("held back after %llu bytes: %llu queued, the rest sent or unsent in the socket\n",
                static_cast<unsigned long long>(held.forwarded_bytes),
                static_cast<unsigned long long>(held.queued_bytes));

    for (int i = 0; i < count; ++i) {
        auto got = client.read();
        if (got.error) {
            ADD_FAILURE() << i << ": " << got.error.message();
            break;
        }
        ASSERT_EQ(got.data.substr(0, got.data.find(':')), std::to_string(i));
    }
    sender.join();
    EXPECT_EQ(sent.load(), count);
}

// A host link of `room` over a bare socket, which sends one binary message as one frame and
// writes its bytes as slowly as the test likes: the relay then reads them in small pieces.
struct SlowSender {
    asio::io_context io;
    tcp::socket socket{io};

    bool open(std::uint16_t port, const std::string& room) {
        boost::system::error_code ec;
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        if (ec) return false;
        socket.set_option(tcp::no_delay(true));
        const std::string request = desktop_relay_upgrade(room);
        asio::write(socket, asio::buffer(request), ec);
        beast::flat_buffer buffer;
        beast::http::response<beast::http::empty_body> response;
        beast::http::read(socket, buffer, response, ec);
        return !ec && response.result_int() == 101;
    }
    // A binary frame's header announcing `size` bytes, masked with a key of zeros.
    bool begin(std::uint64_t size) {
        std::string header = {'\x82', '\xff'};
        for (int shift = 56; shift >= 0; shift -= 8) header.push_back(static_cast<char>(size >> shift));
        header.append(4, '\0');
        return write(header);
    }
    bool write(std::string_view bytes) {
        boost::system::error_code ec;
        asio::write(socket, asio::buffer(bytes.data(), bytes.size()), ec);
        return !ec;
    }
};

// What the process's heap holds now, small blocks and large alike.
std::size_t heap_in_use() {
    const auto info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Messages that arrive a little at a time toward readers that stop reading: every piece the
// relay reads is far smaller than the room its read asked for, and what the relay holds for them
// is counted against its memory budget as the memory it is (the queue's buffers whole, not only
// the bytes in them), and stays near the bytes queued.
TEST(RelayServer, WhatTheQueueHoldsForPiecesReadALittleAtATimeIsCountedAsTheMemoryItTakes) {
    const auto settings = loopback_settings();
    RunningRelay relay(settings);
    ASSERT_TRUE(relay.ok());
    constexpr int rooms = 8;
    std::vector<std::unique_ptr<SlowSender>> senders;
    std::vector<std::unique_ptr<asio::io_context>> ios;
    std::vector<std::unique_ptr<TestLink>> readers;
    for (int i = 0; i < rooms; ++i) {
        const auto room = "room-" + std::to_string(i);
        senders.push_back(std::make_unique<SlowSender>());
        ASSERT_TRUE(senders.back()->open(relay.port(), room));
        ios.push_back(std::make_unique<asio::io_context>());
        readers.push_back(std::make_unique<TestLink>(*ios.back()));
        readers.back()->set_receive_buffer(32 * 1024);
        ASSERT_FALSE(readers.back()->open(relay.port(), room, "client"));
        ASSERT_EQ(readers.back()->read().data, "ready");
        ASSERT_TRUE(senders.back()->begin(1u << 20));
    }
    const auto before = heap_in_use();
    // A kilobyte a room every millisecond: past what the readers' windows and the relay's sockets
    // take, the rest waits in the relay's queues until they are full.
    const std::string chunk(1024, 'x');
    for (int round = 0; round < 400; ++round) {
        for (auto& sender : senders) ASSERT_TRUE(sender->write(chunk));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    wait_until_steady([&] { return relay.stats().forwarded_bytes; });
    const auto held = relay.stats();
    const auto heap = heap_in_use();
    const auto taken = heap - std::min(heap, before);
    const auto counted = held.queued_bytes + held.reading_bytes;
    std::printf("%d rooms: %llu bytes passed on, %llu counted (reading %llu); the heap grew %zu\n", rooms,
                static_cast<unsigned long long>(held.forwarded_bytes), static_cast<unsigned long long>(counted),
                static_cast<unsigned long long>(held.reading_bytes), taken);
    EXPECT_GE(held.queued_bytes, rooms * 8 * 1024) << "nothing waited in the queues";
    // Buffers that fit what they hold: the queues' bytes and little more.
    EXPECT_LE(counted, 2 * rooms * settings.queue_limit);
    // What the heap took beyond that is the links' and sockets' own.
    EXPECT_LE(taken, counted + rooms * 32 * 1024) << "the relay holds memory its budget does not count";
}

// A reader whose road carries 400 KB a second (it reads at that pace), a sender that sends as
// fast as it can: what the relay has taken from the sender and the reader has not read yet (its
// queue, its socket toward the reader, what its kernel received from the sender and it has not
// read) stays within about a quarter of a second of the reader's road, and the rest of the
// backlog waits in the sender's own socket, where the sender counts it.
TEST(RelayServer, WhatWaitsInTheRelayForASlowReaderIsAFractionOfASecondOfItsRoad) {
    const auto settings = loopback_settings();
    RunningRelay relay(settings);
    ASSERT_TRUE(relay.ok());
    asio::io_context host_io, client_io;
    TestLink host(host_io), client(client_io);
    client.set_receive_buffer(32 * 1024);
    ASSERT_FALSE(host.open(relay.port(), "room", "host"));
    ASSERT_FALSE(client.open(relay.port(), "room", "client"));
    ASSERT_EQ(host.read().data, "ready");
    ASSERT_EQ(client.read().data, "ready");

    const int count = 1000;
    const std::string payload(16 * 1024, 'x');
    std::atomic<int> sent{0};
    std::thread sender = send_numbered(host, count, payload, sent);
    const double rate = 400e3;
    const auto start = std::chrono::steady_clock::now();
    std::size_t received = 0, most_held = 0;
    long long most_unsent = 0;
    int i = 0;
    for (; i < count && std::chrono::steady_clock::now() - start < std::chrono::seconds(3); ++i) {
        auto got = client.read();
        ASSERT_FALSE(got.error) << i << ": " << got.error.message();
        ASSERT_EQ(got.data.substr(0, got.data.find(':')), std::to_string(i));
        received += got.data.size();
        std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<long long>(received / rate * 1e6)));
        if (std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) continue;
        // Sent less what the sender's kernel still holds, the message on its way aside.
        const auto taken =
            static_cast<long long>(sent.load()) * static_cast<long long>(payload.size() + 4) - host.unacknowledged();
        most_held = std::max(most_held, static_cast<std::size_t>(std::max(0LL, taken - static_cast<long long>(received))));
        most_unsent = std::max<long long>(most_unsent, host.unacknowledged());
    }
    std::printf("a reader at %.0f KB/s: the relay held at most %zu bytes for it, the sender's socket %lld unacknowledged\n",
                rate / 1e3, most_held, most_unsent);
    // A quarter of a second of the road, and the reader's own small window.
    EXPECT_LE(most_held, static_cast<std::size_t>(rate / 4) + 128 * 1024);
    EXPECT_GE(most_unsent, 256 * 1024) << "the backlog did not reach the sender";
    for (; i < count; ++i) {
        auto got = client.read();
        ASSERT_FALSE(got.error) << i << ": " << got.error.message();
        ASSERT_EQ(got.data.substr(0, got.data.find(':')), std::to_string(i));
    }
    sender.join();
    EXPECT_EQ(sent.load(), count);
}

// A patterned message of `size` bytes, so that a piece out of place or lost shows.
std::string patterned(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + seed) ^ (i >> 13));
    return out;
}

// A message far larger than the queue passes on in pieces as it arrives: toward a reader that
// stops reading, the relay holds about its queue limit and its socket's unsent limit of it, and
// the rest waits in the sender's own socket; once the reader reads, every byte arrives in order.
TEST(RelayServer, AMessageFarLargerThanTheQueuePassesOnInPiecesHoldingTheSenderBack) {
    auto settings = loopback_settings();
    // Larger than what the kernel's buffers on both ends of the sender's connection take in.
    const std::size_t large = 16u << 20;
    settings.max_message = 2 * large;
    RunningRelay relay(settings);
    ASSERT_TRUE(relay.ok());
    asio::io_context host_io, client_io;
    TestLink host(host_io), client(client_io);
    client.set_receive_buffer(32 * 1024);
    ASSERT_FALSE(host.open(relay.port(), "room", "host"));
    ASSERT_FALSE(client.open(relay.port(), "room", "client"));
    ASSERT_EQ(host.read().data, "ready");
    ASSERT_EQ(client.read().data, "ready");

    const std::vector<std::string> messages = {patterned(large, 7), "between", patterned(700 * 1024, 3)};
    std::atomic<int> sent{0};
    std::thread sender([&] {
        for (const auto& m : messages) {
            if (host.send(m)) return;
            ++sent;
        }
    });
    // What the relay has taken from the sender: passed on (queued, in its socket or the reader's
    // window) and in its read buffers.
    auto taken = [&] {
        const auto st = relay.stats();
        return st.forwarded_bytes + st.reading_bytes;
    };
    wait_until_steady(taken);
    const auto held = relay.stats();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(taken(), held.forwarded_bytes + held.reading_bytes) << "the relay goes on taking";
    EXPECT_EQ(sent.load(), 0) << "the first message's write completed while nobody read";
    // The backlog waits in the sender's own socket, where a sender can count it.
    const int unsent = host.unsent();
    EXPECT_GE(unsent, 1 << 20);
    std::printf("held back in the first message: %llu bytes passed on, %llu queued (peak %llu), %llu in read buffers; "
                "%d unsent in the sender's socket\n",
                static_cast<unsigned long long>(held.forwarded_bytes),
                static_cast<unsigned long long>(held.queued_bytes),
                static_cast<unsigned long long>(held.queued_peak),
                static_cast<unsigned long long>(held.reading_bytes), unsent);
    // The queue keeps to its limit and one least read past it, in buffers at most half again
    // larger than their bytes, and the message never sits whole in a read buffer.
    EXPECT_LE(held.queued_peak, (settings.queue_limit + 4 * 1024) * 3 / 2 + 64);
    EXPECT_LE(held.reading_bytes, settings.queue_limit);
    // Besides its queue, the relay's socket keeps its unsent limit and the reader's small window.
    EXPECT_LE(held.forwarded_bytes - held.queued_bytes, 3 * qm::relay::unsent_limit);
    EXPECT_LE(held.forwarded_bytes + held.reading_bytes, settings.queue_limit + 4 * qm::relay::unsent_limit);

    for (const auto& m : messages) {
        auto got = client.read();
        ASSERT_FALSE(got.error) << got.error.message();
        EXPECT_FALSE(got.text);
        ASSERT_EQ(got.data.size(), m.size());
        EXPECT_TRUE(got.data == m) << "a message of " << m.size() << " bytes arrived changed";
    }
    sender.join();
    EXPECT_EQ(sent.load(), 3);
    EXPECT_EQ(relay.stats().forwarded, 3u);
}

// A message begun while its sender was alone is not passed on, not even its rest once a partner
// came: that would reach the partner as a message of its own. The next message is.
TEST(RelayServer, APartnerArrivingInTheMiddleOfAMessageGetsNoneOfIt) {
    RunningRelay relay(loopback_settings());
    ASSERT_TRUE(relay.ok());
    asio::io_context io;
    TestLink host(io), client(io);
    ASSERT_FALSE(host.open(relay.port(), "room", "host"));
    ASSERT_TRUE(eventually(relay, [](auto s) { return s.links == 1; }));
    ASSERT_FALSE(host.send_piece(std::string(10000, 'a'), false));
    ASSERT_TRUE(eventually(relay, [](auto s) { return s.dropped == 1; }));
    ASSERT_FALSE(client.open(relay.port(), "room", "client"));
    EXPECT_EQ(host.read().data, "ready");
    EXPECT_EQ(client.read().data, "ready");
    ASSERT_FALSE(host.send_piece(std::string(10000, 'b'), false));
    ASSERT_FALSE(host.send_piece("tail", true));
    ASSERT_FALSE(host.send("whole"));
    auto got = client.read();
    ASSERT_FALSE(got.error) << got.error.message();
    EXPECT_EQ(got.data, "whole");
    EXPECT_EQ(relay.stats().forwarded, 1u);
}

// A sender that goes in the middle of a message, with a close or without one, leaves its partner
// no part of it: the partner's message ends unfinished in the close "Partner left".
TEST(RelayServer, ASenderGoingInTheMiddleOfAMessageLeavesItsPartnerNoneOfIt) {
    RunningRelay relay(loopback_settings());
    ASSERT_TRUE(relay.ok());
    for (const bool with_close : {true, false}) {
        SCOPED_TRACE(with_close ? "close frame" : "connection dropped");
        asio::io_context io;
        auto pair = std::make_unique<Pair>(io, relay.port(), "room");
        // Less than the relay takes before it holds the sender back, so that the close is read.
        ASSERT_FALSE(pair->host.send_piece(std::string(40 * 1024, 'h'), false));
        ASSERT_TRUE(eventually(relay, [](auto s) { return s.forwarded_bytes > 0; }));
        if (with_close) {
            EXPECT_FALSE(pair->host.close());
        } else {
            pair->host.drop();
        }
        auto end = pair->client.read();
        EXPECT_EQ(end.error, websocket::error::closed) << end.error.message() << ", " << end.data.size() << " bytes";
        EXPECT_EQ(pair->client.reason().reason, "Partner left");
        pair.reset();
        ASSERT_TRUE(eventually(relay, [](auto s) { return s.links == 0 && s.queued_bytes == 0; }));
    }
}

TEST(RelayServer, APartnerGoingOrReplacedInTheMiddleOfAMessageEndsItsSenderAndNoOneHearsTheRest) {
    RunningRelay relay(loopback_settings());
    ASSERT_TRUE(relay.ok());
    asio::io_context io;
    {
        // The reader leaves: the sender is closed, what it goes on sending is dropped.
        Pair pair(io, relay.port(), "leaving");
        ASSERT_FALSE(pair.host.send_piece(std::string(5000, 'a'), false));
        ASSERT_FALSE(pair.client.close());
        pair.host.send_piece(std::string(5000, 'b'), true);
        EXPECT_EQ(pair.host.read().error, websocket::error::closed);
        EXPECT_EQ(pair.host.reason().reason, "Partner left");
    }
    // The reader is replaced: it is closed "Replaced" with no part of the message, the sender
    // "Partner replaced", and the newcomer hears nothing of the message's rest: "ready" first.
    Pair pair(io, relay.port(), "replaced");
    ASSERT_FALSE(pair.host.send_piece(std::string(5000, 'a'), false));
    ASSERT_TRUE(eventually(relay, [](auto s) { return s.forwarded_bytes >= 5000; }));
    TestLink newer(io);
    ASSERT_FALSE(newer.open(relay.port(), "replaced", "client"));
    auto old = pair.client.read();
    EXPECT_EQ(old.error, websocket::error::closed) << old.data.size() << " bytes";
    EXPECT_EQ(pair.client.reason().reason, "Replaced");
    pair.host.send_piece(std::string(5000, 'b'), true);
    EXPECT_EQ(pair.host.read().error, websocket::error::closed);
    EXPECT_EQ(pair.host.reason().reason, "Partner replaced");
    TestLink host(io);
    ASSERT_FALSE(host.open(relay.port(), "replaced", "host"));
    EXPECT_EQ(host.read().data, "ready");
    EXPECT_EQ(newer.read().data, "ready");
    ASSERT_FALSE(host.send("fresh"));
    EXPECT_EQ(newer.read().data, "fresh");
}

// Between a message's pieces: a ping (answered), a message the other way, and before it a text
// message in pieces (not passed on). The message arrives whole.
TEST(RelayServer, ControlFramesAndTheOtherWayBetweenAMessagesPiecesLeaveItWhole) {
    RunningRelay relay(loopback_settings());
    ASSERT_TRUE(relay.ok());
    asio::io_context io;
    Pair pair(io, relay.port(), "room");
    ASSERT_FALSE(pair.host.send_piece("chatter ", false, true));
    ASSERT_FALSE(pair.host.send_piece("in text", true, true));
    const auto whole = patterned(200 * 1024, 11);
    ASSERT_FALSE(pair.host.send_piece(std::string_view(whole).substr(0, 70000), false));
    ASSERT_FALSE(pair.host.ping());
    ASSERT_FALSE(pair.client.send("the other way"));
    ASSERT_FALSE(pair.host.send_piece(std::string_view(whole).substr(70000, 1), false));
    ASSERT_FALSE(pair.host.send_piece({}, false));
    auto back = pair.host.read();
    EXPECT_EQ(back.data, "the other way");
    ASSERT_FALSE(pair.host.send_piece(std::string_view(whole).substr(70001), true));
    auto got = pair.client.read();
    ASSERT_FALSE(got.error) << got.error.message();
    EXPECT_FALSE(got.text);
    EXPECT_TRUE(got.data == whole) << got.data.size() << " bytes";
    ASSERT_FALSE(pair.host.send("next"));
    EXPECT_EQ(pair.client.read().data, "next");
    // The pong went before what the partner sent after it.
    ASSERT_FALSE(pair.client.send("after the pong"));
    EXPECT_EQ(pair.host.read().data, "after the pong");
    EXPECT_GE(pair.host.pongs(), 1);
}

TEST(RelayServer, HoldsThousandsOfIdleLinksOnOneThread) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    const int links = 2000;
    if (limit.rlim_cur < 2 * links + 200) GTEST_SKIP() << "needs " << 2 * links + 200 << " descriptors";

    RunningRelay relay(loopback_settings());
    ASSERT_TRUE(relay.ok());
    asio::io_context io;
    std::vector<std::unique_ptr<TestLink>> idle;
    for (int i = 0; i < links; ++i) {
        idle.push_back(std::make_unique<TestLink>(io));
        ASSERT_FALSE(idle.back()->open(relay.port(), "idle-" + std::to_string(i), i % 2 ? "host" : "client"));
    }
    ASSERT_TRUE(eventually(relay, [&](auto s) { return s.links == links && s.rooms == links; }));
    Pair pair(io, relay.port(), "busy-room");
    ASSERT_FALSE(pair.client.send("through"));
    EXPECT_EQ(pair.host.read().data, "through");
}

TEST(RelayServer, ServesTlsWithTheGivenCertificate) {
    TempDir dir;
    auto pki = make_test_pki(dir.path());
    ASSERT_TRUE(pki.ok);
    auto settings = loopback_settings();
    settings.certificate_file = pki.cert_file;
    settings.key_file = pki.key_file;
    RunningRelay relay(settings);
    ASSERT_TRUE(relay.ok()) << relay.error();

    asio::ssl::context trust(asio::ssl::context::tls_client);
    trust.set_verify_mode(asio::ssl::verify_peer);
    trust.load_verify_file(pki.ca_file);
    asio::io_context io;
    TestLink host(io, &trust), client(io, &trust);
    ASSERT_FALSE(host.open(relay.port(), "tls-room", "host", "/v1/desktop-relay", "127.0.0.1"));
    ASSERT_FALSE(client.open(relay.port(), "tls-room", "client", "/v1/desktop-relay", "127.0.0.1"));
    EXPECT_EQ(host.read().data, "ready");
    EXPECT_EQ(client.read().data, "ready");
    ASSERT_FALSE(client.send(std::string(100000, 'z')));
    EXPECT_EQ(host.read().data, std::string(100000, 'z'));

    // A client that does not trust the test CA is turned away by its own verification.
    asio::ssl::context strict(asio::ssl::context::tls_client);
    strict.set_verify_mode(asio::ssl::verify_peer);
    TestLink stranger(io, &strict);
    EXPECT_TRUE(stranger.open(relay.port(), "tls-room", "host"));
}

// TLS links move from the thread that read their upgrade to their room's thread: many at once,
// from several clients, on a relay of many threads, each pair still meets and talks, and the
// relay's threads end cleanly when it stops (state left shared between the two threads shows
// as heap corruption, caught by the allocator as a thread exits or by the sanitizer).
TEST(RelayServer, ManyTlsLinksMovingBetweenThreadsAtOnceMeetTalkAndStopCleanly) {
    TestTls tls_files;
    ASSERT_TRUE(tls_files.pki.ok);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto settings = loopback_settings();
        settings.threads = 8;
        tls_files.serve(settings);
        RunningRelay relay(settings);
        ASSERT_TRUE(relay.ok()) << relay.error();
        constexpr int clients = 6, pairs_each = 10;
        std::atomic<int> talked{0};
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c) {
            threads.emplace_back([&, c] {
                asio::io_context io;
                std::vector<std::unique_ptr<TestLink>> links;
                for (int p = 0; p < pairs_each; ++p) {
                    const std::string room = "tls-move-" + std::to_string(c) + "-" + std::to_string(p);
                    auto host = std::make_unique<TestLink>(io, &tls_files.trust);
                    auto client = std::make_unique<TestLink>(io, &tls_files.trust);
                    if (host->open(relay.port(), room, "host") || client->open(relay.port(), room, "client")) continue;
                    if (host->read().data != "ready" || client->read().data != "ready") continue;
                    if (client->send(room) || host->read().data != room) continue;
                    ++talked;
                    links.push_back(std::move(host));
                    links.push_back(std::move(client));
                }
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(talked.load(), clients * pairs_each);
    }
}

namespace server_test {

// Sends `request` over a fresh connection (TLS when `trust` is given) and returns everything
// the relay wrote until it ended the connection.
std::string raw_answer(std::uint16_t port, const std::string& request, asio::ssl::context* trust) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    std::string answer;
    char chunk[4096];
    boost::system::error_code ec;
    auto read_all = [&](auto& stream) {
        asio::write(stream, asio::buffer(request));
        for (;;) {
            const auto n = stream.read_some(asio::buffer(chunk), ec);
            answer.append(chunk, n);
            if (ec) break;
        }
    };
    if (!trust) {
        read_all(socket);
        return answer;
    }
    asio::ssl::stream<tcp::socket&> tls(socket, *trust);
    tls.handshake(asio::ssl::stream_base::client);
    read_all(tls);
    return answer;
}

// Reads until the relay ends the connection (bounded by `limit`); true if it did.
template <typename Stream>
bool ended_by_relay(asio::io_context& io, Stream& stream, std::chrono::milliseconds limit) {
    char scratch[256];
    bool ended = false;
    std::function<void()> read = [&] {
        stream.async_read_some(asio::buffer(scratch), [&](boost::system::error_code ec, std::size_t) {
            if (ec) ended = true;
            else read();
        });
    };
    read();
    io.restart();
    io.run_for(limit);
    const bool result = ended;
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream).close(ignored);
    io.restart();
    io.run();
    return result;
}

// Lines a relay logs, kept for the test.
struct LogLines {
    std::mutex mutex;
    std::vector<std::string> lines;
    bool any_contains(const std::string& a, const std::string& b) {
        std::lock_guard lock(mutex);
        for (const auto& line : lines)
            if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) return true;
        return false;
    }
};

}  // namespace server_test

// TLS and the upgrade request share one limit: a connection that does not start TLS, or does
// not finish its request, is ended when it runs out and counted as a handshake timeout; a
// failed TLS handshake is counted apart.
TEST(RelayServer, EndsArrivalsThatMissTheHandshakeLimit) {
    TestTls tls_files;
    ASSERT_TRUE(tls_files.pki.ok);
    const auto limit = std::chrono::seconds(20);
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        auto log = std::make_shared<server_test::LogLines>();
        auto settings = loopback_settings();
        settings.handshake_timeout = std::chrono::milliseconds(300);
        settings.log_interval = std::chrono::milliseconds(50);
        settings.log = [log](const std::string& line) {
            std::lock_guard lock(log->mutex);
            log->lines.push_back(line);
        };
        if (tls) tls_files.serve(settings);
        RunningRelay relay(settings);
        ASSERT_TRUE(relay.ok()) << relay.error();
        const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), relay.port());
        asio::io_context io;

        tcp::socket mute(io);
        mute.connect(at);
        EXPECT_TRUE(server_test::ended_by_relay(io, mute, limit)) << "silent connection";

        const std::string partial = "GET /v1/desktop-relay HTTP/1.1\r\nHost: relay\r\n";
        if (tls) {
            asio::ssl::stream<tcp::socket> half(io, tls_files.trust);
            half.next_layer().connect(at);
            half.handshake(asio::ssl::stream_base::client);
            asio::write(half, asio::buffer(partial));
            EXPECT_TRUE(server_test::ended_by_relay(io, half, limit)) << "unfinished request";

            tcp::socket garbage(io);
            garbage.connect(at);
            asio::write(garbage, asio::buffer(std::string("hello\r\n\r\n")));
            EXPECT_TRUE(server_test::ended_by_relay(io, garbage, limit)) << "not TLS";
        } else {
            tcp::socket half(io);
            half.connect(at);
            asio::write(half, asio::buffer(partial));
            EXPECT_TRUE(server_test::ended_by_relay(io, half, limit)) << "unfinished request";
        }
        bool counted = false;
        const std::string tls_failures = tls ? "closed-tls=1" : "summary: ";
        for (int i = 0; i < 2000 && !counted; ++i) {
            counted = log->any_contains("timeout-handshake=2", tls_failures);
            if (!counted) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(counted);
        if (!tls) { EXPECT_FALSE(log->any_contains("closed-tls", "")); }
    }
}

// A kept connection waits for its next request up to the idle limit from its last answer, and a
// request begun has the handshake limit from its header on, whatever was armed before it.
TEST(RelayServer, KeptConnectionsWaitUpToTheIdleLimitAndEachRequestHasTheHandshakeLimit) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    auto settings = loopback_settings();
    settings.handshake_timeout = 400ms;
    settings.idle_timeout = 1500ms;
    RunningRelay relay(settings);
    ASSERT_TRUE(relay.ok()) << relay.error();
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), relay.port());
    asio::io_context io;
    const auto healthy = [&](tcp::socket& socket) {
        asio::write(socket, asio::buffer(std::string("GET /healthz HTTP/1.1\r\nHost: relay\r\n\r\n")));
        std::string answer;
        boost::system::error_code ec;
        asio::read_until(socket, asio::dynamic_buffer(answer), "\r\n\r\nok\n", ec);
        return !ec && answer.starts_with("HTTP/1.1 200 OK");
    };
    const auto ended_after = [&](tcp::socket& socket) {
        const auto from = Clock::now();
        EXPECT_TRUE(server_test::ended_by_relay(io, socket, 5s));
        return Clock::now() - from;
    };

    // Silent past the handshake limit between requests, and kept; then ended at the idle limit.
    tcp::socket kept(io);
    kept.connect(at);
    ASSERT_TRUE(healthy(kept));
    std::this_thread::sleep_for(900ms);
    ASSERT_TRUE(healthy(kept)) << "ended before the idle limit";
    const auto idle = ended_after(kept);
    EXPECT_GE(idle, 1400ms);
    EXPECT_LT(idle, 3500ms);

    // A request whose body stops, begun a while after the last answer: ended at the handshake
    // limit from its header, well before the idle limit.
    tcp::socket stalled(io);
    stalled.connect(at);
    ASSERT_TRUE(healthy(stalled));
    std::this_thread::sleep_for(300ms);
    asio::write(stalled, asio::buffer(std::string("POST /v1/knock HTTP/1.1\r\nHost: relay\r\nAuthorization: Bearer "
                                                  "Zm9vYmFyYmF6cXV4cXV1eHF1dXhxdXV4cXV1eHF1dXg\r\n"
                                                  "Content-Length: 40\r\n\r\n{\"enrollment\"")));
    const auto cut = ended_after(stalled);
    EXPECT_GE(cut, 300ms);
    EXPECT_LT(cut, 950ms);
}

// Answers other than upgrades go out whole, byte for byte as HTTP/1.1 with the relay's
// headers, and the relay ends the connection after them, over plain TCP and TLS.
TEST(RelayServer, WritesItsPlainAnswersWholeAndEndsTheConnectionWhenAskedToOrUnreadable) {
    TestTls tls_files;
    ASSERT_TRUE(tls_files.pki.ok);
    const std::string capability = "Zm9vYmFyYmF6cXV4cXV1eHF1dXhxdXV4cXV1eHF1dXg";
    const std::string knock = R"({"enrollment":[47022],"desktop":[]})";
    struct Case {
        const char* what;
        std::string request;
        std::string answer;
    };
    const Case cases[] = {
        {"health check", "GET /healthz HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\nServer: quillmere-relay\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\nContent-Length: 3\r\n\r\nok\n"},
        {"knock stored",
         "POST /v1/knock HTTP/1.1\r\nHost: relay\r\nConnection: close\r\nAuthorization: Bearer " + capability +
             "\r\nContent-Length: " + std::to_string(knock.size()) + "\r\n\r\n" + knock,
         "HTTP/1.1 204 No Content\r\nServer: quillmere-relay\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
        {"not HTTP", "hello there\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\nServer: quillmere-relay\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\nContent-Length: 31\r\n\r\nThe request could not be read.\n"},
    };
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        auto settings = loopback_settings();
        if (tls) tls_files.serve(settings);
        RunningRelay relay(settings);
        ASSERT_TRUE(relay.ok()) << relay.error();
        for (const auto& c : cases)
            EXPECT_EQ(server_test::raw_answer(relay.port(), c.request, tls ? &tls_files.trust : nullptr), c.answer) << c.what;
    }
}

TEST(RelayProgram, RunsOverTlsAndStopsOnSigterm) {
    TempDir dir;
    auto pki = make_test_pki(dir.path());
    ASSERT_TRUE(pki.ok);
    auto help = run({qm::test::buildPath(QM_RELAY_PROGRAM), "--help"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_NE(help.output.find("--cert"), std::string::npos);
    EXPECT_EQ(run({qm::test::buildPath(QM_RELAY_PROGRAM), "--listen", "0.0.0.0"}).exit_status, 2);

    ChildProcess relay({qm::test::buildPath(QM_RELAY_PROGRAM), "--port", "0", "--cert", pki.cert_file, "--key", pki.key_file},
                       dir.file("relay.log"));
    std::uint16_t port = 0;
    for (int i = 0; i < 500 && port == 0; ++i) {
        auto log = relay.log();
        auto at = log.find(" port ");
        if (at != std::string::npos) port = static_cast<std::uint16_t>(std::stoi(log.substr(at + 6)));
        else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(port, 0) << relay.log();

    asio::ssl::context trust(asio::ssl::context::tls_client);
    trust.set_verify_mode(asio::ssl::verify_peer);
    trust.load_verify_file(pki.ca_file);
    asio::io_context io;
    TestLink host(io, &trust), client(io, &trust);
    ASSERT_FALSE(host.open(port, "program-room", "host", "/v1/desktop-relay", "127.0.0.1"));
    ASSERT_FALSE(client.open(port, "program-room", "client", "/v1/desktop-relay", "127.0.0.1"));
    EXPECT_EQ(host.read().data, "ready");
    EXPECT_EQ(client.read().data, "ready");
    EXPECT_EQ(relay.stop(), 0) << relay.log();
    EXPECT_EQ(relay.log().find("program-room"), std::string::npos);  // room names stay out of the log
}

}  // namespace
}  // namespace qm::test
