/*
 * Runs the client's half of the handshake as three calls that feed each other through optional
 * members. start() sets the commitment; receive() needs it and sets the server's hello, the
 * transcript and the keys; finish() needs those three to check the server's signature and build
 * the session. A call made too early finds its optional empty and fails with unexpectedMessage,
 * unless the message is a rejection, which is reported as such.
 */
#include "kit/channel/client_handshake.h"

#include "kit/channel/handshake_steps.h"

#include <algorithm>

namespace qm::channel {

using handshake_steps::fail;
using handshake_steps::toBytes;
using handshake_steps::view;

// ephemeral_ must stay declared before ephemeralPublic_: members initialise in declaration order,
// and the public key is computed from the secret one.
ClientHandshake::ClientHandshake(DeviceIdentity identity)
    : identity_(std::move(identity)),
      ephemeral_(crypto::x25519_generate()),
      ephemeralPublic_(crypto::x25519_public(ephemeral_.bytes())) {
    crypto::random_bytes(nonce_);
}

Expected<HandshakeMessage, HandshakeFailure> ClientHandshake::start() {
    // Two flags set add up to 2 and are refused; none gives 0 and ends in the plain ClientCommit
    // below.
    const int purposeCount = int{identity_.invitePairing} + int{identity_.healthProbe} + int{identity_.desktopSession};
    if (purposeCount > 1) return fail(LocalHandshakeError::conflictingPurposes);

    const Purposes purposes{identity_.invitePairing, identity_.healthProbe, identity_.desktopSession};
    // Fixes the ephemeral key, nonce and purposes before the server has answered; the key and
    // nonce themselves leave only with the reveal from receive().
    commitment_ = Handshake::commitment(ephemeralPublic_, nonce_, purposes);

    auto fill = [&](auto commit) -> HandshakeMessage {
        commit.version = handshakeVersion;
        commit.name = identity_.name();
        commit.signingKey = toBytes(identity_.publicKey());
        commit.commitment = toBytes(*commitment_);
        return commit;
    };
    if (identity_.desktopSession) return fill(DesktopCommit{});
    if (identity_.healthProbe) return fill(ProbeCommit{});
    if (identity_.invitePairing) return fill(InviteCommit{});
    return fill(ClientCommit{});
}

Expected<HandshakeMessage, HandshakeFailure> ClientHandshake::receive(const HandshakeMessage& message) {
    if (const auto* rejected = message.get<Rejected>()) return fail(HandshakeError::rejected(rejected->reason));
    const auto* hello = message.get<ServerHello>();
    if (hello == nullptr || !commitment_) return fail(HandshakeError::unexpectedMessage());
    // The fixed 32-byte copies below and in finish() rely on this check; a shorter key would be
    // read past its end.
    if (hello->ephemeralKey.size() != 32 || hello->signingKey.size() != 32) return fail(HandshakeError::badKey());

    serverHello_ = Hello{hello->name, hello->signingKey, hello->ephemeralKey, hello->nonce};

    // Order matters: the server has to hash the same parts in the same sequence, or its signature
    // over the transcript fails in finish().
    const crypto::ByteView parts[Handshake::transcriptParts] = {
        identity_.publicKey(), *commitment_,    view(identity_.name()),
        hello->signingKey,     hello->ephemeralKey, hello->nonce,
        view(hello->name),     ephemeralPublic_, nonce_,
    };
    transcript_ = Handshake::transcriptHash(parts);

    crypto::Key32 peerEphemeral;
    std::copy_n(hello->ephemeralKey.begin(), 32, peerEphemeral.begin());
    auto shared = crypto::x25519(ephemeral_.bytes(), peerEphemeral);
    if (!shared) return fail(LocalHandshakeError::keyAgreementFailed);
    const crypto::SecretKey32 secret(*shared);
    crypto::wipe(shared->data(), shared->size());

    keys_ = Handshake::deriveKeys(secret.view(), *transcript_);
    if (!keys_) return fail(LocalHandshakeError::keyDerivationFailed);

    const crypto::Signature64 signature = identity_.sign(*transcript_);
    return HandshakeMessage(ClientReveal{toBytes(ephemeralPublic_), toBytes(nonce_), toBytes(signature)});
}

Expected<HandshakeResult, HandshakeFailure> ClientHandshake::finish(const HandshakeMessage& message) {
    if (const auto* finish = message.get<ServerFinish>(); finish && serverHello_ && transcript_ && keys_) {
        crypto::Key32 serverKey;
        std::copy_n(serverHello_->signingKey.begin(), 32, serverKey.begin());
        crypto::Signature64 signature{};
        const bool wellFormed = finish->signature.size() == signature.size();
        // Copied only at the exact signature size, so a short one is never overread; a wrong size
        // and a failed verification give the same badSignature.
        if (wellFormed) std::copy_n(finish->signature.begin(), signature.size(), signature.begin());
        if (!wellFormed || !crypto::ed25519_verify(serverKey, Handshake::serverSignedBytes(*transcript_), signature)) {
            return fail(HandshakeError::badSignature());
        }
        // The name and signing key come from the stored hello, and the transcript whose signature
        // was just checked covers both.
        return HandshakeResult{false,
                               false,
                               false,
                               SecureSession(keys_->c2s, keys_->s2c),
                               serverHello_->name,
                               serverHello_->signingKey,
                               keys_->code};
    }
    if (const auto* rejected = message.get<Rejected>()) return fail(HandshakeError::rejected(rejected->reason));
    return fail(HandshakeError::unexpectedMessage());
}

}  // namespace qm::channel
