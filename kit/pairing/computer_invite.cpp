/*
 * Turns an invite into text that can be passed to another computer, and turns such text back into
 * an invite. text() and parse() are inverse paths through JSON, Base64 and a fixed prefix, with
 * parse() refusing anything malformed or out of date. room() hashes a label and the secret, so
 * both holders of an invite derive the same relay room.
 */
#include "kit/pairing/computer_invite.h"

#include <cmath>

#include "constants/relay_labels.h"
#include "kit/coding/base64.h"
#include "platform/crypto/crypto.h"

namespace qm::pairing {

std::string ComputerInvite::text() const {
    auto json = coding::encode(*this);
    if (!json) return std::string(prefix);
    // "/" occurs only inside strings in JSON, so every one can be written escaped.
    std::string escaped;
    escaped.reserve(json->size() + 8);
    for (auto c : *json) {
        if (c == '/') escaped.push_back('\\');
        escaped.push_back(static_cast<char>(c));
    }
    return std::string(prefix) +
           coding::base64Encode({reinterpret_cast<const std::uint8_t*>(escaped.data()), escaped.size()});
}

std::optional<ComputerInvite> ComputerInvite::parse(std::string_view text) { return parse(text, coding::Date::now()); }

std::optional<ComputerInvite> ComputerInvite::parse(std::string_view text, coding::Date now) {
    if (!text.starts_with(prefix)) return std::nullopt;
    if (text.size() >= textLimit) return std::nullopt;
    auto json = coding::base64Decode(text.substr(prefix.size()));
    if (!json) return std::nullopt;
    auto invite = coding::decode<ComputerInvite>(*json);
    if (!invite) return std::nullopt;
    if (invite->secret.size() != 32 || invite->host.size() != 32) return std::nullopt;
    if (invite->port == 0) return std::nullopt;
    const double ahead = invite->expires.secondsSinceReference - now.secondsSinceReference;
    // Written as a negated range test so that a NaN difference is refused too. An expiry 600 s
    // ahead passes, one 602 s ahead or already past does not.
    if (!(ahead >= 0 && ahead <= longestAhead)) return std::nullopt;
    return std::move(*invite);
}

std::array<std::uint8_t, 32> ComputerInvite::room() const {
    const auto label = constants::computer_invite_relay_label;
    std::vector<std::uint8_t> input(label.begin(), label.end());
    input.insert(input.end(), secret.begin(), secret.end());
    return crypto::sha256(input);
}

}  // namespace qm::pairing
