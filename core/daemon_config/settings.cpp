#include "core/daemon_config/settings.h"

#include <algorithm>

#include "core/grants/token.h"
#include "core/keys/key_text.h"

namespace quillmere_net::daemon {

std::array<std::uint8_t, 4> overlay_ipv4(const Key32& key) {
    std::uint8_t last = static_cast<std::uint8_t>(key[1] + 1);
    if (key[1] == 254) last = 1;
    if (key[1] == 255) last = 2;
    return {10, 77, key[0], last};
}

config::NodeConfig node_config(const DaemonConfig& c, const keys::NodeKey& key, const json::SocketAddress& listen) {
    config::NodeConfig n;
    n.private_key = keys::NodeKey(key.bytes());
    n.listen = listen;
    n.lighthouse = c.lighthouse;
    n.candidacy.score = c.score;
    n.candidacy.role = c.role == "never"      ? config::Role::never
                       : c.role == "overseer" ? config::Role::overseer
                                              : config::Role::automatic;
    n.candidacy.capable = c.capable;
    for (const std::string& text : c.advertise) {
        if (auto a = json::parse_socket_address(text)) n.advertise.push_back(*a);
    }
    // No user-space streams: nothing in the daemon listens on them, and with them every TCP
    // segment to this machine's overlay IPv4 address would end in the node instead of reaching
    // the tunnel interface and the machine's own services (ssh, for one).
    n.streams.reset();
    n.stun_servers.clear();
    return n;
}

std::optional<PeerSettings> peer_settings(const PeerEntry& p) {
    auto key = keys::unhex32(p.public_key);
    if (!key) return std::nullopt;
    PeerSettings s;
    s.key = *key;
    s.lighthouse = p.lighthouse;
    if (p.endpoint) s.endpoint = json::parse_socket_address(*p.endpoint);
    for (const std::string& rule : p.allow) {
        if (grants::is_port_rule(rule)) s.rules.push_back(rule);
    }
    s.helper = p.helper;
    if (p.reach) {
        s.reach.emplace();
        for (const std::string& text : *p.reach) {
            if (auto k = keys::unhex32(text)) s.reach->push_back(*k);
        }
    }
    s.own = p.own && !p.helper;
    return s;
}

}  // namespace quillmere_net::daemon
