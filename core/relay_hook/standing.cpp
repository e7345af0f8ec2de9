#include "core/relay_hook/standing.h"

namespace quillmere_net::relay_hook {

offsite::StandingConfig standing_config(const daemon::DaemonConfig& acting) {
    offsite::StandingConfig out;
    out.relay_allowed = acting.relay_allowed;
    out.relay_url = acting.relay_url;
    for (const auto& peer : acting.peers) out.peers.push_back({peer.public_key, peer.offsite});
    return out;
}

}  // namespace quillmere_net::relay_hook
