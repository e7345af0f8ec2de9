// Phone invites made by the host and redeemed by the scripted phone through the host driver: the
// invite's addresses, the redemption over the phones' port with the desktop told once, a retry,
// a wrong secret, and the invite wait on the driver's clock with its per-address cap.
#include "tests/host/server/sessions/host_e2e_fixture.h"
#include "tests/host/wiring/notification_bus.h"

#include "kit/coding/base64.h"
#include "kit/pairing/enrollment_identity.h"
#include "kit/wire/pairing_records.h"
#include "kit/relay/invite_rendezvous.h"
#include "kit/session_node/session_node.h"
#include "tests/host/wiring/host_relay.h"

#include <fstream>

namespace qm::test {
namespace {

class InvitesEndToEnd : public HostEndToEnd {
protected:
    // Makes an invite on the driver and returns its text ("" when none was made).
    static std::string makeInvite(LineProcess& driver, const std::string& permissions = "screen,files") {
        driver.writeLine("invite menu " + permissions);
        const auto line = driver.waitForText("driver: invite");
        if (!line) return "";
        const auto at = line->find("driver: invite ") + 15;
        return line->substr(at);
    }
    static std::size_t count(const std::vector<std::string>& lines, const std::string& line) {
        return std::size_t(std::count(lines.begin(), lines.end(), line));
    }
    // Redeems the invite from "lan" and returns the first message the host answers with.
    static std::string redeem(Phone& phone, const std::string& invite, const std::string& seed,
                              const std::string& name, bool wrongSecret = false) {
        json command = {{"op", "redeem"}, {"invite", invite}, {"name", name}, {"seed", seed}};
        if (wrongSecret) command["secret"] = "wrong";
        phone.command(command);
        const auto first = phone.await("received");
        return first ? first->value("kind", "") : "";
    }
};

TEST_F(InvitesEndToEnd, APhoneRedeemsAnInviteOnTheLocalNetworkAndTheDesktopIsToldOnce) {
    NotificationBus notifications;
    if (!notifications.problem.empty()) GTEST_SKIP() << notifications.problem;
    ASSERT_TRUE(notifications.failure.empty()) << notifications.failure;
    net->extraEnvironment.push_back("DBUS_SESSION_BUS_ADDRESS=" + notifications.address);
    auto driver = startDriver();

    const auto text = makeInvite(*driver);
    const auto invite = pairing::PairingInvite::fromText(text);
    ASSERT_TRUE(invite) << text << driver->transcriptText();
    // This computer's address on the phones' network, on the phones' port; nothing from away.
    EXPECT_EQ(invite->addresses, std::vector<std::string>{hostAddress + ":47020"});
    EXPECT_EQ(invite->macName, "Lab Host");
    // Logged before the driver's answer.
    EXPECT_NE(driver->transcriptText().find("invite " + invite->id + " made from the menu; 1 address(es)"), std::string::npos)
        << driver->transcriptText();

    // A wrong secret: goodbye, and the invite is still there for the right one.
    Phone stranger(net->lan);
    EXPECT_EQ(redeem(stranger, text, makeSeed(seeds, "stranger", 3), "Stranger", true), "goodbye")
        << stranger.transcript();

    Phone phone(net->lan);
    const auto seed = makeSeed(seeds, "pocket", 9);
    EXPECT_EQ(redeem(phone, text, seed, "Pocket"), "inviteAccepted") << phone.transcript();
    const auto fingerprint = fingerprintOf(phone);
    EXPECT_TRUE(driver->waitForText("paired with Pocket (" + fingerprint + ") by invite " + invite->id))
        << driver->transcriptText();
    // A session follows on the same channel.
    phone.command({{"op", "send"}, {"message", {{"ping", {{"_0", 7}}}}}});
    EXPECT_TRUE(phone.await("received", "pong")) << phone.transcript();
    const std::string told = "Quillmere Host|New phone paired|\u201cPocket\u201d paired with this computer using an invite. "
                             "Remove it in Quillmere Host if you didn&apos;t expect this.|";
    EXPECT_TRUE(notifications.waitFor(told)) << notifications.record();
    EXPECT_EQ(count(activity(*driver), "Pocket: Paired by invite (local network)"), 1u);

    // The same phone with the same invite within its life: a retry, nothing told or recorded again.
    phone.command({{"op", "close"}});
    Phone again(net->lan);
    EXPECT_EQ(redeem(again, text, seed, "Pocket"), "inviteAccepted") << again.transcript();
    again.command({{"op", "send"}, {"message", {{"ping", {{"_0", 8}}}}}});
    EXPECT_TRUE(again.await("received", "pong")) << again.transcript();
    EXPECT_EQ(count(activity(*driver), "Pocket: Paired by invite (local network)"), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(notifications.count("|New phone paired|"), 1u) << notifications.record();
}

TEST_F(InvitesEndToEnd, ASilentRedeemerWaitsFifteenSecondsOfHostTimeAndOneAddressHoldsTwoPlaces) {
    auto driver = startDriver();
    ASSERT_FALSE(makeInvite(*driver).empty()) << driver->transcriptText();

    std::vector<std::unique_ptr<Phone>> waiting;
    for (const char* name : {"Quiet", "Hushed"}) {
        waiting.push_back(std::make_unique<Phone>(net->lan));
        ASSERT_TRUE(waiting.back()->connect(hostAddress, name, makeSeed(seeds, name, 5), "invite"))
            << waiting.back()->transcript();
    }
    // Both hold a place before the third comes (the driver answers in order).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    driver->writeLine("status");
    ASSERT_TRUE(driver->waitForText("driver: status"));
    Phone third(net->lan);
    ASSERT_TRUE(third.connect(hostAddress, "Third", makeSeed(seeds, "third", 6), "invite")) << third.transcript();
    const auto cut = third.kindsUntilEnd(std::chrono::seconds(5));
    ASSERT_TRUE(cut) << third.transcript();
    EXPECT_TRUE(cut->empty());

    driver->writeLine("advance 14");
    ASSERT_TRUE(driver->waitForText("driver: advanced"));
    EXPECT_FALSE(waiting[0]->await("received", "goodbye", std::chrono::milliseconds(1000)));
    driver->writeLine("advance 1");
    ASSERT_TRUE(driver->waitForText("driver: advanced"));
    for (auto& phone : waiting) {
        const auto kinds = phone->kindsUntilEnd();
        ASSERT_TRUE(kinds) << phone->transcript();
        EXPECT_EQ(*kinds, std::vector<std::string>{"goodbye"});
    }
    driver->writeLine("status");
    ASSERT_TRUE(driver->waitForText("driver: status"));
    for (const char* name : {"Quiet", "Hushed"}) {
        EXPECT_NE(driver->transcriptText().find("no invite from " + std::string(name) + " in time"), std::string::npos)
            << driver->transcriptText();
    }
}

TEST_F(InvitesEndToEnd, APhoneAwayRedeemsOverTheEnrollmentNodeAndThenHoldsASessionOverTheMesh) {
    auto driver = startDriver();
    const auto text = makeInvite(*driver);
    const auto invite = pairing::PairingInvite::fromText(text);
    ASSERT_TRUE(invite) << text << driver->transcriptText();
    // The enrollment node's candidates ride along: this computer's addresses on UDP 47022.
    const auto& candidates = invite->enrollmentCandidates;
    EXPECT_NE(std::find(candidates.begin(), candidates.end(), "203.0.113.1:47022"), candidates.end())
        << text << driver->transcriptText();

    Phone phone(net->wan);
    const auto seed = makeSeed(seeds, "away", 11);
    phone.command({{"op", "redeem"}, {"invite", text}, {"name", "Away"}, {"seed", seed}, {"via", "mesh"},
                   {"host", "203.0.113.1"}});
    const auto ready = phone.await("received", "inviteMeshReady", std::chrono::seconds(20));
    ASSERT_TRUE(ready) << phone.transcript() << driver->transcriptText();
    const auto meshCandidates = (*ready)["message"]["inviteMeshReady"]["candidates"];
    ASSERT_TRUE(meshCandidates.is_array()) << ready->dump();
    EXPECT_FALSE(meshCandidates.empty()) << ready->dump();
    const auto fingerprint = fingerprintOf(phone);
    EXPECT_TRUE(driver->waitForText("paired with Away (" + fingerprint + ") by invite " + invite->id))
        << driver->transcriptText();
    EXPECT_EQ(count(activity(*driver), "Away: Paired by invite (remotely)"), 1u);

    // The paired phone's own key now reaches the phones' node: a session over the mesh.
    std::string hostKey;
    for (const auto byte : invite->macKey) {
        static const char* digits = "0123456789abcdef";
        hostKey += digits[byte >> 4];
        hostKey += digits[byte & 15];
    }
    phone.command({{"op", "mesh"}, {"host", "203.0.113.1"}, {"hostKey", hostKey}, {"name", "Away"}, {"seed", seed}});
    ASSERT_TRUE(phone.await("connected", "", std::chrono::seconds(20))) << phone.transcript();
    phone.command({{"op", "send"}, {"message", {{"ping", {{"_0", 9}}}}}});
    EXPECT_TRUE(phone.await("received", "pong")) << phone.transcript() << driver->transcriptText();
}

// Off site through the relay: the relay in a namespace of its own behind the host's (198.51.100.0/24,
// the host forwarding), the phone on the far side. The phone's node knows only the host's key; it
// knocks at the relay with its port, the host's reader takes the route the relay made of the
// phone's address and hands it to the enrollment node, which reaches the phone; the phone then
// opens its stream to 47020 and redeems.
TEST_F(InvitesEndToEnd, APhoneAwayKnocksAtTheRelayAndTheHostReachesItFromTheRoute) {
    NetNamespace relayNet("r");
    ASSERT_TRUE(relayNet.ok());
    const auto hostSide = unique_name("qr"), relaySide = unique_name("qs");
    const std::string h = net->host.name(), r = relayNet.name();
    for (const auto& step : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", hostSide, "type", "veth", "peer", "name", relaySide},
             {"ip", "link", "set", hostSide, "netns", h},
             {"ip", "link", "set", relaySide, "netns", r},
             {"ip", "-n", h, "addr", "add", "198.51.100.1/24", "dev", hostSide},
             {"ip", "-n", h, "link", "set", hostSide, "up"},
             {"ip", "-n", r, "addr", "add", "198.51.100.2/24", "dev", relaySide},
             {"ip", "-n", r, "link", "set", relaySide, "up"},
             {"ip", "-n", r, "link", "set", "lo", "up"},
             {"ip", "-n", r, "route", "add", "default", "via", "198.51.100.1"},
             {"ip", "netns", "exec", h, "sysctl", "-qw", "net.ipv4.ip_forward=1"}}) {
        const auto result = run(step);
        ASSERT_EQ(result.exit_status, 0) << result.output;
    }

    const HostRelay relayService(relayNet, seeds.path(), "198.51.100.2");
    ASSERT_TRUE(relayService.problem.empty()) << relayService.problem;
    const auto& base = relayService.base;
    const auto& pki = relayService.pki;
    relayService.serve(*net);
    auto driver = startDriver();
    const auto text = makeInvite(*driver);
    const auto invite = pairing::PairingInvite::fromText(text);
    ASSERT_TRUE(invite) << text << driver->transcriptText();
    ASSERT_TRUE(invite->supportsKnock) << text << driver->transcriptText();

    Phone phone(net->wan);
    const auto seed = makeSeed(seeds, "knocker", 12);
    phone.command({{"op", "redeem"}, {"invite", text}, {"name", "Away"}, {"seed", seed}, {"via", "mesh"},
                   {"knock", base}, {"knockCa", pki.ca_file}});
    const auto knocked = phone.await("knocked", "", std::chrono::seconds(20));
    ASSERT_TRUE(knocked) << phone.transcript();
    ASSERT_FALSE((*knocked)["ports"].empty()) << knocked->dump();
    // The reader polls every 2 s of the host's clock: moved on until it has taken the route.
    for (int poll = 0; poll < 30 && hostLog().find("Rendezvous candidates received") == std::string::npos; ++poll) {
        driver->writeLine("advance 2");
        ASSERT_TRUE(driver->waitForText("driver: advanced")) << driver->transcriptText();
        std::this_thread::sleep_for(200ms);
    }
    const auto ready = phone.await("received", "inviteMeshReady", std::chrono::seconds(40));
    ASSERT_TRUE(ready) << phone.transcript() << driver->transcriptText() << hostLog();
    const auto meshCandidates = (*ready)["message"]["inviteMeshReady"]["candidates"];
    ASSERT_TRUE(meshCandidates.is_array()) << ready->dump();
    EXPECT_NE(std::find(meshCandidates.begin(), meshCandidates.end(), "203.0.113.1:47021"), meshCandidates.end())
        << ready->dump();
    const auto fingerprint = fingerprintOf(phone);
    EXPECT_TRUE(driver->waitForText("paired with Away (" + fingerprint + ") by invite " + invite->id))
        << driver->transcriptText();
    EXPECT_EQ(count(activity(*driver), "Away: Paired by invite (remotely)"), 1u);

    // The host's node learned where the phone is from the relay, and the capability stayed out of
    // the host's log.
    const std::string log = hostLog() + driver->transcriptText();
    EXPECT_NE(log.find("Rendezvous candidates received"), std::string::npos) << log;
    const auto rendezvous = relay::InviteRendezvous::fromSecret(invite->id, invite->secret, {base, pki.ca_file});
    // The route the relay made is the phone's own address with its node's port.
    relay::InviteRendezvous::ReadResult held;
    std::thread([&] {
        EnterNamespace inside(net->host);
        held = rendezvous.read();
    }).join();
    ASSERT_FALSE(held.error) << held.error.message();
    ASSERT_TRUE(held.routes);
    EXPECT_EQ(held.routes->enrollment,
              std::vector<std::string>{"203.0.113.2:" + std::to_string((*knocked)["ports"][0].get<int>())});
    EXPECT_EQ(log.find(rendezvous.capability()), std::string::npos);
}

// The enrollment node speaks WireGuard: a wireguard-go interface keyed from an open invite's
// secret (its enrollment identity) shakes hands with the host on UDP 47022 until the invite is
// cancelled, or until access from away is turned off; then the node no longer knows the key and
// new handshakes go unanswered.
TEST_F(InvitesEndToEnd, WireGuardKeyedFromAnOpenInviteShakesHandsWithTheEnrollmentNodeUntilItIsWithdrawn) {
    QM_REQUIRE_PROGRAM("wireguard-go");
    QM_REQUIRE_PROGRAM("wg");
    struct Case {
        const char* why;
        bool cancel;  // else access from away goes off
    };
    for (const Case c : {Case{"cancelled", true}, Case{"away from home off", false}}) {
        SCOPED_TRACE(c.why);
        auto driver = startDriver();
        const auto cancelled = count(activity(*driver), "Invite: Cancelled");
        const auto text = makeInvite(*driver);
        const auto invite = pairing::PairingInvite::fromText(text);
        ASSERT_TRUE(invite) << text << driver->transcriptText();
        std::string udp;
        for (int i = 0; i < 50 && udp.find("host_driver") == std::string::npos; ++i) {
            udp = net->host.run({"ss", "-Hulpn", "sport = :47022"}).output;
            if (udp.find("host_driver") == std::string::npos) std::this_thread::sleep_for(100ms);
        }
        EXPECT_NE(udp.find("host_driver"), std::string::npos) << udp;

        const auto enrollment = pairing::enrollmentIdentity(invite->secret);
        ASSERT_TRUE(enrollment);
        const auto privateKey = mesh::SessionNode::privateKey(*enrollment);
        const auto hostKey = mesh::SessionNode::peerKey(invite->macKey);
        ASSERT_TRUE(hostKey);
        const auto hostKeyText = coding::base64Encode(*hostKey);
        TempDir dir;
        const auto keyFile = dir.file("enrollment.key");
        std::ofstream(keyFile) << coding::base64Encode(privateKey) << "\n";
        const auto ifname = unique_name("wge");
        ChildProcess go(net->wan.wrap({"env", "WG_PROCESS_FOREGROUND=1", "wireguard-go", "-f", ifname}), dir.file("go.log"));
        const std::string sock = "/var/run/wireguard/" + ifname + ".sock";
        for (int i = 0; i < 100 && !std::filesystem::exists(sock); ++i) std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(std::filesystem::exists(sock)) << go.log();
        const std::vector<std::string> peerArgs{"wg", "set", ifname, "private-key", keyFile, "peer", hostKeyText,
                                                "endpoint", "203.0.113.1:47022", "allowed-ips", "10.98.0.1/32",
                                                "persistent-keepalive", "1"};
        auto set = net->wan.run(peerArgs);
        ASSERT_EQ(set.exit_status, 0) << set.output;
        ASSERT_EQ(net->wan.run({"ip", "link", "set", ifname, "up"}).exit_status, 0);
        EXPECT_TRUE(handshakes(net->wan, ifname)) << net->wan.run({"wg", "show", ifname}).output << driver->transcriptText();

        if (c.cancel) {
            driver->writeLine("cancel-invite " + invite->id);
            ASSERT_TRUE(driver->waitForText("driver: cancelled " + invite->id)) << driver->transcriptText();
        } else {
            driver->writeLine("set remoteAccessEnabled false");
            ASSERT_TRUE(driver->waitForText("driver: set remoteAccessEnabled")) << driver->transcriptText();
            // Access from away is off once the host has looked at the network again, and the
            // invite's key leaves the node in the same step; the driver's next answer comes after it.
            ASSERT_TRUE(driver->waitForText("remote access: off", 20s)) << driver->transcriptText();
            driver->writeLine("pending");
            ASSERT_TRUE(driver->waitForText("driver: pending end")) << driver->transcriptText();
        }
        ASSERT_EQ(net->wan.run({"wg", "set", ifname, "peer", hostKeyText, "remove"}).exit_status, 0);
        ASSERT_EQ(net->wan.run(peerArgs).exit_status, 0);
        std::this_thread::sleep_for(4s);
        EXPECT_FALSE(handshakes(net->wan, ifname, 1)) << net->wan.run({"wg", "show", ifname}).output;
        EXPECT_EQ(count(activity(*driver), "Invite: Cancelled"), cancelled + (c.cancel ? 1u : 0u));
        go.stop(2s);
        driver->writeLine("quit");
        driver.reset();
        // The next driver starts with access from away on again.
        settings::SettingsStore(std::filesystem::path(net->home.path()) / ".config/quillmere/defaults.json")
            .set("remoteAccessEnabled", true);
    }
}

}  // namespace
}  // namespace qm::test
