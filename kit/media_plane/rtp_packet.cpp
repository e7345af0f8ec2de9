/*
 * Reads an RTP packet from bytes and writes one back. headerLength() does the bounds checks for
 * the variable header, and parse() relies on it before touching the fixed fields and the CSRC
 * list. Extension and padding are dropped on parsing, so encoding a parsed packet need not give
 * the same bytes.
 */
#include "kit/media_plane/rtp_packet.h"

#include "platform/bytes/byte_order.h"

namespace qm::mediaplane {

using rfb::RFBError;

Expected<std::size_t, RFBError> RTPPacket::headerLength(ByteView data) {
    if (data.size() < 12 || (data[0] & 0xC0) != 0x80) return unexpected(RFBError::protocolError("Not RTP"));
    std::size_t length = 12 + 4 * std::size_t{data[0] & 0x0Fu};
    if (data[0] & 0x10) {
        // The extension's own four bytes must be present before its length can be read. With two
        // CSRCs and a one-word extension the header is 12 + 8 + 4 + 4 = 28 bytes.
        if (data.size() < length + 4) return unexpected(RFBError::protocolError("RTP extension"));
        length += 4 + 4 * std::size_t{bytes::be16(data.data() + length + 2)};
    }
    if (data.size() < length) return unexpected(RFBError::protocolError("RTP header"));
    return length;
}

Expected<RTPPacket, RFBError> RTPPacket::parse(ByteView data) {
    auto header = headerLength(data);
    if (!header) return unexpected(header.error());
    RTPPacket p;
    p.marker = (data[1] & 0x80) != 0;
    p.payloadType = data[1] & 0x7F;
    p.sequence = bytes::be16(data.data() + 2);
    p.timestamp = bytes::be32(data.data() + 4);
    p.ssrc = bytes::be32(data.data() + 8);
    const std::size_t count = data[0] & 0x0F;
    p.csrcs.reserve(count);
    for (std::size_t i = 0; i < count; ++i) p.csrcs.push_back(bytes::be32(data.data() + 12 + 4 * i));
    std::size_t end = data.size();
    if (data[0] & 0x20) {
        const std::size_t padding = data.back();
        // The last byte counts itself, so zero is invalid. Limiting it to the bytes after the
        // header also refuses a padded packet with no body, where that byte belongs to the header.
        if (padding == 0 || padding > data.size() - *header) return unexpected(RFBError::protocolError("RTP padding"));
        end -= padding;
    }
    p.payload.assign(data.begin() + static_cast<std::ptrdiff_t>(*header), data.begin() + static_cast<std::ptrdiff_t>(end));
    return p;
}

// Appends to `out` and leaves what it already holds.
void RTPPacket::encodeInto(Bytes& out) const {
    const std::size_t count = csrcs.size() & 0x0F;
    out.reserve(out.size() + 12 + 4 * count + payload.size());
    out.push_back(static_cast<std::uint8_t>(0x80 | count));
    out.push_back(static_cast<std::uint8_t>((marker ? 0x80 : 0) | (payloadType & 0x7F)));
    bytes::append16(out, sequence);
    bytes::append32(out, timestamp);
    bytes::append32(out, ssrc);
    for (std::size_t i = 0; i < count; ++i) bytes::append32(out, csrcs[i]);
    out.insert(out.end(), payload.begin(), payload.end());
}

Bytes RTPPacket::encoded() const {
    Bytes out;
    encodeInto(out);
    return out;
}

}  // namespace qm::mediaplane
