// The ports of this computer that one linked computer may reach over the private network, as
// the user types them ("22, udp:53, 5900-5910") and as the daemon configuration carries them
// ("tcp:22", "udp:53", "tcp:5900-5910"). An empty list stands for everything. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::mesh {

struct MeshAccessRules {
    // The normal form of one rule ("tcp:22", "any:5900-5910"), or nothing when it is no rule.
    static std::optional<std::string> normalize(std::string_view rule);
    // The rules of a line the user typed, split at commas, spaces and line feeds, each
    // normalized, repeats dropped; nothing when any piece is no rule; empty for a blank text.
    static std::optional<std::vector<std::string>> parse(std::string_view text);
    // One line for showing a rule list: "Everything", or "TCP 22, 5900–5910 · UDP 53".
    static std::string summary(const std::vector<std::string>& rules);
};

}  // namespace qm::mesh
