// The device list's synchronisation with connected devices, driven through the narrow interface
// the host server fills, with the phone's side of the library as the device at the other end.
#include "host/server/device_list/device_list_sync.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "constants/pairing_labels.h"
#include "host/wording/linux_words.h"
#include "kit/coding/base64.h"
#include "kit/pairing/phone_device_list.h"
#include "kit/wire/wire_message.h"
#include "tests/kit/pairing/pairing_fixtures.h"
#include "tests/kit/pairing/roster_fixtures.h"

namespace qm::host {
namespace {

using namespace qm::pairing::testing;
using channel::TrustedPeer;
using pairing::HostPairingState;
using pairing::PhoneDeviceList;

// The number selects the test key, so the three devices have different ones. macDevice is the host
// itself, because hooks() builds the identity from its seed. The markup characters in the third
// name must reach the activity list unchanged.
const TestDevice macDevice = testDevice(1, "Studio Mac");
const TestDevice phone = testDevice(2, "Phone");
const TestDevice phone2 = testDevice(3, "Anna's <Phone>");
// The flags are positional. The two sets differ in the first three and in the last, and agree on
// the rest.
const wire::DevicePermissions full{true, true, true, false, false, true, true};
const wire::DevicePermissions viewOnly{false, false, false, false, false, true, false};

// Keeps what would be shown to the user, in the order it was posted, so a test can check both the
// number of notifications and their wording.
struct RecordingNotifier : UserNotifier {
    bool allowed = true;
    std::vector<std::pair<std::string, std::string>> posted;
    bool requestAuthorization() override { return allowed; }
    void post(std::string_view title, std::string_view body) override { posted.emplace_back(title, body); }
};

// The host server as far as the device list sees it.
struct FakeServer {
    HostPairingState state;
    std::string displayName = "Studio Mac";
    // What permissionFlags answers, held apart from the permissions inside state.peers. connect()
    // fills both, and a test can then change one without the other.
    std::map<RBytes, wire::DevicePermissions> flags;
    std::vector<DeviceChannel> channels;
    // Messages of all channels in sending order, each with the id of its channel. sentTo() picks
    // out those of one connection.
    std::vector<std::pair<const void*, wire::WireMessage>> sent;
    std::vector<TrustedPeer> removed;
    std::vector<std::pair<std::string, std::string>> activity;
    std::vector<std::string> log;
    std::vector<RBytes> sessionPeers;
    int presence = 0;
    int saves = 0;
    // Makes savePairing refuse, as a failed write would. It is read at each call, so it also takes
    // effect after hooks() has run.
    bool saveFails = false;
    RecordingNotifier notifier;
    bool withNotifier = true;

