/*
 * Writes and reads the join code: text() puts the board key before the network key, and parse()
 * splits the decoded bytes in that same order.
 */
#include "kit/rendezvous/account_join_code.h"

#include <cctype>

#include "platform/crypto/crypto.h"

namespace qm::rendezvous {

std::optional<AccountJoinCode> AccountJoinCode::parse(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    if (!text.starts_with(prefix)) return std::nullopt;
    auto both = crypto::base64url_decode(text.substr(prefix.size()));
    // 64 bytes make 86 characters of unpadded Base64, so a whole code has 106: 20 of prefix and 86
    // of keys.
    if (!both || both->size() != 2 * PresenceSecret::size) return std::nullopt;
    const ByteView bytes(*both);
    auto board = PresenceSecret::make(bytes.first(PresenceSecret::size));
    auto key = PresenceSecret::make(bytes.last(PresenceSecret::size));
    // Wiped before the two results are checked, so that the buffer is cleared on both ways out
    // below.
    crypto::wipe(both->data(), both->size());
    if (!board || !key) return std::nullopt;
    return AccountJoinCode{std::move(*board), std::move(*key)};
}

std::string AccountJoinCode::text() const {
    Bytes both(board.raw());
    both.insert(both.end(), key.raw().begin(), key.raw().end());
    auto out = std::string(prefix) + crypto::base64url_encode(both);
    crypto::wipe(both.data(), both.size());
    return out;
}

}  // namespace qm::rendezvous
