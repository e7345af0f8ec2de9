// The person's note board on this tree's relay service, with no board folder configured: a phone
// away from home reads the computer's presence there and knocks, and the computer answers the
// knock by reaching for the phone's candidate; two computers (a "home" and an "away" one, the
// relay between them) share one account, through a "join my account" code or by linking, and
// find each other; a computer with a dozen phones and four computers in its account does all of
// it at the sizes it really writes, on either of the relay's databases.
#include "tests/host/wiring/host_relay.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kit/coding/base64.h"
#include "kit/rendezvous/account_join_code.h"
#include "kit/rendezvous/account_network.h"
#include "kit/relay/https_request.h"
#include "kit/rendezvous/relay_note_board.h"
#include "tests/kit/rendezvous/board_test_support.h"
#include "tests/support/postgres_server.h"

namespace qm::test {
namespace {

class NoteBoardEndToEnd : public HostEndToEnd {
protected:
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
    struct Keys final : rendezvous::AccountKeyStore {
        std::optional<rendezvous::PresenceSecret> key;
        std::optional<rendezvous::PresenceSecret> load() override { return key; }
        std::int32_t save(const rendezvous::PresenceSecret& secret) override {
            key = secret;
            return 0;
        }
    };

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

// Two computers (this fixture's network is the "home" one, `awayNet` the other), each with its
// own quillmered and the relay's board, the relay in a namespace between them.
class NoteBoardTwoComputers : public NoteBoardEndToEnd {
protected:
    struct Computer {
        HostNetwork* where;
        ChildProcess daemon;
        std::unique_ptr<LineProcess> driver;
    };

    // The away computer's namespaces and the relay's.
    void SetUp() override {
        NoteBoardEndToEnd::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!std::ifstream(daemonPath).good()) GTEST_SKIP() << "quillmered is not built";
        awayNet = std::make_unique<HostNetwork>();
        ASSERT_TRUE(awayNet->ok) << awayNet->problem;
        between = std::make_unique<NetNamespace>("brd");
        ASSERT_TRUE(between->ok());
        ASSERT_TRUE(connect_namespaces(net->host, "198.51.100.1/24", *between, "198.51.100.2/24").ok);
        ASSERT_TRUE(connect_namespaces(awayNet->host, "198.18.0.1/24", *between, "198.18.0.2/24").ok);
        ASSERT_EQ(awayNet->host.run({"ip", "route", "add", "198.51.100.0/24", "via", "198.18.0.2"}).exit_status, 0);
        home.where = net.get();
        away.where = awayNet.get();
        relay = std::make_unique<HostRelay>(*between, relayFolder.path(), "198.51.100.2");
        ASSERT_TRUE(relay->problem.empty()) << relay->problem;
    }

    // Starts each computer's daemon and driver on the relay's board; each starts an account of
    // its own there.
    void startComputers() {
        for (auto* computer : {&home, &away}) {
            auto& where = *computer->where;
            where.useOwnDaemon();
            computer->daemon = where.startOwnDaemon();
            ASSERT_TRUE(within(8s, [&] { return std::filesystem::exists(where.serviceFolder() + "/status.json"); }))
                << readAll(where.home.path() + "/daemon.log");
            useRelayBoard(where, *relay);
            computer->driver = where.driver();
            ASSERT_TRUE(computer->driver->waitForText("driver: started")) << computer->driver->transcriptText();
            EXPECT_TRUE(computer->driver->waitForText("account network: On \u00b7 no other computers yet", 30s))
                << computer->driver->transcriptText();
        }
    }

    // The "join my account" code a computer would give now: its account's board and key.
    static std::string accountCode(Computer& computer) {
        computer.driver->writeLine("account-code");
        const auto line = computer.driver->waitForText("driver: account-code ");
        return line ? line->substr(line->find("driver: account-code ") + 21) : std::string();
    }

