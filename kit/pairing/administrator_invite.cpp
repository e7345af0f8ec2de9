/*
 * Creates and checks signed invites that an administrator issues for one particular host. Making
 * one encodes the claim, signs a fixed context plus those bytes, and stores the bytes unchanged
 * beside the signature. Checking runs the other way: sizes and key first, then the signature, and
 * only then decoding and the tests on host, times and record. Each failed check gives the same
 * empty result.
 */
#include "kit/pairing/administrator_invite.h"

#include <algorithm>

#include "constants/pairing_labels.h"
#include "platform/crypto/public_key.h"

namespace qm::pairing {

namespace {

// Both signing and checking build their message here, so a change to the order or context
// invalidates invites already issued. The context keeps a signature over the bare payload from
// counting as an invite.
std::vector<std::uint8_t> signedMessage(std::span<const std::uint8_t> payload) {
    const auto context = constants::pairing_label_bytes(constants::administrator_invite_context);
    std::vector<std::uint8_t> message;
    message.reserve(context.size() + payload.size());
    message.insert(message.end(), context.begin(), context.end());
    message.insert(message.end(), payload.begin(), payload.end());
    return message;
}

// The record may only be redeemed as a plain invite: it grants nothing of its own.
bool asksForNothing(const InviteLedger::Record& record) {
    // An explicit false passes the last two tests, whereas permissions or accessDuration must not
    // be set at all.
    return !record.permissions && !record.accessDuration && record.includePrivateNetwork != true &&
           record.ownDevice != true;
}

}  // namespace

std::optional<AdministratorInvite> AdministratorInvite::make(const InviteLedger::Record& record,
                                                             std::span<const std::uint8_t> hostKey,
                                                             coding::Date deadline, const crypto::SecretKey32& signer) {
    const Claim claim{std::vector<std::uint8_t>(hostKey.begin(), hostKey.end()), record, deadline};
    auto payload = coding::encode(claim);
    if (!payload) return std::nullopt;
    const auto sig = crypto::ed25519_sign(signer.bytes(), signedMessage(*payload));
    AdministratorInvite invite;
    // Moved only after signing, because signedMessage still reads these bytes.
    invite.payload = std::move(*payload);
    invite.signature.assign(sig.begin(), sig.end());
    return invite;
}

std::optional<AdministratorInvite::Claim> AdministratorInvite::verified(std::span<const std::uint8_t> administratorKey,
                                                                        std::span<const std::uint8_t> hostKey,
                                                                        coding::Date now) const {
    // The signature is later copied into a fixed 64-byte array, so its length must be settled
    // first.
    if (payload.size() > payloadLimit || signature.size() != 64) return std::nullopt;
    if (!crypto::ed25519_public_key_valid(administratorKey)) return std::nullopt;
    crypto::Key32 key{};
    std::copy_n(administratorKey.begin(), key.size(), key.begin());
    crypto::Signature64 sig{};
    std::copy(signature.begin(), signature.end(), sig.begin());
    if (!crypto::ed25519_verify(key, signedMessage(payload), sig)) return std::nullopt;

    // Decodes the very bytes that were verified, so no re-encoding has to reproduce them.
    auto decoded = coding::decode<Claim>(payload);
    if (!decoded) return std::nullopt;
    Claim claim = std::move(*decoded);
    // Ties the claim to this host; an invite signed for another host fails here.
    if (hostKey.size() != 32 || !crypto::equal_constant_time(claim.hostKey, hostKey)) return std::nullopt;

    const double t = now.secondsSinceReference;
    const InviteLedger::Record& r = claim.record;
    const double deadline = claim.deadline.secondsSinceReference;
    const double created = r.createdAt.secondsSinceReference, expires = r.expires.secondsSinceReference;
    // With t = 1000, deadlines above 1000 up to 1120 pass, and creation times from 880 to 1030.
    // Writing each range positively and negating it makes NaN fail as well.
    if (!(deadline > t && deadline <= t + longestDeadline)) return std::nullopt;
    if (!(created <= t + clockSkew && created >= t - earliestCreation)) return std::nullopt;
    if (!(expires > t)) return std::nullopt;
    const double lifetime = expires - created;
    if (!(lifetime >= InviteLedger::shortestLifetime && lifetime <= InviteLedger::longestLifetime)) return std::nullopt;
    if (r.origin != origin || !asksForNothing(r)) return std::nullopt;
    // The enrollment key may be absent, but one that is present must have 32 bytes.
    if (r.enrollmentKey && r.enrollmentKey->size() != 32) return std::nullopt;
    if (!InviteLedger::isValidID(r.id) || r.secretHash.size() != 32) return std::nullopt;
    return claim;
}

}  // namespace qm::pairing
