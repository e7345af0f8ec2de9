// The daemon's view of a real node: the engine's node (net::Node) behind the RunningNode face
// that the daemon's state code uses, the node maker that binds it, and the engine's events in
// the path log's terms. Service loop's thread only, like the node it owns.
#pragma once

#include <memory>
#include <vector>

#include "daemon/node/build.h"
#include "daemon/memory/path_log.h"
#include "core/node/net_node.h"

namespace quillmere_net::daemon {

class EngineNode final : public RunningNode {
public:
    explicit EngineNode(std::unique_ptr<net::Node> node) : node_(std::move(node)) {}

    net::Node& node() { return *node_; }

    // The engine's queued events, oldest first; the queue is left empty.
    std::vector<node::Event> take_events() { return node_->engine().take_events(); }

    Key32 public_key() const override;
    bool has_socket(bool v6) const override;
    std::optional<json::SocketAddress> socket_address(bool v6) const override;
    std::array<std::uint8_t, 4> overlay_ipv4() const override;
    std::array<std::uint8_t, 16> overlay_ipv6() const override;
    bool lighthouse() const override;
    std::optional<service::Answer> service_answer() const override;
    void set_service_answer(const service::Answer& answer) override;
    void tell_service(Instant now) override;
    std::vector<std::pair<Key32, std::uint32_t>> replace_engine(const config::NodeConfig& settings) override;
    void check_from_fresh_port(const Key32& peer, std::uint32_t number, Instant now) override;
    void add_peer(const PeerSettings& peer, Instant now) override;
    std::optional<Path> path(const Key32& peer) const override;
    std::optional<std::string> unreachable(const Key32& peer) const override;
    std::optional<Health> health(const Key32& peer, int relay_code, int away_code) const override;
    std::vector<Key32> lighthouses() const override;
    std::vector<json::SocketAddress> local_candidates() const override;
    std::vector<json::SocketAddress> stun_servers() const override;
    void set_stun_servers(const std::vector<json::SocketAddress>& servers, Instant now) override;
    std::vector<json::SocketAddress> mapped_candidates() const override;
    void set_mapped_candidates(const std::vector<json::SocketAddress>& addresses, Instant now) override;
    bool set_peer_candidates(const Key32& peer, const std::vector<std::string>& candidates, Instant now) override;
    bool remember_endpoint(const Key32& peer, const json::SocketAddress& address, Instant now) override;
    void send_packet(Instant now, std::span<const std::uint8_t> packet) override;
    void flush() override;
    std::error_code poll(std::chrono::milliseconds longest, int also_readable) override;
    std::vector<Bytes> take_delivered() override;
    void recycle(std::vector<Bytes>&& delivered) override { node_->engine().recycle(std::move(delivered)); }

private:
    std::unique_ptr<net::Node> node_;
};

// Binds a real node for the settings; address-in-use when the port is taken.
Built make_engine_node(const config::NodeConfig& settings);

// An engine event as the path log reads it.
Event path_log_event(const node::Event& event);

}  // namespace quillmere_net::daemon
