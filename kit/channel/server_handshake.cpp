/*
 * Runs the server's half of the key exchange in two steps. receive checks the client's commit,
 * keeps it in client_ and answers with this side's public values. complete checks the reveal
 * against that commit, verifies the client's signature over the transcript and derives the session
 * keys; it needs an accepted commit first, as client_ is empty until then. The purpose flags set
 * in receive enter the commitment check and are passed on in the result.
 */
#include "kit/channel/server_handshake.h"

#include "kit/channel/handshake_steps.h"

#include <algorithm>

namespace qm::channel {

using handshake_steps::fail;
using handshake_steps::toBytes;
using handshake_steps::view;

// ephemeral_ is declared before ephemeralPublic_ in the class, so the key exists when its public
// half is computed; keep that order.
ServerHandshake::ServerHandshake(DeviceIdentity identity)
    : identity_(std::move(identity)),
      ephemeral_(crypto::x25519_generate()),
      ephemeralPublic_(crypto::x25519_public(ephemeral_.bytes())) {
    crypto::random_bytes(nonce_);
}

Expected<HandshakeMessage, HandshakeFailure> ServerHandshake::receive(const HandshakeMessage& message) {
    auto accept = [&](const auto& commit) -> Expected<HandshakeMessage, HandshakeFailure> {
        if (commit.version != handshakeVersion) return fail(HandshakeError::versionMismatch(commit.version));
        if (commit.signingKey.size() != 32 || commit.commitment.size() != 32) return fail(HandshakeError::badKey());
        // Stored only once both lengths are right, so after nothing but refused commits complete
        // refuses too.
        client_ = Client{commit.name, commit.signingKey, commit.commitment};
        return HandshakeMessage(
            ServerHello{identity_.name(), toBytes(identity_.publicKey()), toBytes(ephemeralPublic_), toBytes(nonce_)});
    };
    // The flag is set before the commit is checked and stays set.
    if (const auto* c = message.get<ClientCommit>()) return accept(*c);
    if (const auto* c = message.get<InviteCommit>()) {
        purposes_.invitePairing = true;
        return accept(*c);
    }
    if (const auto* c = message.get<DesktopCommit>()) {
        purposes_.desktopSession = true;
        return accept(*c);
    }
    if (const auto* c = message.get<ProbeCommit>()) {
        purposes_.healthProbe = true;
        return accept(*c);
    }
    return fail(HandshakeError::unexpectedMessage());
}

Expected<std::pair<HandshakeMessage, HandshakeResult>, HandshakeFailure> ServerHandshake::complete(
    const HandshakeMessage& message) {
    const auto* reveal = message.get<ClientReveal>();
    if (reveal == nullptr || !client_) return fail(HandshakeError::unexpectedMessage());

    // purposes_ goes into the recomputed value, so the kind of commit message received must agree
    // with what the client committed to.
    const crypto::Digest32 recomputed = Handshake::commitment(reveal->ephemeralKey, reveal->nonce, purposes_);
    if (!crypto::equal_constant_time(recomputed, client_->commitment)) return fail(HandshakeError::commitmentMismatch());
    // The copy_n calls below read 32 bytes without a check of their own.
    if (reveal->ephemeralKey.size() != 32 || client_->signingKey.size() != 32) return fail(HandshakeError::badKey());

    // The client must hash the same values in the same order, or its signature won't verify here.
    const crypto::ByteView parts[Handshake::transcriptParts] = {
        client_->signingKey,   client_->commitment, view(client_->name),
        identity_.publicKey(), ephemeralPublic_,    nonce_,
        view(identity_.name()), reveal->ephemeralKey, reveal->nonce,
    };
    const crypto::Digest32 transcript = Handshake::transcriptHash(parts);

    crypto::Key32 clientKey;
    std::copy_n(client_->signingKey.begin(), 32, clientKey.begin());
    crypto::Signature64 signature{};
    // A signature of any other length is neither copied nor verified, and gets the same
    // badSignature as a wrong one.
    const bool wellFormed = reveal->signature.size() == signature.size();
    if (wellFormed) std::copy_n(reveal->signature.begin(), signature.size(), signature.begin());
    if (!wellFormed || !crypto::ed25519_verify(clientKey, transcript, signature)) {
        return fail(HandshakeError::badSignature());
    }

    crypto::Key32 peerEphemeral;
    std::copy_n(reveal->ephemeralKey.begin(), 32, peerEphemeral.begin());
    auto shared = crypto::x25519(ephemeral_.bytes(), peerEphemeral);
    if (!shared) return fail(LocalHandshakeError::keyAgreementFailed);
    const crypto::SecretKey32 secret(*shared);
    // secret holds its own copy by now, so the raw bytes are cleared before any later return.
    crypto::wipe(shared->data(), shared->size());

    auto keys = Handshake::deriveKeys(secret.view(), transcript);
    if (!keys) return fail(LocalHandshakeError::keyDerivationFailed);

    const crypto::Signature64 finishSignature = identity_.sign(Handshake::serverSignedBytes(transcript));
    // The send key comes first: the server seals with s2c and opens with c2s, and the client needs
    // them swapped. Both counters start at 0.
    HandshakeResult result{purposes_.invitePairing,
                           purposes_.healthProbe,
                           purposes_.desktopSession,
                           SecureSession(keys->s2c, keys->c2s),
                           client_->name,
                           client_->signingKey,
                           keys->code};
    return std::pair<HandshakeMessage, HandshakeResult>(HandshakeMessage(ServerFinish{toBytes(finishSignature)}),
                                                         std::move(result));
}

}  // namespace qm::channel
