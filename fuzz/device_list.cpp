// Device lists that other devices send, taken in the way each holder takes them: merged into a
// roster this device holds, by the host's pairing state from a trusted phone, and by the phone's
// side; and the phone's stored list read back. The first byte picks the path. On the "signed"
// paths the target signs the offer's base and statements with the genuine roster key first, so
// that hostile payloads reach every check after the signature.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "constants/pairing_labels.h"
#include "kit/pairing/host_pairing_state.h"
#include "kit/pairing/phone_device_list.h"
#include "kit/wire/wire_message.h"

using qm::pairing::DeviceRoster;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Runs each way a device list can arrive against one fixed identity, so that a run depends on its
// input alone. The entry point either reads a stored phone list back or decodes an offer, signs it
// again unless the first byte says to leave it, and hands it to the roster merge, or to the host
// and then the phone. What each holder keeps goes through checkRoster. A broken rule ends in an
// abort here, which is how the fuzzer learns of it; refused input simply returns.
void check(bool ok) {
    if (!ok) std::abort();
}

const DeviceRoster::Authority& rosterKey() {
    static const auto key = *DeviceRoster::Authority::fromRaw(Bytes(32, 0x11));
    return key;
}

Bytes publicOf(std::uint8_t fill) {
    qm::crypto::Key32 seed{};
    seed.fill(fill);
    const auto key = qm::crypto::ed25519_public(seed);
    return Bytes(key.begin(), key.end());
}

const Bytes& me() {
    static const Bytes key = publicOf(0x22);
    return key;
}
const Bytes& sender() {
    static const Bytes key = publicOf(0x33);
    return key;
}

Bytes rootBytes() { return Bytes(rosterKey().publicKey().begin(), rosterKey().publicKey().end()); }

// This device's roster under the fixed key: itself and the sender, both managers.
const DeviceRoster& known() {
    // Built once and shared by merged and host, which both copy it, so no input can change what
    // the next one starts from. The root must be set first, because the base and both statements
    // are signed over it.
    static const DeviceRoster roster = [] {
        DeviceRoster r;
        r.root = rootBytes();
        // The two keys go in ascending byte order, whichever of the devices has the smaller one.
        r.baseInfo = DeviceRoster::Base{r.root, {std::min(me(), sender()), std::max(me(), sender())}, {}};
        r.base = *DeviceRoster::signBase(r.baseInfo, rosterKey());
        for (const Bytes* key : {&me(), &sender()}) {
            DeviceRoster::Member m{*key, key == &me() ? "Mac" : "Phone",
                                   key == &me() ? DeviceRoster::Kind::computer : DeviceRoster::Kind::phone, true, 1, false};
            // The map key is the member's own key, the same match checkRoster demands of each
            // entry.
            r.entries.emplace(*key, DeviceRoster::Entry{m, *DeviceRoster::signStatement({r.root, m}, rosterKey())});
        }
        return r;
    }();
    return roster;
}

// Keeps the payload bytes as they came and drops the old signature. The new one covers the context
// followed by the payload, so a base signed here does not pass as a member statement.
DeviceRoster::Signed resigned(const DeviceRoster::Signed& statement, std::string_view context) {
    Bytes message(context.begin(), context.end());
    message.insert(message.end(), statement.payload.begin(), statement.payload.end());
    const auto sig = qm::crypto::ed25519_sign(rosterKey().raw().bytes(), message);
    return {statement.payload, Bytes(sig.begin(), sig.end())};
}

void checkRoster(const DeviceRoster& roster) {
    check(roster.rotations.size() <= DeviceRoster::maxRotations);
    check(roster.entries.size() <= DeviceRoster::distinctKeysLimit);
    check(roster.retired.size() <= DeviceRoster::retiredLimit);
    for (const auto& [key, entry] : roster.entries) check(entry.member.isValid() && entry.member.key == key);
    // A card may only stay while its key is a member, so dropping a member has to drop the card
    // too.
    for (const auto& [key, card] : roster.cards) check(card.card.key == key && roster.isMember(key));
}

