/*
 * Drives RendezvousSocket over loopback TLS, using a RunningRelay for a real meeting and for
 * certificate checks, and a FakeRelay where the test must choose the first message, a silence or a
 * reset. The fixture supplies certificates in a temporary directory, and options() hands their CA
 * file to the socket. Operations that end in a callback become plain return values through
 * await(), while openRoom blocks its caller by itself. Outcomes are compared as std::error_code,
 * and several also go through connectionFailureSentence to pin the wording a person reads.
 */
#include "kit/relay/rendezvous_socket.h"
#include "kit/relay/connection_failure.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <future>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "tests/kit/relay/fake_relay.h"
#include "tests/relay/client/test_link.h"
#include "tests/relay/support/test_pki.h"
#include "tests/support/test_env.h"

namespace qm::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct RendezvousSocketTest : ::testing::Test {
    test::TempDir dir;
    // Has to stay below dir: members are initialised in declaration order, and this initialiser
    // needs dir's path.
    test::TestPki pki = test::make_test_pki(dir.path());

    RendezvousOptions options(std::uint16_t port, const std::string& host = "127.0.0.1") const {
        return {"https://" + host + ":" + std::to_string(port), pki.ca_file};
    }
    // Starts a relay that presents the fixture's certificate, which a socket made with options()
    // can verify. Callers check ok() before they use the port.
    std::unique_ptr<test::RunningRelay> tlsRelay() const {
        auto settings = test::loopback_settings();
        settings.certificate_file = pki.cert_file;
        settings.key_file = pki.key_file;
        return std::make_unique<test::RunningRelay>(settings);
    }
};

// Turns an operation that reports through a callback into a blocking call: start receives the
// callback, and the value passed to it becomes the return value. The callback has to be called
// exactly once, since a second set_value on the same promise throws.
template <typename T, typename Start>
T await(Start start) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    // std::function needs a copyable target and std::promise can only be moved, so the lambda
    // holds it through a shared_ptr. That also keeps the promise alive for as long as the
    // operation holds the callback.
    start(std::function<void(T)>([promise](T value) { promise->set_value(std::move(value)); }));
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
    return future.get();
}

using test::FakeRelay;

TEST_F(RendezvousSocketTest, HostAndClientMeetThroughTheRelayOverVerifiedTls) {
    ASSERT_TRUE(pki.ok);
    auto relay = tlsRelay();
    ASSERT_TRUE(relay->ok()) << relay->error();
    std::array<std::uint8_t, 32> capability{};
    // Gives the capability varied bytes, reduced modulo 256 by the cast: i = 0 gives 1, i = 1
    // gives 38, and i = 7 gives 260, stored as 4.
    for (std::size_t i = 0; i < capability.size(); ++i) capability[i] = static_cast<std::uint8_t>(i * 37 + 1);
    auto bearer = bearerText(capability);

    // The host connects by name and the client by address, so one certificate has to verify for
    // both "localhost" and 127.0.0.1.
    RendezvousSocket host("desktop-relay", bearer, "host", false, options(relay->port(), "localhost"));
    RendezvousSocket client("desktop-relay", bearer, "client", true, options(relay->port()));
    // The https base turns into a wss URL, with "/v1/" and the first constructor argument as its
    // path.
    EXPECT_EQ(client.url(), "wss://127.0.0.1:" + std::to_string(relay->port()) + "/v1/desktop-relay");
    // openRoom blocks, so the host's call runs on a thread of its own and both sides can be
    // opening at the same time.
    auto hostOpen = std::async(std::launch::async, [&] { return host.openRoom(5s); });
    EXPECT_EQ(client.openRoom(5s), std::error_code());
    EXPECT_EQ(hostOpen.get(), std::error_code());

    std::vector<std::uint8_t> frame(300000);
    // The pattern repeats every 251 bytes, which lines up with no power-of-two block: byte 256
    // holds 5, not 0. A piece lost or swapped in transit would therefore change the contents.
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i % 251);
    // The relay holds a sender back by what its partner has not read: the host reads while the
    // client's large frame is on its way.
    auto firstArrives = std::async(std::launch::async, [&] {
        return await<RendezvousSocket::Message>([&](auto done) { host.receive(done); });
    });
    EXPECT_EQ(await<std::error_code>([&](auto done) { client.send(frame, done); }), std::error_code());
    EXPECT_EQ(await<std::error_code>([&](auto done) { client.send({1, 2, 3}, done); }), std::error_code());
    // Taking the first message here makes sure the host's first receive has ended before the next
    // one starts below.
    auto first = firstArrives.get();
    EXPECT_FALSE(first.error);
    EXPECT_TRUE(first.binary);
    // The 300000 bytes must come out as one message, however they were split on the way.
    EXPECT_EQ(first.bytes, frame);
    EXPECT_EQ(await<RendezvousSocket::Message>([&](auto done) { host.receive(done); }).bytes, (std::vector<std::uint8_t>{1, 2, 3}));

    // Ending one side ends the room: the other's next receive reports it.
    host.cancel();
    // The side that cancels is closed as soon as cancel returns. The other side learns of it
    // through its receive.
    EXPECT_TRUE(host.isClosed());
    auto end = await<RendezvousSocket::Message>([&](auto done) { client.receive(done); });
    EXPECT_TRUE(end.error);
    EXPECT_TRUE(client.isClosed());
}

