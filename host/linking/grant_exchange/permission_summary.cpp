#include "host/linking/grant_exchange/permission_summary.h"

#include "host/wording/rights.h"

namespace qm::host {

std::string permissionSummary(const wire::DevicePermissions& p) {
    const std::string allowed = wording::rightNouns(p, true), refused = wording::rightNouns(p, false);
    std::string text;
    if (!allowed.empty()) text = "Allows: " + allowed;
    if (!refused.empty()) text += (text.empty() ? "" : "\n") + std::string("Not allowed: ") + refused;
    return text;
}

}  // namespace qm::host
