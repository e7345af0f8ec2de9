#include "kit/mesh/mac_card.h"

#include "kit/mesh/callable_address.h"
#include "kit/text/text_rules.h"

#include <algorithm>

namespace qm::mesh {

std::optional<MeshPeer> MacCard::accepted(const MeshPeer& card) {
    if (card.publicKey.size() != 32) return std::nullopt;
    if (card.name.empty() || card.name.size() > 256) return std::nullopt;
    // No controls and no format characters (zero-width joiners, soft hyphens, direction marks).
    const auto points = text::codePoints(card.name);
    if (!points) return std::nullopt;
    for (char32_t c : *points)
        if (text::isControlOrFormat(c)) return std::nullopt;
    return MeshPeer{card.name, card.publicKey, false, endpoint(card.endpoint), std::nullopt, std::nullopt};
}

std::optional<std::string> MacCard::endpoint(const std::optional<std::string>& advertised) {
    if (!advertised || advertised->empty() || advertised->front() == '[') return std::nullopt;
    const auto colon = advertised->rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    const auto port = std::string_view(*advertised).substr(colon + 1);
    unsigned value = 0;
    if (port.empty() || port.size() > 5) return std::nullopt;
    for (char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + unsigned(c - '0');
    }
    if (value < 1024 || value > 65535) return std::nullopt;
    // The same literal and range rules as a knock, which cover these ranges; IPv4 only.
    const auto canonical = CallableAddress::canonical(*advertised);
    if (!canonical || canonical->front() == '[') return std::nullopt;
    return canonical;
}

std::vector<MeshPeer> MacCard::acceptedRoster(const std::vector<MeshPeer>& macs, std::span<const std::uint8_t> sender,
                                              const std::optional<std::vector<std::uint8_t>>& selfKey) {
    std::vector<MeshPeer> out;
    const std::size_t count = std::min<std::size_t>(macs.size(), 64);
    for (std::size_t i = 0; i < count; ++i) {
        auto peer = accepted(macs[i]);
        if (!peer) continue;
        if (std::equal(peer->publicKey.begin(), peer->publicKey.end(), sender.begin(), sender.end())) continue;
        if (selfKey && peer->publicKey == *selfKey) continue;
        if (std::any_of(out.begin(), out.end(), [&](const MeshPeer& p) { return p.publicKey == peer->publicKey; }))
            continue;
        out.push_back(std::move(*peer));
    }
    return out;
}

}  // namespace qm::mesh
