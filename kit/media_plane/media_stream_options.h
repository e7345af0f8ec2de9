// The media negotiation record of the high-performance session and its wire form, message 0x1C:
// a session identifier and up to three streams (audio, video, a second video), each with two
// SRTP master keys and a media offer. Also the 46-byte SRTP key blob. Plain values; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "kit/coding/expected.h"
#include "kit/coding/uuid.h"
#include "kit/coding/rfb_error.h"

namespace qm::mediaplane {

// One SRTP master key (32 bytes) and master salt (14 bytes); wiped when dropped.
struct SRTPKeyBlob {
    std::vector<std::uint8_t> masterKey;
    std::vector<std::uint8_t> masterSalt;

    // Exactly 46 bytes; otherwise "SRTP key blob length " and the length.
    static Expected<SRTPKeyBlob, rfb::RFBError> make(std::span<const std::uint8_t> data);
    static SRTPKeyBlob random();
    std::vector<std::uint8_t> data() const;

    SRTPKeyBlob() = default;
    SRTPKeyBlob(const SRTPKeyBlob&) = default;
    SRTPKeyBlob(SRTPKeyBlob&&) = default;
    SRTPKeyBlob& operator=(const SRTPKeyBlob&) = default;
    SRTPKeyBlob& operator=(SRTPKeyBlob&&) = default;
    ~SRTPKeyBlob();
    friend bool operator==(const SRTPKeyBlob&, const SRTPKeyBlob&) = default;
};

struct MediaStreamOptions {
    enum class FlagsByteOrder { littleEndian, bigEndian };

    struct Stream {
        SRTPKeyBlob key1;
        SRTPKeyBlob key2;
        std::vector<std::uint8_t> offer;
        friend bool operator==(const Stream&, const Stream&) = default;
    };

    static constexpr std::uint32_t stream1Can60fps = 0x1;
    static constexpr std::uint32_t stream2Can60fps = 0x2;
    static constexpr std::uint32_t doNotSendCursor = 0x4;
    static constexpr std::uint8_t messageType = 0x1C;

    std::uint16_t version = 3;
    std::uint32_t flags = 7;
    FlagsByteOrder flagsByteOrder = FlagsByteOrder::littleEndian;
    std::uint32_t reserved = 0;
    coding::Uuid sessionID;
    Stream audio;
    Stream video1;
    std::optional<Stream> video2;

    MediaStreamOptions() = default;
    MediaStreamOptions(coding::Uuid sessionID, Stream audio, Stream video1, std::optional<Stream> video2 = std::nullopt)
        : sessionID(sessionID), audio(std::move(audio)), video1(std::move(video1)), video2(std::move(video2)) {}

    // The whole 0x1C message. An offer or a body over 65,535 bytes cannot be expressed in the
    // length fields: "Media offer too long" / "0x1c body too long".
    Expected<std::vector<std::uint8_t>, rfb::RFBError> encoded() const;
    // Reads a whole 0x1C message: "Not 0x1c", "0x1c size", "Message too short", key blob errors.
    static Expected<MediaStreamOptions, rfb::RFBError> decode(std::span<const std::uint8_t> message,
                                                              FlagsByteOrder flagsByteOrder);
    // A fresh offer from this one: new session identifier and keys, each offer re-addressed to the
    // new session and to a new synchronisation source drawn from `nextSSRC` (audio, video 1,
    // video 2 in that order).
    Expected<MediaStreamOptions, rfb::RFBError> replaying(const std::function<std::uint32_t()>& nextSSRC) const;

    friend bool operator==(const MediaStreamOptions&, const MediaStreamOptions&) = default;
};

}  // namespace qm::mediaplane
