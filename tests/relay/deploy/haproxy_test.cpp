// Two relays behind HAProxy with the shipped example configuration, each program in a network
// namespace of its own: rooms meet through the balancer on one relay per room, and when one
// relay stops only its rooms close; they reconnect and meet on the other. With a shared
// PostgreSQL database the two serve one note board.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "tests/relay/client/board_client.h"
#include "tests/relay/client/http_session.h"
#include "tests/relay/client/test_link.h"
#include "tests/relay/support/test_pki.h"
#include "tests/support/postgres_server.h"
#include "tests/support/test_env.h"
#include "tests/support/checkout_dirs.h"

namespace qm::test {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The links a relay holds, from the summary SIGUSR1 makes it write.
long relay_links(const ChildProcess& relay) {
    const auto before = relay.log().size();
    kill(relay.pid(), SIGUSR1);
    for (int i = 0; i < 200; ++i) {
        const auto log = relay.log();
        const auto at = log.find("summary: links=", before);
        if (at != std::string::npos) return std::stol(log.substr(at + 15));
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

// The connections that carried note board requests to a relay, from the same summary.
long board_connections(const ChildProcess& relay) {
    const auto before = relay.log().size();
    kill(relay.pid(), SIGUSR1);
    for (int i = 0; i < 200; ++i) {
        const auto log = relay.log();
        const auto at = log.find("board_connections=", log.find("summary: links=", before));
        if (at != std::string::npos && log.find('\n', at) != std::string::npos) return std::stol(log.substr(at + 18));
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

struct Room {
    std::string name;
    std::unique_ptr<TestLink> host, client;
};

// Two relays (each in a namespace of its own) behind HAProxy with the shipped configuration, and
// the namespace of the clients, which reach the balancer at 10.77.3.1:8443.
class BalancedRelays : public ::testing::Test {
protected:
    // Starts everything; `relay_args` go to both relays.
    void start(const std::vector<std::string>& relay_args = {}) {
        ASSERT_TRUE(clients.ok() && balancer.ok() && relay_ns1.ok() && relay_ns2.ok());
        ASSERT_TRUE(connect_namespaces(clients, "10.77.3.2/24", balancer, "10.77.3.1/24").ok);
        ASSERT_TRUE(connect_namespaces(balancer, "10.77.1.1/24", relay_ns1, "10.77.1.2/24").ok);
        ASSERT_TRUE(connect_namespaces(balancer, "10.77.2.1/24", relay_ns2, "10.77.2.2/24").ok);

        // The balancer's public certificate, and the relays' certificates from another CA.
        front = make_test_pki(dir.path(), "front", {"relay.test"}, {"10.77.3.1"}, "Front Test CA");
        auto inner = make_test_pki(dir.path(), "inner", {"relay1.internal", "relay2.internal"}, {}, "Relays Test CA");
        ASSERT_TRUE(front.ok && inner.ok);
        {
            std::ofstream pem(dir.file("front-bundle.pem"));
            pem << read_text(front.cert_file) << read_text(front.key_file);
        }

        std::string config = read_text(qm::test::sourcePath("relay/deploy/haproxy.cfg"));
        ASSERT_FALSE(config.empty());
        ASSERT_TRUE(replace_all(config, "log /dev/log local0", "log stdout format raw local0"));
        ASSERT_TRUE(replace_all(config, "bind :443", "bind 10.77.3.1:8443"));
        ASSERT_TRUE(replace_all(config, "/etc/haproxy/quillmere-relay-front.pem", dir.file("front-bundle.pem")));
        ASSERT_TRUE(replace_all(config, "/etc/haproxy/quillmere-relays-ca.pem", inner.ca_file));
        ASSERT_TRUE(replace_all(config, "192.0.2.11:443", "10.77.1.2:8443"));
        ASSERT_TRUE(replace_all(config, "192.0.2.12:443", "10.77.2.2:8443"));
        ASSERT_TRUE(replace_all(config, "maxconn 200000", "maxconn 4000"));
        {
            std::ofstream out(dir.file("haproxy.cfg"));
            out << config;
        }

        auto start_relay = [&](const NetNamespace& ns, const std::string& address, const std::string& log) {
            std::vector<std::string> argv{qm::test::buildPath(QM_RELAY_PROGRAM), "--listen", address, "--port", "8443",
                                          "--cert", inner.cert_file, "--key", inner.key_file, "--threads", "2",
                                          "--trusted-proxy", address.substr(0, 8) + "1", "--upgrades-per-second",
                                          "100000"};
            argv.insert(argv.end(), relay_args.begin(), relay_args.end());
            return ns.spawn(argv, dir.file(log));
        };
        relay1 = start_relay(relay_ns1, "10.77.1.2", "relay1.log");
        relay2 = start_relay(relay_ns2, "10.77.2.2", "relay2.log");
        haproxy = balancer.spawn({"haproxy", "-db", "-f", dir.file("haproxy.cfg")}, dir.file("haproxy.log"));
        for (int i = 0; i < 300; ++i) {
            if (relay1.log().find("listening") != std::string::npos && relay2.log().find("listening") != std::string::npos)
                break;
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_NE(relay1.log().find("listening"), std::string::npos) << relay1.log();
        ASSERT_NE(relay2.log().find("listening"), std::string::npos) << relay2.log();
    }

    TempDir dir;
    NetNamespace clients{"hcl"}, balancer{"hlb"}, relay_ns1{"hr1"}, relay_ns2{"hr2"};
    TestPki front;
    ChildProcess relay1, relay2, haproxy;
};

TEST_F(BalancedRelays, ShareRoomsAndTakeOverWhenOneStops) {
    QM_REQUIRE_NAMESPACES();
    QM_REQUIRE_PROGRAM("haproxy");
    start();
    ASSERT_FALSE(HasFatalFailure());

    EnterNamespace inside(clients);
    ASSERT_TRUE(inside.ok());
    asio::ssl::context trust(asio::ssl::context::tls_client);
    trust.set_verify_mode(asio::ssl::verify_peer);
    trust.load_verify_file(front.ca_file);
    asio::io_context io;

    // Opens both links of a room, retrying while the balancer still points at a stopped relay.
    auto meet = [&](Room& room, Clock::duration limit) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            room.host = std::make_unique<TestLink>(io, &trust);
            room.client = std::make_unique<TestLink>(io, &trust);
            if (!room.host->open(8443, room.name, "host", "/v1/desktop-relay", "10.77.3.1") &&
                !room.client->open(8443, room.name, "client", "/v1/desktop-relay", "10.77.3.1") &&
                room.host->read().data == "ready" && room.client->read().data == "ready")
                return true;
            std::this_thread::sleep_for(200ms);
        }
        return false;
    };
    auto exchange = [](Room& room, const std::string& text) {
        if (room.host->send(text + "-to-client") || room.client->send(text + "-to-host")) return false;
        return room.client->read().data == text + "-to-client" && room.host->read().data == text + "-to-host";
    };

    // The balancer needs its first health checks before it sends anything on.
    const int count = 200;
    std::vector<Room> rooms(count);
    for (int i = 0; i < count; ++i) {
        rooms[i].name = "balanced-room-" + std::to_string(i) + "-Zm9vYmFyYmF6cXV4cXV1eHF1dXhxdXV4cXV1eHF1";
        ASSERT_TRUE(meet(rooms[i], i == 0 ? 15s : 5s)) << "room " << i << "\n" << haproxy.log();
        ASSERT_TRUE(exchange(rooms[i], "first")) << i;
    }
    const long on_relay1 = relay_links(relay1), on_relay2 = relay_links(relay2);
    EXPECT_EQ(on_relay1 + on_relay2, 2 * count);
    EXPECT_GT(on_relay1, 0);
    EXPECT_GT(on_relay2, 0);

    // Relay 1 stops: its rooms are told "Going away"; relay 2's rooms go on.
    ASSERT_EQ(kill(relay1.pid(), SIGTERM), 0);
    // Once it has ended, nothing sent below can still be relayed by it ahead of its close (a
    // message that reached it before the signal was forwarded, and the room then read as open).
    for (int i = 0; i < 300 && relay1.running(); ++i) std::this_thread::sleep_for(20ms);
    std::vector<int> closed;
    for (int i = 0; i < count; ++i) {
        rooms[i].host->send("after-stop");
        auto got = rooms[i].client->read();
        if (got.error) {
            // The close frame arrived first; answering it may fail (closed, not connected, broken
            // pipe) once the balancer has dropped the connection of a relay that ended.
            EXPECT_EQ(rooms[i].client->reason().code, websocket::close_code::going_away) << i;
            EXPECT_EQ(rooms[i].client->reason().reason, "Going away") << i;
            closed.push_back(i);
        } else {
            EXPECT_EQ(got.data, "after-stop") << i;
        }
    }
    EXPECT_EQ(static_cast<long>(closed.size()), on_relay1 / 2);
    EXPECT_EQ(relay1.stop(), 0) << relay1.log();

    // Their devices come back and meet on relay 2.
    for (int i : closed) {
        ASSERT_TRUE(meet(rooms[i], 15s)) << "room " << i << "\n" << haproxy.log();
        ASSERT_TRUE(exchange(rooms[i], "again")) << i;
    }
    EXPECT_EQ(relay_links(relay2), 2 * count);
    for (int i = 0; i < count; ++i)
        if (std::find(closed.begin(), closed.end(), i) == closed.end()) { EXPECT_TRUE(exchange(rooms[i], "still")) << i; }

    // The bearer stays out of every log.
    for (const auto* log : {&haproxy, &relay1, &relay2}) EXPECT_EQ(log->log().find("balanced-room-"), std::string::npos);
    EXPECT_NE(haproxy.log().find("/v1/desktop-relay"), std::string::npos) << "the balancer logged no request";
}

// The note board through the balancer: its requests go to the relays in turn, so a challenge one
// relay gave opens a request on the other; both read and write one zone in their shared
// PostgreSQL database, a watch held by one hears the changes made through the other, and of two
// creators of one note exactly one wins.
TEST_F(BalancedRelays, ServeOneNoteBoardFromTheirSharedDatabase) {
    QM_REQUIRE_NAMESPACES();
    QM_REQUIRE_PROGRAM("haproxy");
    QM_REQUIRE_POSTGRES();
    const auto database = PostgresServer::shared().create_database();
    ASSERT_FALSE(database.empty()) << PostgresServer::shared().unavailable();
    start({"--notes-db", database, "--board-requests-per-second", "100000"});
    ASSERT_FALSE(HasFatalFailure());

    EnterNamespace inside(clients);
    ASSERT_TRUE(inside.ok());
    asio::ssl::context trust(asio::ssl::context::tls_client);
    trust.set_verify_mode(asio::ssl::verify_peer);
    trust.load_verify_file(front.ca_file);
    const RelayAddress balanced{8443, "10.77.3.1", &trust, ""};
    const auto zone = TestZone::of(7);
    using nlohmann::json;

    // The balancer needs its first health checks before it sends anything on.
    HttpAnswer first;
    for (int i = 0; i < 150 && first.status != 200; ++i) {
        first = board_request(balanced, {{&zone, json::array({write_op({{"note-0", "zero"}})})}});
        if (first.status != 200) std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(first.status, 200u) << first.body << "\n" << haproxy.log();

    asio::io_context io;
    TestLink watch(io, &trust);
    ASSERT_FALSE(watch.open(8443, "", "", "/v1/board/watch", "10.77.3.1"));
    ASSERT_FALSE(watch.send(watch_body(board_challenge(balanced), {&zone}), true));
    ASSERT_EQ(watch.read().data, "ok");

    for (int i = 1; i <= 6; ++i) {
        const auto written = board_request(
            balanced, {{&zone, json::array({write_op({{"note-" + std::to_string(i), std::to_string(i)}})})}});
        ASSERT_EQ(written.status, 200u) << written.body;
        EXPECT_EQ(watch.read().data, "changed " + zone.id_text()) << "write " << i;
    }
    for (int i = 0; i < 4; ++i) {
        const auto read = board_request(balanced, {{&zone, json::array({all_op()})}});
        ASSERT_EQ(read.status, 200u);
        EXPECT_EQ(notes_of(json::parse(read.body)["zones"][0][0]).size(), 7u);
    }

    // Two creators at once, through the balancer: one note, one winner.
    for (int round = 0; round < 3; ++round) {
        std::atomic<int> created{0};
        std::vector<std::thread> creators;
        for (int c = 0; c < 2; ++c)
            creators.emplace_back([&, c] {
                const auto answer = board_request(
                    balanced, {{&zone, json::array({create_op("marker-" + std::to_string(round), std::to_string(c))})}});
                if (answer.status == 200 && json::parse(answer.body)["zones"][0][0]["created"] == true) ++created;
            });
        for (auto& creator : creators) creator.join();
        EXPECT_EQ(created, 1) << "round " << round;
    }

    // The balancer shares its connections to the relays between clients: once a kept client
    // connection has shown that the relays keep theirs, requests each on a client connection of
    // its own go over those (each had a relay connection of its own).
    HttpSession kept(balanced);
    for (int i = 0; i < 6; ++i) ASSERT_EQ(kept.request("POST", "/v1/board/challenge").status, 200u);
    const long before = board_connections(relay1) + board_connections(relay2);
    constexpr int fresh = 30;
    for (int i = 0; i < fresh; ++i) ASSERT_FALSE(board_challenge(balanced).empty()) << i;
    const long opened = board_connections(relay1) + board_connections(relay2) - before;
    EXPECT_LE(opened, fresh / 5) << "the relays were reached on " << opened << " new connections";

    // Both relays answered board requests.
    const auto log = haproxy.log();
    EXPECT_NE(log.find("board/relay1"), std::string::npos) << log;
    EXPECT_NE(log.find("board/relay2"), std::string::npos) << log;
}

}  // namespace
}  // namespace qm::test
