/*
 * Builds nodes in layers: one try with a key, repeated tries until both socket families share a
 * port, and a search through other ports when the configured one is taken. The search goes on only
 * after an address_in_use error; any other error ends it and reaches the caller. A running node
 * can also take a changed configuration on its existing sockets, or a newer answer from the
 * person.
 */
#include "daemon/node/build.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "core/keys/key_text.h"

namespace quillmere_net::daemon {

std::uint16_t listen_port(const RunningNode& node) {
    for (bool v6 : {false, true}) {
        if (!node.has_socket(v6)) continue;
        auto a = node.socket_address(v6);
        // The first socket present settles the result: if its address cannot be read, the port is
        // 0 and the other family is not asked.
        return a ? a->port : 0;
    }
    return 0;
}

Pause real_pause() {
    return [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

void add_peers(const std::vector<PeerEntry>& peers, RunningNode& node) {
    for (const PeerEntry& p : peers) {
        // Keys were checked when the configuration was read; one that slipped through is skipped.
        if (auto s = peer_settings(p)) node.add_peer(*s, std::chrono::steady_clock::now());
    }
}

namespace {

json::SocketAddress v4_address(const Ipv4& address, std::uint16_t port) {
    json::SocketAddress a;
    std::copy(address.begin(), address.end(), a.address.begin());
    a.port = port;
    return a;
}

}  // namespace

Built build_node_with_key(const DaemonConfig& config, const keys::NodeKey& key, const Ipv4& address,
                          const NodeMaker& make) {
    Built built = make(node_config(config, key, v4_address(address, config.listen_port)));
    if (built.ok()) add_peers(config.peers, *built.node);
    return built;
}

Built build_node(const DaemonConfig& config, const Ipv4& address, const NodeMaker& make) {
    auto bytes = config.private_key ? keys::unhex32(*config.private_key) : std::nullopt;
    if (!bytes) return {nullptr, {BuildError::Kind::other, "no private_key in config"}};
    const keys::NodeKey key(*bytes);
    // The key object is built from these bytes on the line before, so the local copy can be
    // overwritten only now.
    bytes->fill(0);
    return build_node_with_key(config, key, address, make);
}

Built build_on_one_port(const DaemonConfig& config, const keys::NodeKey& key, const Ipv4& address,
                        const NodeMaker& make) {
    // The key copy lives for the attempts only and is zeroed when dropped.
    const keys::NodeKey attempt_key(key.bytes());
    constexpr int attempts = 20;
    for (int attempt = 1;; ++attempt) {
        Built built = build_node_with_key(config, attempt_key, address, make);
        if (!built.ok()) return built;
        RunningNode& node = *built.node;
        const bool v4 = node.has_socket(false), v6 = node.has_socket(true);
        if (!v4 && !v6) return {nullptr, {BuildError::Kind::other, "no socket"}};
        // The argument asks for IPv6, so this reads the IPv4 address when that socket exists and
        // the IPv6 one otherwise.
        auto first = node.socket_address(!v4);
        if (!first) return {nullptr, {BuildError::Kind::other, "cannot read the local address of the UDP socket"}};
        if (!(v4 && v6)) return built;
        auto second = node.socket_address(true);
        if (!second || second->port == first->port) return built;
        // With a fixed port another try would ask for the same number, so this fails at once. The
        // address_in_use kind is what makes the fallback search move on.
        if (config.listen_port != 0)
            return {nullptr, {BuildError::Kind::address_in_use,
                              "UDP " + std::to_string(config.listen_port) + " is taken for IPv6"}};
        // After the twentieth try a node with two different port numbers is accepted rather than
        // none.
        if (attempt >= attempts) return built;
    }
}

Built build_node_with_fallback_after(const DaemonConfig& config, const keys::NodeKey& key, const Ipv4& address,
                                     bool after, std::uint16_t previous_port, const NodeMaker& make,
                                     const Pause& pause) {
    Built built = build_on_one_port(config, key, address, make);
    if (built.ok() || built.error.kind != BuildError::Kind::address_in_use || config.listen_port == 0) return built;

    std::vector<std::uint16_t> ports;
    auto add = [&](std::uint16_t p) {
        // Keeps the first place of a repeated port: with listen_port 5000 and previous port 5005,
        // 5005 is tried first and not again within the range.
        if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
    };
    if (after && previous_port != 0 && previous_port != config.listen_port) add(previous_port);
    // The counter has 32 bits so that it can pass 65535 and end the loop. From 65530 it adds 65531
    // to 65535; a 16-bit counter would wrap to 0.
    for (std::uint32_t p = config.listen_port + 1u; p <= config.listen_port + 19u && p <= 65535u; ++p)
        add(static_cast<std::uint16_t>(p));
    add(0);

    DaemonConfig attempt = config;
    for (std::uint16_t port : ports) {
        attempt.listen_port = port;
        // The previous node's port may need a moment to be free after it was closed.
        const int tries = after && port == previous_port && port != 0 ? 40 : 1;
        for (int i = 0; i < tries; ++i) {
            if (i > 0) pause(std::chrono::milliseconds(5));
            built = build_on_one_port(attempt, key, address, make);
            if (built.ok() || built.error.kind != BuildError::Kind::address_in_use) return built;
        }
    }
    // Reached when every port was taken; the error is that of the last try, on port 0.
    return built;
}

Built build_node_with_fallback(const DaemonConfig& config, const keys::NodeKey& key, const Ipv4& address,
                               std::uint16_t previous_port, const NodeMaker& make) {
    return build_node_with_fallback_after(config, key, address, false, previous_port, make);
}

void give_answer(const DaemonConfig& config, RunningNode& node, const std::optional<service::Answer>& answer) {
    const auto deciding = person(config, answer);
    if (!deciding) return;
    // An answer that is not newer stops here, so repeated calls with the same one do not tell the
    // devices again.
    if (auto held = node.service_answer(); held && !service::newer(*deciding, *held)) return;
    node.set_service_answer(*deciding);
    node.tell_service(std::chrono::steady_clock::now());
}

bool reload_node(const DaemonConfig& config, RunningNode& node, const keys::NodeKey& key) {
    const bool v6 = !node.has_socket(false);
    if (v6 && !node.has_socket(true)) return false;
    auto local = node.socket_address(v6);
    if (!local) return false;
    // A fixed port that differs from the bound one needs new sockets, while 0 accepts the present
    // port. All refusals come before replace_engine, which is why the engine is untouched on
    // false.
    if (config.listen_port != 0 && config.listen_port != local->port) return false;
    const auto checks = node.replace_engine(node_config(config, key, *local));
    // The peers go in before the checks are resumed, because each check names a peer of the new
    // engine.
    add_peers(config.peers, node);
    const Instant now = std::chrono::steady_clock::now();
    for (const auto& [peer, number] : checks) node.check_from_fresh_port(peer, number, now);
    return true;
}

}  // namespace quillmere_net::daemon
