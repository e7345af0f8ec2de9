// The note board's challenges: a challenge is the board's own signed, timed token, so giving
// one costs no database write, and any relay holding the same key accepts it (relays on one
// PostgreSQL database share the key through it). 32 bytes, as 43 unpadded URL-safe Base64
// characters: the expiry (4 bytes, seconds since the Unix epoch, big-endian), 12 random bytes,
// and the first 16 bytes of the HMAC-SHA256 of those 16 under the key. That a token is used
// only once is the ledger's business (board.h). Values and pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto/crypto.h"

namespace qm::relay::board {

using ChallengeKey = std::array<std::uint8_t, 32>;

// A new token that expires at `expires`, from 12 fresh random bytes.
std::string issue_challenge(const ChallengeKey& key, std::int64_t expires);
// The same under the key made ready once (crypto::HmacSha256Key of the key's bytes).
std::string issue_challenge(const crypto::HmacSha256Key& key, std::int64_t expires);
// The token's expiry when the key signed it and it has not expired at `now`; nothing for any
// other text (a token valid for longer than `lifetime` from now is not one of ours either).
std::optional<std::int64_t> check_challenge(const ChallengeKey& key, std::string_view token, std::int64_t now,
                                            std::int64_t lifetime);
std::optional<std::int64_t> check_challenge(const crypto::HmacSha256Key& key, std::string_view token,
                                            std::int64_t now, std::int64_t lifetime);
// What the single-use ledger keeps of a token: its random part and signature fold into one
// number (two tokens share one only by chance, one in 2^64).
std::uint64_t challenge_fingerprint(std::string_view token);

}  // namespace qm::relay::board
