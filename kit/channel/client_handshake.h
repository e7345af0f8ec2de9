// The connecting side of the four-message handshake: commit, then reveal with a signature,
// then check the server's finish. Sans-I/O: messages in, messages out. A plain value used by
// one channel from one task at a time; serves one handshake, discarded after a failure.
#pragma once

#include "kit/channel/device_identity.h"
#include "kit/channel/handshake_crypto.h"
#include "kit/channel/handshake_error.h"
#include "kit/channel/handshake_message.h"
#include "kit/channel/handshake_result.h"

#include <optional>

namespace qm::channel {

class ClientHandshake {
public:
    // Makes a fresh ephemeral key and nonce.
    explicit ClientHandshake(DeviceIdentity identity);

    // The commit for the identity's purpose. Refuses (conflictingPurposes, nothing to send)
    // an identity with more than one purpose flag: the server could only ever refuse it.
    Expected<HandshakeMessage, HandshakeFailure> start();
    // The server's first message; gives the reveal.
    Expected<HandshakeMessage, HandshakeFailure> receive(const HandshakeMessage& message);
    // The server's second message; gives the result.
    Expected<HandshakeResult, HandshakeFailure> finish(const HandshakeMessage& message);

private:
    struct Hello {
        std::string name;
        crypto::Bytes signingKey;
        crypto::Bytes eph;
        crypto::Bytes nonce;
    };

    DeviceIdentity identity_;
    crypto::SecretKey32 ephemeral_;
    crypto::Key32 ephemeralPublic_;
    std::array<std::uint8_t, 32> nonce_;
    std::optional<crypto::Digest32> commitment_;
    std::optional<Hello> serverHello_;
    std::optional<crypto::Digest32> transcript_;
    std::optional<HandshakeKeys> keys_;
};

}  // namespace qm::channel
