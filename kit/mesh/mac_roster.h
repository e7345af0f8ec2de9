// What one linked computer tells another about the other computers it is linked with: a format
// version and one card per computer. Answered on TCP 47110 inside the private network and read
// back with its size limit; the receiver takes only cleaned cards (mesh::MacCard). Pure values
// and functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "kit/coding/expected.h"
#include "kit/coding/json_coding.h"
#include "kit/wire/mesh_types.h"
#include "kit/reach/rendezvous_error.h"

namespace qm::reach {

struct MacRoster {
    static constexpr std::uint16_t port = 47110;
    static constexpr std::size_t maxBytes = 65536;
    static constexpr std::size_t maxMacs = 64;

    int version = 1;
    std::vector<mesh::MeshPeer> macs;

    MacRoster() = default;
    explicit MacRoster(std::vector<mesh::MeshPeer> cards) : macs(std::move(cards)) {}

    // The roster for the computer with key `requester`: the linked computers in their order
    // without the requester, at most 64, each card whole.
    static MacRoster answer(const std::vector<mesh::MeshPeer>& linked, std::span<const std::uint8_t> requester);

    // Compact JSON {"version":1,"macs":[...]}.
    coding::Bytes encoded() const;

    using DecodeError = std::variant<RendezvousError, coding::CodingError>;
    // More than 65,536 bytes or a version other than 1: badRecord; JSON that does not read: the
    // reader's error.
    static Expected<MacRoster, DecodeError> decode(std::span<const std::uint8_t> bytes);

    // The cards this computer takes from the roster `sender` sent: the first 64 cleaned, without
    // the sender, this computer and repeated keys.
    std::vector<mesh::MeshPeer> accepted(std::span<const std::uint8_t> sender,
                                         const std::optional<std::vector<std::uint8_t>>& selfKey) const;

    static constexpr std::string_view codingName = "MacRoster";
    static constexpr auto codingFields() {
        using Self = MacRoster;
        return coding::fieldList(QM_FIELD("version", version), QM_FIELD("macs", macs));
    }
    QM_RECORD_EQUALITY(MacRoster)
};

}  // namespace qm::reach
