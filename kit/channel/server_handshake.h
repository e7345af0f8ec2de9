// The accepting side of the four-message handshake: answer a commit with a hello, then check
// the client's reveal and finish with a signature. Sans-I/O: messages in, messages out. A plain
// value used by one channel from one task at a time; serves one handshake.
#pragma once

#include "kit/channel/device_identity.h"
#include "kit/channel/handshake_crypto.h"
#include "kit/channel/handshake_error.h"
#include "kit/channel/handshake_message.h"
#include "kit/channel/handshake_result.h"

#include <optional>
#include <utility>

namespace qm::channel {

class ServerHandshake {
public:
    // Makes a fresh ephemeral key and nonce.
    explicit ServerHandshake(DeviceIdentity identity);

    // The client's first message; gives the hello. On a HandshakeError the channel sends
    // `rejected` with HandshakeError::refusalReason().
    Expected<HandshakeMessage, HandshakeFailure> receive(const HandshakeMessage& message);
    // The client's second message; gives the finish to send and the result.
    Expected<std::pair<HandshakeMessage, HandshakeResult>, HandshakeFailure> complete(const HandshakeMessage& message);

    // The purposes the client's commit named; set before the commit is checked, never cleared.
    bool invitePairing() const { return purposes_.invitePairing; }
    bool healthProbe() const { return purposes_.healthProbe; }
    bool desktopSession() const { return purposes_.desktopSession; }

private:
    struct Client {
        std::string name;
        crypto::Bytes signingKey;
        crypto::Bytes commitment;
    };

    DeviceIdentity identity_;
    crypto::SecretKey32 ephemeral_;
    crypto::Key32 ephemeralPublic_;
    std::array<std::uint8_t, 32> nonce_;
    Purposes purposes_;
    std::optional<Client> client_;
};

}  // namespace qm::channel
