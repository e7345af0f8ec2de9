// One RTP packet of the media plane (RFC 3550 section 5.1): parsed from and written to bytes, plus
// the two rules the receivers and SRTP share: where the payload begins, and whether a datagram is
// RTCP. Plain value; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kit/coding/expected.h"
#include "kit/coding/rfb_error.h"

namespace qm::mediaplane {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

struct RTPPacket {
    bool marker = false;
    std::uint8_t payloadType = 0;  // 7 bits
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
    std::vector<std::uint32_t> csrcs;  // at most 15 are written
    Bytes payload;                      // without the header extension and padding

    // Errors are RFBError::protocolError: "Not RTP", "RTP extension", "RTP header", "RTP padding".
    static Expected<RTPPacket, rfb::RFBError> parse(ByteView data);
    // The bytes before the payload (fixed header, CSRC list, extension); the payload may be empty.
    static Expected<std::size_t, rfb::RFBError> headerLength(ByteView data);
    // RTCP by its second byte (packet types 200 to 207); every other datagram is RTP.
    static bool isRTCP(ByteView datagram) { return datagram.size() >= 2 && (datagram[1] & 0xF8) == 0xC8; }

    // Version 2, no padding, no extension.
    Bytes encoded() const;
    void encodeInto(Bytes& out) const;

    friend bool operator==(const RTPPacket&, const RTPPacket&) = default;
};

}  // namespace qm::mediaplane
