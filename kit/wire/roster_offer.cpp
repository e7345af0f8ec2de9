/*
 * Compares two roster offers through sets, so the order and repetition of member or card
 * statements make no difference.
 */
#include "kit/wire/roster_offer.h"

#include <set>

namespace qm::pairing {

bool operator==(const RosterOffer& a, const RosterOffer& b) {
    auto asSet = [](const std::vector<RosterSigned>& list) {
        return std::set<RosterSigned>(list.begin(), list.end());
    };
    return a.root == b.root && a.base == b.base && asSet(a.members) == asSet(b.members) &&
           asSet(a.cards) == asSet(b.cards);
}

}  // namespace qm::pairing
