// The configuration the network service writes, knocks, and the linked computers.
#include "network_service_fixture.h"

#include "core/daemon_config/daemon_config.h"
#include "daemon/memory/knocks.h"

#include <sys/stat.h>
#include <unistd.h>

namespace qm::host::test {
namespace {

using namespace std::chrono_literals;

// Returns the inode so a test can tell a file that was replaced from one left alone. A new file
// renamed into place has another inode, while a rewrite in place keeps the old one and would not
// show. A missing file gives 0, so two missing files compare as equal.
ino_t inodeOf(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

TEST_F(NetworkServiceFixture, WritesTheConfigurationTheDaemonReads) {
    auto& service = running();
    service.setRole(NetworkService::Role::automatic);
    const auto json = peersFile();
    ASSERT_TRUE(json.is_object());
    EXPECT_EQ(json["listen_port"], 47200);
    EXPECT_EQ(json["stun"], true);
    EXPECT_EQ(json["role"], "auto");
    EXPECT_EQ(json["lighthouse"], false);
    EXPECT_EQ(json["capable"], false);
    EXPECT_EQ(json["score"], 90);  // no power supplies listed
    EXPECT_EQ(json["relay_allowed"], false);
    EXPECT_FALSE(json.contains("home_only"));
    EXPECT_EQ(json["peers"], nlohmann::json::array());
    EXPECT_EQ(settings_->string("meshRole"), "auto");
    // Besides the single fields, the daemon's own reader has to accept the whole file, which ties
    // the host's writer to the format the daemon really parses.
    EXPECT_TRUE(quillmere_net::daemon::read_config_file(serviceFile("peers.json")).ok());

    // Power: a laptop on its charger, then on battery.
    const std::string supplies = dir_.path() + "/sys/class/power_supply";
    std::filesystem::create_directories(supplies + "/AC");
    std::filesystem::create_directories(supplies + "/BAT0");
    writeText(supplies + "/AC/type", "Mains\n");
    writeText(supplies + "/AC/online", "1\n");
    writeText(supplies + "/BAT0/type", "Battery\n");
    // Each role change also makes the service write the file again, so the score is worked out
    // from the supplies just laid out. It falls from 90 with no supplies to 50 for a battery with
    // mains online, then to 10 once mains reads 0.
    service.setRole(NetworkService::Role::overseer);
    EXPECT_EQ(peersFile()["score"], 50);
    // The overseer role sets the flag without the computer being reachable from the internet,
    // unlike the automatic role further down.
    EXPECT_EQ(peersFile()["lighthouse"], true);
    EXPECT_FALSE(service.isOnBatteryPower());
    writeText(supplies + "/AC/online", "0\n");
    service.setRole(NetworkService::Role::never);
    EXPECT_EQ(peersFile()["score"], 10);
    EXPECT_TRUE(service.isOnBatteryPower());

    // An unchanged setter writes nothing; reachability matters to the lighthouse flag under auto.
    service.setRole(NetworkService::Role::automatic);
    const auto inode = inodeOf(serviceFile("peers.json"));
    // Both setters get the value already in force, so neither may replace the file.
    service.setHomeOnly(false);
    service.setReachableFromInternet(false);
    EXPECT_EQ(inodeOf(serviceFile("peers.json")), inode);
    service.setReachableFromInternet(true);
    // Exactly one write lies between the two readings. The old file still exists while the new one
    // is written beside it, so the inode number cannot be reused here; after two writes it could
    // be.
    EXPECT_NE(inodeOf(serviceFile("peers.json")), inode);
    EXPECT_EQ(peersFile()["lighthouse"], true);
    EXPECT_EQ(peersFile()["capable"], true);
    service.setHomeOnly(true);
    // The key is left out while the setting is off, as checked at the top of this test, and
    // appears only when it is on.
    EXPECT_EQ(peersFile()["home_only"], true);
}

TEST_F(NetworkServiceFixture, ComparedWriteLeavesAnEqualFileAlone) {
    auto& service = running();
    service.writeConfig(false);
    // The same content with its keys in another order and other spacing.
    writeText(serviceFile("peers.json"), peersFile().dump());
    // Taken after the hand-made rewrite, so that only a write by the service itself can change it.
    const auto inode = inodeOf(serviceFile("peers.json"));
    // With true, the service compares what it would write with what the file holds. The comparison
    // is on parsed content, so different spacing or key order does not count as a change.
    service.writeConfig(true);
    EXPECT_EQ(inodeOf(serviceFile("peers.json")), inode);
    // A write skipped because the content is equal counts as done and leaves nothing pending.
    EXPECT_FALSE(service.configNeedsWrite());

    // Valid JSON of the wrong kind: the comparison has to treat an array as different and replace
    // it, not fail on it.
    writeText(serviceFile("peers.json"), "[1, 2]");
    service.writeConfig(true);
    EXPECT_TRUE(peersFile().is_object());
}

TEST_F(NetworkServiceFixture, OffsiteFollowsTheRelayChoiceAndHomeOnly) {
    auto& service = running();
    service.updateMembers({peer("Phone", key(0x10, 1))}, service.ownKey(), "phone-fp", true);
    service.setRelayChoice(mesh::ServiceChoice{mesh::ServiceAnswer{true, 100}, std::nullopt, false});
    EXPECT_EQ(peersFile()["peers"][0]["offsite"], true);
    EXPECT_EQ(peersFile()["relay_allowed"], true);
    // Home-only overrides a relay choice that was already made: the peer loses its offsite key
    // altogether and relay_allowed turns false.
    service.setHomeOnly(true);
    EXPECT_FALSE(peersFile()["peers"][0].contains("offsite"));
    EXPECT_EQ(peersFile()["relay_allowed"], false);
}

TEST_F(NetworkServiceFixture, AFailedWriteIsShownRetriedAndLinkingUndone) {
    auto& service = running();
    service.writeConfig(false);
    // Snapshots for the undo check: after a link that could not be saved, both must be exactly as
    // they were.
    const auto membershipBefore = service.membership();
    const auto peersBefore = service.peers();

    // The folder refuses writes: a file where the temporary name must go makes the write fail
    // even for root.
    std::filesystem::create_directory(serviceFile("peers.json.host-new"));
    // The entry inside keeps the directory from being empty, so a plain remove or a rename over it
    // fails too.
    std::filesystem::create_directory(serviceFile("peers.json.host-new") + "/x");
    // linkNotSaved means the computer was acceptable but the file could not be written;
    // linkRefused means it was turned down before that.
    EXPECT_EQ(service.linkComputer(peer("Studio", key(0x30, 2))), NetworkServiceError::linkNotSaved);
    ASSERT_TRUE(service.error());
    // rfind with position 0 is a starts-with test; the text after the prefix depends on the
    // system's error.
    EXPECT_EQ(service.error()->rfind(std::string(NetworkService::updateFailedPrefix), 0), 0u) << *service.error();
    EXPECT_EQ(service.membership(), membershipBefore);
    EXPECT_EQ(service.peers(), peersBefore);
    EXPECT_TRUE(service.configNeedsWrite());

    std::filesystem::remove_all(serviceFile("peers.json.host-new"));
    writeStatus(status(key(0xA0, 0x01, 0xAA)));
    // The retry comes from the executor's virtual time alone. No setter or writeConfig call is
    // made after the obstacle is gone.
    executor_.advance(2s);
    EXPECT_FALSE(service.configNeedsWrite());
    EXPECT_FALSE(service.error());
    EXPECT_TRUE(quillmere_net::daemon::read_config_file(serviceFile("peers.json")).ok());
}

TEST_F(NetworkServiceFixture, AFailedWriteWhileTheDaemonIsOffShowsNothing) {
    // start() leaves the daemon off, where running() would not. The write still fails and stays
    // pending, but no error text is set.
    auto& service = start();
    std::filesystem::remove_all(folder());
    service.writeConfig(false);
    EXPECT_TRUE(service.configNeedsWrite());
    EXPECT_FALSE(service.error());
}

TEST_F(NetworkServiceFixture, SkipsAndLogsAStoredPeerWithABadKey) {
    // Memberships and peers as an older program might have stored them.
    Memberships stored;
    // 31 bytes is one short of a full key. The stored values must be in the settings before the
    // service is created below, since it loads them at start.
    stored.direct = {{"phone-a", coding::Bytes(31, 7)}, {"phone-b", key(0x20, 3)}};
    const auto bytes = coding::encode(stored);
    settings_->set("meshMemberships", settings::Data(bytes->begin(), bytes->end()));
    const std::vector<mesh::MeshPeer> peers{peer("Short", coding::Bytes(31, 7)), peer("Good", key(0x20, 3))};
    const auto peerBytes = coding::encode(peers);
    settings_->set("meshPeers", settings::Data(peerBytes->begin(), peerBytes->end()));

    auto& service = running();
    service.writeConfig(false);
    const auto read = quillmere_net::daemon::read_config_file(serviceFile("peers.json"));
    ASSERT_TRUE(read.ok()) << read.error;
    // One bad entry costs only itself: the good peer stored next to it still reaches the daemon's
    // file.
    ASSERT_EQ(read.config->peers.size(), 1u);
    EXPECT_EQ(read.config->peers[0].name, "Good");
    EXPECT_TRUE(std::any_of(logged_.begin(), logged_.end(), [](const std::string& line) {
        return line.find("peer Short: key of 31 bytes") != std::string::npos;
    }));
}

TEST_F(NetworkServiceFixture, KnocksFromDirectMembers) {
    auto& service = running();
    const auto phone = key(0x40, 9);
    // This makes "phone-fp" a direct member, which noteKnock requires before it accepts anything.
    service.updateMembers({peer("Phone", phone)}, service.ownKey(), "phone-fp", true);
    const auto now = coding::Date::fromSystemClock(executor_.wallNow());

    EXPECT_FALSE(service.noteKnock("phone-fp", {"127.0.0.1:47200"}, now));       // nothing callable
    EXPECT_FALSE(service.noteKnock("stranger", {"192.168.1.9:47200"}, now));     // no direct membership
    EXPECT_TRUE(service.noteKnock("phone-fp", {"[::ffff:192.168.1.9]:47200", "10.77.0.1:47200"},
                                  coding::Date{now.secondsSinceReference + 120}));
    const auto knocks = quillmere_net::daemon::KnockFile::parse(readText(serviceFile("knocks.json")));
    ASSERT_TRUE(knocks);
    // The file is keyed by the phone's public key in hex, not by the fingerprint passed to
    // noteKnock.
    const auto& entry = knocks->peers.at(mesh::hexKey(phone));
    EXPECT_EQ(entry.candidates, std::vector<std::string>{"192.168.1.9:47200"});
    EXPECT_EQ(entry.sent, static_cast<std::uint64_t>(now.unixSeconds()));  // two minutes ahead: now

    // A few knocks a minute per phone.
    EXPECT_TRUE(service.noteKnock("phone-fp", {"192.168.1.9:47200"}, now));
    EXPECT_TRUE(service.noteKnock("phone-fp", {"192.168.1.9:47200"}, now));
    EXPECT_TRUE(service.noteKnock("phone-fp", {"192.168.1.9:47200"}, now));
    // The knock accepted earlier counts as well: one and then three make four, and the fifth is
    // refused.
    EXPECT_FALSE(service.noteKnock("phone-fp", {"192.168.1.9:47200"}, now));
    executor_.advance(61s);
    writeStatus(status(key(0xA0, 0x01, 0xAA)));
    service.refresh();
    // The date passed is still the old one, so the limit runs on the service's own clock, which
    // has moved 61 s.
    EXPECT_TRUE(service.noteKnock("phone-fp", {"192.168.1.9:47200"}, now));

    // While the daemon is off nothing is recorded.
    std::filesystem::remove(serviceFile("status.json"));
    service.refresh();
    EXPECT_FALSE(service.noteKnock("phone-fp", {"192.168.1.9:47200"}, now));
}

TEST_F(NetworkServiceFixture, LinkingAndUnlinkingComputers) {
    auto& service = running();
    const auto studio = key(0x30, 2), laptop = key(0x31, 2), viaStudio = key(0x32, 2), account = key(0x33, 2);
    std::vector<std::pair<std::string, std::string>> unlinked;
    service.onUnlinkComputer = [&](const std::string& v4, const std::string& v6) { unlinked.emplace_back(v4, v6); };

    // The result is an optional error, so false means the link succeeded.
    EXPECT_FALSE(service.linkComputer(peer("Studio", studio, "198.51.100.4:47200")));
    EXPECT_FALSE(service.linkComputer(peer("Laptop", laptop)));
    // Linking again replaces the peer at the end of the list.
    EXPECT_FALSE(service.linkComputer(peer("Studio 2", studio)));
    ASSERT_EQ(service.peers().size(), 2u);
    EXPECT_EQ(service.peers().back().name, "Studio 2");
    // Refusals: own key, an overlay clash with another peer, a short key.
    EXPECT_EQ(service.linkComputer(peer("Me", *service.ownKey())), NetworkServiceError::linkRefused);
    // This is a different key that leads to the same overlay address. An equal key would have
    // replaced the peer, as above, instead of being refused.
    EXPECT_EQ(service.linkComputer(peer("Clash", key(0x30, 2, 0x99))), NetworkServiceError::linkRefused);
    EXPECT_EQ(service.linkComputer(peer("Short", coding::Bytes(31, 1))), NetworkServiceError::linkRefused);

    // The roster mixes a new computer, one the account also lists, and this computer itself, which
    // must not become its own peer.
    service.applyMacRoster({peer("Via studio", viaStudio), peer("Account Mac", account), peer("Me", *service.ownKey())},
                           studio);
    service.setAccountMembers({peer("Account Mac", account)});
    const auto names = service.linkedComputerNames();
    // Only computers that came in indirectly are named, each with its source. The one known from
    // both sources is credited to the account.
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].how, "Studio 2");
    EXPECT_EQ(names[1].how, "your Apple Account");
    // Two linked directly, one through the studio's roster and one through the account.
    EXPECT_EQ(service.linkedComputers().size(), 4u);
    EXPECT_TRUE(service.isComputerMember(peer("x", viaStudio)));
    // The name is matched without regard to case or surrounding whitespace; a name of whitespace
    // alone finds nothing.
    EXPECT_EQ(service.linkedComputer("  studio 2\n")->publicKey, studio);
    EXPECT_FALSE(service.linkedComputer(" \t"));

