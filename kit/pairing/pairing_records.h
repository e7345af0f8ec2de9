// Pairing and roster values used by the session protocol: the invite identifier check, a phone
// invite's address form, and the signed device roster records that travel in deviceList (the
// comparison code is in pairing_code.h). Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/coding/json_coding.h"

namespace qm::pairing {

struct InviteLedger {
    // Exactly 16 characters, each 0-9 or a-f. Checks the form only.
    static bool isValidID(std::string_view id);
};

struct PairingInvite {
    std::string macName;
    std::vector<std::uint8_t> macKey;    // the Mac's 32-byte Ed25519 public key
    std::vector<std::string> addresses;  // host:port, IPv6 hosts in brackets; first preferred

    // "host:port" or "[v6]:port" into host and port 1-65535; anything else gives nothing.
    static std::optional<std::pair<std::string, std::uint16_t>> splitAddress(std::string_view address);
};

struct DeviceRoster {
    struct Signed {
        std::vector<std::uint8_t> payload;
        std::vector<std::uint8_t> signature;

        static constexpr std::string_view codingName = "Signed";
        static constexpr auto codingFields() {
            using Self = Signed;
            return std::tuple{QM_FIELD("payload", payload), QM_FIELD("signature", signature)};
        }
        QM_RECORD_EQUALITY(Signed)
    };

    struct Rotation {
        std::vector<std::uint8_t> from;
        std::vector<std::uint8_t> to;
        std::vector<std::uint8_t> signature;

        static constexpr std::string_view codingName = "Rotation";
        static constexpr auto codingFields() {
            using Self = Rotation;
            return std::tuple{QM_FIELD("from", from), QM_FIELD("to", to), QM_FIELD("signature", signature)};
        }
        QM_RECORD_EQUALITY(Rotation)
    };

    struct Offer {
        std::vector<std::uint8_t> root;
        Signed base;
        std::vector<Rotation> rotations;
        std::vector<Signed> members;
        std::vector<Signed> cards;

        static constexpr std::string_view codingName = "Offer";
        static constexpr auto codingFields() {
            using Self = Offer;
            return std::tuple{QM_FIELD("root", root), QM_FIELD("base", base), QM_FIELD("rotations", rotations),
                              QM_FIELD("members", members), QM_FIELD("cards", cards)};
        }
        QM_RECORD_EQUALITY(Offer)
    };
};

}  // namespace qm::pairing
