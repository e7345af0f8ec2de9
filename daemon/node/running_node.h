// What the daemon's state code needs of a running mesh node: its identity and sockets, the
// engine's view of each peer, the addresses it is given, and the packets it moves. The service
// loop adapts the engine's node to it; tests give a small stand-in. Used from the service
// loop's thread only, like the node itself.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/daemon_config/service_answer.h"
#include "core/daemon_config/settings.h"
#include "core/health/health.h"
#include "core/json/socket_address.h"

namespace quillmere_net::daemon {

using Instant = std::chrono::steady_clock::time_point;
using Bytes = std::vector<std::uint8_t>;

// The engine's current path to a peer.
struct Path {
    enum class Kind : std::uint8_t { none, direct, service, device };
    Kind kind = Kind::none;
    json::SocketAddress address{};              // direct
    std::optional<std::chrono::milliseconds> rtt;  // direct, when measured
    Key32 device{};                             // relayed through a device

    static Path none() { return {}; }
    static Path direct(json::SocketAddress a, std::optional<std::chrono::milliseconds> rtt = std::nullopt) {
        return {Kind::direct, a, rtt, {}};
    }
    static Path through_service() { return {Kind::service, {}, std::nullopt, {}}; }
    static Path through_device(const Key32& k) { return {Kind::device, {}, std::nullopt, k}; }
};

// A device's connection in machine form: the one record of core/health.
using Health = health::Health;

class RunningNode {
public:
    virtual ~RunningNode() = default;

    virtual Key32 public_key() const = 0;
    // Whether the node holds a socket of the family, and that socket's local address (nothing
    // when it cannot be read).
    virtual bool has_socket(bool v6) const = 0;
    virtual std::optional<json::SocketAddress> socket_address(bool v6) const = 0;
    virtual std::array<std::uint8_t, 4> overlay_ipv4() const = 0;
    virtual std::array<std::uint8_t, 16> overlay_ipv6() const = 0;
    virtual bool lighthouse() const = 0;

    // The owner's answer about the relay service that the engine holds.
    virtual std::optional<service::Answer> service_answer() const = 0;
    virtual void set_service_answer(const service::Answer& answer) = 0;
    // Marks the owner's own devices to be told the engine's answer from `now` on.
    virtual void tell_service(Instant now) = 0;

    // Replaces the engine by one made from `settings`, keeping the sockets; returns the checks
    // from a fresh port the old engine had under way (peer key and check number).
    virtual std::vector<std::pair<Key32, std::uint32_t>> replace_engine(const config::NodeConfig& settings) = 0;
    virtual void check_from_fresh_port(const Key32& peer, std::uint32_t number, Instant now) = 0;

    virtual void add_peer(const PeerSettings& peer, Instant now) = 0;
    // Nothing for a peer the engine doesn't know.
    virtual std::optional<Path> path(const Key32& peer) const = 0;
    // The unreachable reason while the engine has the peer marked ("no-address" when it keeps
    // no text); nothing while it is not marked.
    virtual std::optional<std::string> unreachable(const Key32& peer) const = 0;
    virtual std::optional<Health> health(const Key32& peer, int relay_code, int away_code) const = 0;
    virtual std::vector<Key32> lighthouses() const = 0;
    virtual std::vector<json::SocketAddress> local_candidates() const = 0;

    virtual std::vector<json::SocketAddress> stun_servers() const = 0;
    virtual void set_stun_servers(const std::vector<json::SocketAddress>& servers, Instant now) = 0;
    virtual std::vector<json::SocketAddress> mapped_candidates() const = 0;
    virtual void set_mapped_candidates(const std::vector<json::SocketAddress>& addresses, Instant now) = 0;
    // Gives a peer candidate address texts (no kind: reflexive); false when the peer is unknown.
    virtual bool set_peer_candidates(const Key32& peer, const std::vector<std::string>& candidates, Instant now) = 0;
    // Adds a peer-reflexive candidate; false when the peer is unknown.
    virtual bool remember_endpoint(const Key32& peer, const json::SocketAddress& address, Instant now) = 0;

    // One IP packet the host sent into the tunnel.
    virtual void send_packet(Instant now, std::span<const std::uint8_t> packet) = 0;
    // Sends what the engine queued.
    virtual void flush() = 0;
    // Waits for the sockets, the engine's next timer or `also_readable` (a descriptor of the
    // caller's, -1 for none) to turn readable, at most `longest`, then processes.
    virtual std::error_code poll(std::chrono::milliseconds longest, int also_readable) = 0;
    // The IP packets peers sent to this host since the last call, in arrival order.
    virtual std::vector<Bytes> take_delivered() = 0;
    // Hands back what take_delivered() gave once written, so its buffers serve again.
    virtual void recycle(std::vector<Bytes>&& /*delivered*/) {}
};

// The local port of the node's IPv4 socket, else of its IPv6 socket; 0 when neither reads.
std::uint16_t listen_port(const RunningNode& node);

}  // namespace quillmere_net::daemon
