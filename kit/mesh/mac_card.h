// A computer's card as another computer or the owner's account passes it on: what of it is
// taken. Pure; any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kit/wire/mesh_types.h"

namespace qm::mesh {

struct MacCard {
    // The peer as taken: a 32-byte key and a name of 1 to 256 UTF-8 bytes without control
    // and format
    // characters; not a lighthouse, no candidates, and the endpoint only as `endpoint` gives it.
    static std::optional<MeshPeer> accepted(const MeshPeer& card);
    // "a.b.c.d:port" for an IPv4 host outside 0/8, 127/8, 10.77/16, 169.254/16 and 224/3 and
    // above, with a port of at least 1024; nothing otherwise.
    static std::optional<std::string> endpoint(const std::optional<std::string>& advertised);
    // The first 64 cards of a roster through `accepted`, without the sender's key, the own key
    // and keys already taken, in roster order.
    static std::vector<MeshPeer> acceptedRoster(const std::vector<MeshPeer>& macs, std::span<const std::uint8_t> sender,
                                                const std::optional<std::vector<std::uint8_t>>& selfKey);
};

}  // namespace qm::mesh
