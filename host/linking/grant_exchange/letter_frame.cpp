#include "host/linking/grant_exchange/letter_frame.h"

#include "platform/bytes/byte_order.h"

namespace qm::host {

Expected<std::size_t, reach::RendezvousError> LetterFrame::bodyLength(
    const std::array<std::uint8_t, headerBytes>& header) {
    const std::uint32_t length = qm::bytes::be32(header.data());
    if (length == 0 || length > maxBody) return unexpected(reach::RendezvousError::badRecord());
    return std::size_t(length);
}

coding::Bytes LetterFrame::encode(coding::ByteView body) {
    coding::Bytes frame;
    frame.reserve(headerBytes + body.size());
    const auto length = std::uint32_t(body.size());
    qm::bytes::append32(frame, length);
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

Expected<coding::Bytes, reach::RendezvousError> LetterFrame::parse(coding::ByteView frame) {
    if (frame.size() < headerBytes) return unexpected(reach::RendezvousError::badRecord());
    std::array<std::uint8_t, headerBytes> header{frame[0], frame[1], frame[2], frame[3]};
    const auto length = bodyLength(header);
    if (!length) return unexpected(length.error());
    if (frame.size() - headerBytes != *length) return unexpected(reach::RendezvousError::badRecord());
    return coding::Bytes(frame.begin() + headerBytes, frame.end());
}

}  // namespace qm::host
