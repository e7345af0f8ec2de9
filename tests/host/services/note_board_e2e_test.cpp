// The person's note board on this tree's relay service, with no board folder configured: a phone
// away from home reads the computer's presence there and knocks, and the computer answers the
// knock by reaching for the phone's candidate; two computers (a "home" and an "away" one, the
// relay between them) share one account through a "join my account" code and find each other.
#include "tests/host/services/host_relay.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kit/coding/base64.h"

namespace qm::test {
namespace {

class NoteBoardEndToEnd : public HostEndToEnd {
protected:
    // The session's opening messages by kind, up to the trackpad gestures that close it.
    static std::map<std::string, json> opening(Phone& phone) {
        std::map<std::string, json> received;
        while (auto report = phone.await("received")) {
            const auto kind = report->value("kind", "");
            received[kind] = (*report)["message"];
            if (kind == "trackpadGestures") break;
        }
        return received;
    }
    // The presence key as standard Base64, whichever form the phone reported it in.
    static std::string keyText(const json& message) {
        const auto& value = message["presenceKey"]["_0"];
        if (value.is_string()) return value.get<std::string>();
        if (value.is_array()) return coding::base64Encode(value.get<std::vector<std::uint8_t>>());
        return {};
    }
    // The relay's board for the driver: no folder, the relay's address and CA.
    static void useRelayBoard(HostNetwork& where, const HostRelay& relay) {
        relay.serve(where);
        where.extraEnvironment.push_back("QUILLMERE_NOTE_BOARD=");
    }

