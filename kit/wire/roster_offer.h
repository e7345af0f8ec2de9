// The signed device roster as the device-list message carries it: the offer (root key, signed
// base, key rotations, signed member and card statements) and its signed parts. DeviceRoster
// (kit/pairing/device_roster.h) names them DeviceRoster::Offer, ::Signed and ::Rotation, and
// checks and merges them. Plain values; any thread.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <vector>

#include "kit/coding/json_coding.h"

namespace qm::pairing {

using RosterBytes = std::vector<std::uint8_t>;

struct RosterSigned {
    RosterBytes payload;
    RosterBytes signature;

    static constexpr std::string_view codingName = "Signed";
    static constexpr auto codingFields() {
        using Self = RosterSigned;
        return coding::fieldList(QM_FIELD("payload", payload), QM_FIELD("signature", signature));
    }
    QM_RECORD_EQUALITY(RosterSigned)
    friend auto operator<=>(const RosterSigned& a, const RosterSigned& b) {
        return std::tie(a.payload, a.signature) <=> std::tie(b.payload, b.signature);
    }
};

struct RosterRotation {
    RosterBytes from;
    RosterBytes to;
    RosterBytes signature;

    static constexpr std::string_view codingName = "Rotation";
    static constexpr auto codingFields() {
        using Self = RosterRotation;
        return coding::fieldList(QM_FIELD("from", from), QM_FIELD("to", to), QM_FIELD("signature", signature));
    }
    QM_RECORD_EQUALITY(RosterRotation)
};

struct RosterOffer {
    RosterBytes root;
    RosterSigned base;
    std::vector<RosterRotation> rotations;
    std::vector<RosterSigned> members;
    std::vector<RosterSigned> cards;

    static constexpr std::string_view codingName = "Offer";
    static constexpr auto codingFields() {
        using Self = RosterOffer;
        return coding::fieldList(QM_FIELD("root", root), QM_FIELD("base", base), QM_FIELD("rotations", rotations),
                                 QM_FIELD("members", members), QM_FIELD("cards", cards));
    }
    // Roots and bases equal, members and cards equal as sets; rotations are not compared.
    friend bool operator==(const RosterOffer& a, const RosterOffer& b);
};

}  // namespace qm::pairing

// Offers that are equal (same root and base, the same statements in any order) hash alike.
template <>
struct std::hash<qm::pairing::RosterOffer> {
    std::size_t operator()(const qm::pairing::RosterOffer& offer) const {
        std::size_t seed = 0;
        qm::coding::hashValue(seed, offer.root);
        qm::coding::hashValue(seed, offer.base.payload);
        qm::coding::hashValue(seed, offer.base.signature);
        return seed;
    }
};
