// Saved Macs: made from granted Macs and invites, refreshed, stored as a list that keeps what it
// cannot read, and the places a connection is tried.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kit/files/saved_mac.h"
#include "kit/wire/granted_mac.h"
#include "kit/wire/pairing_records.h"

namespace qm::files {
namespace {

using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;
using Kind = reach::ReachableEndpoint::Kind;

// The id is fixed rather than random so that whole records can be compared. The unreadable records
// in the storage test spell out this same id.
const coding::Uuid someId = *coding::Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF");
const Bytes hostKey(32, 0x42);

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Name, host key and one mesh candidate are fixed, so a test varies just the addresses, `ready`
// and the grants. Since the key stays the same, two results describe the same Mac and refreshed()
// accepts the second, unless a test changes the key by hand.
grants::GrantedMac granted(std::vector<std::string> addresses, std::optional<bool> ready = std::nullopt,
                           std::optional<std::vector<std::string>> grants = std::nullopt) {
    return {"Studio", hostKey, std::move(addresses), {"10.77.0.2:47021"}, ready, std::move(grants)};
}

TEST(SavedMacGrants, MadeFromAGrantedMac) {
    const SavedMac mac =
        SavedMac::fromGranted(granted({"203.0.113.9:47021", "10.0.0.5:47020", "198.51.100.4:47020", "no-port"}), someId);
    EXPECT_EQ(mac.id, someId);
    EXPECT_EQ(mac.mode, ConnectionMode::host);
    EXPECT_EQ(mac.address, "203.0.113.9");
    EXPECT_EQ(mac.port, 47021);
    EXPECT_EQ(mac.hostPublicKey, hostKey);
    EXPECT_EQ(mac.meshCandidates, std::vector<std::string>{"10.77.0.2:47021"});
    EXPECT_EQ(mac.remoteEndpoints, (std::vector<reach::ReachableEndpoint>{{"10.0.0.5", 47020, Kind::lan},
                                                                          {"198.51.100.4", 47020, Kind::publicAddress}}));
    // These optionals convert to bool in the `||` chain, so the check fails as soon as one of the
    // four is set.
    EXPECT_FALSE(mac.carriedGrants || mac.invitedOn || mac.serviceName || mac.lastConnected);

    // Without addresses the host stays empty and the port falls back to 47020. The remote
    // endpoints are a present but empty list: an unset optional would not compare equal to the
    // empty vector.
    const SavedMac bare = SavedMac::fromGranted(granted({}), someId);
    EXPECT_EQ(bare.address, "");
    EXPECT_EQ(bare.port, 47020);
    EXPECT_EQ(bare.remoteEndpoints, std::vector<reach::ReachableEndpoint>{});

    struct Case {
        std::optional<bool> ready;
        std::optional<std::vector<std::string>> grants;
        bool carries;
    };
    // Grants are carried just when `ready` is explicitly false and the list has something in it.
    // An unset `ready` does not count as false, and an empty list leaves the field unset instead
    // of storing an empty one.
    for (const auto& c : std::vector<Case>{{std::nullopt, std::vector<std::string>{"qmg1.a"}, false},
                                           {true, std::vector<std::string>{"qmg1.a"}, false},
                                           {false, std::vector<std::string>{}, false},
                                           {false, std::nullopt, false},
                                           {false, std::vector<std::string>{"qmg1.a"}, true}})
        EXPECT_EQ(SavedMac::fromGranted(granted({"10.0.0.5:47020"}, c.ready, c.grants), someId).carriedGrants.has_value(),
                  c.carries);
}

TEST(SavedMacGrants, Refreshed) {
    SavedMac mac = SavedMac::fromGranted(granted({"10.0.0.5:47020", "[2001:db8::1]:47020"}), someId);
    // Set by hand while `invitedOn` stays empty. That combination is needed below to show that
    // `ready` alone does not clear the grants.
    mac.carriedGrants = std::vector<std::string>{"qmg1.old"};

    // Another key: unchanged.
    auto other = granted({"192.0.2.1:47020"}, true);
    // The host key decides whether an answer is about this Mac. Under another key neither the new
    // address nor `ready` gets in.
    other.hostKey = Bytes(32, 0x43);
    EXPECT_EQ(mac.refreshed(other), mac);

    // The known addresses add nothing; new ones are appended in order (repeats too), nothing moves.
    EXPECT_EQ(mac.refreshed(granted({"10.0.0.5:47020", "[2001:db8::1]:47020"})).remoteEndpoints, mac.remoteEndpoints);
    auto moved = mac.refreshed(granted({"192.0.2.1:47020", "10.0.0.5:47020", "192.0.2.1:47020", "bad"}));
    EXPECT_EQ(moved.address, "10.0.0.5");
    ASSERT_EQ(moved.remoteEndpoints->size(), 3u);
    EXPECT_EQ(moved.remoteEndpoints->at(0).host, "2001:db8::1");
    EXPECT_EQ(moved.remoteEndpoints->at(1), (reach::ReachableEndpoint{"192.0.2.1", 47020, Kind::publicAddress}));
    EXPECT_EQ(moved.remoteEndpoints->at(2), moved.remoteEndpoints->at(1));

    // Never more than 16: the oldest go first.
    SavedMac roaming = mac;
    // The list starts with 2001:db8::1 and gains 40 addresses, 41 in total. Keeping 16 drops the
    // first 25, which are the IPv6 entry and .1 to .24, so .25 is left in front.
    for (int i = 0; i < 40; ++i) roaming = roaming.refreshed(granted({"192.0.2." + std::to_string(i + 1) + ":47020"}));
    ASSERT_EQ(roaming.remoteEndpoints->size(), SavedMac::maxRemoteEndpoints);
    EXPECT_EQ(roaming.remoteEndpoints->front().host, "192.0.2.25");
    EXPECT_EQ(roaming.remoteEndpoints->back().host, "192.0.2.40");

    // Carried grants follow `ready` only for a Mac joined through an invite.
    EXPECT_EQ(mac.refreshed(granted({}, true)).carriedGrants, mac.carriedGrants);
    SavedMac invited = mac;
    // This field alone changes the outcome: the same answer with `ready` true left the grants in
    // place above and clears them below.
    invited.invitedOn = "Phone";
    EXPECT_FALSE(invited.refreshed(granted({}, true)).carriedGrants);
    // While not ready, the list in the answer replaces the old one entirely; it is not merged with
    // "qmg1.old".
    EXPECT_EQ(invited.refreshed(granted({}, false, std::vector<std::string>{"qmg1.new"})).carriedGrants,
              std::vector<std::string>{"qmg1.new"});
    // An empty list clears the field, the same rule as in fromGranted.
    EXPECT_FALSE(invited.refreshed(granted({}, false, std::vector<std::string>{})).carriedGrants);
    // An unset `ready` says nothing about the grants, so they stay. refreshed() returns a new
    // record and leaves `invited` alone, which is why "qmg1.old" is still there after the calls
    // above.
    EXPECT_EQ(invited.refreshed(granted({}, std::nullopt)).carriedGrants, mac.carriedGrants);

    // Candidates: replaced by a non-empty list, kept on an empty one.
    auto noCandidates = granted({});
    // granted() supplies a candidate of its own, so the empty list has to be made by hand.
    noCandidates.meshCandidates.clear();
    EXPECT_EQ(mac.refreshed(noCandidates).meshCandidates, mac.meshCandidates);
}

TEST(SavedMacRecord, ModesDerivedValuesAndInvites) {
    struct ModeCase {
        ConnectionMode mode;
        std::uint16_t port;
        const char* raw;
        const char* shown;
        bool screen;
    };
    for (const auto& c : {ModeCase{ConnectionMode::host, 47020, "host", "Quillmere Host", true},
                          ModeCase{ConnectionMode::quickConnect, 5900, "quickConnect", "Quick Connect (VNC)", true},
                          ModeCase{ConnectionMode::ssh, 22, "ssh", "Terminal only (SSH)", false}}) {
        // With no port given, make() takes the default of the mode.
        EXPECT_EQ(SavedMac::make(someId, "M", c.mode, "h").port, c.port);
        EXPECT_EQ(ConnectionModes::rawValue(c.mode), c.raw);
        EXPECT_EQ(ConnectionModes::fromRawValue(c.raw), c.mode);
        EXPECT_EQ(ConnectionModes::displayName(c.mode), c.shown);
        EXPECT_EQ(ConnectionModes::hasScreen(c.mode), c.screen);
    }
    // Raw values are matched by exact case: "host" is a mode, "Host" is none.
    EXPECT_FALSE(ConnectionModes::fromRawValue("Host"));

    // The ssh port has three sources. It is 22 by default, `sshPort` overrides that, and in ssh
    // mode the record's main port wins, so 1234 is used although `sshPort` still says 2222.
    SavedMac mac = SavedMac::make(someId, "M", ConnectionMode::host, "h", 1234);
    EXPECT_EQ(mac.sshPortNumber(), 22);
    mac.sshPort = 2222;
    EXPECT_EQ(mac.sshPortNumber(), 2222);
    mac.mode = ConnectionMode::ssh;
    EXPECT_EQ(mac.sshPortNumber(), 1234);
    EXPECT_FALSE(mac.isAccessExpired(coding::Date{100}));
    mac.accessExpires = coding::Date{100};
    // The expiry moment itself counts as expired: at 100 access is over, at 99.5 it is not. A
    // record without a date, checked just above, is not expired.
    EXPECT_TRUE(mac.isAccessExpired(coding::Date{100}));
    EXPECT_FALSE(mac.isAccessExpired(coding::Date{99.5}));
    EXPECT_EQ(mac.platform(), input::HostPlatform::mac);
    // The platform name is compared by exact case. An unset name and "Windows" both fall back to
    // mac; "windows" is recognised.
    mac.platformName = "Windows";
    EXPECT_EQ(mac.platform(), input::HostPlatform::mac);
    mac.platformName = "windows";
    EXPECT_EQ(mac.platform(), input::HostPlatform::windows);
    EXPECT_FALSE(mac.isPaired());
    mac.hostPublicKey = Bytes(32, 1);
    mac.pendingInviteKey = Bytes(32, 2);
    EXPECT_TRUE(mac.isPaired());
    // With both keys present, the key from the pending invite is the one expected from the host,
    // ahead of the stored public key.
    EXPECT_EQ(mac.expectedHostKey(), Bytes(32, 2));

    pairing::PairingInvite invite;
    invite.macKey = Bytes(32, 9);
    SavedMac fromInvite = SavedMac::fromInvite(invite, someId);
    EXPECT_EQ(fromInvite.name, "Computer");
    EXPECT_EQ(fromInvite.address, "");
    EXPECT_EQ(fromInvite.port, 47020);
    EXPECT_EQ(fromInvite.pendingInviteKey, Bytes(32, 9));
    EXPECT_FALSE(fromInvite.hostPublicKey);
    auto json = Json::parse(*coding::encode(fromInvite));
    // No addresses are written as an empty array, not as null or a missing key.
    EXPECT_EQ(json["remoteEndpoints"], Json::array());
    invite.macName = "Studio";
    // The same splitting as for granted Macs: the first address leads without its brackets, the
    // second keeps its own port 5, and "x" is dropped.
    invite.addresses = {"[fe80::1]:47020", "10.0.0.9:5", "x"};
    fromInvite = SavedMac::fromInvite(invite, someId);
    EXPECT_EQ(fromInvite.address, "fe80::1");
    EXPECT_EQ(fromInvite.remoteEndpoints, (std::vector<reach::ReachableEndpoint>{{"10.0.0.9", 5, Kind::lan}}));
}

TEST(SavedMacRecord, ConnectionCandidates) {
    std::vector<std::string> texts;
    auto candidates = [&](const SavedMac& m) {
        texts.clear();
        for (const auto& e : m.connectionCandidates()) texts.push_back(e.text());
        return texts;
    };
    // The last argument is the service name. It becomes the first candidate, a Bonjour name in the
    // local domain, ahead of the plain address.
    SavedMac mac = SavedMac::make(someId, "Studio", ConnectionMode::host, "10.0.0.5", 47020, std::nullopt, "Studio");
    mac.remoteEndpoints = std::vector<reach::ReachableEndpoint>{{"203.0.113.7", 47020, Kind::publicAddress},
                                                                {"10.0.0.5", 47020, Kind::lan}};
    // Remote endpoints wait for a key.
    EXPECT_EQ(candidates(mac), (std::vector<std::string>{"Studio._quillmere._tcp.local.", "10.0.0.5:47020"}));
    mac.hostPublicKey = hostKey;
    EXPECT_EQ(candidates(mac),
              (std::vector<std::string>{"Studio._quillmere._tcp.local.", "10.0.0.5:47020", "203.0.113.7:47020"}));
    // Ordered by kind, stable within one kind; port 0 is no port.
    mac.serviceName.reset();
    mac.address.clear();
    // The order is lan, ipv6, mapped, public. "c" and "d" share a kind and keep their places, and
    // "a" with port 0 comes out as a:47020.
    mac.remoteEndpoints = std::vector<reach::ReachableEndpoint>{{"b", 1, Kind::publicAddress}, {"a", 0, Kind::mapped},
                                                                {"fe80::1", 2, Kind::ipv6}, {"c", 3, Kind::lan},
                                                                {"d", 4, Kind::lan}};
    EXPECT_EQ(candidates(mac), (std::vector<std::string>{"c:3", "d:4", "[fe80::1]:2", "a:47020", "b:1"}));
    // An empty address gives no candidate at all, rather than one with an empty host.
    EXPECT_TRUE(SavedMac::make(someId, "x", ConnectionMode::host, "").connectionCandidates().empty());
}

TEST(StoredMacs, KeepsWhatItCannotRead) {
    SavedMac full = SavedMac::make(someId, "Studio", ConnectionMode::quickConnect, "10.0.0.5", 5900, coding::Date{12.5},
                                   "Studio", hostKey);
    full.lastVerifiedAway = coding::Date{1};
    full.lastConnectionVerified = true;
    full.lastPermissions = wire::DevicePermissions::networkOnly();
    full.accessExpires = coding::Date{2};
    full.configureNetworkAfterInvite = false;
    full.fromDeviceList = true;
    full.invitedOn = "Phone";
    full.carriedGrants = std::vector<std::string>{"qmg1.a"};
    full.pendingInviteKey = Bytes(32, 3);
    full.remoteEndpoints = std::vector<reach::ReachableEndpoint>{{"h", 1, Kind::mapped}};
    full.wakeMAC = "00:11:22:33:44:55";
    full.meshCandidates = std::vector<std::string>{"10.77.0.2:47021"};
    full.relayEndpoints = std::vector<std::string>{"relay"};
    full.sshUser = "me";
    full.sshHostKeys = std::vector<std::string>{"ssh-ed25519 AAAA"};
    full.sshPort = 2222;
    full.sshKeyInstalled = true;
    full.sshHost = "studio.local";
    full.sshKeepShells = false;
    full.platformName = "mac";
    const Bytes fullJson = *coding::encode(full);
    // make() fills 8 fields and the lines above set 20 more, so 28 keys means that none was lost
    // in encoding. A new stored field needs a value here and a higher count.
    EXPECT_EQ(Json::parse(fullJson).size(), 28u);

    // "vnc" is not a raw value of any mode. The space after the first comma, the unknown key and
    // 1.50 are there on purpose: parsing and writing the record again would change the space and
    // the number, and the byte comparison would notice.
    const std::string unreadable = R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF", "name":"Old","mode":"vnc","address":"a","port":1,"extra":1.50})";
    const std::string noPort = R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","name":"Old","mode":"host","address":"a"})";
    // Whitespace and a line break surround the records to show that each kept record is cut out
    // exactly, without its surroundings.
    const std::string list = "[ " + std::string(fullJson.begin(), fullJson.end()) + " ,\n" + unreadable + ", 7, \"x\", " +
                             noPort + " ]";
    const StoredMacs stored = StoredMacs::read(bytesOf(list));
    ASSERT_EQ(stored.macs.size(), 1u);
    EXPECT_EQ(stored.macs[0], full);
    // Objects that fail to read are kept in list order. The bare 7 and "x" are not objects and
    // appear in neither list.
    EXPECT_EQ(stored.unreadable, (std::vector<Bytes>{bytesOf(unreadable), bytesOf(noPort)}));

    const auto written = stored.encoded(stored.macs);
    ASSERT_TRUE(written);
    const std::string text(written->begin(), written->end());
    EXPECT_NE(text.find(unreadable), std::string::npos);  // byte for byte
    const StoredMacs again = StoredMacs::read(*written);
    EXPECT_EQ(again.macs, stored.macs);
    EXPECT_EQ(again.unreadable, stored.unreadable);
    // encoded() writes the Macs it is given plus the records it kept itself. Deleting the last
    // readable Mac therefore does not delete the unreadable ones.
    const Bytes onlyKept = *stored.encoded({});
    EXPECT_EQ(std::string(onlyKept.begin(), onlyKept.end()), "[" + unreadable + "," + noPort + "]");

    // A record without "sshPort" reads; a whole list that is not an array or not JSON gives nothing.
    SavedMac plain = SavedMac::make(someId, "P", ConnectionMode::host, "a");
    auto plainJson = *coding::encode(std::vector<SavedMac>{plain});
    EXPECT_EQ(StoredMacs::read(plainJson).macs, std::vector<SavedMac>{plain});
    EXPECT_TRUE(StoredMacs::read(bytesOf("{}")).macs.empty());
    EXPECT_TRUE(StoredMacs::read(bytesOf("[1")).macs.empty());
    EXPECT_TRUE(StoredMacs::read(bytesOf("[]")).unreadable.empty());
}

}  // namespace
}  // namespace qm::files
