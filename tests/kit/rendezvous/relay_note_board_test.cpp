// The relay's note board from the host's side, against a relay in this process serving TLS with
// a test certificate and its board on SQLite: the rendezvous and note board contracts, the
// watch, the self-check, and what a person reads when the board cannot be used.
#include "kit/rendezvous/relay_note_board.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "tests/kit/rendezvous/board_test_support.h"
#include "tests/support/loopback_port.h"
#include "tests/relay/client/test_link.h"
#include "tests/relay/server/test_tls.h"

namespace qm::rendezvous {
namespace {

using board_test::await;
using namespace std::chrono_literals;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

struct RelayBoardFixture : ::testing::Test {
    test::TestTls tls;
    test::TempDir dir;
    std::unique_ptr<test::RunningRelay> relay;
    PresenceSecret account = PresenceSecret::random();

    void SetUp() override { start(); }
    // A relay on `port` (any free one when 0).
    void start(std::size_t requests_per_second = 1'000'000, std::uint16_t port = 0) {
        auto settings = test::loopback_settings();
        tls.serve(settings);
        settings.notes_db = dir.file("notes.sqlite");
        settings.board_requests_per_second = requests_per_second;
        settings.port = port;
        relay.reset();
        relay = std::make_unique<test::RunningRelay>(settings);
        ASSERT_TRUE(relay->ok()) << relay->error();
    }
    relay::RendezvousOptions options(std::uint16_t port = 0) const {
        return {"https://127.0.0.1:" + std::to_string(port ? port : relay->port()), tls.pki.ca_file};
    }
    std::shared_ptr<RelayNoteBoard> board(const PresenceSecret& zone) const {
        return std::make_shared<RelayNoteBoard>(options(), [zone]() -> Result<PresenceSecret> { return zone; });
    }
};

TEST_F(RelayBoardFixture, KeepsTheRendezvousContractInEachPairingsZone) {
    auto mac = board(account), phone = board(PresenceSecret::random());
    const auto first = PresenceSecret::random(), second = PresenceSecret::random(), third = PresenceSecret::random();
    Presence presence;
    presence.meshCandidates = {"198.51.100.2:47021"};
    presence.updated = coding::Date::now();
    ASSERT_TRUE(await(mac->publish(presence, {first, second})));
    // The phone, on a board of its own, reads its note with its secret only.
    auto read = await(phone->presence(first));
    ASSERT_TRUE(read && *read) << (read ? "" : read.error().text);
    EXPECT_EQ((*read)->meshCandidates, presence.meshCandidates);
    EXPECT_EQ(await(phone->presence(third)).value(), std::nullopt);

    Knock knock{{"203.0.113.5:5000"}, coding::Uuid::random(), coding::Date::now(), std::nullopt};
    ASSERT_TRUE(await(phone->knock(knock, first)));
    Knock later = knock;
    later.nonce = coding::Uuid::random();
    ASSERT_TRUE(await(phone->knock(later, third)));
    auto heard = await(mac->knocks({third, second, first}));
    ASSERT_TRUE(heard);
    ASSERT_EQ(heard->size(), 2u);
    EXPECT_EQ((*heard)[0].first, third);
    EXPECT_EQ((*heard)[0].second, later);
    EXPECT_EQ((*heard)[1].second, knock);
    EXPECT_TRUE(await(mac->knocks({}))->empty());

    // The pairing's notes are gone once removed.
    ASSERT_TRUE(await(mac->removeRendezvousNotes(first)));
    EXPECT_EQ(await(phone->presence(first)).value(), std::nullopt);
    EXPECT_TRUE(mac->availability());
}

TEST_F(RelayBoardFixture, KeepsTheNoteBoardContractInTheAccountsZone) {
    auto one = board(account), other = board(account), stranger = board(PresenceSecret::random());
    EXPECT_TRUE(await(one->allNotes())->empty());
    ASSERT_TRUE(await(one->write({{"a", bytes("1")}, {"b", bytes("2")}})));
    EXPECT_TRUE(await(one->create("marker", bytes("m"))).value());
    EXPECT_FALSE(await(other->create("marker", bytes("n"))).value());
    ASSERT_TRUE(await(other->remove({"a"})));
    EXPECT_EQ(await(one->allNotes()).value(), (std::map<std::string, Bytes>{{"b", bytes("2")}, {"marker", bytes("m")}}));
    EXPECT_TRUE(await(stranger->allNotes())->empty());
    // Names the relay would not hold are refused before anything is sent.
    EXPECT_EQ(await(one->write({{"with blank", bytes("x")}})).error(), RendezvousError::badRecord());
    EXPECT_EQ(await(one->create(std::string(201, 'n'), bytes("x"))).error(), RendezvousError::badRecord());
}

TEST_F(RelayBoardFixture, TheWatchHearsOtherDevicesChangesAndTheSelfCheckPasses) {
    auto mac = board(account), phone = board(PresenceSecret::random());
    const auto pairing = PresenceSecret::random();
    // The pairing's zone comes into use with the first knock read.
    ASSERT_TRUE(await(mac->knocks({pairing})));
    std::atomic<int> told{0};
    ASSERT_TRUE(mac->subscribeToChanges([&] { ++told; }));
    // The watch (re)subscribes on its thread; a knock written meanwhile is heard once it holds.
    for (int i = 0; i < 100 && told == 0; ++i) {
        if (i % 20 == 0) {
            ASSERT_TRUE(await(phone->knock({{"203.0.113.5:5000"}, coding::Uuid::random(), coding::Date::now(), {}}, pairing)));
        }
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_GT(told.load(), 0);
    mac->stopWatching();

    auto lines = await(selfCheck(*mac));
    ASSERT_TRUE(lines) << lines.error().text;
    EXPECT_EQ(lines->front(), "note board: available");
    EXPECT_EQ(lines->back(), "test notes: deleted");
}

// A computer with more phones than one watch may take (256 zones) holds several watches, and
// hears a change in each (all zones in one watch were refused: it never held one).
TEST_F(RelayBoardFixture, AComputerWithMoreZonesThanOneWatchTakesHoldsSeveral) {
    auto mac = board(account), phone = board(PresenceSecret::random());
    std::vector<PresenceSecret> pairings;
    for (int i = 0; i < 300; ++i) pairings.push_back(PresenceSecret::random());
    ASSERT_TRUE(await(mac->knocks(pairings)));
    std::atomic<int> told{0};
    ASSERT_TRUE(mac->subscribeToChanges([&] { ++told; }));
    // A knock in the first watch's share and one in the second's are each heard.
    for (const int pairing : {290, 5}) {
        const int before = told;
        for (int i = 0; i < 200 && told == before; ++i) {
            if (i % 20 == 0) {
                ASSERT_TRUE(await(phone->knock({{"203.0.113.5:5000"}, coding::Uuid::random(), coding::Date::now(), {}},
                                               pairings[pairing])));
            }
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_GT(told.load(), before) << "pairing " << pairing;
    }
    EXPECT_TRUE(mac->availability());
    mac->stopWatching();
}

// After its first request, each request goes under the challenge the last answer brought, on the
// connection the first one opened: no new connection, and one round trip a request; a relay that
// started again since (whose challenges and connections went with it) is reached on one new
// connection, which carries the refused request, the challenge asked for and the request.
TEST_F(RelayBoardFixture, EachRequestGoesUnderTheChallengeTheLastAnswerBrought) {
    auto mac = board(account);
    ASSERT_TRUE(await(mac->allNotes()));
    const auto before = relay->stats().accepted;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(await(mac->write({{"n" + std::to_string(i), bytes("x")}})));
    EXPECT_EQ(relay->stats().accepted - before, 0u);
    start(1'000'000, relay->port());
    const auto again = relay->stats().accepted;
    const auto notes = await(mac->allNotes());
    ASSERT_TRUE(notes) << notes.error().text;
    EXPECT_EQ(notes->size(), 3u);
    EXPECT_EQ(relay->stats().accepted - again, 1u);
}

// A computer with twelve phones proves each zone once: its later polls, publications and
// account rounds go with the zones' tickets, and the relay checks no signature for them. A
// relay that started again (its tickets gone with its keys) refuses them; the request still
// passes, proved once more, and the new tickets hold again.
TEST_F(RelayBoardFixture, AZoneIsProvedOnceThenHeldByItsTicket) {
    auto mac = board(account);
    std::vector<PresenceSecret> phones;
    for (int i = 0; i < 12; ++i) phones.push_back(PresenceSecret::random());
    Presence presence;
    presence.meshCandidates = {"198.51.100.2:47021"};
    presence.updated = coding::Date::now();
    const auto rounds = [&](int count) {
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(await(mac->knocks(phones)));
            ASSERT_TRUE(await(mac->publish(presence, phones)));
            ASSERT_TRUE(await(mac->write({{"member", bytes("m" + std::to_string(i))}})));
            ASSERT_TRUE(await(mac->allNotes()));
        }
    };
    ASSERT_TRUE(await(mac->publish(presence, phones)));
    ASSERT_TRUE(await(mac->allNotes()));
    const auto proved = relay->stats();
    EXPECT_EQ(proved.board_proofs, 13u);
    rounds(5);
    EXPECT_EQ(relay->stats().board_proofs, proved.board_proofs);
    EXPECT_EQ(relay->stats().board_tickets - proved.board_tickets, 5u * (12 + 12 + 1 + 1));

    start(1'000'000, relay->port());
    rounds(1);
    EXPECT_EQ(relay->stats().board_proofs, 13u) << "each zone proved once more, and only once";
    rounds(2);
    EXPECT_EQ(relay->stats().board_proofs, 13u);
    // What was written all along is there.
    auto read = await(board(account)->allNotes());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->at("member"), bytes("m1"));
}

// Answers past one TLS record (16 KiB) arrive whole: an account zone of members' notes at their
// size, and the knocks of a computer with 256 phones, whose answer brings a ticket for each.
TEST_F(RelayBoardFixture, AnswersLargerThanOneTlsRecordArriveWhole) {
    auto mac = board(account);
    std::map<std::string, Bytes> notes;
    for (int i = 0; i < 3; ++i) notes["member-" + std::to_string(i)] = Bytes(20'000 + i, static_cast<std::uint8_t>('a' + i));
    ASSERT_TRUE(await(mac->write(notes)));
    const auto read = await(mac->allNotes());
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(*read, notes);
    std::vector<PresenceSecret> phones;
    for (int i = 0; i < 256; ++i) phones.push_back(PresenceSecret::random());
    for (int round = 0; round < 2; ++round) {
        const auto heard = await(mac->knocks(phones));
        ASSERT_TRUE(heard) << heard.error().text;
    }
}

// A relay that asks its client to slow down says for how long, and the caller hears it.
TEST_F(RelayBoardFixture, TheWaitTheRelayAsksForReachesTheCaller) {
    start(1);
    auto mac = board(account);
    Result<std::map<std::string, Bytes>> answer = std::map<std::string, Bytes>{};
    for (int i = 0; i < 10 && answer; ++i) answer = await(mac->allNotes());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), RendezvousError::unavailable("The relay asks this computer to slow down."));
    EXPECT_EQ(answer.error().retryAfterSeconds, 1.0);
}

TEST_F(RelayBoardFixture, SaysWhyTheBoardCannotBeUsed) {
    auto settings = test::loopback_settings();
    tls.serve(settings);
    test::RunningRelay bare(settings);  // no board
    ASSERT_TRUE(bare.ok());
    RelayNoteBoard off(options(bare.port()), [this]() -> Result<PresenceSecret> { return account; });
    const auto offline = RendezvousError::unavailable("The relay's note board is not available.");
    EXPECT_EQ(await(off.allNotes()).error(), offline);
    EXPECT_EQ(off.availability().error(), offline);
    EXPECT_EQ(await(off.checkAvailability()).error(), offline);

    // A relay that is not there, and an address that is not an https one.
    const auto port = bare.port();
    relay.reset();
    RelayNoteBoard gone(options(port == 1 ? 2 : 1), [this]() -> Result<PresenceSecret> { return account; });
    const auto failed = await(gone.publish({}, {PresenceSecret::random()}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), RendezvousError::unavailable("The relay refused the connection. It may be down for a while."));
    RelayNoteBoard plain({"http://127.0.0.1:1", ""}, [this]() -> Result<PresenceSecret> { return account; });
    EXPECT_EQ(await(plain.allNotes()).error(),
              RendezvousError::unavailable("The relay's address is not an https address."));
    EXPECT_FALSE(plain.subscribeToChanges(nullptr));
    // A key that cannot be kept is the account zone's failure.
    RelayNoteBoard keyless(options(port), [] () -> Result<PresenceSecret> {
        return unexpected(RendezvousError::unavailable("no key"));
    });
    EXPECT_EQ(await(keyless.allNotes()).error(), RendezvousError::unavailable("no key"));
}

// A board whose owner goes while a request hangs on a relay that never answers: close() gives the
// request up at once instead of waiting out its time limit, the task holding the board ends, and
// whatever asks afterwards is refused before anything is sent.
TEST_F(RelayBoardFixture, ClosingGivesUpTheRequestUnderWayAndRefusesLaterOnes) {
    test::LoopbackListener relayThatHangs;
    ASSERT_TRUE(relayThatHangs.ok());
    const int listener = relayThatHangs.fd;
    auto hanging = std::make_shared<RelayNoteBoard>(options(relayThatHangs.port),
                                                    [this]() -> Result<PresenceSecret> { return account; });

    auto asked = std::async(std::launch::async, [board = hanging] { return await(board->allNotes()); });
    // The request is under way once the relay has its connection.
    pollfd waiting{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, 10000), 1);
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);

    const auto closing = std::chrono::steady_clock::now();
    hanging->close();
    EXPECT_LT(std::chrono::steady_clock::now() - closing, RelayNoteBoard::requestLimit / 2);
    ASSERT_EQ(asked.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const auto answer = asked.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), RendezvousError::unavailable("The request to the relay was given up."));
    // The relay sees the connection go, after the greeting it never answered.
    char bytes[4096];
    ssize_t got = 1;
    for (pollfd gone{accepted, POLLIN, 0}; got > 0 && ::poll(&gone, 1, 5000) == 1;) got = ::read(accepted, bytes, sizeof bytes);
    EXPECT_LE(got, 0);

    const auto given = RendezvousError::unavailable("The request was given up.");
    EXPECT_EQ(await(hanging->allNotes()).error(), given);
    EXPECT_EQ(await(hanging->proveWatch()).error(), given);
    EXPECT_FALSE(hanging->subscribeToChanges(nullptr));
    pollfd none{listener, POLLIN, 0};
    EXPECT_EQ(::poll(&none, 1, 200), 0) << "a closed board connected again";
    ::close(accepted);
}

