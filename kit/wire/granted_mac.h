// A Mac that a device has been granted, as the host tells the device about it. Plain value;
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/coding/json_coding.h"

namespace qm::grants {

struct GrantedMac {
    std::string name;
    std::vector<std::uint8_t> hostKey;  // the Mac's 32-byte identity key
    std::vector<std::string> addresses;
    std::vector<std::string> meshCandidates;
    std::optional<bool> ready;
    std::optional<std::vector<std::string>> grants;  // encoded grant tokens: bearer secrets

    // The most grant texts a record holds, a producer puts in and a presenter sends.
    static constexpr std::size_t maxGrants = 8;

    // Within the limits: a valid Ed25519 key, a showable name of 1-256 bytes, at most 16
    // addresses and 8 candidates (each at most 80 bytes, host and port), at least one way in,
    // at most 8 grants of at most 8192 bytes each.
    bool isValid() const;

    // The `id` of the inviteAccepted that answers an accepted presented grant.
    static constexpr std::string_view presentedID = "grant";

    static constexpr std::string_view codingName = "GrantedMac";
    static constexpr auto codingFields() {
        using Self = GrantedMac;
        return coding::fieldList(QM_FIELD("name", name), QM_FIELD("hostKey", hostKey), QM_FIELD("addresses", addresses),
                                 QM_FIELD("meshCandidates", meshCandidates), QM_FIELD("ready", ready),
                                 QM_FIELD("grants", grants));
    }
    QM_RECORD_EQUALITY(GrantedMac)
};

// A name other devices may show: 1 to 256 bytes of UTF-8 without control or format characters.
bool isShowableName(std::string_view name);
// At most 16 addresses of at most 80 bytes that each split into a host and a port.
bool validAddresses(const std::vector<std::string>& addresses);

}  // namespace qm::grants
