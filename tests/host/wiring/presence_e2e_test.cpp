// Presence through the host driver and the scripted phone: with a note board folder the phone's
// session start carries a presence key that opens this computer's presence note in the folder,
// a knock sealed under that key reaches the host through the folder's watch (and its VPN
// candidate the running daemon), and removing the phone leaves it a removed note; without a
// folder the phone is told of no rendezvous and gets no key.
#include "tests/host/server/sessions/host_e2e_fixture.h"

#include "kit/coding/base64.h"
#include "kit/rendezvous/directory_note_board.h"
#include "tests/host/network/remote_access/peers/fake_logind.h"

#include <sys/stat.h>

namespace qm::test {
namespace {

class PresenceEndToEnd : public HostEndToEnd {
protected:
    static bool announcesPresence(const std::map<std::string, json>& received) {
        const auto found = received.find("hostFeatures");
        if (found == received.end()) return false;
        const auto text = found->second.dump();
        return text.find("\"presence.icloud\"") != std::string::npos;
    }
    // A 0700 board folder of the test's, named to the driver.
    std::filesystem::path useBoard() {
        const auto folder = std::filesystem::path(boardParent_.path()) / "board";
        EXPECT_EQ(::mkdir(folder.c_str(), 0700), 0);
        net->extraEnvironment.push_back("QUILLMERE_NOTE_BOARD=" + folder.string());
        return folder;
    }
    static rendezvous::PresenceSecret keyFrom(const std::map<std::string, json>& received) {
        const auto found = received.find("presenceKey");
        if (found == received.end()) return rendezvous::PresenceSecret::random();
        auto secret = rendezvous::PresenceSecret::make(keyBytes(found->second));
        return secret ? *secret : rendezvous::PresenceSecret::random();
    }
    static bool leaveKnock(rendezvous::DirectoryNoteBoard& board, const rendezvous::PresenceSecret& secret,
                           std::vector<std::string> candidates, std::optional<std::vector<std::string>> vpn) {
        rendezvous::Knock knock;
        knock.candidates = std::move(candidates);
        knock.vpnCandidates = std::move(vpn);
        knock.nonce = coding::Uuid::random();
        knock.sent = coding::Date::now();
        auto sealed = secret.seal(knock, rendezvous::knockKind);
        return sealed && board.save({{secret.recordName(rendezvous::knockKind), *sealed}});
    }
    static std::vector<std::uint8_t> keyBytes(const json& message) {
        const auto& value = message["presenceKey"]["_0"];
        if (value.is_array()) return value.get<std::vector<std::uint8_t>>();
        if (value.is_string()) return coding::base64Decode(value.get<std::string>()).value_or(std::vector<std::uint8_t>{});
        return {};
    }

