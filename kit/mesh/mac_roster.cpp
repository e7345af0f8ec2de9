#include "kit/mesh/mac_roster.h"

#include <algorithm>

#include "kit/mesh/mac_card.h"

namespace qm::reach {

MacRoster MacRoster::answer(const std::vector<mesh::MeshPeer>& linked, std::span<const std::uint8_t> requester) {
    MacRoster roster;
    for (const auto& peer : linked) {
        if (roster.macs.size() == maxMacs) break;
        if (std::ranges::equal(peer.publicKey, requester)) continue;
        roster.macs.push_back(peer);
    }
    return roster;
}

coding::Bytes MacRoster::encoded() const {
    auto bytes = coding::encode(*this);
    return bytes ? std::move(*bytes) : coding::Bytes{};
}

Expected<MacRoster, MacRoster::DecodeError> MacRoster::decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > maxBytes) return unexpected(DecodeError(RendezvousError::badRecord()));
    auto roster = coding::decode<MacRoster>(bytes);
    if (!roster) return unexpected(DecodeError(roster.error()));
    if (roster->version != 1) return unexpected(DecodeError(RendezvousError::badRecord()));
    return std::move(*roster);
}

std::vector<mesh::MeshPeer> MacRoster::accepted(std::span<const std::uint8_t> sender,
                                                const std::optional<std::vector<std::uint8_t>>& selfKey) const {
    return mesh::MacCard::acceptedRoster(macs, sender, selfKey);
}

}  // namespace qm::reach
