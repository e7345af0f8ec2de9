/*
 * Issues and checks tickets without storing any of them. One root key yields a MAC key and a ring
 * id; issuing writes the ring id, the expiry and a shortened MAC, and checking recomputes that MAC
 * from the caller's zone and the ticket's own first 12 bytes. The zone is not carried in the
 * ticket, so the caller must name it.
 */
#include "relay/board/zone_ticket.h"

#include <algorithm>

#include "platform/crypto/crypto.h"

namespace qm::relay::board {

namespace {

constexpr std::string_view mac_label = "quillmere-board-ticket-key-v1";
constexpr std::string_view ring_label = "quillmere-board-key-ring-v1";
constexpr std::size_t ticket_bytes = 28;
constexpr std::size_t mac_bytes = 16;

crypto::ByteView view(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The ring's id and the expiry, as the ticket starts.
std::array<std::uint8_t, 12> head_of(const TicketKey& key, std::int64_t expires) {
    std::array<std::uint8_t, 12> head{};
    std::copy(key.ring.begin(), key.ring.end(), head.begin());
    const auto at = static_cast<std::uint32_t>(expires);
    head[8] = static_cast<std::uint8_t>(at >> 24);
    head[9] = static_cast<std::uint8_t>(at >> 16);
    head[10] = static_cast<std::uint8_t>(at >> 8);
    head[11] = static_cast<std::uint8_t>(at);
    return head;
}

crypto::Digest32 mac_of(const TicketKey& key, const ZoneId& zone, const std::uint8_t* head) {
    std::array<std::uint8_t, 32 + 12> signed_part{};
    std::copy(zone.begin(), zone.end(), signed_part.begin());
    // These 12 bytes come from head_of when issuing and from the decoded ticket when checking, so
    // a changed expiry gives another MAC.
    std::copy(head, head + 12, signed_part.begin() + 32);
    return key.keyed.mac(crypto::ByteView(signed_part.data(), signed_part.size()));
}

}  // namespace

TicketKey ticket_key(const ChallengeKey& root) {
    const crypto::ByteView secret(root.data(), root.size());
    TicketKey key;
    // Separate labels keep the two values independent: the ring id is readable in each ticket and
    // must not give away the MAC key.
    key.mac = crypto::hmac_sha256(secret, view(mac_label));
    const auto ring = crypto::hmac_sha256(secret, view(ring_label));
    std::copy(ring.begin(), ring.begin() + key.ring.size(), key.ring.begin());
    key.keyed = crypto::HmacSha256Key(crypto::ByteView(key.mac.data(), key.mac.size()));
    return key;
}

std::string issue_ticket(const TicketKey& key, const ZoneId& zone, std::int64_t expires) {
    std::array<std::uint8_t, ticket_bytes> ticket{};
    const auto head = head_of(key, expires);
    std::copy(head.begin(), head.end(), ticket.begin());
    const auto mac = mac_of(key, zone, head.data());
    std::copy(mac.begin(), mac.begin() + mac_bytes, ticket.begin() + head.size());
    return crypto::base64url_encode(crypto::ByteView(ticket.data(), ticket.size()));
}

TicketCheck check_ticket(const TicketKey& key, const ZoneId& zone, std::string_view ticket, std::int64_t now) {
    std::array<std::uint8_t, ticket_bytes> bytes{};
    if (ticket.size() != ticket_text_size || !crypto::base64url_decode_to(ticket, bytes)) return TicketCheck::malformed;
    // Compared before the MAC, since a ticket of another ring would fail that too and be reported
    // as forged.
    if (!std::equal(key.ring.begin(), key.ring.end(), bytes.begin())) return TicketCheck::other_ring;
    const auto mac = mac_of(key, zone, bytes.data());
    if (!crypto::equal_constant_time(crypto::ByteView(mac.data(), mac_bytes),
                                     crypto::ByteView(bytes.data() + 12, mac_bytes)))
        return TicketCheck::forged;
    // Read only once the MAC holds. The top byte is widened before its shift, as 0x80 or more
    // would not fit a 32-bit int. A ticket expiring at 1000 is still valid at 1000 and expired at
    // 1001.
    const std::int64_t expires = static_cast<std::int64_t>(bytes[8]) << 24 | bytes[9] << 16 | bytes[10] << 8 | bytes[11];
    return expires < now ? TicketCheck::expired : TicketCheck::valid;
}

}  // namespace qm::relay::board