    TempDir boardParent_;
};

TEST_F(PresenceEndToEnd, WithABoardFolderThePhonesKeyOpensItsNoteItsKnockIsHeardAndRemovalLeavesARemovedNote) {
    HostDisplay display;
    if (!display.unavailable.empty()) GTEST_SKIP() << display.unavailable;
    net->display = display.name;
    const auto folder = useBoard();
    auto driver = startDriver();

    Phone phone(net->lan);
    const auto id = pair(*driver, phone, makeSeed(seeds, "pocket", 9), "Pocket");
    ASSERT_FALSE(id.empty());
    const auto received = opening(phone);
    EXPECT_TRUE(announcesPresence(received)) << phone.transcript();
    ASSERT_TRUE(received.contains("presenceKey")) << phone.transcript();
    auto secret = rendezvous::PresenceSecret::make(keyBytes(received.at("presenceKey")));
    ASSERT_TRUE(secret) << received.at("presenceKey").dump();

    // The new phone's note is published once the session start's change has settled (the
    // driver's clock moves only when told), sealed under its key.
    driver->writeLine("advance 3");
    ASSERT_TRUE(driver->waitForText("driver: advanced")) << driver->transcriptText();
    rendezvous::DirectoryNoteBoard board(folder.string());
    std::optional<rendezvous::Presence> presence;
    for (int i = 0; i < 50 && !presence; ++i) {
        auto note = board.readNote(secret->recordName(rendezvous::presenceKind));
        if (note && *note) {
            auto opened = secret->open<rendezvous::Presence>(**note, rendezvous::presenceKind);
            ASSERT_TRUE(opened) << "the presence note does not open with the phone's key";
            presence = std::move(*opened);
        }
        if (!presence) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(presence) << "no presence note in " << folder << "\n" << driver->transcriptText();
    EXPECT_FALSE(presence->asleep);
    EXPECT_FALSE(presence->removed.value_or(false));

    // A knock sealed under the key wakes the host through the folder's watch, not its poll.
    ASSERT_TRUE(leaveKnock(board, *secret, {"192.168.77.2:5000"}, std::nullopt));
    EXPECT_TRUE(driver->waitForText("presence: note board push")) << driver->transcriptText();
    EXPECT_TRUE(driver->waitForText("presence: knock from " + id + " with 1 candidate(s), 0 for the VPN"))
        << driver->transcriptText();

    // Removing the phone leaves it a removed note under its key, so it stops looking here.
    driver->writeLine("remove " + id);
    bool removed = false;
    for (int i = 0; i < 50 && !removed; ++i) {
        auto note = board.readNote(secret->recordName(rendezvous::presenceKind));
        if (note && *note) {
            auto opened = secret->open<rendezvous::Presence>(**note, rendezvous::presenceKind);
            removed = opened && opened->removed.value_or(false);
        }
        if (!removed) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(removed) << driver->transcriptText();

    // With no daemon the account network waits, and says so once.
    const auto transcript = driver->transcriptText();
    const std::string waiting = "account network: Waiting for the private network";
    const auto first = transcript.find(waiting);
    EXPECT_NE(first, std::string::npos) << transcript;
    EXPECT_EQ(transcript.find(waiting, first + 1), std::string::npos) << transcript;
}

// With this tree's quillmered in the host's namespace, an own phone on the private network that
// joined it knocks with a VPN candidate: the daemon is told to call it.
TEST_F(PresenceEndToEnd, AKnockWithAVpnCandidateReachesTheRunningDaemon) {
    if (!std::ifstream(daemonPath).good()) GTEST_SKIP() << "quillmered is not built";
    const std::string home = net->home.path(), service = net->serviceFolder();
    net->useOwnDaemon();
    ChildProcess daemon = net->startOwnDaemon();
    for (int i = 0; i < 80 && !std::filesystem::exists(service + "/status.json"); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(std::filesystem::exists(service + "/status.json")) << readAll(home + "/daemon.log");
    const auto folder = useBoard();
    auto driver = startDriver();

    Phone phone(net->lan);
    const auto id = pair(*driver, phone, makeSeed(seeds, "pocket", 5), "Pocket", "files,privateNetwork own");
    ASSERT_FALSE(id.empty());
    const auto received = opening(phone);
    ASSERT_TRUE(received.contains("presenceKey")) << phone.transcript();
    const auto secret = keyFrom(received);
    const std::string key(32, '\x42');
    phone.command({{"op", "send"},
                   {"message",
                    {{"meshJoin",
                      {{"_0",
                        {{"name", "Pocket VPN"},
                         {"publicKey", coding::base64Encode(std::vector<std::uint8_t>(key.begin(), key.end()))},
                         {"isLighthouse", false}}}}}}}});
    ASSERT_TRUE(driver->waitForText("network: Pocket VPN joined")) << driver->transcriptText();

    rendezvous::DirectoryNoteBoard board(folder.string());
    ASSERT_TRUE(leaveKnock(board, secret, {}, std::vector<std::string>{"192.168.77.2:47201"}));
    EXPECT_TRUE(driver->waitForText("presence: knock from " + id + " with 0 candidate(s), 1 for the VPN"))
        << driver->transcriptText();
    EXPECT_TRUE(driver->waitForText("network: Pocket's VPN knocked; the service is calling it"))
        << driver->transcriptText();
    EXPECT_NE(readAll(service + "/knocks.json").find("192.168.77.2:47201"), std::string::npos)
        << readAll(service + "/knocks.json");
}

// Right before the computer sleeps (logind's announcement) the phones' notes say it is asleep,
// so a phone knows to wake it rather than wait for it.
TEST_F(PresenceEndToEnd, GoingToSleepLeavesAnAsleepNote) {
    FakeLogind logind;  // the driver's system bus from here on
    if (auto problem = logind.start(); !problem.empty()) GTEST_SKIP() << problem;
    const auto folder = useBoard();
    auto driver = startDriver();
    Phone phone(net->lan);
    const auto id = pair(*driver, phone, makeSeed(seeds, "pocket", 11), "Pocket");
    ASSERT_FALSE(id.empty());
    const auto received = opening(phone);
    ASSERT_TRUE(received.contains("presenceKey")) << phone.transcript();
    const auto secret = keyFrom(received);
    rendezvous::DirectoryNoteBoard board(folder.string());
    const auto note = [&]() -> std::optional<rendezvous::Presence> {
        auto stored = board.readNote(secret.recordName(rendezvous::presenceKind));
        if (!stored || !*stored) return std::nullopt;
        auto opened = secret.open<rendezvous::Presence>(**stored, rendezvous::presenceKind);
        if (!opened) return std::nullopt;
        return std::move(*opened);
    };
    driver->writeLine("advance 3");
    ASSERT_TRUE(driver->waitForText("driver: advanced"));
    std::optional<rendezvous::Presence> presence;
    for (int i = 0; i < 50 && !presence; ++i) {
        presence = note();
        if (!presence) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(presence) << driver->transcriptText();
    EXPECT_FALSE(presence->asleep);

    ASSERT_TRUE(logind.announceSleep(true));
    bool asleep = false;
    for (int i = 0; i < 100 && !asleep; ++i) {
        presence = note();
        asleep = presence && presence->asleep;
        if (!asleep) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(asleep) << driver->transcriptText();
    ASSERT_TRUE(logind.announceSleep(false));
}

TEST_F(PresenceEndToEnd, WithoutABoardFolderThePhoneIsToldOfNoRendezvous) {
    HostDisplay display;
    if (!display.unavailable.empty()) GTEST_SKIP() << display.unavailable;
    net->display = display.name;
    auto driver = startDriver();

    Phone phone(net->lan);
    ASSERT_FALSE(pair(*driver, phone, makeSeed(seeds, "pocket", 9), "Pocket").empty());
    const auto received = opening(phone);
    ASSERT_TRUE(received.contains("trackpadGestures")) << phone.transcript();
    ASSERT_TRUE(received.contains("hostFeatures")) << phone.transcript();
    EXPECT_FALSE(announcesPresence(received));
    EXPECT_FALSE(received.contains("presenceKey"));
    EXPECT_EQ(driver->transcriptText().find("account network:"), std::string::npos) << driver->transcriptText();
}

}  // namespace
}  // namespace qm::test
