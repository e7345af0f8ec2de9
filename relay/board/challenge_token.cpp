/*
 * Issues and checks signed tokens without storing them. Issuing packs the expiry and random bytes,
 * appends a truncated MAC and encodes the whole; checking decodes, compares the MAC and only then
 * trusts the expiry. The overloads taking raw key bytes build the HMAC key on each call.
 */
#include "relay/board/challenge_token.h"

#include <algorithm>
#include <span>

namespace qm::relay::board {

namespace {

constexpr std::size_t signed_bytes = 16;
constexpr std::size_t token_bytes = 32;

crypto::HmacSha256Key keyed(const ChallengeKey& key) { return crypto::HmacSha256Key(crypto::ByteView(key.data(), key.size())); }

// Random bytes for tokens, drawn from the system a few thousand at a time rather than once a
// token: each thread holds its own.
void random_part(std::span<std::uint8_t> out) {
    thread_local std::array<std::uint8_t, 4096> pool{};
    // Starting at the pool's end makes a thread's first call fill it before handing out a byte.
    thread_local std::size_t used = pool.size();
    // A remainder too short for the request is dropped: at 12 bytes a token, 341 tokens use 4092
    // bytes and the next one refills. A request must not exceed the pool's 4096 bytes.
    if (pool.size() - used < out.size()) {
        crypto::random_bytes(pool);
        used = 0;
    }
    std::copy_n(pool.begin() + static_cast<std::ptrdiff_t>(used), out.size(), out.begin());
    // What was handed out is not kept.
    std::fill_n(pool.begin() + static_cast<std::ptrdiff_t>(used), out.size(), std::uint8_t{0});
    used += out.size();
}

}  // namespace

std::string issue_challenge(const ChallengeKey& key, std::int64_t expires) { return issue_challenge(keyed(key), expires); }

std::string issue_challenge(const crypto::HmacSha256Key& key, std::int64_t expires) {
    std::array<std::uint8_t, token_bytes> token{};
    const auto at = static_cast<std::uint32_t>(expires);
    token[0] = static_cast<std::uint8_t>(at >> 24);
    token[1] = static_cast<std::uint8_t>(at >> 16);
    token[2] = static_cast<std::uint8_t>(at >> 8);
    token[3] = static_cast<std::uint8_t>(at);
    random_part(std::span<std::uint8_t>(token.data() + 4, 12));
    const auto mac = key.mac(crypto::ByteView(token.data(), signed_bytes));
    std::copy(mac.begin(), mac.begin() + 16, token.begin() + signed_bytes);
    return crypto::base64url_encode(crypto::ByteView(token.data(), token.size()));
}

std::optional<std::int64_t> check_challenge(const ChallengeKey& key, std::string_view token, std::int64_t now,
                                            std::int64_t lifetime) {
    return check_challenge(keyed(key), token, now, lifetime);
}

std::optional<std::int64_t> check_challenge(const crypto::HmacSha256Key& key, std::string_view token,
                                            std::int64_t now, std::int64_t lifetime) {
    std::array<std::uint8_t, token_bytes> bytes{};
    if (token.size() != 43 || !crypto::base64url_decode_to(token, bytes)) return std::nullopt;
    const auto mac = key.mac(crypto::ByteView(bytes.data(), signed_bytes));
    if (!crypto::equal_constant_time(crypto::ByteView(mac.data(), 16), crypto::ByteView(bytes.data() + signed_bytes, 16)))
        return std::nullopt;
    // The first byte is widened before its shift, since as an int a value of 128 or more would
    // reach the sign bit. Bytes 0, 0, 1, 2 give 258.
    const std::int64_t expires = static_cast<std::int64_t>(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
    // Both ends are included: with now 1000 and lifetime 60, expiries 1000 to 1060 pass.
    if (expires < now || expires > now + lifetime) return std::nullopt;
    return expires;
}

std::uint64_t challenge_fingerprint(std::string_view token) {
    const auto digest = crypto::sha256(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()));
    std::uint64_t out = 0;
    for (int i = 0; i < 8; ++i) out = out << 8 | digest[i];
    return out;
}

}  // namespace qm::relay::board
