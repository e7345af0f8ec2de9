/*
 * Builds single RTCP packets, each a header followed by big-endian 32-bit words, and cuts a
 * received compound back into packets. The length given to header() must match the words appended
 * after it, since split() and other readers find the next packet by it.
 */
#include "kit/media_plane/rtcp_feedback.h"

#include <algorithm>

#include "platform/bytes/byte_order.h"

namespace qm::mediaplane {

RTCPFeedback::Bytes RTCPFeedback::header(std::uint8_t countOrFormat, std::uint8_t type, std::uint16_t lengthWords) {
    Bytes out{static_cast<std::uint8_t>(0x80 | (countOrFormat & 0x1F)), type};
    bytes::append16(out, lengthWords);
    return out;
}

RTCPFeedback::Bytes RTCPFeedback::receiverReport(std::uint32_t sender, std::span<const ReportBlock> blocks) {
    const std::size_t n = std::min<std::size_t>(blocks.size(), 31);
    // Each block takes six words, plus one for the sender: two blocks give 13, for a packet of 14
    // words or 56 bytes.
    Bytes out = header(static_cast<std::uint8_t>(n), 201, static_cast<std::uint16_t>(6 * n + 1));
    bytes::append32(out, sender);
    for (std::size_t i = 0; i < n; ++i) {
        const ReportBlock& b = blocks[i];
        bytes::append32(out, b.ssrc);
        // The loss fraction fills the top byte; the mask keeps a larger cumulative count from
        // spilling into it.
        bytes::append32(out, (std::uint32_t{b.fractionLost} << 24) | (b.cumulativeLost & 0xFFFFFF));
        bytes::append32(out, b.highestSequence);
        bytes::append32(out, b.jitter);
        bytes::append32(out, b.lastSR);
        bytes::append32(out, b.delaySinceLastSR);
    }
    return out;
}

RTCPFeedback::Bytes RTCPFeedback::pli(std::uint32_t sender, std::uint32_t mediaSSRC) {
    Bytes out = header(1, 206, 2);
    bytes::append32(out, sender);
    bytes::append32(out, mediaSSRC);
    return out;
}

RTCPFeedback::Bytes RTCPFeedback::fir(std::uint32_t sender, std::uint32_t mediaSSRC, std::uint8_t sequence) {
    Bytes out = header(4, 206, 4);
    bytes::append32(out, sender);
    // The common media source word is zero because the target SSRC travels in the request entry
    // that follows, with the sequence number in the top byte of its second word.
    bytes::append32(out, 0);
    bytes::append32(out, mediaSSRC);
    bytes::append32(out, std::uint32_t{sequence} << 24);
    return out;
}

RTCPFeedback::Bytes RTCPFeedback::legacyFIR(std::uint32_t mediaSSRC) {
    Bytes out = header(0, 192, 1);
    bytes::append32(out, mediaSSRC);
    return out;
}

std::vector<RTCPFeedback::Part> RTCPFeedback::split(std::span<const std::uint8_t> compound) {
    std::vector<Part> parts;
    std::size_t at = 0;
    while (compound.size() - at >= 4) {
        // A length field of 1 means 8 bytes. The size is at least 4, so the loop always moves
        // forward.
        const std::size_t size = (std::size_t{bytes::be16(compound.data() + at + 2)} + 1) * 4;
        if (compound.size() - at < size) break;
        parts.push_back(Part{compound[at + 1], Bytes(compound.begin() + static_cast<std::ptrdiff_t>(at),
                                                     compound.begin() + static_cast<std::ptrdiff_t>(at + size))});
        at += size;
    }
    return parts;
}

}  // namespace qm::mediaplane