    // Builds the interface out of lambdas that capture this object, so the server must stay in
    // place and outlive the DeviceListSync that uses them. Most fields are read when a hook is
    // called, but withNotifier is read here once and has to be set beforehand.
    DeviceListHost hooks() {
        DeviceListHost h;
        h.pairing = [this]() -> const HostPairingState& { return state; };
        // A refused save leaves `state` as it was and is not counted, so a test can tell from
        // `saves` and `state` whether anything was stored.
        h.savePairing = [this](HostPairingState changed) {
            if (saveFails) return false;
            ++saves;
            state = std::move(changed);
            return true;
        };
        h.identity = [this] { return std::optional(channel::DeviceIdentity(macDevice.seed, "quillmere-host")); };
        h.displayName = [this] { return displayName; };
        h.permissionFlags = [this](std::span<const std::uint8_t> key) {
            const auto found = flags.find(RBytes(key.begin(), key.end()));
            // A key that was never connected gets default permissions instead of an error.
            return found == flags.end() ? wire::DevicePermissions{} : found->second;
        };
        h.isTrusted = [this](std::span<const std::uint8_t> key) {
            return std::ranges::any_of(state.peers, [&](const TrustedPeer& p) { return std::ranges::equal(p.publicKey, key); });
        };
        h.isConnected = [this](const void* id) {
            return std::ranges::any_of(channels, [&](const DeviceChannel& c) { return c.id == id; });
        };
        h.admittedChannels = [this] { return channels; };
        h.revokedIdentities = [] { return std::set<RBytes>{}; };
        h.send = [this](const void* id, const wire::WireMessage& message) { sent.emplace_back(id, message); };
        // Besides noting the peer, this drops it from the state, so isTrusted answers false for
        // its key afterwards, as it would once a real removal is done.
        h.removeElsewhere = [this](const TrustedPeer& peer) {
            removed.push_back(peer);
            std::erase_if(state.peers, [&](const TrustedPeer& p) { return p.publicKey == peer.publicKey; });
        };
        h.recordActivity = [this](std::string device, std::string action) { activity.emplace_back(device, action); };
        h.log = [this](std::string_view line) { log.emplace_back(line); };
        // Time stands still at day 100. Peers made by connect() date from day 99, and an access
        // end at day 200 still lies ahead.
        h.now = [] { return day(100); };
        h.sessionNodeAddPeer = [this](const RBytes& key) { sessionPeers.push_back(key); };
        h.publishPresence = [this] { ++presence; };
        if (withNotifier) h.notifier = &notifier;
        return h;
    }

    // Adds an admitted channel for the device and pairs it first if needed. Calling it again with
    // another slot gives a second connection of the same device without a duplicate peer; an
    // existing peer keeps its stored permissions while `flags` takes the new ones.
    DeviceChannel connect(const TestDevice& device, const wire::DevicePermissions& permissions, int slot) {
        TrustedPeer peer(device.key, device.name, day(99));
        peer.ownDevice = true;
        peer.permissions = permissions;
        if (std::ranges::none_of(state.peers, [&](const TrustedPeer& p) { return p.publicKey == device.key; }))
            state.peers.push_back(peer);
        flags[device.key] = permissions;
        // The id is a made-up address that is compared and never dereferenced here: slot 1 gives
        // 0x1001 and slot 2 gives 0x1002. Two channels with the same slot could not be told apart.
        DeviceChannel channel{reinterpret_cast<const void*>(static_cast<std::uintptr_t>(0x1000 + slot)), device.key, device.name};
        channels.push_back(channel);
        return channel;
    }

