// The handshake's computations: the client's commitment, the transcript hash both sides sign,
// the key derivation and the comparison code. Pure functions; any thread.
#pragma once

#include "kit/channel/pairing_code.h"
#include "platform/crypto/crypto.h"

#include <array>
#include <optional>
#include <span>
#include <string_view>

namespace qm::channel {

// Why the client connects; each stated purpose adds its tag to the commitment.
struct Purposes {
    bool invitePairing = false;
    bool healthProbe = false;
    bool desktopSession = false;
};

// The comparison code and the two record keys of one handshake. Keys are wiped when dropped.
struct HandshakeKeys {
    crypto::SecretKey32 c2s;
    crypto::SecretKey32 s2c;
    pairing::PairingCode code;
};

struct Handshake {
    static constexpr std::size_t transcriptParts = 9;

    // SHA-256 over the prefix, then each part as a 4-byte big-endian length and its bytes.
    static crypto::Digest32 transcriptHash(std::span<const crypto::ByteView, transcriptParts> parts);

    // HKDF-SHA256 with the shared secret as key material, `salt` as salt and `label` as info.
    // Nothing when the library fails or the size is out of range.
    static std::optional<crypto::SecretBytes> deriveKey(std::string_view label, std::size_t byteCount,
                                                        crypto::ByteView sharedSecret, crypto::ByteView salt);

    // SHA-256 of the ephemeral key, the nonce and the tags of the stated purposes.
    static crypto::Digest32 commitment(crypto::ByteView ephemeralPublicKey, crypto::ByteView nonce,
                                       const Purposes& purposes);

    // The code value read as a big-endian 32-bit number, as constants/comparison_code.h makes
    // its digits.
    static pairing::PairingCode comparisonCode(const std::array<std::uint8_t, 4>& codeValue);

    // The code and both keys from the shared secret, salted with the transcript hash.
    static std::optional<HandshakeKeys> deriveKeys(crypto::ByteView sharedSecret,
                                                   const crypto::Digest32& transcript);

    // What the server signs: the transcript hash followed by the finish suffix.
    static crypto::Bytes serverSignedBytes(const crypto::Digest32& transcript);
};

}  // namespace qm::channel