void merged(const DeviceRoster::Offer& offer) {
    // A copy, since receive changes or clears the roster it is given.
    std::optional<DeviceRoster> held = known();
    const auto change = DeviceRoster::receive(offer, held, me(), sender(), DeviceRoster::JoinPolicy::whenAlone, {}, {},
                                              std::nullopt, qm::coding::Date{1e8});
    using Result = DeviceRoster::Change::Result;
    // These three results promise that nothing was taken, so the roster must still equal the one
    // it started as.
    if (change.result == Result::foreign || change.result == Result::behind || change.result == Result::unchanged)
        check(held && *held == known());
    // Removal has to clear the roster and also say when this device left.
    if (change.result == Result::removed) check(!held && change.leftAt);
    if (held) checkRoster(*held);

    // Second run for a device holding no roster, with a policy that lets it join. If it ends up
    // with one, it must itself be a member.
    std::optional<DeviceRoster> none;
    DeviceRoster::receive(offer, none, me(), sender(), DeviceRoster::JoinPolicy::always, {}, {}, std::nullopt,
                          qm::coding::Date{1e8});
    if (none) {
        checkRoster(*none);
        check(none->isMember(me()));
    }
}

void host(const DeviceRoster::Offer& offer) {
    qm::pairing::HostPairingState state;
    qm::channel::TrustedPeer phone(sender(), "Phone", qm::coding::Date{1e8});
    phone.ownDevice = true;
    state.peers = {phone};
    state.deviceList = known();
    // The host holds the roster key as well as the roster, and the sender is already a trusted
    // peer marked as an own device.
    state.deviceListKey.emplace(rosterKey().raw().view());
    const auto update = state.receiveDeviceList(offer, sender(), me(), true, {}, qm::coding::Date{1e8});
    // Even an offer the host turns down must give an update, not an error.
    check(update.has_value());
    if (state.deviceList) checkRoster(*state.deviceList);
    for (const auto& message : state.deviceListMessages(sender(), qm::coding::Date{1e8})) check(message.encode().has_value());
}

void phone(const DeviceRoster::Offer& offer) {
    qm::pairing::PhoneDeviceList list;
    list.declare(sender(), true);
    list.receive(offer, sender(), "Mac", me(), "Phone", qm::coding::Date{1e8});
    if (list.roster) checkRoster(*list.roster);
    // Only receive can have left an invitation here, as the list began empty.
    if (list.invitation) (void)list.acceptInvitation(me(), "Phone");
    (void)list.messages(sender());
}

void storedPhoneList(std::span<const std::uint8_t> json) {
    const auto list = qm::coding::decode<qm::pairing::PhoneDeviceList>(json);
    if (!list) return;
    const auto written = qm::coding::encode(*list);
    check(written.has_value());
    const auto again = qm::coding::decode<qm::pairing::PhoneDeviceList>(*written);
    check(again && *again == *list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    // Split off before the offer is decoded, because these bytes are a stored list: a first byte
    // of 7 gives 3 and comes here.
    if (data[0] % 4 == 3) {
        storedPhoneList(rest);
        return 0;
    }
    auto offer = qm::coding::decode<DeviceRoster::Offer>(rest);
    if (!offer) return 0;
    if (data[0] % 4 != 0) {
        // Only the base and the member statements are signed again; cards keep the signatures they
        // came with.
        offer->base = resigned(offer->base, qm::constants::roster_base_context);
        for (auto& statement : offer->members) statement = resigned(statement, qm::constants::roster_entry_context);
    }
    switch (data[0] % 4) {
        case 0:
        case 1: merged(*offer); break;
        // Only remainder 2 gets here, as 3 has returned above: a first byte of 6 sends one signed
        // offer to both sides.
        default:
            host(*offer);
            phone(*offer);
            break;
    }
    return 0;
}
