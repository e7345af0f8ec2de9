/*
 * Packs messages into length-prefixed frames and cuts a byte stream back into messages. feed
 * collects bytes in buffer_, advances consumed past each decoded frame and erases that front part
 * once on the way out, so an incomplete frame waits there for the next call.
 */
#include "kit/wire/message_framing.h"

#include "kit/wire/wire_reader.h"
#include "platform/bytes/byte_order.h"

namespace qm::wire {

Expected<coding::Bytes, FramingFailure> MessageFraming::encode(const WireMessage& message) {
    auto json = message.encode();
    if (!json) return unexpected(FramingFailure(json.error()));
    auto size = static_cast<std::int64_t>(json->size());
    // Checked before the cast below, so the length always fits its 32-bit prefix.
    if (size > maxPayload) return unexpected(FramingFailure(FramingError::payloadTooLarge(size)));
    coding::Bytes out;
    out.reserve(4 + json->size());
    put32(out, static_cast<std::uint32_t>(size));
    out.insert(out.end(), json->begin(), json->end());
    return out;
}

Expected<std::vector<WireMessage>, FramingFailure> MessageDecoder::feed(coding::ByteView bytes) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    std::vector<WireMessage> out;
    std::size_t consumed = 0;
    auto keepFrom = [&](std::size_t start) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start));
    };
    while (buffer_.size() - consumed >= 4) {
        const std::uint8_t* p = buffer_.data() + consumed;
        std::uint32_t length = qm::bytes::be32(p);
        if (length > static_cast<std::uint64_t>(MessageFraming::maxPayload)) {
            keepFrom(consumed);
            return unexpected(FramingFailure(FramingError::payloadTooLarge(length)));
        }
        // The loop condition guarantees four bytes, so the subtraction cannot wrap. With 20 bytes
        // buffered and a first length of 10, consumed becomes 14; if the next length is 5, only 2
        // payload bytes are present and those last 6 bytes stay.
        if (buffer_.size() - consumed - 4 < length) break;
        auto message = WireMessage::decode(coding::ByteView(p + 4, length));
        if (!message) {
            keepFrom(consumed);
            return unexpected(FramingFailure(message.error()));
        }
        out.push_back(std::move(*message));
        consumed += 4 + length;
    }
    keepFrom(consumed);
    return out;
}

}  // namespace qm::wire