    // Selects by channel id and not by device key, so two connections of one phone are counted
    // separately. The sending order is kept.
    std::vector<wire::WireMessage> sentTo(const DeviceChannel& channel) const {
        std::vector<wire::WireMessage> out;
        for (const auto& [id, message] : sent)
            if (id == channel.id) out.push_back(message);
        return out;
    }
};

// Both texts must match exactly, but the entry may stand anywhere in the activity.
bool hasActivity(const FakeServer& server, std::string_view device, std::string_view action) {
    return std::ranges::any_of(server.activity, [&](const auto& a) { return a.first == device && a.second == action; });
}

// Checks the stored state without using the host's own code. The arguments are the state file, the
// three signing contexts in hex and this computer's public key. Entries and cards are stored as
// flat arrays of key, value, key, value, hence the slices by two. The root key must have signed
// the base and every entry, while the single card is signed by the computer's own key. Finally the
// stored private key must belong to the root. It prints "ok" and the number of entries.
constexpr std::string_view storedListChecker = R"(
import sys, json, base64
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey, Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization
state = json.load(open(sys.argv[1]))
base_ctx, entry_ctx, card_ctx = (bytes.fromhex(x) for x in sys.argv[2:5])
assert (len(base_ctx), len(entry_ctx), len(card_ctx)) == (30, 31, 25)
mac = bytes.fromhex(sys.argv[5])
b = base64.b64decode
dl = state["deviceList"]
root = b(dl["root"])
Ed25519PublicKey.from_public_bytes(root).verify(b(dl["base"]["signature"]), base_ctx + b(dl["base"]["payload"]))
base = json.loads(b(dl["base"]["payload"]))
assert b(base["list"]) == root
assert mac in [b(k) for k in base["keys"]]
entries = dl["entries"]
for key, entry in zip(entries[0::2], entries[1::2]):
    signed = entry["signed"]
    Ed25519PublicKey.from_public_bytes(root).verify(b(signed["signature"]), entry_ctx + b(signed["payload"]))
    statement = json.loads(b(signed["payload"]))
    assert b(statement["list"]) == root and b(statement["member"]["key"]) == b(key)
cards = dl["cards"]
assert len(cards) == 2
for key, entry in zip(cards[0::2], cards[1::2]):
    signed = entry["signed"]
    card = json.loads(b(signed["payload"]))
    assert b(card["key"]) == mac == b(key)
    Ed25519PublicKey.from_public_bytes(mac).verify(b(signed["signature"]), card_ctx + b(signed["payload"]))
private = Ed25519PrivateKey.from_private_bytes(b(state["deviceListKey"]))
raw = private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
assert raw == root
print("ok", len(entries) // 2)
)";

TEST(DeviceListSync, AnOwnPhoneMakesThisMacFoundTheList) {
    FakeServer server;
    DeviceListSync sync(server.hooks());
    const auto channel = server.connect(phone, full, 1);
    sync.syncDeviceList(channel);

    ASSERT_TRUE(server.state.deviceList);
    EXPECT_TRUE(server.state.managesDeviceList());
    const auto messages = server.sentTo(channel);
    // The list goes out first and then its signing key, which the phone gets because it may manage
    // the list.
    ASSERT_EQ(messages.size(), 2u);
    ASSERT_TRUE(messages[0].is<wire::msg::DeviceList>());
    ASSERT_TRUE(messages[1].is<wire::msg::DeviceListKey>());
    const auto key = pairing::DeviceRoster::Authority::fromRaw(messages[1].as<wire::msg::DeviceListKey>()->key);
    // The key that was sent must be the private half of the roster's root, otherwise changes
    // signed by the phone would not verify against the list.
    EXPECT_EQ(RBytes(key->publicKey().begin(), key->publicKey().end()), server.state.deviceList->root);
    EXPECT_TRUE(hasActivity(server, "Phone", "Added to your devices"));
    // The two devices are this computer and the phone.
    EXPECT_NE(std::ranges::find(server.log, "device list: added Phone; 2 device(s)"), server.log.end());
    ASSERT_TRUE(server.state.deviceList->card(macDevice.key));
    EXPECT_EQ(server.state.deviceList->card(macDevice.key)->serviceName, "quillmere-host");

    // The phone's side takes both messages and holds the same roster, as a manager.
    PhoneDeviceList phoneList;
    phoneList.declare(macDevice.key, true);
    // Replays the messages in the order in which they were sent, as the phone would get them over
    // the channel.
    for (const auto& message : messages) {
        if (const auto* list = message.as<wire::msg::DeviceList>()) {
            phoneList.receive(list->offer, macDevice.key, "Studio Mac", phone.key, phone.name, day(100));
        } else if (const auto* k = message.as<wire::msg::DeviceListKey>()) {
            EXPECT_TRUE(phoneList.receiveKey(k->key, macDevice.key, phone.key, day(100)));
        }
    }
    ASSERT_TRUE(phoneList.roster);
    EXPECT_EQ(phoneList.roster->offer(), server.state.deviceList->offer());
    EXPECT_TRUE(phoneList.manages());

    // Nothing new on the same channel; a second channel of the same phone gets its own copy.
    sync.syncDeviceList(channel);
    // Still the two messages from before, so the second call sent nothing.
    EXPECT_EQ(server.sentTo(channel).size(), 2u);
    const auto second = server.connect(phone, full, 2);
    sync.syncDeviceList(second);
    // What was already sent is remembered by channel and not by device, or a phone that reconnects
    // would go without the list.
    EXPECT_EQ(server.sentTo(second).size(), 2u);

    // What is stored checks out with an independent Ed25519 implementation.
    const std::string missing = pythonCryptographyMissing();
    // The skip comes this late on purpose: all checks that need no Python have already run by now.
    if (!missing.empty()) GTEST_SKIP() << missing;
    TempFolder folder;
    const auto document = coding::encode(server.state);
    const auto file = folder.write("state.json", std::string(document->begin(), document->end()));
    // The contexts are turned into hex so that any byte in them survives as a command line
    // argument. The checker decodes them and first compares their lengths.
    auto hex = [](std::string_view text) { return hexOf(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())); };
    // Two entries, one for each device on the list.
    EXPECT_EQ(runPython(folder, storedListChecker,
                        {file.string(), hex(constants::roster_base_context), hex(constants::roster_entry_context),
                         hex(constants::roster_card_context), hexOf(macDevice.key)}),
              "ok 2");
}

TEST(DeviceListSync, AComputerNamedWithAnEmojiFoundsTheListUnderItsCleanedName) {
    FakeServer server;
    // The escaped bytes are one emoji in UTF-8. Once it is dropped, the space before it has to go
    // too, since the expected name is exactly "Studio Mac".
    server.displayName = "Studio Mac \xF0\x9F\x8D\x8E";
    DeviceListSync sync(server.hooks());
    sync.syncDeviceList(server.connect(phone, full, 1));
    ASSERT_TRUE(server.state.deviceList);
    EXPECT_EQ(server.state.deviceList->member(macDevice.key)->name, "Studio Mac");
    EXPECT_EQ(server.state.deviceList->card(macDevice.key)->name, "Studio Mac");
    const auto said = std::ranges::count_if(server.log, [](const std::string& line) {
        return line.starts_with("device list: this computer's name") && line.find("dropped characters") != std::string::npos &&
               line.find("\"Studio Mac\"") != std::string::npos;
    });
    EXPECT_EQ(said, 1);  // once, however often the card is refreshed
}

TEST(DeviceListSync, LimitedDevicesAreNeitherEnlistedNorLeftManaging) {
    FakeServer server;
    DeviceListSync sync(server.hooks());
    // This phone is connected and trusted, but its flags are limited, so it must not cause a list
    // to be founded.
    const auto viewer = server.connect(phone2, viewOnly, 2);
    sync.syncDeviceList(viewer);
    EXPECT_FALSE(server.state.deviceList);
    EXPECT_TRUE(server.sentTo(viewer).empty());  // nothing to offer: no message at all

    const auto channel = server.connect(phone, full, 1);
    sync.syncDeviceList(channel);
    // The same host founds the list as soon as a phone with full rights is synchronised, so it was
    // the limited flags that held it back above.
    ASSERT_TRUE(server.state.deviceList->isManager(phone.key));

    // An access end found at session start demotes it.
    FakeServer other;
    DeviceListSync otherSync(other.hooks());
    const auto c = other.connect(phone, full, 1);
    otherSync.syncDeviceList(c);
    // The phone is the only peer, hence index 0. The end is 100 days after the fixed now, so
    // merely having an end date costs the manager right, even before the access has expired.
    other.state.peers[0].accessExpires = day(200);
    otherSync.syncDeviceList(c);
    EXPECT_FALSE(other.state.deviceList->isManager(phone.key));
}

TEST(DeviceListSync, ARosterFromAManagingPhoneBringsThisMacIn) {
    // Runs once with a notifier and once without, because the hook is optional and joining must
    // work the same way in both cases.
    for (bool withNotifier : {true, false}) {
        FakeServer server;
        server.withNotifier = withNotifier;
        DeviceListSync sync(server.hooks());
        const auto channel = server.connect(phone, full, 1);
        // The phone founds a roster with this Mac and another phone on it.
        PhoneDeviceList phoneList;
        ASSERT_EQ(phoneList.addMac(macDevice.key, "Studio Mac", false, phone.key, phone.name), std::nullopt);
        // A second Authority made from the same raw key, so the test can sign roster changes
        // directly, next to those made through phoneList.
        std::optional<pairing::DeviceRoster::Authority> key = pairing::DeviceRoster::Authority::fromRaw(phoneList.key->view());
        ASSERT_EQ(phoneList.roster->add(phone2.key, phone2.name, pairing::DeviceRoster::Kind::phone, false, phone.key, key),
                  std::nullopt);

        // The host has no list at this point. It takes over the one offered by a phone that is
        // already paired with full rights.
        sync.receiveDeviceList(phoneList.roster->offer(), channel);
        ASSERT_TRUE(server.state.deviceList);
        EXPECT_TRUE(hasActivity(server, "Phone", "Added this Mac to its owner's devices"));
        // The second phone has never connected here. It becomes known through the roster alone,
        // and the activity says so under its own name.
        EXPECT_TRUE(hasActivity(server, phone2.name, "Can connect: it is on your devices"));
        // One key only: the first phone was already paired, and this computer needs no entry for
        // itself.
        EXPECT_EQ(server.sessionPeers, std::vector<RBytes>{phone2.key});
        EXPECT_EQ(server.presence, 1);
        // One device is new here, the second phone, while the total of three also counts this
        // computer and the first phone. The sign before the 0 is a real minus character (U+2212),
        // not a hyphen.
        EXPECT_NE(std::ranges::find(server.log, "device list: joined, +1 \u22120, 3 device(s)"), server.log.end());
        if (withNotifier) {
            ASSERT_EQ(server.notifier.posted.size(), 1u);
            EXPECT_EQ(server.notifier.posted[0].first, "This Mac joined a device list");
            EXPECT_EQ(server.notifier.posted[0].second,
                      "\u201c" + wording::givenName("Phone") +
                          "\u201d added this Mac to its devices. Every phone on that list can now connect. Leave the "
                          "list in Quillmere Host if you didn't expect this.");
        }

        // The same roster again: nothing stored, nothing notified.
        const int saves = server.saves;
        sync.receiveDeviceList(phoneList.roster->offer(), channel);
        EXPECT_EQ(server.saves, saves);
        // The upper limit fits both runs: one notification with a notifier, none without.
        EXPECT_LE(server.notifier.posted.size(), 1u);

        // A newer roster without the second phone: it is removed here as removed elsewhere.
        ASSERT_EQ(phoneList.remove(phone2.key, phone.key, day(100)), std::nullopt);
        sync.receiveDeviceList(phoneList.roster->offer(), channel);
        // The host compares the newer roster with its own and passes the missing phone to
        // removeElsewhere, which also takes it out of the trusted peers.
        ASSERT_EQ(server.removed.size(), 1u);
        EXPECT_EQ(server.removed[0].publicKey, phone2.key);

        // Leaving takes the list's devices with it.
        ASSERT_EQ(phoneList.roster->add(phone2.key, phone2.name, pairing::DeviceRoster::Kind::phone, false, phone.key,
                                        key),
                  std::nullopt);
        phoneList.key.emplace(key->raw().view());
        sync.receiveDeviceList(phoneList.roster->offer(), channel);
        // Cleared so that the count below covers leaving alone and not the removal above.
        server.removed.clear();
        sync.leaveDeviceList();
        EXPECT_FALSE(server.state.deviceList);
        // Only the second phone goes. The first was paired with this computer before there was a
        // list and is not removed with it.
        ASSERT_EQ(server.removed.size(), 1u);
        EXPECT_EQ(server.removed[0].publicKey, phone2.key);
        EXPECT_TRUE(hasActivity(server, "This Mac", "Left the device list"));
    }
}

TEST(DeviceListSync, AnOlderListOnlyAsksForTheListsToGoOut) {
    FakeServer server;
    DeviceListSync sync(server.hooks());
    const auto channel = server.connect(phone, full, 1);
    sync.syncDeviceList(channel);
    // A copy of the list as it stood before the change, used below as an outdated offer.
    const auto older = server.state.deviceList->offer();
    sync.setDeviceListManager(phone.key, false);  // a key change: `older` is now behind
    const auto second = server.connect(phone, full, 2);  // a second connection, not yet sent anything
    // Losing the manager right does not end membership, so the phone is still entitled to receive
    // the list.
    ASSERT_TRUE(server.state.deviceList->isMember(phone.key));
    const int saves = server.saves;
    const std::size_t sentBefore = server.sentTo(channel).size();

    // The outdated list must not replace the newer one. It does show that the lists should go out,
    // so the connection that has received nothing yet gets the current one.
    sync.receiveDeviceList(older, channel);
    EXPECT_EQ(server.saves, saves);
    EXPECT_EQ(server.sentTo(channel).size(), sentBefore);  // it already holds the newer list
    const auto pushed = server.sentTo(second);
    ASSERT_EQ(pushed.size(), 1u);  // the list, and no key for a device that no longer manages
    EXPECT_EQ(pushed[0].as<wire::msg::DeviceList>()->offer, server.state.deviceList->offer());
    // From a channel that is not connected, nothing at all.
    sync.receiveDeviceList(older, DeviceChannel{reinterpret_cast<const void*>(0x9999), phone.key, phone.name});
    EXPECT_EQ(server.saves, saves);
}

TEST(DeviceListSync, NotificationBodiesAreEscaped) {
    // Each special character is replaced exactly once: the ampersands that the replacements
    // themselves bring in must not be escaped again.
    EXPECT_EQ(escapedNotificationText("Anna's <b>Phone</b> & co"), "Anna&apos;s &lt;b&gt;Phone&lt;/b&gt; &amp; co");
}

TEST(DeviceListSync, AFailedStoreSendsAndRecordsNothing) {
    FakeServer server;
    // The phone has full rights, so without this refusal the sync would found a list, as in the
    // first test.
    server.saveFails = true;
    DeviceListSync sync(server.hooks());
    const auto channel = server.connect(phone, full, 1);
    sync.syncDeviceList(channel);
    EXPECT_FALSE(server.state.deviceList);
    // Sending has to wait for the save. A phone that received a list the host failed to store
    // would hold something the host knows nothing about.
    EXPECT_TRUE(server.sent.empty());
    EXPECT_TRUE(server.activity.empty());
}

TEST(DeviceListSync, RemovingByHandAndManagerRights) {
    FakeServer server;
    DeviceListSync sync(server.hooks());
    const auto channel = server.connect(phone, full, 1);
    const auto other = server.connect(phone2, full, 2);
    sync.syncDeviceList(channel);
    sync.syncDeviceList(other);
    // This computer and the two phones.
    ASSERT_EQ(server.state.deviceList->members().size(), 3u);

    // Withdrawing a right the device lacks stores nothing and sends nothing.
    ASSERT_TRUE(server.state.deviceList->isManager(phone2.key));
    // This first withdrawal takes away a right the phone really has. The save count is taken and
    // the sent messages are cleared after it, so the repeated call is measured on its own.
    sync.setDeviceListManager(phone2.key, false);
    const int saves = server.saves;
    server.sent.clear();
    sync.setDeviceListManager(phone2.key, false);
    EXPECT_EQ(server.saves, saves);
    EXPECT_TRUE(server.sent.empty());

    const auto removal = sync.removeByHand(phone2.key);
    // This computer manages the list, so it can take the phone off the list itself instead of only
    // dropping it locally.
    EXPECT_TRUE(removal.everywhere);
    EXPECT_FALSE(server.state.deviceList->isMember(phone2.key));
    EXPECT_FALSE(server.sentTo(channel).empty());  // the changed list went out
}

}  // namespace
}  // namespace qm::host
