// What a finished handshake gives its side: the peer, the comparison code, the purpose the
// client stated (server side only) and the ready record session. Plain value; any thread.
#pragma once

#include "kit/channel/device_identity.h"
#include "kit/channel/secure_session.h"
#include "kit/channel/pairing_code.h"

#include <string>

namespace qm::channel {

struct HandshakeResult {
    bool invitePairing = false;
    bool healthProbe = false;
    bool desktopSession = false;
    SecureSession session;
    std::string peerName;
    crypto::Bytes peerPublicKey;
    pairing::PairingCode comparisonCode;

    std::string peerFingerprint() const { return DeviceIdentity::fingerprint(peerPublicKey); }
};

}  // namespace qm::channel
