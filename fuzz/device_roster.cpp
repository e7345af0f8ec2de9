// Roster records from other devices. The first byte picks what the rest is: an offer as it
// arrives in a deviceList message (checked against a known roster), a stored roster, or a
// statement payload that the target signs with genuine keys first, so that hostile payloads
// reach every check after the signature.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "constants/pairing_labels.h"
#include "kit/pairing/device_roster.h"

using qm::pairing::DeviceRoster;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Checks the roster's readers one at a time, without merging anything. The entry point sends the
// bytes to an offer reader, a stored-roster round trip or a signer that wraps them as base, member
// and card. Refusal is a normal outcome; what a reader accepts must keep its limits, or this
// aborts.
void check(bool ok) {
    if (!ok) std::abort();
}

const DeviceRoster::Authority& rootKey() {
    static const auto key = *DeviceRoster::Authority::fromRaw(Bytes(32, 0x11));
    return key;
}

// Signs cards, which are signed by a device's key and not by the root key used for bases and
// members.
const qm::crypto::SecretKey32& deviceSeed() {
    static const qm::crypto::SecretKey32 seed(qm::crypto::Key32{0x22});
    return seed;
}

Bytes rootBytes() { return Bytes(rootKey().publicKey().begin(), rootKey().publicKey().end()); }

// The signature covers context and payload joined, but only the payload is returned, so the
// verifier has to supply the same context itself.
DeviceRoster::Signed signedBy(const qm::crypto::SecretKey32& seed, std::string_view context, std::span<const std::uint8_t> payload) {
    Bytes message(context.begin(), context.end());
    message.insert(message.end(), payload.begin(), payload.end());
    const auto sig = qm::crypto::ed25519_sign(seed.bytes(), message);
    return {Bytes(payload.begin(), payload.end()), Bytes(sig.begin(), sig.end())};
}

void offer(std::span<const std::uint8_t> json) {
    const auto decoded = qm::coding::decode<DeviceRoster::Offer>(json);
    if (!decoded) return;
    if (const auto content = DeviceRoster::verifiedContent(*decoded)) {
        check(content->entries.size() <= DeviceRoster::distinctKeysLimit);
        for (const auto& [key, entry] : content->entries) check(entry.member.isValid() && entry.member.key == key);
    }
    // Stops at statementsRead however many cards the offer lists, which bounds the work for a long
    // one.
    for (std::size_t i = 0; i < decoded->cards.size() && i < DeviceRoster::statementsRead; ++i)
        if (const auto card = DeviceRoster::verifiedCard(decoded->cards[i])) check(card->isValid());
    // Only the root is set, which is the point the forward chain starts from.
    DeviceRoster known;
    known.root = rootBytes();
    if (const auto chain = known.forwardChain(*decoded)) {
        // A chain that is returned has at least one step and must end at the offer's own root.
        check(!chain->empty() && chain->size() <= DeviceRoster::chainLimit && chain->back().to == decoded->root);
    }
    const auto [chain, retired] = DeviceRoster::backwardChain(*decoded);
    // The backward chain may be empty, but each of its steps must retire exactly one key.
    check(chain.size() <= DeviceRoster::chainLimit && retired.size() == chain.size());
}

void stored(std::span<const std::uint8_t> json) {
    const auto roster = qm::coding::decode<DeviceRoster>(json);
    if (!roster) return;
    const auto written = qm::coding::encode(*roster);
    check(written.has_value());
    const auto again = qm::coding::decode<DeviceRoster>(*written);
    // Comparing values and not bytes lets the stored text differ in form from what is written.
    check(again && *again == *roster);
    (void)roster->removalCount(rootBytes());
}

void signedPayload(std::span<const std::uint8_t> payload) {
    const Bytes root = rootBytes();
    // The same payload is signed under three contexts, one for each verifier, so its content alone
    // decides which accept it. An accepted base must name this root as its list.
    if (const auto base = DeviceRoster::verifiedBase(signedBy(rootKey().raw(), qm::constants::roster_base_context, payload), root))
        check(base->list == root && base->keys.size() <= DeviceRoster::baseKeysLimit);
    if (const auto member = DeviceRoster::verifiedMember(signedBy(rootKey().raw(), qm::constants::roster_entry_context, payload), root))
        check(member->isValid());
    (void)DeviceRoster::verifiedCard(signedBy(deviceSeed(), qm::constants::roster_card_context, payload));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The selector byte must exist before it is read; an input of one byte leaves an empty rest.
    if (size == 0) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0: offer(rest); break;
        case 1: stored(rest); break;
        default: signedPayload(rest); break;
    }
    return 0;
}
