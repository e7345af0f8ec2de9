// The note board's zone tickets: once a request has proved a zone with its key's signature, the
// board answers with a ticket for that zone, which later requests may carry instead of a proof,
// so that opening the zone costs an HMAC rather than an Ed25519 verification. A ticket is the
// board's own MAC over the zone, its expiry and the key ring it was made under; the ticket key
// and the ring's id are derived from the key that signs the board's challenges, so every relay
// that accepts a challenge (all relays on one PostgreSQL database) accepts a ticket, and no
// other relay does. 28 bytes, as 38 unpadded URL-safe Base64 characters: the ring's id (8), the
// expiry (4, seconds since the Unix epoch, big-endian) and the first 16 bytes of the
// HMAC-SHA256, under the ticket key, of the zone, the expiry and the ring's id. A ticket opens
// its zone for anyone who holds it until it expires (a bearer token); the request that carries
// it still needs a fresh challenge, used once. Values and pure functions; any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/crypto/crypto.h"
#include "relay/board/board_protocol.h"
#include "relay/board/challenge_token.h"

namespace qm::relay::board {

// How long a ticket opens its zone: one proof per zone every five minutes, where a host asks
// every few seconds (its knock polls are 6 s apart), so that proofs cost a fiftieth of what
// they did, and a ticket taken from its holder gives its zone for no longer than that.
inline constexpr std::chrono::seconds ticket_lifetime{300};
inline constexpr std::size_t ticket_text_size = 38;

struct TicketKey {
    std::array<std::uint8_t, 32> mac{};
    std::array<std::uint8_t, 8> ring{};
    // `mac` ready to sign.
    crypto::HmacSha256Key keyed{};
};

// The ticket key of the ring whose challenges `root` signs.
TicketKey ticket_key(const ChallengeKey& root);

std::string issue_ticket(const TicketKey& key, const ZoneId& zone, std::int64_t expires);

enum class TicketCheck {
    valid,
    malformed,   // not 38 characters of URL-safe Base64
    other_ring,  // made under another key ring (another database, or a relay that started again)
    forged,      // its MAC does not hold for this zone: another zone's, or altered
    expired,
};
TicketCheck check_ticket(const TicketKey& key, const ZoneId& zone, std::string_view ticket, std::int64_t now);

}  // namespace qm::relay::board