// One kept connection: requests in a row share it; one idle past the keeping time is replaced by
// a new connection that resumes the TLS session; one the relay ended meanwhile is noticed before
// the request goes (no error, nothing sent twice); and after a connection could not be opened,
// requests fail at once until the pause has passed.
TEST_F(RelayBoardFixture, OneConnectionIsKeptResumedWhenRenewedAndPausedAfterAFailure) {
    const auto endpoint = relay::relayEndpoint(options().baseAddress, "board");
    const auto ask = [](relay::HttpsConnection& connection, bool resend = false) {
        return connection.request("/healthz", "GET", {}, {}, 5s, 1024, nullptr, resend);
    };
    relay::HttpsConnection kept(endpoint, tls.pki.ca_file, 300ms);
    const auto before = relay->stats().accepted;
    for (int i = 0; i < 5; ++i) {
        const auto answer = ask(kept);
        ASSERT_FALSE(answer.error) << answer.error.message();
        EXPECT_EQ(answer.status, 200u);
    }
    EXPECT_EQ(relay->stats().accepted - before, 1u);
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(ask(kept).status, 200u);
    EXPECT_EQ(relay->stats().accepted - before, 2u);
    EXPECT_EQ(kept.counts().opened, 2u);
    EXPECT_EQ(kept.counts().resumed, 1u) << "the second connection did not resume the first one's session";

    // A relay that ends kept connections after 200 ms of silence.
    auto settings = test::loopback_settings();
    tls.serve(settings);
    settings.idle_timeout = 200ms;
    test::RunningRelay brief(settings);
    ASSERT_TRUE(brief.ok());
    relay::HttpsConnection ended(relay::relayEndpoint("https://127.0.0.1:" + std::to_string(brief.port()), "x"),
                                 tls.pki.ca_file);
    EXPECT_EQ(ask(ended).status, 200u);
    std::this_thread::sleep_for(500ms);
    const auto answer = ask(ended);
    EXPECT_FALSE(answer.error) << answer.error.message();
    EXPECT_EQ(answer.status, 200u);
    EXPECT_FALSE(answer.resent);
    EXPECT_EQ(ended.counts().opened, 2u);

    // Nothing listens on the port: refused; at once again (no connection tried) until the pause
    // has passed, then the relay that came meanwhile answers.
    const auto port = test::closedLoopbackPort();
    relay::HttpsConnection paused(relay::relayEndpoint("https://127.0.0.1:" + std::to_string(port), "x"),
                                  tls.pki.ca_file);
    EXPECT_EQ(ask(paused).error, std::errc::connection_refused);
    settings.port = port;
    settings.idle_timeout = std::chrono::seconds(60);
    test::RunningRelay late(settings);
    ASSERT_TRUE(late.ok()) << late.error();
    EXPECT_EQ(ask(paused).error, std::errc::connection_refused);
    EXPECT_EQ(late.stats().accepted, 0u);
    std::this_thread::sleep_for(relay::HttpsConnection::firstPause + 100ms);
    EXPECT_EQ(ask(paused).status, 200u);
    EXPECT_EQ(late.stats().accepted, 1u);
}

