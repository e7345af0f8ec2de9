/*
 * Builds signing identities from a random or a given 32-byte private key. Both routes end in the
 * constructor, which derives the public key and cleans the name, so the three members agree from
 * the start.
 */
#include "kit/channel/device_identity.h"

#include <algorithm>

#include "kit/channel/utf8_text.h"
#include "platform/crypto/digests.h"

namespace qm::channel {

DeviceIdentity DeviceIdentity::generate(std::string name) {
    crypto::SecretKey32 seed;
    crypto::random_bytes(seed.bytes());
    return DeviceIdentity(seed, std::move(name));
}

DeviceIdentity::DeviceIdentity(const crypto::SecretKey32& privateKey, std::string name)
    : privateKey_(privateKey), publicKey_(crypto::ed25519_public(privateKey.bytes())), name_(validUtf8(name)) {}

Expected<DeviceIdentity, CryptoError> DeviceIdentity::fromRawPrivateKey(crypto::ByteView raw, std::string name) {
    // Checked before the copy below, which writes as many bytes as raw holds into a fixed 32-byte
    // key.
    if (raw.size() != crypto::SecretKey32::size()) return unexpected(CryptoError::incorrectKeySize);
    crypto::SecretKey32 key;
    std::copy(raw.begin(), raw.end(), key.data());
    return DeviceIdentity(key, std::move(name));
}

std::string DeviceIdentity::fingerprint(crypto::ByteView publicKey) {
    const crypto::Digest32 digest = crypto::sha256(publicKey);
    return crypto::hex_lower(std::span(digest).first(8));
}

crypto::Signature64 DeviceIdentity::sign(crypto::ByteView message) const {
    return crypto::ed25519_sign(privateKey_.bytes(), message);
}

}  // namespace qm::channel
