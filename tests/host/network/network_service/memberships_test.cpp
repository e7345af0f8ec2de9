// Memberships: what each source vouches for and how the peer list follows.
#include "network_service_fixture.h"

#include "core/daemon_config/daemon_config.h"

#include <random>

namespace qm::host::test {
namespace {

using namespace std::chrono_literals;

// Keeps the order of service.peers(), so a comparison with a vector checks the order of the peers
// as well as who they are.
std::vector<std::string> names(const NetworkService& service) {
    std::vector<std::string> out;
    for (const auto& p : service.peers()) out.push_back(p.name);
    return out;
}

TEST_F(NetworkServiceFixture, DirectKeysChangeAndComeBack) {
    auto& service = running();
    // The two keys differ in their first byte, so they get different overlay addresses and the
    // outcome depends on the key change alone, not on an address clash.
    const auto first = key(0x60, 1), second = key(0x61, 1);
    service.updateMembers({peer("Phone", first)}, service.ownKey(), "fp", true);
    // An update replaces what the same source said before; it doesn't add to it. "fp" now names
    // second instead of first, so first moves to the revoked map with "fp" as the one who revoked
    // it, and one peer remains.
    service.updateMembers({peer("Phone", second)}, service.ownKey(), "fp", true);
    EXPECT_EQ(service.membership().revoked.at(first), "fp");
    EXPECT_EQ(service.peers().size(), 1u);
    EXPECT_EQ(service.peers()[0].publicKey, second);
    // The source that revoked a key may bring it back. The two keys swap places: first leaves the
    // revoked map and second enters it.
    service.updateMembers({peer("Phone", first)}, service.ownKey(), "fp", true);
    EXPECT_FALSE(service.membership().revoked.count(first));
    EXPECT_EQ(service.membership().revoked.at(second), "fp");
    EXPECT_EQ(service.peers()[0].publicKey, first);

    // Another device cannot adopt a key revoked by this one, nor one this one holds.
    const auto before = service.membership();
    // Two refusals with different reasons: second is revoked by "fp", and first is held by "fp" at
    // this moment. The whole membership is compared, so even an empty entry left behind for
    // "other-fp" would fail the test.
    service.updateMembers({peer("Other", second)}, service.ownKey(), "other-fp", true);
    service.updateMembers({peer("Other", first)}, service.ownKey(), "other-fp", true);
    EXPECT_EQ(service.membership(), before);

    // A computer's key revoked as "computer" comes back only by linking it again.
    const auto mac = key(0x62, 1);
    // linkComputer gives a false value when the link goes through, hence ASSERT_FALSE here and in
    // the other tests. The key has to be linked first so that unlinking it has something to
    // revoke.
    ASSERT_FALSE(service.linkComputer(peer("Mac", mac)));
    service.unlinkComputer(mac);
    service.updateMembers({peer("Mac", mac)}, service.ownKey(), "third-fp", true);
    // The refused update leaves no entry at all for "third-fp", not even an empty one.
    EXPECT_FALSE(service.membership().direct.count("third-fp"));
}

TEST_F(NetworkServiceFixture, IntroductionsAndDeadlines) {
    auto& service = running();
    const auto a = key(0x70, 1), b = key(0x71, 1), c = key(0x72, 1);
    const auto march = coding::Date::fromUnixSeconds(1'900'000'000), may = coding::Date::fromUnixSeconds(1'905'000'000);
    service.updateMembers({peer("A", a), peer("B", b)}, service.ownKey(), "dev1", false);
    // A now has two sources, dev1 and dev2, while B has dev1 alone. The deadlines below belong to
    // the sources, so B gets dev1's date and A the later of 1'900'000'000 and 1'905'000'000.
    service.updateMembers({peer("A", a)}, service.ownKey(), "dev2", false);
    service.setDeadline(march, "dev1");
    service.setDeadline(may, "dev2");
    auto json = peersFile();
    EXPECT_EQ(json["peers"][0]["expires_at"], 1'905'000'000);  // A: the later of two
    EXPECT_EQ(json["peers"][1]["expires_at"], 1'900'000'000);

    // setDeadline with the same date writes nothing.
    writeText(serviceFile("peers.json"), "{}");
    service.setDeadline(may, "dev2");
    // The marker text is still there, so no write took place. Comparing with the earlier contents
    // could not tell a rewrite of the same text from no write.
    EXPECT_EQ(readText(serviceFile("peers.json")), "{}");

    // Also introduced by the account (no deadline): never expires.
    service.setAccountMembers({peer("A", a)});
    // Has to be read again: the file held the marker until setAccountMembers wrote it. One source
    // without a deadline outweighs the two dated ones, so the field is left out entirely and isn't
    // written as null or zero.
    json = peersFile();
    EXPECT_FALSE(json["peers"][0].contains("expires_at"));

    // An empty introduction list stores an empty set; peers nobody else vouches for leave.
    service.updateMembers({}, service.ownKey(), "dev1", false);
    // at() throws when the entry is missing, so this checks that dev1 is still listed, with
    // nothing in it. An empty list of grant computers behaves differently and removes its entry.
    EXPECT_TRUE(service.membership().introductions.at("dev1").empty());
    // B had dev1 as its only source and leaves. A stays through dev2 and the account.
    EXPECT_EQ(names(service), std::vector<std::string>{"A"});

    // Members beyond the first 128 are not considered; an overlay clash keeps the existing peer.
    std::vector<mesh::MeshPeer> many;
    // The first byte runs from 0 to 129 with a fixed second byte of 200, so these keys differ from
    // each other and from A in their first two bytes.
    for (int i = 0; i < 130; ++i) many.push_back(peer("M" + std::to_string(i), key(std::uint8_t(i), 200, 0x22)));
    many.push_back(peer("Clash", key(0x70, 1, 0x33)));
    service.updateMembers(many, service.ownKey(), "dev3", false);
    EXPECT_EQ(service.membership().introductions.at("dev3").size(), 128u);
    // A from before, plus M0 to M127: 1 + 128 = 129.
    EXPECT_EQ(service.peers().size(), 129u);
    (void)c;
}

TEST_F(NetworkServiceFixture, GrantComputersAndHelpers) {
    auto& service = running();
    const auto g1 = key(0x80, 1), g2 = key(0x81, 1), revoked = key(0x82, 1);
    // Linking and unlinking is how the key gets into the revoked map. Without these two lines the
    // grant below would admit "Gone" under its new name.
    ASSERT_FALSE(service.linkComputer(peer("Gone", revoked)));
    service.unlinkComputer(revoked);
    // One acceptable computer and two that must be dropped: a revoked key, and a name with a
    // control character. The n after \x01 is no hex digit and so ends the escape; a letter from a
    // to f in its place would become part of it.
    service.setGrantComputers({peer("G1", g1), peer("Revoked", revoked), peer("Bad\x01name", g2)});
    EXPECT_EQ(service.membership().introductions.at("grants"), std::set<Key>{g1});
    EXPECT_EQ(names(service), std::vector<std::string>{"G1"});
    EXPECT_TRUE(service.isComputerMember(peer("G1", g1)));
    EXPECT_EQ(service.linkedComputerNames().at(0).how, "your linked Macs");
    // With no grant computers left the "grants" entry disappears, and G1, which had no other
    // source, leaves the peer list with it.
    service.setGrantComputers({});
    EXPECT_FALSE(service.membership().introductions.count("grants"));
    EXPECT_TRUE(service.peers().empty());

    const auto helperKey = key(0x83, 1);
    service.updateMembers({peer("Phone", key(0x84, 1))}, service.ownKey(), "fp", true);
    // The second helper has the key of the phone, which is already a peer, so it is dropped and
    // one helper is stored. Otherwise the file would name the same key twice.
    service.setHelpers({{"Helper", helperKey, std::nullopt, std::nullopt}, {"Already a peer", key(0x84, 1), {}, {}}});
    ASSERT_TRUE(service.membership().helpers);
    EXPECT_EQ(service.membership().helpers->size(), 1u);
    // The file is read with the daemon's own reader, so the test fails if the service writes
    // something the daemon would refuse. Helpers come after the ordinary peers, which is why
    // back() has to be one.
    const auto read = quillmere_net::daemon::read_config_file(serviceFile("peers.json"));
    ASSERT_TRUE(read.ok()) << read.error;
    EXPECT_TRUE(read.config->peers.back().helper);
}

// A device's introduction never rewrites a computer that the account, the grants or a linked
// computer vouch for; a peer only devices vouch for follows the latest introduction.
TEST_F(NetworkServiceFixture, IntroductionsNeverRewriteAComputerOthersVouchFor) {
    auto& service = running();
    // One key for each kind of source, so that each protection is tested separately.
    const auto granted = key(0x90, 1), account = key(0x91, 1), linked = key(0x92, 1), device = key(0x93, 1);
    service.setGrantComputers({peer("Granted", granted, "198.51.100.1:47021")});
    service.setAccountMembers({peer("Account", account, "198.51.100.2:47021")});
    ASSERT_FALSE(service.linkComputer(peer("Linked", linked, "198.51.100.3:47021")));
    // A copy, taken before the introductions arrive; the loop below compares the live list with
    // it.
    const auto before = service.peers();
    ASSERT_EQ(before.size(), 3u);

    // Keeps the real key but changes the name, the endpoint and the lighthouse flag. If any of the
    // three slipped through, the comparison of whole peers below would fail.
    auto impostor = [](const std::string& name, const coding::Bytes& k) {
        auto p = peer(name, k, "127.0.0.1:53");
        p.isLighthouse = true;
        return p;
    };
    // The three fakes come first and the new device last in the same update, so the refusal of the
    // fakes must not cost the tablet its place: 3 + 1 = 4 peers.
    service.updateMembers({impostor("Fake 1", granted), impostor("Fake 2", account), impostor("Fake 3", linked),
                           peer("Tablet", device, "198.51.100.9:1")},
                          service.ownKey(), "phone-fp", false);
    ASSERT_EQ(service.peers().size(), 4u);
    // Comparing by index also requires that the existing peers keep their positions and that the
    // new one is appended.
    for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(service.peers()[i], before[i]) << before[i].name;
    EXPECT_EQ(names(service).back(), "Tablet");

    // "phone-fp" still vouches for the tablet, yet the name from "other-fp" replaces the earlier
    // one, because no computer source stands behind this key.
    service.updateMembers({peer("Tablet renamed", device)}, service.ownKey(), "other-fp", false);
    EXPECT_EQ(names(service).back(), "Tablet renamed");
    // The account itself may still change its own member.
    service.setAccountMembers({peer("Account renamed", account, "198.51.100.2:47021")});
    // Index 1 shows that the renamed member is updated where it stands and isn't removed and
    // appended again.
    EXPECT_EQ(names(service)[1], "Account renamed");
}

// A status that went stale (a daemon late with its status, a clock that jumped) leaves the
// daemon's key known: the computers of a grant round, which name this one too, never put it in
// its own peer list, and the file the daemon reads never holds it.
TEST_F(NetworkServiceFixture, ThisComputerStaysOutOfItsOwnPeersWhileItsStatusIsStale) {
    const auto own = key(0xA0, 0x01, 0xAA), other = key(0xB0, 1);
    // The service must see a fresh status first, as that is where it learns its own key. The
    // status is then aged below.
    auto& service = running(own);
    // 30 s is well beyond the 10 s at which a status stops counting.
    writeStatus(status(own), 30s);
    service.refresh();
    // Both conditions are needed for the rest to mean anything: the daemon counts as stopped, but
    // its key is still known. ASSERT stops the test if either fails.
    ASSERT_FALSE(service.isRunning());
    ASSERT_EQ(service.ownKey(), own);
    service.setGrantComputers({peer("Me", own), peer("Other", other)});
    EXPECT_EQ(names(service), std::vector<std::string>{"Other"});
    // The two other ways the own key could get in: as a device's direct key, and as a helper.
    service.updateMembers({peer("Me again", own)}, service.ownKey(), "fp", true);
    service.setHelpers({{"Guest: Me", own, std::nullopt, std::nullopt}});
    EXPECT_EQ(names(service), std::vector<std::string>{"Other"});
    writeStatus(status(own));
    service.refresh();
    const auto json = peersFile();
    // Helpers are written to the same array, so a size of 1 rules out "Guest: Me" as well as the
    // two peers with the own key.
    ASSERT_EQ(json["peers"].size(), 1u) << json.dump(2);
    EXPECT_EQ(json["peers"][0]["public_key"], mesh::hexKey(other)) << json.dump(2);
}

TEST_F(NetworkServiceFixture, WithdrawingADevice) {
    auto& service = running();
    const auto phone = key(0x90, 1), introduced = key(0x91, 1);
    service.updateMembers({peer("Phone", phone)}, service.ownKey(), "fp", true);
    // The same source with the last argument false: introductions are kept apart from direct keys,
    // so this call neither replaces nor revokes the phone's key from the line above.
    service.updateMembers({peer("Friend", introduced)}, service.ownKey(), "fp", false);
    service.setMembershipEntries({"tcp:22"}, "fp");
    // The entries and the reach are stored under the device "fp" and show up in the file on the
    // peer holding its direct key, as "allow" and "reach".
    service.setMembershipKeys({{"fp", {introduced}}});
    service.setDeadline(coding::Date::fromUnixSeconds(1'900'000'000), "fp");
    auto json = peersFile();
    // With braces nlohmann builds an array of one element, which is the form in the file; with
    // parentheses it would be a plain string and the comparison would fail.
    EXPECT_EQ(json["peers"][0]["allow"], nlohmann::json{"tcp:22"});
    EXPECT_EQ(json["peers"][0]["reach"], nlohmann::json{mesh::hexKey(introduced)});

    // Withdraws everything that came from "fp" in one call. The phone's key is revoked, the friend
    // leaves for want of another source, and the rules and reach of the device are erased.
    service.updateDeviceAccess("fp");
    EXPECT_TRUE(service.peers().empty());
    EXPECT_EQ(service.membership().revoked.at(phone), "fp");
    EXPECT_FALSE(service.membership().rules->count("fp"));
    EXPECT_FALSE(service.membership().reach->count("fp"));
    // The list stays in the file as an empty array; it is neither missing nor null.
    EXPECT_EQ(peersFile()["peers"], nlohmann::json::array());
}

TEST_F(NetworkServiceFixture, MembershipsSurviveARestart) {
    auto& service = running();
    service.updateMembers({peer("Phone", key(0xB0, 1))}, service.ownKey(), "fp", true);
    service.setDeadline(coding::Date::fromUnixSeconds(1'900'000'000), "fp");
    // Copies, because start() destroys the service that the reference above points to. Nothing may
    // use that reference afterwards.
    const auto membership = service.membership();
    const auto peers = service.peers();
    auto& again = start();
    EXPECT_EQ(again.membership(), membership);
    EXPECT_EQ(again.peers(), peers);

    // An empty JSON object as the stored value: the next start reads it as default memberships,
    // with nothing carried over from the service before.
    settings_->set("meshMemberships", settings::Data{'{', '}'});
    EXPECT_EQ(start().membership(), Memberships{});
}

// Random operations from every source keep the invariants: each peer is vouched for and not
// revoked, no two peers share an overlay address, none has the own key's address, at most 128
// members come from one update, and the daemon takes every file written.
TEST_F(NetworkServiceFixture, RandomOperationsKeepTheInvariants) {
    auto& service = running();
    const auto own = *service.ownKey();
    // A fixed seed, so that a failure reported with its step number can be repeated with the same
    // build.
    std::mt19937 random(20261216);
    // A small key space with overlay clashes (same first two bytes, other fill).
    auto randomKey = [&] {
        // 6 × 3 = 18 pairs of first bytes with two fills each give 36 keys, and each key has
        // exactly one partner with the same overlay address. So small a space makes repeats,
        // clashes and revoked keys frequent.
        const std::uint8_t first = std::uint8_t(random() % 6), second = std::uint8_t(random() % 3);
        return key(first, second, std::uint8_t(random() % 2 ? 0x11 : 0x12));
    };
    auto randomPeers = [&](std::size_t most) {
        std::vector<mesh::MeshPeer> out;
        // Zero is among the results, so empty updates are tried too: with most = 3 the length is
        // 0, 1, 2 or 3.
        const std::size_t n = random() % (most + 1);
        for (std::size_t i = 0; i < n; ++i) out.push_back(peer("P" + std::to_string(random() % 100), randomKey()));
        // The own key starts with 0xA0, which randomKey can't produce, so about one list in ten
        // brings it in on purpose.
        if (random() % 10 == 0) out.push_back(peer("Me", own));
        return out;
    };
    const std::vector<std::string> sources{"fp1", "fp2", "fp3"};
    for (int step = 0; step < 400; ++step) {
        const auto& source = sources[random() % sources.size()];
        switch (random() % 9) {
        case 0: service.updateMembers(randomPeers(3), own, source, true); break;
        case 1: service.updateMembers(randomPeers(5), own, source, false); break;
        case 2: service.setAccountMembers(randomPeers(4)); break;
        case 3: service.setGrantComputers(randomPeers(4)); break;
        // The result is ignored since a refusal is a normal outcome with clashing keys; the
        // invariants below must hold either way.
        case 4: (void)service.linkComputer(peer("L", randomKey())); break;
        case 5: service.unlinkComputer(randomKey()); break;
        case 6: service.updateDeviceAccess(source); break;
        case 7: {
            // A copy of the set, so the key passed on stays valid while applyMacRoster changes the
            // memberships. The roster needs a linked computer as its sender, so the step does
            // nothing when there is none.
            const auto computers = service.membership().computers.value_or(std::set<Key>{});
            if (!computers.empty()) service.applyMacRoster(randomPeers(6), *computers.begin());
            break;
        }
        case 8:
            service.setDeadline(random() % 2 ? std::optional(coding::Date::fromUnixSeconds(1.9e9 + random() % 1000))
                                             : std::nullopt,
                                source);
            break;
        }
        // Checked after each single operation, so the step in the message names the operation that
        // broke a rule.
        const auto members = service.membership().memberKeys();
        std::set<std::string> overlays;
        for (const auto& p : service.peers()) {
            ASSERT_TRUE(members.count(p.publicKey)) << "step " << step;
            ASSERT_FALSE(service.membership().revoked.count(p.publicKey)) << "step " << step;
            // insert reports false in second when the address is already there, which means two
            // peers share it.
            ASSERT_TRUE(overlays.insert(mesh::MeshConfig::overlayAddress(p.publicKey)).second) << "step " << step;
            ASSERT_NE(mesh::MeshConfig::overlayAddress(p.publicKey), mesh::MeshConfig::overlayAddress(own));
        }
        for (const auto& [s, keys] : service.membership().introductions) ASSERT_LE(keys.size(), 128u);
        // Steps 0, 50, 100 and so on up to 350: eight reads over the run, enough to catch a format
        // problem without parsing the file 400 times.
        if (step % 50 == 0) {
            const auto read = quillmere_net::daemon::read_config_file(serviceFile("peers.json"));
            ASSERT_TRUE(read.ok()) << read.error;
            // The file holds peers and helpers in one list, so the two counts are added. value_or
            // covers the case that no helpers were ever set.
            EXPECT_EQ(read.config->peers.size(), service.peers().size() + service.membership().helpers.value_or(
                                                                               std::vector<mesh::ServiceConfig::Helper>{}).size());
        }
    }
}

TEST_F(NetworkServiceFixture, AtMost128MembersFromOneUpdate) {
    auto& service = running();
    std::vector<mesh::MeshPeer> many;
    // For i below 200 the keys are (i, 10), all distinct, so the limit is the only reason for a
    // peer to be left out.
    for (int i = 0; i < 200; ++i)
        many.push_back(peer("M" + std::to_string(i), key(std::uint8_t(i % 250), std::uint8_t(i / 250 + 10), 0x22)));
    service.updateMembers(many, service.ownKey(), "fp", false);
    EXPECT_EQ(service.peers().size(), 128u);
    // The cut is made at the end of the list: M0 to M127 stay in the order given, and M128 to M199
    // are dropped.
    EXPECT_EQ(service.peers().back().name, "M127");
}

}  // namespace
}  // namespace qm::host::test