// 32 bytes are 256 bits, and at six bits a character they need 43 characters (258 bits, the last
// two being filler). Standard Base64 would add one "=" to reach 44.
TEST(BearerText, IsUnpaddedUrlSafeBase64) {
    std::array<std::uint8_t, 32> capability;
    capability.fill(0xfb);  // Base64 "+/v7..." in the standard alphabet
    capability[0] = 0xfb;
    capability[1] = 0xff;
    auto text = bearerText(capability);
    EXPECT_EQ(text.size(), 43u);
    // The first three bytes are fb ff fb, which split into the six-bit groups 62, 63, 63 and 59.
    // The URL-safe alphabet writes these as "-", "_", "_" and "7".
    EXPECT_EQ(text.substr(0, 4), "-__7");
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
    std::array<std::uint8_t, 32> zeros{};
    // A zero group is written "A", so leading zeros are kept and the length stays at 43 whatever
    // the value.
    EXPECT_EQ(bearerText(zeros), std::string(43, 'A'));
}

TEST_F(RendezvousSocketTest, SendsTheBearerAndOnlyTheGivenRole) {
    ASSERT_TRUE(pki.ok);
    // With no role given, the header has to be absent altogether, not sent with an empty value.
    // This is why the check below counts the header as well as reading it.
    for (std::optional<std::string> role : {std::optional<std::string>("client"), std::optional<std::string>()}) {
        FakeRelay fake(pki, std::string("ready"), false);
        RendezvousSocket socket("desktop-relay", "room-name-43", role, false, options(fake.port()));
        EXPECT_EQ(socket.openRoom(5s), std::error_code());
        // Read after openRoom has succeeded, when the upgrade request has certainly arrived.
        auto request = fake.request();
        EXPECT_EQ(request.target(), "/v1/desktop-relay");
        EXPECT_EQ(request["Authorization"], "Bearer room-name-43");
        EXPECT_EQ(request.count("X-Quillmere-Role"), role ? 1u : 0u);
        if (role) { EXPECT_EQ(request["X-Quillmere-Role"], *role); }
    }
}

TEST_F(RendezvousSocketTest, RoomOpensOnlyOnTheExactTextReady) {
    ASSERT_TRUE(pki.ok);
    struct Case {
        const char* first;
        bool binary;
    };
    // Each case misses in one respect: letter case, a trailing space, a binary frame instead of
    // text, or no characters at all.
    for (Case c : {Case{"READY", false}, Case{"ready ", false}, Case{"ready", true}, Case{"", false}}) {
        FakeRelay fake(pki, std::string(c.first), c.binary);
        RendezvousSocket socket("desktop-relay", "room", "host", false, options(fake.port()));
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(socket.openRoom(10s), std::error_code(RendezvousErrc::closed)) << c.first << " " << c.binary;
        // The wait is 10 s and the bound 5 s, so a socket that ignored the wrong message and ran
        // into its timeout would fail here as well as on the error code.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "fails at once, not at the wait's end";
        EXPECT_TRUE(socket.isClosed());
    }
}

