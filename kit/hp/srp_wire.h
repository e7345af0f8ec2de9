// The byte layout of the SRP login's messages (security types 33 and 36): the step frame, the
// server's challenge, the client's packet 2 (plain or in an RSA envelope) and the server's final
// proof. Both directions, so a test peer can play the server. Values and pure functions; any
// thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/coding/expected.h"
#include "kit/coding/rfb_error.h"
#include "kit/wire/wire_reader.h"

namespace qm::hp {

struct SRPWire {
    using Bytes = std::vector<std::uint8_t>;
    using ByteView = std::span<const std::uint8_t>;
    template <class T>
    using Result = Expected<T, rfb::RFBError>;

    static constexpr std::string_view defaultOptions =
        "mda=SHA-512,replay_detection,conf+int=ChaCha20-Poly1305,kdf=SALTED-SHA512-PBKDF2";

    // u16 length and bytes / u8 length and bytes / u16 length and UTF-8; a value too long for
    // its length field: "SRP field is too long".
    static Result<Bytes> m(ByteView value);
    static Result<Bytes> o(ByteView value);
    static Result<Bytes> s(std::string_view text);
    static Result<Bytes> readM(wire::WireReader& reader);
    static Result<Bytes> readO(wire::WireReader& reader);
    // Invalid UTF-8 becomes U+FFFD.
    static Result<std::string> readS(wire::WireReader& reader);

    // u32 9 + n, step, u32 n + 4, u32 n, payload.
    static Bytes frame(std::uint8_t step, ByteView payload);
    // The payload of one message given without its leading u32 length (at most what follows).
    static Result<Bytes> unframe(ByteView message);

    struct Challenge {
        std::uint8_t control = 0;
        Bytes N;
        Bytes g;
        Bytes salt;
        Bytes B;
        std::uint64_t iterations = 0;
        std::string options;

        Challenge() = default;
        Challenge(Bytes N, Bytes g, Bytes salt, Bytes B, std::uint64_t iterations,
                  std::string options = std::string(defaultOptions));
        static Result<Challenge> parse(ByteView payload);
        // The framed step-0 message.
        Result<Bytes> encoded() const;
        friend bool operator==(const Challenge&, const Challenge&) = default;
    };

    struct Packet2 {
        Bytes A;
        Bytes M1;
        std::string options;
        Bytes clientRandom;
        friend bool operator==(const Packet2&, const Packet2&) = default;
    };

    // u16 0, u16 L, the inner body (m A, o M1, s options, o clientRandom), `trailer` zero bytes;
    // in an RSA envelope (authType 2, aux L + 4) or as u32 length and body. An inner body over
    // 65,531 bytes: "SRP packet 2 is too long".
    static Result<Bytes> packet2(ByteView A, ByteView M1, std::string_view options, ByteView clientRandom,
                                 std::size_t trailer, bool envelope);
    // Packet 2's body without its wrapping.
    static Result<Packet2> parsePacket2Body(ByteView body);
    // The framed step-1 message: o M2, o server random, an empty s, u32 0.
    static Result<Bytes> finalProof(ByteView M2, ByteView serverRandom);

    SRPWire() = delete;
};

}  // namespace qm::hp
