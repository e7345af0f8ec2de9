/*
 * Sorts a datagram by its type word and length, then reads the index naming the receiving session.
 * receiver_index() runs classify() itself, so its fixed-offset reads stay inside the datagram.
 */
#include "core/wg/messages.h"

#include "platform/bytes/byte_order.h"

namespace quillmere_net::wg {

std::optional<MessageType> classify(std::span<const std::uint8_t> d) {
    if (d.size() < 4) return std::nullopt;
    // The type is a little-endian u32, so the three reserved bytes must be zero.
    switch (qm::bytes::le32(d.data())) {
        case 1:
            if (d.size() == initiation_size) return MessageType::initiation;
            break;
        case 2:
            if (d.size() == response_size) return MessageType::response;
            break;
        case 3:
            if (d.size() == cookie_reply_size) return MessageType::cookie_reply;
            break;
        case 4:
            // Only transport varies in length: 32 bytes, a 16-byte header plus a 16-byte tag, is
            // the empty payload.
            if (d.size() >= keepalive_size) return MessageType::transport;
            break;
        default:
            break;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> receiver_index(std::span<const std::uint8_t> d) {
    const auto type = classify(d);
    if (!type) return std::nullopt;
    switch (*type) {
        case MessageType::initiation:
            return std::nullopt;
        case MessageType::response:
            return qm::bytes::le32(d.data() + response_field::receiver);
        case MessageType::cookie_reply:
        case MessageType::transport:
            // Both kinds hold the receiver right after the type word; a response has its sender
            // there and the receiver at 8.
            return qm::bytes::le32(d.data() + 4);
    }
    return std::nullopt;
}

}  // namespace quillmere_net::wg
