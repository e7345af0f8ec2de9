// The client's side of the media negotiation: the protobuf-style blobs describing its audio and
// screen streams, and a complete first offer (message 0x1C) with fresh SRTP keys. A plain value
// with settings; each call reads the wall clock (field 13) and, for offers, the secure random
// source. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kit/coding/expected.h"
#include "kit/coding/uuid.h"
#include "kit/media_plane/media_stream_options.h"
#include "kit/media_plane/proto_message.h"

namespace qm::mediaplane {

struct MediaBlobBuilder {
    std::string userAgent = "Quillmere";
    std::uint32_t maxBandwidth = 60'000'000;
    std::uint32_t tilesPerFrame = 4;
    bool ltrp = false;
    bool allowRTCPFeedback = true;
    std::uint32_t pixelFormats = 9;
    std::uint32_t hdrModes = 1;
    std::uint32_t screenFormats = 50'115;
    std::uint32_t payload = 100;
    std::string featureString;
    std::uint32_t audioPayloadFlags = 24'191;
    // Seconds since 1970 as 16.16 fixed point; the system clock unless a test sets it.
    std::function<std::uint64_t()> clock;

    std::vector<std::uint8_t> audio(std::uint32_t ssrc) const;
    std::vector<std::uint8_t> screen(std::uint32_t ssrc) const;
    Expected<MediaStreamOptions, rfb::RFBError> offer(const coding::Uuid& sessionID, std::uint32_t audioSSRC,
                                                      std::uint32_t videoSSRC) const;

private:
    ProtoWriter header() const;
};

}  // namespace qm::mediaplane
