#include "host/linking/grant_exchange/permission_summary.h"

#include <utility>
#include <vector>

namespace qm::host {

std::string permissionSummary(const wire::DevicePermissions& p) {
    const std::pair<bool, const char*> flags[] = {{p.screen(), "Screen"},   {p.control(), "Control"},
                                                  {p.clipboard(), "Clipboard"}, {p.files(), "Files"},
                                                  {p.audio(), "Audio"},     {p.console(), "Terminal"},
                                                  {p.privateNetwork(), "VPN"}};
    std::string allowed, refused;
    for (const auto& [on, name] : flags) {
        std::string& list = on ? allowed : refused;
        if (!list.empty()) list += ", ";
        list += name;
    }
    std::string text;
    if (!allowed.empty()) text = "Allows: " + allowed;
    if (!refused.empty()) text += (text.empty() ? "" : "\n") + std::string("Not allowed: ") + refused;
    return text;
}

}  // namespace qm::host