TEST_F(RendezvousSocketTest, SilentRoomFailsWhenTheReadyWaitPasses) {
    ASSERT_TRUE(pki.ok);
    // Pins the constant by value. The run below passes its own 300 ms so that the test needn't sit
    // through twelve seconds.
    EXPECT_EQ(RendezvousSocket::readyWait, 12s);
    // With nullopt the fake relay sends no first message, which leaves the ready wait as the thing
    // that ends openRoom.
    FakeRelay fake(pki, std::nullopt, false);
    RendezvousSocket socket("desktop-relay", "room", "host", false, options(fake.port()));
    const auto ec = socket.openRoom(300ms);
    EXPECT_EQ(ec, std::error_code(RendezvousErrc::timedOut));
    EXPECT_EQ(connectionFailureSentence(ec), "The relay didn't answer in time.");
    EXPECT_TRUE(socket.isClosed());
}

TEST_F(RendezvousSocketTest, RefusesCertificatesItCannotVerify) {
    ASSERT_TRUE(pki.ok);
    auto relay = tlsRelay();
    ASSERT_TRUE(relay->ok());
    // No extra CA: the system store does not know the test CA.
    RendezvousSocket untrusted("desktop-relay", "room", "host", false,
                               {"https://127.0.0.1:" + std::to_string(relay->port()), ""});
    auto ec = untrusted.openRoom(5s);
    EXPECT_TRUE(ec);
    // Tells a refusal during the TLS handshake from a wait that merely ran out.
    EXPECT_NE(ec, std::error_code(RendezvousErrc::timedOut));
    EXPECT_EQ(connectionFailureSentence(ec),
              "A secure connection to the relay couldn't be set up: its certificate isn't trusted here, or something on "
              "the way cut the connection.")
        << ec.message();

    // Trusted CA, but a certificate for another name.
    auto other = test::make_test_pki(dir.path(), "other", {"relay.invalid"}, {});
    ASSERT_TRUE(other.ok);
    auto settings = test::loopback_settings();
    settings.certificate_file = other.cert_file;
    settings.key_file = other.key_file;
    test::RunningRelay misnamed(settings);
    ASSERT_TRUE(misnamed.ok());
    RendezvousSocket wrongName("desktop-relay", "room", "host", false,
                               {"https://127.0.0.1:" + std::to_string(misnamed.port()), other.ca_file});
    ec = wrongName.openRoom(5s);
    EXPECT_TRUE(ec);
    EXPECT_NE(ec, std::error_code(RendezvousErrc::timedOut));
    // The relay counted no link, so the client gave up before it was admitted.
    EXPECT_EQ(misnamed.stats().links, 0u);
}

TEST_F(RendezvousSocketTest, BadAddressesAndUnreachableRelaysFailAtOnce) {
    // Covers the wrong schemes (wss too, although url() returns one), an empty host, a path, a
    // port that isn't a number and an unclosed IPv6 bracket. Each has to be refused as an address,
    // before any connection is tried.
    for (const char* base : {"http://127.0.0.1:1", "wss://127.0.0.1:1", "https://", "https://host/path",
                             "https://host:port", "https://[::1"}) {
        RendezvousSocket socket("desktop-relay", "room", "host", false, {base, ""});
        EXPECT_EQ(socket.openRoom(5s), std::error_code(RendezvousErrc::badAddress)) << base;
    }
    // Nothing listens on this port.
    asio::io_context io;
    // Port 0 lets the system pick a free port. Closing the acceptor leaves that number with no
    // listener, so connecting to it is refused at once.
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = probe.local_endpoint().port();
    probe.close();
    RendezvousSocket socket("desktop-relay", "room", "host", false, options(port));
    // A send made before the connection waits for it, and ends with it when it fails.
    std::promise<std::error_code> sent;
    socket.send({1, 2, 3}, [&sent](std::error_code e) { sent.set_value(e); });
    auto ec = socket.openRoom(5s);
    // The two callers hear different things: openRoom gets the system's own cause, while the send
    // that was waiting gets the general "closed".
    EXPECT_EQ(ec, std::errc::connection_refused) << ec.message();
    EXPECT_EQ(connectionFailureSentence(ec), "The relay refused the connection. It may be down for a while.");
    // The future may be taken after the promise was fulfilled, because the shared state keeps the
    // value.
    auto waiting = sent.get_future();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready) << "the send never ended";
    const auto ended = waiting.get();
    EXPECT_EQ(ended, std::error_code(RendezvousErrc::closed));
    EXPECT_EQ(connectionFailureSentence(ended), "The connection to the relay broke off before it answered.");
}

