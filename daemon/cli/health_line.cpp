/*
 * Turns one status entry and the configured peers into two display texts: it repacks both into the
 * types of core/health, lets that choose the words and moves the result out, keeping nothing
 * between calls.
 */
#include "daemon/cli/health_line.h"

#include <vector>

#include "core/health/line.h"

namespace quillmered::cli {

namespace qh = quillmere_net::health;

std::string shown_name(std::string_view name) { return qh::shown_name(name); }

HealthLine health_line(const quillmere_net::daemon::PeerStatus& entry,
                       const quillmere_net::daemon::DaemonConfig& config) {
    // The status entry carries its own copy of the health record; core/health reads its own.
    std::optional<qh::Health> health;
    if (entry.health) health = qh::Health{entry.health->route, entry.health->through, entry.health->hint};

    std::vector<qh::KnownDevice> devices;
    devices.reserve(config.peers.size());
    for (const auto& p : config.peers) devices.push_back({p.public_key, p.name});

    // The pointer to the local record is needed only during this call; null stands for an entry
    // without one.
    auto line = qh::line({entry.name, entry.path, health ? &*health : nullptr}, devices);
    return {std::move(line.route_text), std::move(line.hint_text)};
}

}  // namespace quillmered::cli
