// The one-time invite with which one computer lets another join its private network: where to
// find the inviting computer (an address and port on the local network, or a relay room), the
// key it proves, the secret that redeems the invite and until when it is good. Written as
// "quillmere-computer:1:" followed by the padded Base64 of its JSON; quillmered's join reads the
// same text. Plain value; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/coding/json_coding.h"
#include "kit/wire/mesh_types.h"

namespace qm::pairing {

struct ComputerInvite {
    std::vector<std::uint8_t> host;    // the inviting computer's 32-byte Ed25519 key for this invite
    std::vector<std::uint8_t> secret;  // 32 random bytes; also names the relay room
    coding::Date expires;
    std::optional<std::string> address;  // the first IPv4 network's address, dotted
    std::uint16_t port = 0;              // the one-time listener's TCP port
    bool away = false;
    std::optional<bool> relay;  // written only as true; a reader keeps false apart from absent
    std::optional<mesh::ServiceAnswer> service;

    static constexpr std::string_view prefix = "quillmere-computer:1:";
    // Texts of this many UTF-8 bytes or more are refused before anything is decoded.
    static constexpr std::size_t textLimit = 4096;
    static constexpr double lifetime = 600;
    // How far ahead an expiry may lie: a fresh invite's lifetime and one second of slack.
    static constexpr double longestAhead = 601;
    static constexpr std::string_view invalidText =
        "This computer invite is invalid or expired. Generate a fresh invite on the other computer.";

    // The prefix and the Base64 of the JSON; the prefix alone when the JSON cannot be written
    // (an expiry that is not finite), which no reader takes.
    std::string text() const;
    // The invite of a text exactly as given (callers trim it first), or nothing: the prefix with
    // its case, under 4096 bytes, padded Base64, the JSON form, a 32-byte secret and host, a port
    // other than 0, and an expiry 0 to 601 s after `now`. Every refusal means invalidText.
    static std::optional<ComputerInvite> parse(std::string_view text);
    static std::optional<ComputerInvite> parse(std::string_view text, coding::Date now);

    // The relay room: SHA-256 over the 28-byte computer-invite label and the secret.
    std::array<std::uint8_t, 32> room() const;

    static constexpr std::string_view codingName = "ComputerInvite";
    static constexpr auto codingFields() {
        using Self = ComputerInvite;
        return coding::fieldList(QM_FIELD("host", host), QM_FIELD("secret", secret), QM_FIELD("expires", expires),
                                 QM_FIELD("address", address), QM_FIELD("port", port), QM_FIELD("away", away),
                                 QM_FIELD("relay", relay), QM_FIELD("service", service));
    }
    friend bool operator==(const ComputerInvite&, const ComputerInvite&) = default;
};

}  // namespace qm::pairing