// A TLS server on loopback that answers each request with the next step of its script (or ends
// the connection without an answer), keeping the connection otherwise, and records what came.
class ScriptedRelay {
public:
    struct Step {
        unsigned status = 0;  // 0: the connection ends, unanswered
        std::string body;
        std::string challenge;
    };
    struct Arrived {
        int connection;
        std::string target, body;
    };

    ScriptedRelay(const test::TestPki& pki, std::deque<Step> steps) : steps_(std::move(steps)) {
        tls_.use_certificate_chain_file(pki.cert_file);
        tls_.use_private_key_file(pki.key_file, boost::asio::ssl::context::pem);
        acceptor_.open(tcp::v4());
        acceptor_.bind({boost::asio::ip::address_v4::loopback(), 0});
        acceptor_.listen();
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedRelay() {
        stopping_ = true;
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        if (const int fd = current_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::vector<Arrived> arrived() {
        std::lock_guard lock(mutex_);
        return arrived_;
    }

private:
    using tcp = boost::asio::ip::tcp;
    void serve() {
        namespace http = boost::beast::http;
        for (int connection = 1; !stopping_; ++connection) {
            tcp::socket socket(io_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            if (ec) return;
            current_ = socket.native_handle();
            boost::asio::ssl::stream<tcp::socket&> stream(socket, tls_);
            stream.handshake(boost::asio::ssl::stream_base::server, ec);
            boost::beast::flat_buffer buffer;
            while (!ec && !stopping_) {
                http::request<http::string_body> request;
                http::read(stream, buffer, request, ec);
                if (ec) break;
                Step step;
                {
                    std::lock_guard lock(mutex_);
                    arrived_.push_back({connection, std::string(request.target()), request.body()});
                    if (steps_.empty()) break;
                    step = steps_.front();
                    steps_.pop_front();
                }
                if (step.status == 0) break;
                http::response<http::string_body> answer(static_cast<http::status>(step.status), 11);
                answer.body() = step.body;
                if (!step.challenge.empty()) answer.set("X-Quillmere-Challenge", step.challenge);
                answer.keep_alive(true);
                answer.prepare_payload();
                http::write(stream, answer, ec);
            }
            current_ = -1;
            socket.close(ec);
        }
    }

    boost::asio::io_context io_;
    boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
    tcp::acceptor acceptor_{io_};
    std::mutex mutex_;
    std::deque<Step> steps_;
    std::vector<Arrived> arrived_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> current_{-1};
    std::thread thread_;
};

// A kept connection that the relay ends as a request goes out: the request goes once more, as it
// was (the same challenge, which the relay takes once), on a new connection. A write whose second
// copy is refused for its challenge may have been taken by the first, so it is not sent again and
// the caller hears that the connection broke off; a read is asked again under a new challenge.
TEST_F(RelayBoardFixture, ARequestTheKeptConnectionLostIsSentOnceMoreAndAWriteNoMore) {
    const std::string challenge1(43, 'a'), challenge2(43, 'b'), challenge3(43, 'c');
    const std::string used = "The challenge is unknown, used or expired.";
    ScriptedRelay scripted(tls.pki, {
                                        {200, challenge1, {}},  // the write's challenge
                                        {0, {}, {}},            // the write: the connection ends
                                        {401, used, {}},        // the same write, on a new one
                                        {200, challenge2, {}},  // the read's challenge
                                        {0, {}, {}},            // the read: the connection ends
                                        {401, used, {}},        // the same read, on a new one
                                        {200, challenge3, {}},  // a new challenge for it
                                        {200, R"({"zones":[[{"notes":{}}]]})", {}},
                                    });
    RelayNoteBoard mac(options(scripted.port()), [this]() -> Result<PresenceSecret> { return account; });
    const auto written = await(mac.write({{"note", bytes("x")}}));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), RendezvousError::unavailable("The connection to the relay broke off before it answered."));
    auto arrived = scripted.arrived();
    ASSERT_EQ(arrived.size(), 3u);
    EXPECT_EQ(arrived[1].target, "/v1/board");
    EXPECT_EQ(arrived[2].body, arrived[1].body) << "the write was not sent again as it was";
    EXPECT_NE(arrived[2].connection, arrived[1].connection);

    const auto notes = await(mac.allNotes());
    ASSERT_TRUE(notes) << notes.error().text;
    arrived = scripted.arrived();
    ASSERT_EQ(arrived.size(), 8u);
    EXPECT_EQ(arrived[5].body, arrived[4].body);
    EXPECT_NE(arrived[7].body, arrived[4].body);
    EXPECT_EQ(arrived.back().connection, 3);
}

}  // namespace
}  // namespace qm::rendezvous