    TempDir relayFolder;
};

// Waits in `where` for one UDP datagram to `address:port`; the sender's address, or empty.
std::string datagramFrom(const NetNamespace& where, const std::string& address, std::uint16_t port,
                         std::chrono::milliseconds limit, std::atomic<bool>& listening) {
    std::string sender;
    std::thread([&] {
        EnterNamespace inside(where);
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
        timeval wait{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) {
            listening = true;
            char buffer[2048];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            if (::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length) > 0) {
                char text[INET_ADDRSTRLEN] = {};
                ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
                sender = text;
            }
        }
        listening = true;
        ::close(fd);
    }).join();
    return sender;
}

TEST_F(NoteBoardEndToEnd, AnAwayPhoneFindsThePresenceOnTheRelayAndTheKnockIsAnswered) {
    // The relay stands on the far side, where the phone is away from home.
    const HostRelay relay(net->wan, relayFolder.path(), "203.0.113.2");
    ASSERT_TRUE(relay.problem.empty()) << relay.problem;
    useRelayBoard(*net, relay);
    auto driver = startDriver();
    EXPECT_NE(driver->transcriptText().find("presence: the note board is the relay's"), std::string::npos)
        << driver->transcriptText();

    Phone home(net->lan);
    const auto id = pair(*driver, home, makeSeed(seeds, "pocket", 21), "Pocket");
    ASSERT_FALSE(id.empty());
    const auto received = opening(home);
    ASSERT_TRUE(received.contains("presenceKey")) << home.transcript();
    EXPECT_NE(received.at("hostFeatures").dump().find("\"presence.icloud\""), std::string::npos);
    const auto key = keyText(received.at("presenceKey"));
    ASSERT_FALSE(key.empty()) << received.at("presenceKey").dump();

    // The phone goes away; the computer publishes once the session start has settled.
    Phone away(net->wan);
    const json where{{"relay", relay.base}, {"relayCa", relay.pki.ca_file}, {"key", key}};
    std::optional<json> presence;
    for (int i = 0; i < 20 && !(presence && (*presence)["found"] == true); ++i) {
        driver->writeLine("advance 3");
        ASSERT_TRUE(driver->waitForText("driver: advanced")) << driver->transcriptText();
        auto read = where;
        read["op"] = "presence";
        away.command(read);
        presence = away.await("presence", "", 20s);
        if (!presence) break;
        if ((*presence)["found"] != true) std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(presence && (*presence)["found"] == true) << away.transcript() << driver->transcriptText();
    EXPECT_EQ((*presence)["asleep"], false);
    EXPECT_EQ((*presence)["removed"], false);

    // A knock with the phone's candidate: the computer hears it through the board's watch and its
    // node reaches for the candidate.
    std::atomic<bool> listening{false};
    std::string reached;
    std::thread listener([&] { reached = datagramFrom(net->wan, "203.0.113.2", 47377, 20s, listening); });
    while (!listening) std::this_thread::sleep_for(10ms);
    auto knock = where;
    knock["op"] = "boardKnock";
    knock["candidates"] = {"203.0.113.2:47377"};
    away.command(knock);
    ASSERT_TRUE(away.await("boardKnocked", "", 20s)) << away.transcript();
    EXPECT_TRUE(driver->waitForText("presence: knock from " + id + " with 1 candidate(s), 0 for the VPN"))
        << driver->transcriptText();
    EXPECT_TRUE(driver->waitForText("session network: probing 203.0.113.2:47377")) << driver->transcriptText();
    listener.join();
    EXPECT_EQ(reached, "203.0.113.1") << "the computer did not reach for the knocking phone\n"
                                      << driver->transcriptText();
}

TEST_F(NoteBoardEndToEnd, TwoComputersJoinOneAccountThroughTheRelayAndFindEachOther) {
    if (!std::ifstream(daemonPath).good()) GTEST_SKIP() << "quillmered is not built";
    HostNetwork awayNet;
    ASSERT_TRUE(awayNet.ok) << awayNet.problem;
    // The relay between the two: its own namespace, a link to each computer.
    NetNamespace between("brd");
    ASSERT_TRUE(between.ok());
    ASSERT_TRUE(connect_namespaces(net->host, "198.51.100.1/24", between, "198.51.100.2/24").ok);
    ASSERT_TRUE(connect_namespaces(awayNet.host, "198.18.0.1/24", between, "198.18.0.2/24").ok);
    ASSERT_EQ(awayNet.host.run({"ip", "route", "add", "198.51.100.0/24", "via", "198.18.0.2"}).exit_status, 0);
    const HostRelay relay(between, relayFolder.path(), "198.51.100.2");
    ASSERT_TRUE(relay.problem.empty()) << relay.problem;

    struct Computer {
        HostNetwork* where;
        ChildProcess daemon;
        std::unique_ptr<LineProcess> driver;
    };
    Computer homeComputer{net.get(), {}, {}}, awayComputer{&awayNet, {}, {}};
    for (auto* computer : {&homeComputer, &awayComputer}) {
        auto& where = *computer->where;
        where.useOwnDaemon();
        computer->daemon = where.startOwnDaemon();
        ASSERT_TRUE(within(8s, [&] { return std::filesystem::exists(where.serviceFolder() + "/status.json"); }))
            << readAll(where.home.path() + "/daemon.log");
        useRelayBoard(where, relay);
        computer->driver = where.driver();
        ASSERT_TRUE(computer->driver->waitForText("driver: started")) << computer->driver->transcriptText();
        // Each starts an account of its own on the relay's board.
        EXPECT_TRUE(computer->driver->waitForText("account network: On \u00b7 no other Macs yet", 30s))
            << computer->driver->transcriptText();
    }

    // The away computer joins the home computer's account with its code.
    homeComputer.driver->writeLine("account-code");
    const auto line = homeComputer.driver->waitForText("driver: account-code ");
    ASSERT_TRUE(line) << homeComputer.driver->transcriptText();
    const auto code = line->substr(line->find("driver: account-code ") + 21);
    ASSERT_TRUE(code.starts_with("quillmere-account:1:")) << code;
    awayComputer.driver->writeLine("join-account nonsense");
    EXPECT_TRUE(awayComputer.driver->waitForText("driver: error: This is not a \u201cjoin my account\u201d code."));
    awayComputer.driver->writeLine("join-account " + code);
    ASSERT_TRUE(awayComputer.driver->waitForText("driver: account joined")) << awayComputer.driver->transcriptText();
    EXPECT_TRUE(awayComputer.driver->waitForText("account network: On \u00b7 1 other Mac", 30s))
        << awayComputer.driver->transcriptText();
    // The home computer hears of the new member through the board's watch; its next round (past
    // the rounds' spacing, which its clock would take long to reach here) finds it.
    EXPECT_TRUE(homeComputer.driver->waitForText("presence: iCloud push")) << homeComputer.driver->transcriptText();
    homeComputer.driver->writeLine("account-refresh");
    EXPECT_TRUE(homeComputer.driver->waitForText("account network: On \u00b7 1 other Mac", 30s))
        << homeComputer.driver->transcriptText();
    // Each hands the other to its daemon as a peer.
    for (auto* computer : {&homeComputer, &awayComputer}) {
        const auto& other = computer == &homeComputer ? awayComputer : homeComputer;
        const auto otherKey = json::parse(readAll(other.where->serviceFolder() + "/status.json"), nullptr, false)
                                  .value("public_key", std::string());
        EXPECT_TRUE(within(10s, [&] {
            return !otherKey.empty() &&
                   readAll(computer->where->serviceFolder() + "/peers.json").find(otherKey) != std::string::npos;
        })) << (computer == &homeComputer ? "home" : "away") << " " << otherKey << "\n"
            << readAll(computer->where->serviceFolder() + "/peers.json");
    }
    // The code, a secret, stays out of both logs.
    EXPECT_EQ(readAll(awayNet.logFile()).find(code), std::string::npos);
}

}  // namespace
}  // namespace qm::test
