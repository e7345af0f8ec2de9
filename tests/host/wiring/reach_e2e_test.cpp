// Reaching the host away from home, through the host driver and the scripted phone: the driver
// runs behind a real router (miniupnpd in namespaces, a STUN server beyond it), one phone sits on
// the host's local network (the router's side of it) and one out on the "internet", reaching the
// host through the port the router forwards.
#include "tests/host/server/sessions/host_e2e_fixture.h"

#include "kit/coding/base64.h"
#include "kit/mesh/relay_directory.h"
#include "kit/wire/pairing_records.h"
#include "kit/reach/hole_punching.h"
#include "platform/settings/settings_store.h"
#include "tests/host/network/remote_access/peers/fake_logind.h"
#include "tests/support/miniupnpd_router.h"

#include <sys/stat.h>

#include <algorithm>

namespace qm::test {
namespace {

const std::string clientAddress = MiniupnpdRouter::client_ip;
const std::string reachableLine =
    "remote access: reachable(\"router port 47020 (NAT-PMP), public address 11.22.33.1\")";

class ReachEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        QM_REQUIRE_NAMESPACES();
        for (const char* program : {"miniupnpd", "nft", "turnserver", "ss"}) QM_REQUIRE_PROGRAM(program);
        if (auto problem = router.start(); !problem.empty()) GTEST_SKIP() << problem;
        // The host counts only the usual interface names as its local networks.
        const auto renamed = router.client().shell("ip link set " + router.clientInterface() + " down && ip link set " +
                                                   router.clientInterface() + " name eth0 && ip link set eth0 up && "
                                                   "ip route add default via " + MiniupnpdRouter::router_ip);
        ASSERT_EQ(renamed.exit_status, 0) << renamed.output;
        stun_ = router.internet().spawn({"turnserver", "-n", "-L", "11.22.33.2", "-p", "3478", "--stun-only",
                                         "--no-tls", "--no-dtls", "--no-cli", "-l", "stdout", "--simple-log",
                                         "--pidfile", dir.file("turn.pid")},
                                        dir.file("turn.log"));
        bool listening = false;
        for (int i = 0; i < 100 && !listening; ++i) {
            listening = router.internet().run({"ss", "-Hlun"}).output.find(":3478") != std::string::npos;
            if (!listening) std::this_thread::sleep_for(50ms);
        }
        if (!listening) GTEST_SKIP() << "the STUN server does not listen: " << readAll(dir.file("turn.log"));

        for (const char* sub : {".config", ".local/share", ".local/state", "service"}) {
            std::filesystem::create_directories(std::filesystem::path(home.path()) / sub);
        }
        settings::SettingsStore settings(std::filesystem::path(home.path()) / ".config/quillmere/defaults.json");
        settings.set("stunServers", settings::Value::Array{"11.22.33.2:3478"});
        settings.set("networkServiceBackend", "external");
        settings.set("networkServiceFolder", home.path() + "/service");
    }

    // `environment`: more NAME=value settings of the driver's.
    std::unique_ptr<LineProcess> startDriver(const std::vector<std::string>& environment = {}) {
        const std::string h = home.path();
        std::vector<std::string> argv{"env", "-u", "DISPLAY", "HOME=" + h, "XDG_CONFIG_HOME=" + h + "/.config",
                                      "XDG_DATA_HOME=" + h + "/.local/share", "XDG_STATE_HOME=" + h + "/.local/state",
                                      "QUILLMERE_NOTE_BOARD=off"};  // no note board unless a test names one
        argv.insert(argv.end(), environment.begin(), environment.end());
        argv.insert(argv.end(), {driverPath, "--name", "Lab Host"});
        auto driver = std::make_unique<LineProcess>(router.client().wrap(argv));
        EXPECT_TRUE(driver->waitForText("driver: started")) << driver->transcriptText();
        return driver;
    }