    const auto read = quillmere_net::daemon::read_config_file(serviceFile("peers.json"));
    ASSERT_TRUE(read.ok()) << read.error;
    EXPECT_EQ(read.config->peers.size(), 4u);
    for (const auto& p : read.config->peers) {
        EXPECT_FALSE(p.expires_at) << p.name;  // computers never expire
        EXPECT_EQ(p.own, p.name != "Via studio") << p.name;  // a linked computer's roster is not the owner's
    }

    service.unlinkComputer(studio);
    ASSERT_EQ(unlinked.size(), 1u);
    EXPECT_EQ(unlinked[0].first, mesh::MeshConfig::overlayAddress(studio));
    // The key stays on record as revoked, which is why the roster it sends afterwards is ignored.
    EXPECT_EQ(service.membership().revoked.at(studio), "computer");
    std::vector<std::string> left;
    for (const auto& p : service.peers()) left.push_back(p.name);
    EXPECT_EQ(left, (std::vector<std::string>{"Laptop", "Account Mac"}));  // "Via studio" went with it

    // A roster from the unlinked computer changes nothing; linking again restores it.
    service.applyMacRoster({peer("Via studio", viaStudio)}, studio);
    EXPECT_EQ(service.peers().size(), 2u);
    EXPECT_FALSE(service.linkComputer(peer("Studio", studio)));
    EXPECT_FALSE(service.membership().revoked.count(studio));
}

TEST_F(NetworkServiceFixture, LinkRefusedWhileTheDaemonIsOff) {
    auto& service = start();
    // With the daemon off the link is refused outright, so there is nothing to undo.
    EXPECT_EQ(service.linkComputer(peer("Studio", key(0x30, 2))), NetworkServiceError::linkRefused);
    EXPECT_TRUE(service.peers().empty());
}

TEST_F(NetworkServiceFixture, AccessRulesOfLinkedComputers) {
    auto& service = running();
    const auto studio = key(0x30, 2);
    ASSERT_FALSE(service.linkComputer(peer("Studio", studio)));
    // A bare port becomes tcp. The other rule is trimmed, lowercased and loses its leading zeros:
    // " UDP:0053 " turns into "udp:53".
    EXPECT_FALSE(service.setAccessRules({"22", " UDP:0053 "}, studio));
    EXPECT_EQ(service.accessRules().at(studio), (std::vector<std::string>{"tcp:22", "udp:53"}));
    EXPECT_EQ(peersFile()["peers"][0]["allow"], (nlohmann::json{"tcp:22", "udp:53"}));
    // One invalid rule rejects the whole list, and the rules set before stay in force.
    EXPECT_EQ(service.setAccessRules({"22", "icmp:1"}, studio), NetworkServiceError::invalidAccessRules);
    EXPECT_EQ(service.setAccessRules({"22"}, coding::Bytes(31, 1)), NetworkServiceError::invalidAccessRules);
    EXPECT_EQ(service.accessRules().at(studio), (std::vector<std::string>{"tcp:22", "udp:53"}));
    const auto stored = settings_->dictionary("meshAccessRules");
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->count(mesh::hexKey(studio)));

