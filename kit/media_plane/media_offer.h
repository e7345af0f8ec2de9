// The media offer each stream of message 0x1C carries: a binary property list naming the stream's
// mode (8 audio, 7 video), its media blob (zlib-compressed) and the media session's call
// identifier. Writing, reading and re-addressing an earlier offer. Stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kit/coding/expected.h"
#include "kit/coding/uuid.h"
#include "kit/coding/rfb_error.h"

namespace qm::mediaplane {

struct MediaOfferBlob {
    static constexpr const char* modeKey = "avcMediaStreamNegotiatorMode";
    static constexpr const char* blobKey = "avcMediaStreamNegotiatorMediaBlob";
    static constexpr const char* callIDKey = "avcMediaStreamOptionCallID";
    static constexpr const char* endpointKey = "avcMediaStreamOptionRemoteEndpointInfo";
    static constexpr std::int64_t videoMode = 7;
    static constexpr std::int64_t audioMode = 8;
    static constexpr std::size_t blobLimit = 4'194'304;

    struct Decoded {
        std::optional<std::int64_t> mode;
        std::optional<std::vector<std::uint8_t>> mediaBlob;  // decompressed
        std::optional<std::string> callID;
    };

    // Errors: "zlib compression failed", "Media offer not written".
    static Expected<std::vector<std::uint8_t>, rfb::RFBError> encode(
        std::int64_t mode, std::span<const std::uint8_t> mediaBlob, const coding::Uuid& callID,
        std::optional<std::span<const std::uint8_t>> endpointInfo = std::nullopt);
    // Errors: "Media offer isn't a property list", "Media offer isn't a dictionary".
    static Expected<Decoded, rfb::RFBError> decode(std::span<const std::uint8_t> offer);
    // The offer with the new call identifier and, inside its blob, the new synchronisation source
    // of the audio (field 3) and screen (field 5) descriptions; everything else unchanged.
    static Expected<std::vector<std::uint8_t>, rfb::RFBError> rewrite(std::span<const std::uint8_t> offer,
                                                                      const coding::Uuid& callID, std::uint32_t ssrc);
    // The blob's bytes decompressed, or nothing when they do not inflate within the limit.
    static std::optional<std::vector<std::uint8_t>> inflateBlob(std::span<const std::uint8_t> compressed);
};

}  // namespace qm::mediaplane