    // Pairs a phone from the host's local network; the phone stays connected.
    std::string pair(LineProcess& driver, Phone& phone, const std::string& seed, const std::string& name,
                     const std::string& approval) {
        driver.writeLine("open-pairing");
        EXPECT_TRUE(driver.waitForText("driver: pairing open")) << driver.transcriptText();
        EXPECT_TRUE(phone.connect(clientAddress, name, seed)) << phone.transcript();
        std::string id;
        std::stringstream lines(phone.transcript());
        for (std::string line; std::getline(lines, line);) {
            const json report = json::parse(line, nullptr, false);
            if (!report.is_discarded() && report.value("event", "") == "identity") id = report.value("fingerprint", "");
        }
        EXPECT_TRUE(phone.await("received", "notPaired"));
        driver.writeLine("pending");
        EXPECT_TRUE(driver.waitForText("driver: pending " + id)) << driver.transcriptText();
        phone.command({{"op", "send"}, {"message", {{"pairingConfirmed", json::object()}}}});
        driver.writeLine("approve " + id + " " + approval);
        EXPECT_TRUE(driver.waitForText("paired with " + name + " (" + id + ")")) << driver.transcriptText();
        return id;
    }

    static bool settled(Phone& phone, int value) {
        phone.command({{"op", "send"}, {"message", {{"ping", {{"_0", value}}}}}});
        const auto pong = phone.await("received", "pong");
        return pong && (*pong)["message"]["pong"]["_0"] == value;
    }

    // The next message of that kind for which `holds` is true.
    static std::optional<json> awaitWhere(Phone& phone, const std::string& kind,
                                          const std::function<bool(const json&)>& holds) {
        for (;;) {
            auto next = phone.await("received", kind);
            if (!next || holds((*next)["message"][kind])) return next;
        }
    }

    std::string chain() const {
        return router.router().run({"nft", "list", "chain", "inet", "filter", "prerouting_miniupnpd"}).output;
    }

    MiniupnpdRouter router;
    TempDir dir, home, seeds;
    ChildProcess stun_;
};