// A relay whose name cannot be looked up (a computer without a name server, as here: a namespace
// of its own with only loopback, so no lookup leaves it) fails with a sentence, not the
// resolver's own words.
TEST(RendezvousSocketNames, ANameThatCannotBeLookedUpSaysSoInAPersonsWords) {
    QM_REQUIRE_NAMESPACES();
    test::NetNamespace ns("noname");
    ASSERT_TRUE(ns.ok());
    // Declared after ns, so it is destroyed first and the thread leaves the namespace before ns
    // goes away.
    test::EnterNamespace inside(ns);
    ASSERT_TRUE(inside.ok());
    RendezvousSocket socket("desktop-relay", "room", "host", false, {"https://relay.invalid", ""});
    const auto ec = socket.openRoom(10s);
    ASSERT_TRUE(ec);
    EXPECT_EQ(connectionFailureSentence(ec),
              "The relay's name can't be looked up. Check that this computer is connected to the internet.")
        << ec.category().name() << ": " << ec.message();
    // Guards against a sentence that simply quotes the resolver's message.
    EXPECT_EQ(connectionFailureSentence(ec).find(ec.message()), std::string::npos);
}

TEST_F(RendezvousSocketTest, CancelBeforeConnectingEndsWithClosed) {
    RendezvousSocket socket("desktop-relay", "room", "host", false, options(1));
    // A cancel is final even before there is a connection: connect, send and receive still run
    // their callbacks, each with an error, so a caller waiting on one isn't left hanging.
    socket.cancel();
    EXPECT_EQ(await<std::error_code>([&](auto done) { socket.connect(done); }), std::error_code(RendezvousErrc::closed));
    EXPECT_EQ(await<std::error_code>([&](auto done) { socket.send({1}, done); }), std::error_code(RendezvousErrc::closed));
    EXPECT_TRUE(await<RendezvousSocket::Message>([&](auto done) { socket.receive(done); }).error);
}

// The relay resets the connection; the first send fails, and its owner cancels the socket while
// more sends wait behind it. Every send ends once, with an error, and none is written after the
// failure (one used to be started on the failed stream and then taken from under its write by
// the cancel: a double free).
TEST_F(RendezvousSocketTest, SendsBehindAFailedWriteEachEndOnceWhenTheSocketIsCancelled) {
    ASSERT_TRUE(pki.ok);
    // Where the reset falls among the writes depends on timing, so several rounds give it a chance
    // to land differently.
    for (int round = 0; round < 5; ++round) {
        FakeRelay fake(pki, std::string("ready"), false);
        RendezvousSocket socket("desktop-relay", "room", "client", false, options(fake.port()));
        ASSERT_EQ(socket.openRoom(5s), std::error_code());
        fake.resetConnection();

        constexpr int sends = 4;
        std::mutex mutex;
        std::condition_variable ended;
        std::vector<int> endings(sends, 0);
        std::vector<std::error_code> results(sends);
        for (int i = 0; i < sends; ++i) {
            // i is captured by value because each callback needs its own index after the loop has
            // moved on. The counters are shared by reference, which is why the mutex guards them.
            socket.send(std::vector<std::uint8_t>(64 * 1024, static_cast<std::uint8_t>(i)), [&, i](std::error_code ec) {
                // Cancels before taking the mutex: if cancel ran other sends' callbacks on this
                // same thread, they would lock a std::mutex it already held.
                if (i == 0) socket.cancel();
                std::lock_guard lock(mutex);
                // Counts endings instead of setting a flag, so that a callback run twice shows up.
                ++endings[i];
                results[i] = ec;
                ended.notify_all();
            });
        }
        std::unique_lock lock(mutex);
        ASSERT_TRUE(ended.wait_for(lock, 10s, [&] {
            return std::all_of(endings.begin(), endings.end(), [](int n) { return n > 0; });
        }));
        // The mutex is released during the pause, since a late callback needs it to record itself.
        lock.unlock();
        std::this_thread::sleep_for(100ms);  // a second ending would come by now
        lock.lock();
        for (int i = 0; i < sends; ++i) {
            EXPECT_EQ(endings[i], 1) << "send " << i;
            EXPECT_TRUE(results[i]) << "send " << i << " reported success on a reset connection";
        }
    }
}

}  // namespace
}  // namespace qm::relay
