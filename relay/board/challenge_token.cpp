#include "relay/board/challenge_token.h"

#include "platform/crypto/crypto.h"

namespace qm::relay::board {

namespace {

constexpr std::size_t signed_bytes = 16;
constexpr std::size_t token_bytes = 32;

crypto::Digest32 mac_of(const ChallengeKey& key, const std::uint8_t* data) {
    return crypto::hmac_sha256(crypto::ByteView(key.data(), key.size()), crypto::ByteView(data, signed_bytes));
}

}  // namespace

std::string issue_challenge(const ChallengeKey& key, std::int64_t expires) {
    std::array<std::uint8_t, token_bytes> token{};
    const auto at = static_cast<std::uint32_t>(expires);
    token[0] = static_cast<std::uint8_t>(at >> 24);
    token[1] = static_cast<std::uint8_t>(at >> 16);
    token[2] = static_cast<std::uint8_t>(at >> 8);
    token[3] = static_cast<std::uint8_t>(at);
    crypto::random_bytes(std::span<std::uint8_t>(token.data() + 4, 12));
    const auto mac = mac_of(key, token.data());
    std::copy(mac.begin(), mac.begin() + 16, token.begin() + signed_bytes);
    return crypto::base64url_encode(crypto::ByteView(token.data(), token.size()));
}

std::optional<std::int64_t> check_challenge(const ChallengeKey& key, std::string_view token, std::int64_t now,
                                            std::int64_t lifetime) {
    if (token.size() != 43) return std::nullopt;
    const auto bytes = crypto::base64url_decode(token);
    if (!bytes || bytes->size() != token_bytes) return std::nullopt;
    const auto mac = mac_of(key, bytes->data());
    if (!crypto::equal_constant_time(crypto::ByteView(mac.data(), 16), crypto::ByteView(bytes->data() + signed_bytes, 16)))
        return std::nullopt;
    const std::int64_t expires = static_cast<std::int64_t>((*bytes)[0]) << 24 | (*bytes)[1] << 16 | (*bytes)[2] << 8 |
                                 (*bytes)[3];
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