TEST_F(ReachEndToEnd, SessionsLearnTheRoutersForwardAndOnlyTheLocalNetworkTurnsItOff) {
    auto driver = startDriver();
    ASSERT_TRUE(driver->waitForText(reachableLine, 40s)) << driver->transcriptText();
    EXPECT_NE(chain().find("dport 47020 dnat ip to " + clientAddress + ":47020"), std::string::npos) << chain();

    // A new address is a network change: logged at once, and 2 s later the router is asked again.
    ASSERT_EQ(router.client().run({"ip", "addr", "add", "10.55.0.11/24", "dev", "eth0"}).exit_status, 0);
    EXPECT_TRUE(driver->waitForText("network changed: ")) << driver->transcriptText();
    driver->writeLine("advance 2");
    EXPECT_TRUE(driver->waitForText(reachableLine, 40s)) << driver->transcriptText();

    // A phone at home learns the forwarded address at its session's start.
    Phone home(router.router());
    const auto homeId = pair(*driver, home, makeSeed(seeds, "home", 1), "Home Phone", "full own");
    ASSERT_FALSE(homeId.empty());
    const auto reachability = home.await("received", "reachability");
    ASSERT_TRUE(reachability) << home.transcript();
    bool forwarded = false;
    for (const auto& endpoint : (*reachability)["message"]["reachability"]["endpoints"]) {
        forwarded = forwarded || (endpoint["host"] == "11.22.33.1" && endpoint["port"] == 47020);
    }
    EXPECT_TRUE(forwarded) << reachability->dump();
    const auto away = home.await("received", "awayFromHome");
    ASSERT_TRUE(away) << home.transcript();
    EXPECT_EQ((*away)["message"]["awayFromHome"]["_0"], true);

    // The owner's own device answers about the hosted relay with a date: it is taken and every
    // session hears it.
    home.command({{"op", "send"}, {"message", {{"setHostedRelay", {{"_0", true}, {"at", 1'700'000'000}}}}}});
    EXPECT_TRUE(driver->waitForText("Quillmere's relay allowed from Home Phone")) << driver->transcriptText();
    const auto relay = awaitWhere(home, "hostedRelay", [](const json& m) { return m["on"] == true; });
    ASSERT_TRUE(relay) << home.transcript();
    EXPECT_EQ((*relay)["message"]["hostedRelay"]["answer"]["at"], 1'700'000'000) << relay->dump();

    // A second phone, paired at home, then out on the internet through the router's forward.
    const auto travelSeed = makeSeed(seeds, "travel", 2);
    {
        Phone pairing(router.router());
        ASSERT_FALSE(pair(*driver, pairing, travelSeed, "Travel Phone", "full").empty());
        pairing.command({{"op", "close"}});
        ASSERT_TRUE(pairing.await("ended")) << pairing.transcript();
    }
    Phone travel(router.internet());
    travel.command({{"op", "connect"}, {"host", "11.22.33.1"}, {"port", 47020}, {"name", "Travel Phone"},
                    {"seed", travelSeed}});
    ASSERT_TRUE(travel.await("connected")) << travel.transcript();
    ASSERT_TRUE(travel.await("received", "welcome")) << travel.transcript() << driver->transcriptText();

    // Away, the switch is not the phone's to turn.
    travel.command({{"op", "send"}, {"message", {{"setAwayFromHome", {{"_0", false}}}}}});
    ASSERT_TRUE(settled(travel, 1)) << travel.transcript();
    EXPECT_EQ(driver->transcriptText().find("away from home turned"), std::string::npos) << driver->transcriptText();
    EXPECT_NE(chain().find("dport 47020"), std::string::npos) << chain();

    // At home it is: remote access goes off, the router forgets the forwards, the phone away is
    // sent off and the one at home stays and hears of it.
    home.command({{"op", "send"}, {"message", {{"setAwayFromHome", {{"_0", false}}}}}});
    EXPECT_TRUE(driver->waitForText("away from home turned off from Home Phone")) << driver->transcriptText();
    EXPECT_TRUE(travel.await("ended")) << travel.transcript();
    EXPECT_TRUE(driver->waitForText("remote access: off")) << driver->transcriptText();
    EXPECT_TRUE(awaitWhere(home, "awayFromHome", [](const json& m) { return m["_0"] == false; })) << home.transcript();
    bool released = false;
    for (int i = 0; i < 100 && !released; ++i) {
        released = chain().find("dport") == std::string::npos;
        if (!released) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(released) << chain();
    EXPECT_TRUE(settled(home, 2)) << home.transcript();

    // And on again from home: the router forwards the ports again.
    home.command({{"op", "send"}, {"message", {{"setAwayFromHome", {{"_0", true}}}}}});
    EXPECT_TRUE(driver->waitForText("away from home turned on from Home Phone")) << driver->transcriptText();
    EXPECT_TRUE(driver->waitForText(reachableLine, 40s)) << driver->transcriptText();
    EXPECT_NE(chain().find("dport 47020 dnat ip to " + clientAddress + ":47020"), std::string::npos) << chain();
    EXPECT_TRUE(awaitWhere(home, "awayFromHome", [](const json& m) { return m["_0"] == true; })) << home.transcript();
}

// The port the router maps for the phones' session node (UDP 47021) becomes one of its
// candidates, which the phones hear; relaying for other computers, taken on while that public
// port exists, is let go when the person turns it off, and the stored directory forgets them.
TEST_F(ReachEndToEnd, TheSessionNodeOffersTheRoutersPortAndTurningRelayingOffForgetsWhomItRelayedFor) {
    auto driver = startDriver();
    ASSERT_TRUE(driver->waitForText(reachableLine, 40s)) << driver->transcriptText();
    EXPECT_TRUE(driver->waitForText("session network: router maps 11.22.33.1:47021", 10s)) << driver->transcriptText();
    Phone pocket(router.router());
    ASSERT_FALSE(pair(*driver, pocket, makeSeed(seeds, "home", 1), "Home Phone", "full own").empty());
    const auto mapped = awaitWhere(pocket, "sessionMeshCandidates", [](const json& m) {
        const auto& list = m["_0"];
        return std::find(list.begin(), list.end(), "11.22.33.1:47021") != list.end();
    });
    EXPECT_TRUE(mapped) << pocket.transcript();

    const auto relayFor = [&] {
        return mesh::RelayDirectory::load(
                   settings::SettingsStore(std::filesystem::path(home.path()) / ".config/quillmere/defaults.json"))
            .relayFor.size();
    };
    const std::string otherComputer = coding::base64Encode(std::vector<std::uint8_t>(32, 7));
    pocket.send({{"relayIntroductions", {{"_0", {{"relays", json::array()}, {"relayFor", {otherComputer}}}}}}});
    ASSERT_TRUE(driver->waitForText("relaying for 1 device(s)")) << driver->transcriptText();
    EXPECT_EQ(relayFor(), 1u);
    driver->writeLine("set relayForOtherMacs false");
    EXPECT_TRUE(driver->waitForText("relay: no longer relaying for other computers")) << driver->transcriptText();
    EXPECT_EQ(relayFor(), 0u);
}

// The away-from-home summary as the popover and the settings show it. With the router's forward
// the computer is reachable; without a router to ask (no default route, only a route to the
// internet's STUN servers) it is reachable locally only, and the outlook comes from the note
// board and the NAT kind the phones' session node learns from two STUN servers: the router's
// plain masquerade keeps one outside port (endpoint-independent), a fully random one gives each
// server another (address-dependent); without a note board nothing can be said.
TEST_F(ReachEndToEnd, TheAwaySummaryFollowsTheRouterTheNoteBoardAndTheNAT) {
    const std::string board = dir.path() + "/board";
    std::filesystem::create_directories(board);
    ::chmod(board.c_str(), 0700);
    std::vector<ChildProcess> servers;
    for (const std::string port : {"3479", "3480", "3481"}) {
        servers.push_back(router.internet().spawn({"turnserver", "-n", "-L", "11.22.33.2", "-p", port, "--stun-only",
                                                   "--no-tls", "--no-dtls", "--no-cli", "-l", "stdout", "--simple-log",
                                                   "--pidfile", dir.file("turn" + port + ".pid")},
                                                  dir.file("turn" + port + ".log")));
    }
    const auto away = [](LineProcess& driver) {
        driver.writeLine("away");
        const auto line = driver.waitForText("driver: away ");
        return line ? line->substr(line->find("driver: away ") + 13) : std::string("(no answer)");
    };

    {
        auto driver = startDriver();
        ASSERT_TRUE(driver->waitForText(reachableLine, 40s)) << driver->transcriptText();
        EXPECT_EQ(away(*driver), "Away access available to test -- router port 47020 (NAT-PMP), public address 11.22.33.1");
        driver->writeLine("release-leases");
        ASSERT_TRUE(driver->waitForText("driver: leases released", 15s)) << driver->transcriptText();
    }

    ASSERT_EQ(router.client().shell("ip route del default && ip route add 11.22.33.0/24 via " +
                                    std::string(MiniupnpdRouter::router_ip)).exit_status, 0);
    struct Case {
        const char* what;
        bool noteBoard;
        bool randomPorts;
        std::vector<std::string> stun;  // a fresh pair for each kind of NAT: no earlier mapping stays
        std::string nat;
        std::string expected;  // empty: orange, with remote access's own reason
    };
    const std::vector<std::string> plainPair{"11.22.33.2:3478", "11.22.33.2:3479"};
    const Case cases[] = {
        {"note board and one outside port", true, false, plainPair, "endpoint-independent",
         "Away access available to test -- " + std::string(reach::HolePunching::explanation)},
        {"no note board", false, false, plainPair, "endpoint-independent", ""},
        {"a new outside port for each server", true, true, {"11.22.33.2:3480", "11.22.33.2:3481"}, "address-dependent",
         "Away from home may not work (orange) -- " + std::string(reach::HolePunching::blockedReason)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto masquerade = std::string("nft flush chain inet filter postrouting && "
                                            "nft add rule inet filter postrouting jump postrouting_miniupnpd && "
                                            "nft add rule inet filter postrouting ip saddr 10.55.0.0/24 masquerade") +
                                (c.randomPorts ? " fully-random" : "");
        const auto nft = router.router().shell(masquerade);
        ASSERT_EQ(nft.exit_status, 0) << nft.output;
        settings::Value::Array stun;
        for (const auto& server : c.stun) stun.emplace_back(server);
        settings::SettingsStore(std::filesystem::path(home.path()) / ".config/quillmere/defaults.json")
            .set("stunServers", std::move(stun));
        std::vector<std::string> environment;
        if (c.noteBoard) environment.push_back("QUILLMERE_NOTE_BOARD=" + board);
        auto driver = startDriver(environment);
        // The run's verdict and the node's NAT kind, in either order.
        const std::vector<std::string> awaited{"remote access: localOnly", "session network: NAT " + c.nat};
        const auto logged = [&] {
            const auto text = driver->transcriptText();
            return std::all_of(awaited.begin(), awaited.end(), [&](const auto& line) { return text.find(line) != std::string::npos; });
        };
        for (const auto until = std::chrono::steady_clock::now() + 40s; !logged() && std::chrono::steady_clock::now() < until;)
            driver->readLine(200ms);
        ASSERT_TRUE(logged()) << driver->transcriptText();
        const auto summary = away(*driver);
        if (!c.expected.empty()) {
            EXPECT_EQ(summary, c.expected) << driver->transcriptText();
            continue;
        }
        EXPECT_EQ(summary.rfind("Away from home may not work (orange) -- ", 0), 0u) << summary;
        EXPECT_EQ(summary.find(reach::HolePunching::explanation), std::string::npos) << summary;
    }
}

// Quitting releases the router's forwards first, within a bounded time even when the router
// no longer answers.
TEST_F(ReachEndToEnd, ReleasingTheLeasesEmptiesTheRoutersForwards) {
    auto driver = startDriver();
    ASSERT_TRUE(driver->waitForText(reachableLine, 40s)) << driver->transcriptText();
    ASSERT_NE(chain().find("dport 47020"), std::string::npos) << chain();
    driver->writeLine("release-leases");
    EXPECT_TRUE(driver->waitForText("driver: leases released", 15s)) << driver->transcriptText();
    EXPECT_EQ(chain().find("dport"), std::string::npos) << chain();
}

TEST_F(ReachEndToEnd, ReleasingTheLeasesOfASilentRouterEndsWithinItsCap) {
    auto driver = startDriver();
    ASSERT_TRUE(driver->waitForText(reachableLine, 40s)) << driver->transcriptText();
    ASSERT_TRUE(router.silence(""));
    const auto started = std::chrono::steady_clock::now();
    driver->writeLine("release-leases");
    EXPECT_TRUE(driver->waitForText("driver: leases released", 15s)) << driver->transcriptText();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
}

// Sleep and wake as logind announces them: the host holds off sleep until it is ready, and on
// waking asks the router again. Kept awake for access from away, it holds off idle sleep.
TEST_F(ReachEndToEnd, SleepWakeAndKeepingAwakeGoThroughLogind) {
    FakeLogind logind;  // the driver's system bus from here on
    if (auto problem = logind.start(); !problem.empty()) GTEST_SKIP() << problem;
    settings::SettingsStore(std::filesystem::path(home.path()) / ".config/quillmere/defaults.json")
        .set("keepAwakeForRemote", true);
    auto driver = startDriver();
    ASSERT_TRUE(driver->waitForText(reachableLine, 40s)) << driver->transcriptText();
    EXPECT_NE(logind.record().find("Inhibit idle:sleep|Quillmere|Quillmere: reachable from anywhere|block"),
              std::string::npos)
        << logind.record();
    ASSERT_TRUE(FakeLogind::waitFor([&] { return logind.record().find("|delay") != std::string::npos; }))
        << logind.record();

    ASSERT_TRUE(logind.announceSleep(true));
    EXPECT_TRUE(FakeLogind::waitFor([&] { return logind.record().find("closed") != std::string::npos; }))
        << logind.record();
    ASSERT_TRUE(logind.announceSleep(false));
    EXPECT_TRUE(driver->waitForText(reachableLine, 40s)) << driver->transcriptText();
    std::size_t delays = 0;
    for (auto at = logind.record().find("|delay"); at != std::string::npos; at = logind.record().find("|delay", at + 1))
        ++delays;
    EXPECT_EQ(delays, 2u) << logind.record();
}

// The port the router maps for the enrollment node (UDP 47022) is given to it as a mapped
// candidate, so an invite made here offers that public port.
TEST_F(ReachEndToEnd, InvitesOfferThePortTheRouterMapsForTheEnrollmentNode) {
    auto driver = startDriver();
    ASSERT_TRUE(driver->waitForText(reachableLine, 40s)) << driver->transcriptText();
    EXPECT_TRUE(driver->waitForText("invite network: router maps 11.22.33.1:47022", 10s)) << driver->transcriptText();
    for (int i = 0; i < 100 && chain().find("dport 47022") == std::string::npos; ++i)
        std::this_thread::sleep_for(100ms);
    ASSERT_NE(chain().find("dport 47022 dnat ip to " + clientAddress + ":47022"), std::string::npos) << chain();
    std::vector<std::string> candidates;
    for (int i = 0; i < 50; ++i) {
        driver->writeLine("invite menu full");
        const auto line = driver->waitForText("driver: invite ");
        ASSERT_TRUE(line) << driver->transcriptText();
        const auto invite = pairing::PairingInvite::fromText(line->substr(line->find("driver: invite ") + 15));
        ASSERT_TRUE(invite) << *line;
        candidates = invite->enrollmentCandidates;
        if (std::find(candidates.begin(), candidates.end(), "11.22.33.1:47022") != candidates.end()) break;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_NE(std::find(candidates.begin(), candidates.end(), "11.22.33.1:47022"), candidates.end())
        << ::testing::PrintToString(candidates) << driver->transcriptText();
}

}  // namespace
}  // namespace qm::test
