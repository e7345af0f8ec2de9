/*
 * Turns the NAT kind into an outlook: a mapping that is the same for every peer gives likely, one
 * that varies by destination gives blocked.
 */
#include "kit/reach/hole_punching.h"

namespace qm::reach::HolePunching {

Outlook outlook(bool noteBoard, const std::optional<std::string>& natKind) {
    if (!noteBoard || !natKind) return {};
    if (*natKind == "open" || *natKind == "endpoint-independent") return {Outlook::Case::likely, {}};
    if (*natKind == "address-dependent" || *natKind == "symmetric") {
        return {Outlook::Case::blocked, std::string(blockedReason)};
    }
    return {};
}

}  // namespace qm::reach::HolePunching
