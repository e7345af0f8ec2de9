// The device list through the host driver and the scripted phone: founding with an own phone (and
// what is stored, checked with an independent Ed25519 implementation), a computer whose name
// cannot go on the list as it is, the phone's own copy of the list kept in step through changes
// made on either side, and this computer brought into a phone's list with the desktop notified.
#include "tests/host/server/sessions/host_e2e_fixture.h"
#include "tests/host/wiring/notification_bus.h"

#include "constants/pairing_labels.h"
#include "kit/channel/device_identity.h"
#include "kit/coding/base64.h"
#include "kit/pairing/phone_device_list.h"
#include "kit/wire/wire_message.h"
#include "tests/kit/pairing/pairing_fixtures.h"
#include "tests/kit/pairing/roster_fixtures.h"

namespace qm::test {
namespace {

using pairing::DeviceRoster;
using pairing::PhoneDeviceList;
using Bytes = std::vector<std::uint8_t>;

Bytes fromHexText(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::optional<wire::WireMessage> messageOf(const json& report) {
    const std::string text = report["message"].dump();
    auto message = wire::WireMessage::decode(coding::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!message) return std::nullopt;
    return std::move(*message);
}

json jsonOf(const wire::WireMessage& message) {
    const auto bytes = message.encode();
    return json::parse(std::string(bytes->begin(), bytes->end()));
}

// A phone's key as the scripted phone derives it from the same seed file.
Bytes phoneKey(const std::string& seedFile) {
    const std::string text = readAll(seedFile);
    const Bytes seed(text.begin(), text.end());
    const auto identity = channel::DeviceIdentity::fromRawPrivateKey(seed, "phone");
    return Bytes(identity->publicKey().begin(), identity->publicKey().end());
}

class DeviceListEndToEnd : public HostEndToEnd {
protected:
    // The host's identity key, as the phone saw it when it connected.
    static Bytes hostKeyOf(Phone& phone) {
        std::stringstream lines(phone.transcript());
        std::string line, found;
        while (std::getline(lines, line)) {
            const json report = json::parse(line, nullptr, false);
            if (!report.is_discarded() && report.value("event", "") == "connected") found = report.value("hostKey", "");
        }
        return fromHexText(found);
    }
    // The next device list the phone receives, taken into its own copy (with the key when one follows
    // before `until`); the offer the host sent.
    static std::optional<DeviceRoster::Offer> takeList(Phone& phone, PhoneDeviceList& list, const Bytes& mac,
                                                       const Bytes& me) {
        const auto report = phone.await("received", "deviceList");
        if (!report) return std::nullopt;
        const auto message = messageOf(*report);
        if (!message || !message->as<wire::msg::DeviceList>()) return std::nullopt;
        const auto offer = message->as<wire::msg::DeviceList>()->offer;
        list.receive(offer, mac, "Lab Host", me, "Mine", coding::Date::now());
        return offer;
    }
    // What the phone's copy sends this computer, sent through the scripted phone.
    static void sendList(Phone& phone, const PhoneDeviceList& list, const Bytes& mac) {
        for (const auto& message : list.messages(mac)) phone.command({{"op", "send"}, {"message", jsonOf(message)}});
    }
    // What the phone sent has been through the host's receive loop; on failure both sides' transcripts.
    static void settle(const LineProcess& driver, Phone& phone, int value) {
        EXPECT_TRUE(phone.roundTrip(value)) << phone.transcript() << "\nthe host:\n" << driver.transcriptText();
    }
    static bool has(const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

TEST_F(DeviceListEndToEnd, AnOwnPhoneFoundsTheListUnderTheCleanedNameAndWhatIsStoredVerifies) {
    auto driver = net->driver({"--name", "Lab Host \xF0\x9F\x8D\x8E"});
    ASSERT_TRUE(driver->waitForText("driver: started")) << driver->transcriptText();
    Phone phone(net->lan);
    const auto seed = makeSeed(seeds, "mine", 8);
    ASSERT_FALSE(pair(*driver, phone, seed, "Mine", "full own").empty());
    const auto mac = hostKeyOf(phone), me = phoneKey(seed);
    ASSERT_EQ(mac.size(), 32u);

    // The list, then its key, whose public half is the list's root.
    PhoneDeviceList list;
    list.declare(mac, true);
    const auto offer = takeList(phone, list, mac, me);
    ASSERT_TRUE(offer) << phone.transcript();
    const auto keyReport = phone.await("received", "deviceListKey");
    ASSERT_TRUE(keyReport) << phone.transcript();
    const auto keyMessage = messageOf(*keyReport);
    ASSERT_TRUE(keyMessage && keyMessage->as<wire::msg::DeviceListKey>());
    const auto& raw = keyMessage->as<wire::msg::DeviceListKey>()->key;
    const auto authority = DeviceRoster::Authority::fromRaw(raw);
    ASSERT_TRUE(authority);
    ASSERT_TRUE(list.roster);
    EXPECT_EQ(Bytes(authority->publicKey().begin(), authority->publicKey().end()), list.roster->root);
    EXPECT_TRUE(list.receiveKey(raw, mac, me, coding::Date::now()));
    EXPECT_TRUE(list.manages());

    // The computer goes on the list under its name without the emoji, and the log says why.
    ASSERT_TRUE(list.roster->member(mac));
    EXPECT_EQ(list.roster->member(mac)->name, "Lab Host");
    ASSERT_TRUE(list.roster->card(mac));
    EXPECT_EQ(list.roster->card(mac)->name, "Lab Host");
    const auto log = readAll(net->logFile());
    EXPECT_NE(log.find("device list: this computer's name"), std::string::npos) << log;
    EXPECT_NE(log.find("\"Lab Host\""), std::string::npos) << log;

    // What the host stored checks out with python3-cryptography.
    const std::string missing = pairing::testing::pythonCryptographyMissing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    constexpr std::string_view checker = R"(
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
for key, entry in zip(cards[0::2], cards[1::2]):
    signed = entry["signed"]
    card = json.loads(b(signed["payload"]))
    assert b(card["key"]) == mac == b(key) and card["name"] == "Lab Host"
    Ed25519PublicKey.from_public_bytes(mac).verify(b(signed["signature"]), card_ctx + b(signed["payload"]))
private = Ed25519PrivateKey.from_private_bytes(b(state["deviceListKey"]))
raw = private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
assert raw == root
print("ok", len(entries) // 2, len(cards) // 2)
)";
    pairing::testing::TempFolder folder;
    const auto copy = folder.write("state.json", readAll(net->pairingFile()));
    auto hex = [](std::string_view text) {
        return pairing::testing::hexOf(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    };
    EXPECT_EQ(pairing::testing::runPython(folder, checker,
                                          {copy.string(), hex(constants::roster_base_context),
                                           hex(constants::roster_entry_context), hex(constants::roster_card_context),
                                           pairing::testing::hexOf(mac)}),
              "ok 2 1");
}

TEST_F(DeviceListEndToEnd, ChangesOnEitherSideLeaveBothWithTheSameList) {
    auto driver = startDriver();
    Phone phone(net->lan);
    const auto seed = makeSeed(seeds, "mine", 8);
    ASSERT_FALSE(pair(*driver, phone, seed, "Mine", "full own").empty());
    const auto mac = hostKeyOf(phone), me = phoneKey(seed);
    PhoneDeviceList list;
    list.declare(mac, true);
    ASSERT_TRUE(takeList(phone, list, mac, me)) << phone.transcript();
    const auto keyReport = phone.await("received", "deviceListKey");
    ASSERT_TRUE(keyReport) << phone.transcript();
    ASSERT_TRUE(list.receiveKey(messageOf(*keyReport)->as<wire::msg::DeviceListKey>()->key, mac, me, coding::Date::now()));
    ASSERT_TRUE(list.manages());
    // A device added straight onto the phone's copy, under the list's key.
    auto add = [&](const pairing::testing::TestDevice& device, bool manager) {
        auto authority = DeviceRoster::Authority::fromRaw(list.key->view());
        const auto failure = list.roster->add(device.key, device.name, DeviceRoster::Kind::phone, manager, me, authority);
        list.key.emplace(authority->raw().view());
        return failure;
    };

    // A device added on the phone can connect here, and the host's list comes back the same.
    const auto tablet = pairing::testing::testDevice(41, "Tablet");
    ASSERT_EQ(add(tablet, false), std::nullopt);
    sendList(phone, list, mac);
    auto back = takeList(phone, list, mac, me);
    ASSERT_TRUE(back) << phone.transcript();
    EXPECT_EQ(*back, list.roster->offer());
    EXPECT_TRUE(has(activity(*driver), "Tablet: Can connect: it is on your devices"));

    // Removed by hand here: removed everywhere, and the phone's copy follows.
    driver->writeLine("remove " + channel::DeviceIdentity::fingerprint(tablet.key));
    back = takeList(phone, list, mac, me);
    ASSERT_TRUE(back) << phone.transcript() << driver->transcriptText();
    EXPECT_FALSE(list.roster->isMember(tablet.key));
    EXPECT_EQ(*back, list.roster->offer());
    EXPECT_TRUE(has(activity(*driver), "Tablet: Removed from your devices everywhere"));

    // A managing device removed on the phone changes the list's key: the host follows the change
    // and keeps managing with the new key.
    const auto laptop = pairing::testing::testDevice(42, "Laptop");
    ASSERT_EQ(add(laptop, true), std::nullopt);
    sendList(phone, list, mac);
    back = takeList(phone, list, mac, me);
    ASSERT_TRUE(back) << phone.transcript();
    const Bytes keyBefore(list.key->view().begin(), list.key->view().end());
    ASSERT_EQ(list.remove(laptop.key, me, coding::Date::now()), std::nullopt);
    ASSERT_NE(Bytes(list.key->view().begin(), list.key->view().end()), keyBefore);
    sendList(phone, list, mac);
    back = takeList(phone, list, mac, me);
    ASSERT_TRUE(back) << phone.transcript();
    EXPECT_EQ(*back, list.roster->offer());
    EXPECT_FALSE(list.roster->isMember(laptop.key));
    settle(*driver, phone, 1);
    {
        const json stored = json::parse(readAll(net->pairingFile()));
        const auto storedKey = coding::base64Decode(stored.value("deviceListKey", ""));
        ASSERT_TRUE(storedKey);
        EXPECT_EQ(Bytes(storedKey->begin(), storedKey->end()), Bytes(list.key->view().begin(), list.key->view().end()));
    }

    // The phone takes this computer's right to manage: the host drops the key and agrees on the list.
    ASSERT_EQ(list.setManager(mac, false, me), std::nullopt);
    sendList(phone, list, mac);
    back = takeList(phone, list, mac, me);
    ASSERT_TRUE(back) << phone.transcript();
    EXPECT_EQ(*back, list.roster->offer());
    settle(*driver, phone, 2);
    EXPECT_FALSE(json::parse(readAll(net->pairingFile())).contains("deviceListKey"));
}

TEST_F(DeviceListEndToEnd, APhonesListBringsThisComputerInAndTheDesktopIsToldOnce) {
    NotificationBus notifications;
    if (!notifications.problem.empty()) GTEST_SKIP() << notifications.problem;
    ASSERT_TRUE(notifications.failure.empty()) << notifications.failure;
    net->extraEnvironment.push_back("DBUS_SESSION_BUS_ADDRESS=" + notifications.address);

    auto driver = startDriver();
    Phone phone(net->lan);
    const auto seed = makeSeed(seeds, "pocket", 9);
    // Its name carries a right-to-left override: the activity and the notification show it without.
    ASSERT_FALSE(pair(*driver, phone, seed, "Pocket\u202E", "full", "Pocket").empty());
    const auto mac = hostKeyOf(phone), me = phoneKey(seed);
    settle(*driver, phone, 1);

    // The phone's own list, with this computer and a tablet on it.
    PhoneDeviceList list;
    list.declare(mac, true);
    ASSERT_EQ(list.addMac(mac, "Lab Host", false, me, "Pocket"), std::nullopt);
    const auto tablet = pairing::testing::testDevice(43, "Tablet");
    auto authority = DeviceRoster::Authority::fromRaw(list.key->view());
    ASSERT_EQ(list.roster->add(tablet.key, tablet.name, DeviceRoster::Kind::phone, false, me, authority), std::nullopt);
    sendList(phone, list, mac);
    settle(*driver, phone, 2);
    const std::string told =
        "Quillmere Host|This computer joined a device list|\u201cPocket\u201d added this computer to its devices. "
        "Every phone on that list can now connect. Leave the list in Quillmere Host if you didn't expect this.|";
    EXPECT_TRUE(notifications.waitFor(told)) << notifications.record();
    auto lines = activity(*driver);
    EXPECT_TRUE(has(lines, "Pocket: Added this Mac to its owner's devices"));
    EXPECT_TRUE(has(lines, "Tablet: Can connect: it is on your devices"));

    // The same list again tells nobody anything; a newer one without the tablet removes it here.
    sendList(phone, list, mac);
    settle(*driver, phone, 3);
    ASSERT_EQ(list.remove(tablet.key, me, coding::Date::now()), std::nullopt);
    sendList(phone, list, mac);
    settle(*driver, phone, 4);
    EXPECT_TRUE(has(activity(*driver), "Tablet: Removed from your devices on another device"));
    EXPECT_EQ(notifications.count("|This computer joined"), 1u) << notifications.record();
}

}  // namespace
}  // namespace qm::test