    // The away computer has joined: the home computer hears of the new member through the
    // board's watch; its next round (past the rounds' spacing, which its clock would take long to
    // reach here) finds it. Both then count one other computer, and each hands the other to its
    // daemon as a peer.
    void bothFindEachOther() {
        // Away may have said so already, while an account code was read from it.
        EXPECT_TRUE(away.driver->said("account network: On \u00b7 1 other computer", 30s))
            << away.driver->transcriptText();
        EXPECT_TRUE(home.driver->waitForText("presence: note board push")) << home.driver->transcriptText();
        home.driver->writeLine("account-refresh");
        EXPECT_TRUE(home.driver->waitForText("account network: On \u00b7 1 other computer", 30s))
            << home.driver->transcriptText();
        for (auto* computer : {&home, &away}) {
            const auto& other = computer == &home ? away : home;
            const auto otherKey = json::parse(readAll(other.where->serviceFolder() + "/status.json"), nullptr, false)
                                      .value("public_key", std::string());
            EXPECT_TRUE(within(10s, [&] {
                return !otherKey.empty() &&
                       readAll(computer->where->serviceFolder() + "/peers.json").find(otherKey) != std::string::npos;
            })) << (computer == &home ? "home" : "away") << " " << otherKey << "\n"
                << readAll(computer->where->serviceFolder() + "/peers.json");
        }
    }

