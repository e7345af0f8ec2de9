// What the cloud note board hands back: a presence secret's JSON form, and sealed presence and
// knock notes, opened under a fixed secret (the input is sealed first half the time, so that the
// JSON readers behind the seal are reached). A note that opens must write back and open again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kit/rendezvous/rendezvous.h"

using namespace qm::rendezvous;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);
    if (auto secret = PresenceSecret::fromJSON(bytes); secret && secret->raw().size() != 32) std::abort();

    static const PresenceSecret secret = *PresenceSecret::make(Bytes(32, 0x5A));
    Bytes sealed(bytes.begin(), bytes.end());
    if (size > 0 && (data[0] & 1)) sealed = *secret.sealJSON(bytes, presenceKind);
    if (auto presence = secret.open<Presence>(sealed, presenceKind)) {
        auto again = secret.seal(*presence, presenceKind);
        if (!again || !secret.open<Presence>(*again, presenceKind)) std::abort();
    }
    if (size > 0 && (data[0] & 1)) sealed = *secret.sealJSON(bytes, knockKind);
    if (auto knock = secret.open<Knock>(sealed, knockKind)) {
        auto again = secret.seal(*knock, knockKind);
        if (!again || !secret.open<Knock>(*again, knockKind)) std::abort();
    }
    return 0;
}
