// The password answers of classic remote-screen security: the VNC DES challenge answer (type 2)
// and the Diffie-Hellman login (type 30), plus the AES-ECB block cipher the encrypted records'
// rekeys use. The connection set-up reads the server's challenge or key material, calls these and
// writes the result; nothing here does I/O or keeps state (beyond the Montgomery context cache),
// so any thread may call them.
//
// VNC authentication is weak by design (an eight-byte DES key): it never makes a connection secure.
// The Diffie-Hellman login is unauthenticated: the caller decides whether a path is trusted enough
// to send a password over it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kit/coding/expected.h"
#include "kit/coding/rfb_error.h"

namespace qm::rfb {

struct RFBAuth {
    using Bytes = std::vector<std::uint8_t>;
    using ByteView = std::span<const std::uint8_t>;

    struct ArdAnswer {
        Bytes response;  // 128 encrypted credential bytes, then our public value (prime's length)
        Bytes wrapKey;   // the exchange's 16-byte AES key (MD5 of the shared secret)
    };

    // The 16-byte answer to a 16-byte challenge: DES-ECB under the first eight password bytes,
    // each bit-reversed. An empty password gives an all-zero key.
    static Expected<Bytes, RFBError> vncResponse(ByteView challenge, std::string_view password);

    // The bytes to send for the Diffie-Hellman login. A prime that is even, shorter than 128
    // bytes or below 3, a generator below 2, or a server value of 0, 1, p - 1 or not below p
    // fails with authFailed "Bad key from the computer". `privateKey` replaces the random exponent
    // (tests only). User name and password are cut at 63 bytes.
    static Expected<Bytes, RFBError> ardResponse(std::uint16_t generator, ByteView prime, ByteView serverPublicKey,
                                                 std::string_view username, std::string_view password,
                                                 std::optional<ByteView> privateKey = std::nullopt);
    static Expected<ArdAnswer, RFBError> ardResponseAndKey(std::uint16_t generator, ByteView prime,
                                                           ByteView serverPublicKey, std::string_view username,
                                                           std::string_view password,
                                                           std::optional<ByteView> privateKey = std::nullopt);

    // AES-ECB without padding; a 16-, 24- or 32-byte key picks AES-128, -192 or -256. Failures are
    // authFailed "Encryption error " and the cipher's status number (-4303 for data that is not a
    // whole number of blocks, -4310 for a bad key size).
    static Expected<Bytes, RFBError> aesECB(ByteView data, ByteView key, bool encrypt);

    RFBAuth() = delete;
};

}  // namespace qm::rfb
