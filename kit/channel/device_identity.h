// A device's long-lived Ed25519 signing key with its display name and the purpose flags a
// connecting client states. Plain value (the key is wiped when dropped); any thread.
#pragma once

#include "kit/coding/expected.h"
#include "platform/crypto/crypto.h"

#include <string>

namespace qm::channel {

// Failures of the key operations themselves.
enum class CryptoError { incorrectKeySize };

class DeviceIdentity {
public:
    // An identity with a freshly generated key.
    static DeviceIdentity generate(std::string name);
    DeviceIdentity(const crypto::SecretKey32& privateKey, std::string name);
    // incorrectKeySize unless `raw` is exactly 32 bytes.
    static Expected<DeviceIdentity, CryptoError> fromRawPrivateKey(crypto::ByteView raw, std::string name);

    const crypto::SecretKey32& privateKey() const { return privateKey_; }
    const crypto::Key32& publicKey() const { return publicKey_; }
    // Held as valid UTF-8, since it is sent and hashed as such.
    const std::string& name() const { return name_; }

    // First 8 bytes of SHA-256 of the raw public key as 16 lower-case hex digits.
    std::string fingerprint() const { return fingerprint(publicKey_); }
    static std::string fingerprint(crypto::ByteView publicKey);

    crypto::Signature64 sign(crypto::ByteView message) const;

    // Only the connecting side reads these; a caller sets one on its own copy before it connects.
    bool invitePairing = false;
    bool healthProbe = false;
    bool desktopSession = false;

private:
    crypto::SecretKey32 privateKey_;
    crypto::Key32 publicKey_;
    std::string name_;
};

}  // namespace qm::channel
