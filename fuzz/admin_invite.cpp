// Administrator invites as they reach a host. The first byte picks what the rest is: the invite
// as it arrives (read, checked and registered), or a claim that the target signs with the
// genuine administrator key first, so that hostile claims reach every check after the signature.
// Checks run at a fixed time, the one the seeds' claims were made for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "constants/pairing_labels.h"
#include "kit/pairing/administrator_invite.h"
#include "kit/pairing/host_pairing_state.h"

using qm::pairing::AdministratorInvite;
using qm::pairing::InviteLedger;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr qm::coding::Date now{800000000};

void check(bool ok) {
    if (!ok) std::abort();
}

qm::crypto::Key32 filled(std::uint8_t value) {
    qm::crypto::Key32 key{};
    key.fill(value);
    return key;
}

const qm::crypto::SecretKey32& adminSeed() {
    static const qm::crypto::SecretKey32 seed(filled(0x11));
    return seed;
}

Bytes publicOf(const qm::crypto::Key32& seed) {
    const auto key = qm::crypto::ed25519_public(seed);
    return Bytes(key.begin(), key.end());
}

const Bytes& adminKey() {
    static const Bytes key = publicOf(adminSeed().bytes());
    return key;
}

const Bytes& hostKey() {
    static const Bytes key = publicOf(filled(0x22));
    return key;
}

// What a claim that verifies must hold.
void checkClaim(const AdministratorInvite::Claim& claim) {
    const double t = now.secondsSinceReference;
    const InviteLedger::Record& r = claim.record;
    check(claim.hostKey == hostKey());
    check(claim.deadline.secondsSinceReference > t && claim.deadline.secondsSinceReference <= t + 120);
    check(r.expires > now && r.expires.secondsSinceReference - r.createdAt.secondsSinceReference <= 300);
    check(!r.permissions && !r.accessDuration && r.ownDevice != true && r.includePrivateNetwork != true);
    check(InviteLedger::isValidID(r.id) && r.secretHash.size() == 32 && r.origin == "command line");
}

void registerOnce(const AdministratorInvite& invite, bool verified) {
    qm::pairing::HostPairingState state;
    state.administrator = adminKey();
    check(state.registerAdministratorInvite(invite, hostKey(), now) == verified);
    if (!verified) return;
    check(state.invites.records.size() == 1 && state.requestDeadlines.size() == 1);
    check(!state.registerAdministratorInvite(invite, hostKey(), now));
}

void arriving(std::span<const std::uint8_t> json) {
    const auto invite = qm::coding::decode<AdministratorInvite>(json);
    if (!invite) return;
    const auto claim = invite->verified(adminKey(), hostKey(), now);
    if (claim) checkClaim(*claim);
    registerOnce(*invite, claim.has_value());
}

void signedClaim(std::span<const std::uint8_t> payload) {
    const auto context = qm::constants::pairing_label_bytes(qm::constants::administrator_invite_context);
    Bytes message(context.begin(), context.end());
    message.insert(message.end(), payload.begin(), payload.end());
    const auto sig = qm::crypto::ed25519_sign(adminSeed().bytes(), message);
    const AdministratorInvite invite{Bytes(payload.begin(), payload.end()), Bytes(sig.begin(), sig.end())};
    const auto claim = invite.verified(adminKey(), hostKey(), now);
    if (claim) checkClaim(*claim);
    registerOnce(invite, claim.has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    if (data[0] % 2 == 0) arriving(rest);
    else signedClaim(rest);
    return 0;
}
