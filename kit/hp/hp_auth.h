// The viewer's side of the logins by which a Mac admits a high-performance viewer: the
// Diffie-Hellman password exchange (type 30), SRP-6a with the user name under the Mac's RSA key
// (type 33) and SRP-6a directly (type 36). Each starts by writing the chosen type byte and ends
// after the security result; the result's wrap key opens the record keys the Mac sends next.
//
// Coroutines on the stream's executor; the SRP proof runs on a thread of its own and the login
// awaits it. Failures are thrown: RFBError, SRPError, or the stream's own errors. Nothing is
// written after a failure, and the stream is never closed here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kit/rfb/byte_stream.h"
#include "kit/coding/rfb_error.h"
#include "kit/rfb/srp.h"
#include "platform/crypto/crypto.h"

namespace qm::hp {

// The switches of the SRP login's wire layout and of the prelude that follows it.
struct HPWireVariant {
    bool requestServerKey = true;                  // type 33 runs only when true
    std::vector<std::uint8_t> keyRequest;          // sent after the byte 33; default the 14-byte RSA key request
    std::size_t packet1ZeroTail = 384;             // zeros after the identity ciphertext (type 33)
    std::size_t packet2Trailer = 384;              // zeros after packet 2's inner body
    bool directSRPUsesEnvelope = true;             // type 36 sends packet 2 in an RSA envelope
    bool setEncryptionLongForm = true;             // prelude
    bool sendSetMode = true;                       // prelude
    std::optional<std::vector<std::uint8_t>> viewerInfoBody;  // prelude; absent builds the default

    HPWireVariant();
    friend bool operator==(const HPWireVariant&, const HPWireVariant&) = default;
};

struct HPLoginResult {
    rfb::RFBSecurity security = rfb::RFBSecurity::directSRP;
    crypto::SecretBytes wrapKey;                               // 16 bytes
    std::optional<std::vector<std::uint8_t>> serverKeyDER;     // type 33: the Mac's key as received
    std::optional<rfb::SRPVariant> variant;                    // the SRP logins
};

struct HPAuth {
    static constexpr const char* wrongCredentials = "Wrong username or password.";

    static boost::asio::awaitable<HPLoginResult> ard(rfb::ByteStream& stream, std::string username,
                                                     std::string password);
    // `type` rsaSRP runs type 33, anything else type 36. A refusal (authFailed) is reported as
    // srpLoginRejected with the same text unless `refusalIsWrongPassword`.
    static boost::asio::awaitable<HPLoginResult> srp(rfb::ByteStream& stream, rfb::RFBSecurity type,
                                                     std::string username, std::string password,
                                                     rfb::SRPVariant variant, HPWireVariant wire,
                                                     std::optional<std::string> pinnedKeyFingerprint,
                                                     bool refusalIsWrongPassword);
    // One SRP message's payload. A length of 8 or less is a refusal: its reason is awaited for at
    // most 2 seconds and thrown as authFailed. Over 65,536: "SRP message length N".
    static boost::asio::awaitable<std::vector<std::uint8_t>> readSRPMessage(rfb::ByteStream& stream);

    HPAuth() = delete;
};

}  // namespace qm::hp