    std::unique_ptr<HostNetwork> awayNet;
    std::unique_ptr<NetNamespace> between;
    std::unique_ptr<HostRelay> relay;
    Computer home{nullptr, {}, {}}, away{nullptr, {}, {}};
};

TEST_F(NoteBoardTwoComputers, JoinOneAccountThroughTheCodeAndFindEachOther) {
    startComputers();
    if (HasFatalFailure()) return;
    // The away computer joins the home computer's account with its code.
    const auto code = accountCode(home);
    ASSERT_TRUE(code.starts_with("quillmere-account:1:")) << code << home.driver->transcriptText();
    away.driver->writeLine("join-account nonsense");
    EXPECT_TRUE(away.driver->waitForText("driver: error: This is not a \u201cjoin my account\u201d code."));
    away.driver->writeLine("join-account " + code);
    ASSERT_TRUE(away.driver->waitForText("driver: account joined")) << away.driver->transcriptText();
    bothFindEachOther();
    // The code, a secret, stays out of both logs.
    EXPECT_EQ(readAll(awayNet->logFile()).find(code), std::string::npos);
}

TEST_F(NoteBoardTwoComputers, LinkingTheComputersCarriesTheAccountAndBothJoinIt) {
    // The two computers share a wired network, on which the link's invite is made and met.
    for (auto* where : {net.get(), awayNet.get()})
        ASSERT_EQ(where->host.run({"ip", "link", "del", "eth0"}).exit_status, 0);
    const auto wired = unique_name("qk"), wiredPeer = unique_name("qj");
    const auto made = shell("ip link add " + wired + " type veth peer name " + wiredPeer + " && ip link set " + wired +
                            " netns " + net->host.name() + " name eth0 && ip link set " + wiredPeer + " netns " +
                            awayNet->host.name() + " name eth0");
    ASSERT_EQ(made.exit_status, 0) << made.output;
    ASSERT_EQ(net->host.shell("ip addr add 192.168.77.1/24 dev eth0 && ip link set eth0 up").exit_status, 0);
    ASSERT_EQ(awayNet->host.shell("ip addr add 192.168.77.3/24 dev eth0 && ip link set eth0 up").exit_status, 0);
    startComputers();
    if (HasFatalFailure()) return;
    const auto homeAccount = accountCode(home), awayAccount = accountCode(away);
    ASSERT_TRUE(homeAccount.starts_with("quillmere-account:1:")) << homeAccount << home.driver->transcriptText();
    ASSERT_TRUE(awayAccount.starts_with("quillmere-account:1:")) << awayAccount << away.driver->transcriptText();
    ASSERT_NE(homeAccount, awayAccount);

    // Home invites; away meets the invite; home allows it.
    home.driver->writeLine("computer-invite");
    const auto inviteLine = home.driver->waitForText("driver: computer-invite ");
    ASSERT_TRUE(inviteLine) << home.driver->transcriptText();
    const auto invite = inviteLine->substr(inviteLine->find("driver: computer-invite ") + 24);
    ASSERT_TRUE(invite.starts_with("quillmere-computer:1:")) << invite;
    away.driver->writeLine("computer-join " + invite);
    ASSERT_TRUE(home.driver->waitForText("driver: computer-pending ", 20s))
        << home.driver->transcriptText() << away.driver->transcriptText();
    home.driver->writeLine("computer-allow");
    EXPECT_TRUE(away.driver->waitForText("link: joined the account of", 20s)) << away.driver->transcriptText();
    EXPECT_TRUE(away.driver->waitForText("driver: computer-linked", 20s)) << away.driver->transcriptText();
    EXPECT_TRUE(home.driver->waitForText("driver: computer-linked", 20s)) << home.driver->transcriptText();

    // Away now holds home's account (its board and its key), and both report it joined.
    EXPECT_EQ(accountCode(away), homeAccount);
    EXPECT_EQ(accountCode(home), homeAccount);
    bothFindEachOther();
    // The account, a secret, stays out of both logs.
    for (const auto* where : {net.get(), awayNet.get()})
        EXPECT_EQ(readAll(where->logFile()).find(homeAccount.substr(20)), std::string::npos);
}

// A computer with a dozen phones and four other computers in its account, its note board on this
// tree's relay with SQLite or PostgreSQL behind it: it publishes its presence for all twelve
// phones in the notes it really writes, each phone finds its own there, a knock from the last is
// heard, and the account's round finds the four computers (a presence for more than two phones
// never published: the relay refused every board request over 1 KiB).
class NoteBoardAtRealSizes : public NoteBoardEndToEnd, public ::testing::WithParamInterface<std::string> {};

TEST_P(NoteBoardAtRealSizes, ADozenPhonesAndFourComputersThroughTheRelay) {
    if (!std::ifstream(daemonPath).good()) GTEST_SKIP() << "quillmered is not built";
    std::string database;
    if (GetParam() == "postgres") {
        QM_REQUIRE_POSTGRES();
        database = PostgresServer::shared().create_database();
        ASSERT_FALSE(database.empty()) << PostgresServer::shared().unavailable();
    }
    const HostRelay relay(net->wan, relayFolder.path(), "203.0.113.2", database);
    ASSERT_TRUE(relay.problem.empty()) << relay.problem;
    // The account network runs beside the private network: this computer's daemon.
    net->useOwnDaemon();
    ChildProcess daemon = net->startOwnDaemon();
    ASSERT_TRUE(within(8s, [&] { return std::filesystem::exists(net->serviceFolder() + "/status.json"); }))
        << readAll(net->home.path() + "/daemon.log");
    useRelayBoard(*net, relay);
    auto driver = startDriver();
    ASSERT_TRUE(driver->waitForText("account network: On \u00b7 no other computers yet", 30s)) << driver->transcriptText();

    // Twelve phones paired at home, each with the presence key of its pairing.
    constexpr int phones = 12;
    std::vector<std::unique_ptr<Phone>> paired;
    std::vector<std::string> ids, keys;
    for (int i = 0; i < phones; ++i) {
        if (i > 0) {
            driver->writeLine("open-pairing");
            ASSERT_TRUE(driver->waitForText("driver: pairing open")) << driver->transcriptText();
        }
        paired.push_back(std::make_unique<Phone>(net->lan));
        const auto name = "Phone " + std::to_string(i + 1);
        ids.push_back(pair(*driver, *paired.back(), makeSeed(seeds, "phone" + std::to_string(i), 40 + i), name));
        ASSERT_FALSE(ids.back().empty()) << name;
        const auto received = opening(*paired.back());
        ASSERT_TRUE(received.contains("presenceKey")) << paired.back()->transcript();
        keys.push_back(keyText(received.at("presenceKey")));
    }

    // Four more computers join the account with its code (each a member record, as a computer
    // writes it) from away; the computer's next round finds all four and hands them to its daemon.
    // (Before the driver's clock moves: the daemon's status, on the real clock, is trusted only
    // while ten seconds young by it.)
    driver->writeLine("account-code");
    const auto line = driver->waitForText("driver: account-code ");
    ASSERT_TRUE(line) << driver->transcriptText();
    const auto code = rendezvous::AccountJoinCode::parse(line->substr(line->find("driver: account-code ") + 21));
    ASSERT_TRUE(code);
    std::vector<std::string> computers;
    std::thread([&] {
        EnterNamespace inside(net->wan);
        ASSERT_TRUE(inside.ok());
        const auto board = code->board;
        rendezvous::RelayNoteBoard onBoard({relay.base, relay.pki.ca_file},
                                           [board]() -> rendezvous::Result<rendezvous::PresenceSecret> { return board; });
        for (int i = 0; i < 4; ++i) {
            Keys stored;
            stored.key = code->key;
            rendezvous::AccountMember me;
            me.name = "Computer " + std::to_string(i + 1);
            me.publicKey = rendezvous::PresenceSecret::random().raw();
            me.endpoint = "203.0.113." + std::to_string(10 + i) + ":47021";
            me.updated = coding::Date::now();
            const auto outcome = rendezvous::board_test::await(
                rendezvous::AccountNetwork::sync(onBoard, stored, me, coding::Date::now()));
            ASSERT_TRUE(outcome) << me.name;
            computers.push_back(mesh::hexKey(me.publicKey));
        }
        onBoard.close();
    }).join();
    ASSERT_EQ(computers.size(), 4u);
    driver->writeLine("account-refresh");
    EXPECT_TRUE(driver->waitForText("account network: On \u00b7 4 other computers", 30s)) << driver->transcriptText();
    EXPECT_TRUE(within(10s, [&] {
        const auto peers = readAll(net->serviceFolder() + "/peers.json");
        return std::all_of(computers.begin(), computers.end(),
                           [&](const std::string& key) { return peers.find(key) != std::string::npos; });
    })) << readAll(net->serviceFolder() + "/peers.json");

    // One publication for all twelve, once the sessions' starts and what they set off have settled
    // (the driver's clock moves only when told: each move ends the publication's wait, and a later
    // change starts it again); each phone, away, finds its note with its own key.
    const std::string published = "address(es) for " + std::to_string(phones) + " phone(s)";
    bool done = false;
    for (int i = 0; i < 6 && !done; ++i) {
        driver->writeLine("advance 3");
        ASSERT_TRUE(driver->waitForText("driver: advanced")) << driver->transcriptText();
        // said(): a publication slower than the wait (a loaded machine) is still found after the
        // next move's own line has been read past it.
        done = driver->said(published, 5s);
    }
    ASSERT_TRUE(done) << driver->transcriptText();
    EXPECT_EQ(driver->transcriptText().find("presence: publish failed"), std::string::npos) << driver->transcriptText();
    Phone away(net->wan);
    for (int i = 0; i < phones; ++i) {
        away.command({{"op", "presence"}, {"relay", relay.base}, {"relayCa", relay.pki.ca_file}, {"key", keys[i]}});
        const auto presence = away.await("presence", "", 20s);
        ASSERT_TRUE(presence) << away.transcript();
        EXPECT_EQ((*presence)["found"], true) << "phone " << i + 1;
        EXPECT_EQ((*presence)["removed"], false);
    }

    // The last phone knocks from away; the computer's poll of all twelve (or its watch) hears it.
    away.command({{"op", "boardKnock"},
                  {"relay", relay.base},
                  {"relayCa", relay.pki.ca_file},
                  {"key", keys.back()},
                  {"candidates", {"203.0.113.2:47377", "203.0.113.2:47378"}},
                  {"vpnCandidates", {"10.77.9.9:47201"}}});
    ASSERT_TRUE(away.await("boardKnocked", "", 20s)) << away.transcript();
    EXPECT_TRUE(driver->waitForText("presence: knock from " + ids.back() + " with 2 candidate(s), 1 for the VPN", 30s))
        << driver->transcriptText();

    EXPECT_EQ(driver->transcriptText().find("The relay answered 413"), std::string::npos) << driver->transcriptText();
}

// The host's board traffic over one kept connection: with phones paired and another computer in
// its account, a minute of its clock (account rounds, a publication for a newly paired phone,
// knock polls) goes over one TLS connection to the relay; the relay then starts again, which ends
// that connection under the host: it opens one new connection and goes on, and every note written
// before and after is there (each phone's presence, the account's member records, a knock).
// (Each request had a connection of its own: dozens of connections a minute.)
TEST_F(NoteBoardEndToEnd, TheHostKeepsOneConnectionToTheRelayAndOpensItAgainWhenItBreaks) {
    if (!std::ifstream(daemonPath).good()) GTEST_SKIP() << "quillmered is not built";
    HostRelay relay(net->wan, relayFolder.path(), "203.0.113.2");
    ASSERT_TRUE(relay.problem.empty()) << relay.problem;
    net->useOwnDaemon();
    ChildProcess daemon = net->startOwnDaemon();
    ASSERT_TRUE(within(8s, [&] { return std::filesystem::exists(net->serviceFolder() + "/status.json"); }))
        << readAll(net->home.path() + "/daemon.log");
    useRelayBoard(*net, relay);
    auto driver = startDriver();
    ASSERT_TRUE(driver->waitForText("account network: On \u00b7 no other computers yet", 30s)) << driver->transcriptText();

    std::vector<std::unique_ptr<Phone>> paired;
    std::vector<std::string> ids, keys;
    auto pairPhone = [&] {
        const auto i = static_cast<int>(paired.size());
        if (i > 0) {
            driver->writeLine("open-pairing");
            ASSERT_TRUE(driver->waitForText("driver: pairing open")) << driver->transcriptText();
        }
        paired.push_back(std::make_unique<Phone>(net->lan));
        ids.push_back(pair(*driver, *paired.back(), makeSeed(seeds, "kept" + std::to_string(i), 60 + i),
                           "Phone " + std::to_string(i + 1)));
        ASSERT_FALSE(ids.back().empty());
        const auto received = opening(*paired.back());
        ASSERT_TRUE(received.contains("presenceKey")) << paired.back()->transcript();
        keys.push_back(keyText(received.at("presenceKey")));
    };
    // Moves the driver's clock until the presence is published for `phones` phones.
    auto published = [&](int phones) {
        const std::string line = "address(es) for " + std::to_string(phones) + " phone(s)";
        const auto from = driver->transcriptText().size();
        for (int i = 0; i < 8; ++i) {
            driver->writeLine("advance 3");
            if (!driver->waitForText("driver: advanced")) return false;
            if (within(3s, [&] { return driver->transcriptText().find(line, from) != std::string::npos; })) return true;
        }
        return false;
    };
    driver->writeLine("account-code");
    const auto line = driver->waitForText("driver: account-code ");
    ASSERT_TRUE(line) << driver->transcriptText();
    const auto code = rendezvous::AccountJoinCode::parse(line->substr(line->find("driver: account-code ") + 21));
    ASSERT_TRUE(code);
    // Another computer of the account writes its member record, as a computer does.
    auto joinComputer = [&](int n) {
        std::thread([&] {
            EnterNamespace inside(net->wan);
            ASSERT_TRUE(inside.ok());
            const auto board = code->board;
            rendezvous::RelayNoteBoard onBoard({relay.base, relay.pki.ca_file},
                                               [board]() -> rendezvous::Result<rendezvous::PresenceSecret> { return board; });
            Keys stored;
            stored.key = code->key;
            rendezvous::AccountMember me;
            me.name = "Computer " + std::to_string(n);
            me.publicKey = rendezvous::PresenceSecret::random().raw();
            me.endpoint = "203.0.113." + std::to_string(20 + n) + ":47021";
            me.updated = coding::Date::now();
            ASSERT_TRUE(rendezvous::board_test::await(
                rendezvous::AccountNetwork::sync(onBoard, stored, me, coding::Date::now())));
            onBoard.close();
        }).join();
    };
    auto roundFinds = [&](int others) {
        driver->writeLine("account-refresh");
        return driver->waitForText("account network: On \u00b7 " + std::to_string(others) + " other computer", 30s)
            .has_value();
    };
    // A round whose outcome the status already says: it asks the relay, and the status stays.
    auto roundAgain = [&](int others) {
        const auto before = relay.service->stats().board_requests;
        driver->writeLine("account-refresh");
        if (!driver->waitForText("driver: account refreshed") ||
            !within(10s, [&] { return relay.service->stats().board_requests > before; }))
            return false;
        std::this_thread::sleep_for(500ms);
        const auto text = driver->transcriptText();
        const auto at = text.rfind("account network: ");
        const std::string expected = "account network: On \u00b7 " + std::to_string(others) + " other computer";
        return at != std::string::npos && text.substr(at, expected.size()) == expected;
    };

    for (int i = 0; i < 2; ++i) {
        pairPhone();
        if (HasFatalFailure()) return;
    }
    ASSERT_TRUE(published(2)) << driver->transcriptText();
    joinComputer(1);
    ASSERT_TRUE(roundFinds(1)) << driver->transcriptText();

    // The relay starts again: what follows is counted afresh. Its first request opens the host's
    // connection again.
    relay.restart();
    ASSERT_TRUE(relay.problem.empty()) << relay.problem;
    // (A request the host made while the relay was away holds its next ones back for a second.)
    std::this_thread::sleep_for(relay::HttpsConnection::firstPause + 500ms);

    // A minute of the host's clock, its requests a second or more apart: account rounds and a
    // publication for a third phone (first: the daemon's status, on the real clock, is trusted
    // only while ten seconds young by the driver's), then ten knock polls.
    ASSERT_TRUE(roundAgain(1)) << driver->transcriptText();
    pairPhone();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(published(3)) << driver->transcriptText();
    ASSERT_TRUE(roundAgain(1)) << driver->transcriptText();
    const auto polls = [&](int count) {
        for (int i = 0; i < count; ++i) {
            const auto before = relay.service->stats().board_requests;
            driver->writeLine("advance 6");
            ASSERT_TRUE(driver->waitForText("driver: advanced"));
            EXPECT_TRUE(within(5s, [&] { return relay.service->stats().board_requests > before; })) << "poll " << i;
            std::this_thread::sleep_for(1s);
        }
    };
    polls(10);
    const auto minute = relay.service->stats();
    EXPECT_GE(minute.board_requests, 14u);
    EXPECT_EQ(minute.board_connections, 1u) << minute.board_requests << " requests";
    EXPECT_EQ(driver->transcriptText().find("presence: publish failed"), std::string::npos) << driver->transcriptText();

    // The connection broken under the host: the relay starts again on the same notes. The host's
    // polls and a publication for a fourth phone go on one new connection.
    relay.restart();
    ASSERT_TRUE(relay.problem.empty()) << relay.problem;
    polls(2);
    pairPhone();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(published(4)) << driver->transcriptText();
    EXPECT_EQ(relay.service->stats().board_connections, 1u);

    // Nothing was lost: each phone, away, finds its presence; a knock written now is heard.
    Phone away(net->wan);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        away.command({{"op", "presence"}, {"relay", relay.base}, {"relayCa", relay.pki.ca_file}, {"key", keys[i]}});
        const auto presence = away.await("presence", "", 20s);
        ASSERT_TRUE(presence) << away.transcript();
        EXPECT_EQ((*presence)["found"], true) << "phone " << i + 1;
    }
    away.command({{"op", "boardKnock"},
                  {"relay", relay.base},
                  {"relayCa", relay.pki.ca_file},
                  {"key", keys.front()},
                  {"candidates", {"203.0.113.2:47377"}}});
    ASSERT_TRUE(away.await("boardKnocked", "", 20s)) << away.transcript();
    EXPECT_TRUE(driver->waitForText("presence: knock from " + ids.front() + " with 1 candidate(s)", 30s))
        << driver->transcriptText();
    // The account's member records: the host's and the other computer's.
    std::thread([&] {
        EnterNamespace inside(net->wan);
        const auto board = code->board;
        rendezvous::RelayNoteBoard onBoard({relay.base, relay.pki.ca_file},
                                           [board]() -> rendezvous::Result<rendezvous::PresenceSecret> { return board; });
        const auto notes = rendezvous::board_test::await(onBoard.allNotes());
        ASSERT_TRUE(notes) << notes.error().text;
        const rendezvous::Bytes nobody(32, 0);
        EXPECT_EQ(rendezvous::AccountNetwork::members(*notes, code->key, nobody, coding::Date::now()).size(), 2u);
        onBoard.close();
    }).join();
}

INSTANTIATE_TEST_SUITE_P(Databases, NoteBoardAtRealSizes, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace qm::test