    // Loaded again at start: bad keys dropped, rules normalized.
    auto dictionary = *stored;
    dictionary.emplace("abcd", settings::Value(settings::Value::Array{settings::Value("22")}));
    // Loading is more lenient than the setter: "x" is dropped by itself and the valid rule beside
    // it is kept.
    dictionary[mesh::hexKey(studio)] = settings::Value(settings::Value::Array{settings::Value("TCP:22"), settings::Value("x")});
    settings_->set("meshAccessRules", settings::Value(dictionary));
    auto& again = start();
    ASSERT_EQ(again.accessRules().size(), 1u);
    EXPECT_EQ(again.accessRules().at(studio), std::vector<std::string>{"tcp:22"});

    // An empty list removes the computer's entry instead of storing an empty one.
    EXPECT_FALSE(again.setAccessRules({}, studio));
    EXPECT_TRUE(again.accessRules().empty());
}

TEST_F(NetworkServiceFixture, IdentityAndPeerViews) {
    auto& service = running();
    service.setAdvertise({"192.168.1.4:47200", "203.0.113.9:47200"});
    // The flag chooses between the advertised addresses: true picks the public one, false the one
    // on the local network.
    const auto publicId = service.meshIdentity("Office", true);
    ASSERT_TRUE(publicId);
    EXPECT_EQ(publicId->endpoint, "203.0.113.9:47200");
    EXPECT_EQ(publicId->publicKey, service.ownKey());
    EXPECT_EQ(publicId->candidates, (std::vector<std::string>{"192.168.50.7:47200"}));
    EXPECT_EQ(service.meshIdentity("Office", false)->endpoint, "192.168.1.4:47200");

    const auto phone = key(0x50, 1);
    service.updateMembers({peer("Phone", phone)}, service.ownKey(), "phone-fp", true);
    auto s = status(*service.ownKey());
    // The second entry has no public key, and reading the status must cope with that.
    s["peers"] = nlohmann::json::array(
        {{{"public_key", mesh::hexKey(phone)}, {"name", "Phone"}, {"path", "trying"}, {"lighthouse", false}},
         {{"name", "Keyless"}, {"path", "direct"}, {"lighthouse", false}}});
    writeStatus(s);
    service.refresh();
    // Without a health object the route is "none" and the other fields are empty, even though the
    // path says "trying".
    EXPECT_EQ(service.peerSummary(phone), (mesh::DeviceHealth{"none", {}, {}}));
    s["peers"][0]["health"] = {{"route", "device"}, {"through", "ab"}, {"hint", "no-answer"}};
    writeStatus(s);
    service.refresh();
    EXPECT_EQ(service.peerSummary(phone), (mesh::DeviceHealth{"device", "ab", "no-answer"}));
    EXPECT_EQ(service.displayName(mesh::hexKey(phone)), "Phone");
    // One digit short, so there is no match: a partial key never yields a name.
    EXPECT_FALSE(service.displayName(mesh::hexKey(phone).substr(1)));
}

}  // namespace
}  // namespace qm::host::test
