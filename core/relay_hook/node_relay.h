// The relay client plugged into a node's run time: the engine as the meeting rooms see it, and
// the hook through which the run time and the C interface drive the client.
// Everything here runs on the engine turn's thread or a C-interface caller, under the node's
// mutex; only the wake-up runs on the relay client's own thread.
#pragma once

#include <memory>
#include <string>

#include "core/keys/node_key.h"
#include "core/meet/engine_side.h"
#include "core/node/engine.h"
#include "core/node/runtime.h"
#include "core/system/waker.h"

namespace quillmere_net::relay_hook {

// The node engine seen through the meeting's narrow view.
class EngineView : public meet::EngineSide {
public:
    explicit EngineView(node::Engine& engine) : engine_(engine) {}

    std::vector<meet::Key> peer_keys() const override;
    meet::PathKind path(const meet::Key& peer) const override;
    bool direct_in_doubt(const meet::Key& peer) const override;
    bool own_device_may_help(const meet::Key& peer) const override;
    void ensure_path(const meet::Key& peer, meet::Instant now) override;
    void announce_to_peer(const meet::Key& peer, meet::Instant now) override;
    void external_relay_opening(const meet::Key& peer) override;
    void external_relay_ready(const meet::Key& peer, meet::Instant now) override;
    void external_relay_closed(const meet::Key& peer) override;
    void receive_relay_packet(const meet::Key& peer, std::span<const std::uint8_t> packet, meet::Instant now) override;
    std::optional<std::pair<meet::Key, meet::Bytes>> next_relay_packet() override;
    void set_stun_servers(std::span<const json::SocketAddress> servers, meet::Instant now) override;

private:
    node::Engine& engine_;
};

// An on-demand relay client whose wake-up writes to the node's wake pipe while the pipe
// exists. Nothing when its run time cannot start (`error` says why).
std::unique_ptr<net::RelayHook> make_on_demand(const keys::NodeKey& key, std::weak_ptr<sys::Waker> waker,
                                               node::Instant now, std::string* error = nullptr);

}  // namespace quillmere_net::relay_hook
