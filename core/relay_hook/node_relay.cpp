#include "core/relay_hook/node_relay.h"

#include "core/offsite/offsite.h"

namespace quillmere_net::relay_hook {

std::vector<meet::Key> EngineView::peer_keys() const { return engine_.peer_keys(); }

meet::PathKind EngineView::path(const meet::Key& peer) const {
    switch (engine_.path(peer).kind) {
    case node::PathKind::direct:
        return meet::PathKind::direct;
    case node::PathKind::relay:
        return meet::PathKind::relayed;
    case node::PathKind::none:
        break;
    }
    return meet::PathKind::none;
}

bool EngineView::direct_in_doubt(const meet::Key& peer) const { return engine_.direct_in_doubt(peer); }

bool EngineView::own_device_may_help(const meet::Key& peer) const { return engine_.own_device_may_help(peer); }

void EngineView::ensure_path(const meet::Key& peer, meet::Instant now) { engine_.ensure_path(peer, now); }
void EngineView::announce_to_peer(const meet::Key& peer, meet::Instant) { engine_.announce_to_peer(peer); }
void EngineView::external_relay_opening(const meet::Key& peer) { engine_.external_relay_opening(peer); }
void EngineView::external_relay_ready(const meet::Key& peer, meet::Instant now) {
    engine_.external_relay_ready(peer, now);
}
void EngineView::external_relay_closed(const meet::Key& peer) { engine_.external_relay_closed(peer); }

void EngineView::receive_relay_packet(const meet::Key& peer, std::span<const std::uint8_t> packet, meet::Instant now) {
    engine_.receive_relay_packet(peer, packet, now);
}

std::optional<std::pair<meet::Key, meet::Bytes>> EngineView::next_relay_packet() { return engine_.next_relay_packet(); }

void EngineView::set_stun_servers(std::span<const json::SocketAddress> servers, meet::Instant now) {
    std::vector<node::SocketAddr> addresses;
    for (const auto& s : servers) {
        node::SocketAddr a;
        a.v6 = s.v6;
        a.ip = s.address;
        a.port = s.port;
        addresses.push_back(a);
    }
    engine_.set_stun_servers(addresses, now);
}

namespace {

class OnDemandHook : public net::RelayHook {
public:
    explicit OnDemandHook(std::unique_ptr<offsite::Offsite> client) : client_(std::move(client)) {}

    void pump(node::Engine& engine, node::Instant now) override {
        EngineView view(engine);
        client_->pump(view, now);
    }
    void send_queued(node::Engine& engine, node::Instant now) override {
        EngineView view(engine);
        client_->send_queued(view, now);
    }
    void sending(node::Engine& engine, const node::Key& peer, node::Instant now) override {
        EngineView view(engine);
        client_->sending(view, peer, now);
    }
    void network_changed(node::Engine& engine, node::Instant now) override {
        EngineView view(engine);
        client_->network_changed(view, now);
    }
    void forget(const node::Key& peer) override { client_->forget(peer); }
    std::vector<node::Key> rooms() const override { return client_->rooms(); }

private:
    std::unique_ptr<offsite::Offsite> client_;
};

}  // namespace

std::unique_ptr<net::RelayHook> make_on_demand(const keys::NodeKey& key, std::weak_ptr<sys::Waker> waker,
                                               node::Instant now, std::string* error) {
    auto client = offsite::Offsite::on_demand(key, now, error);
    if (!client) return nullptr;
    client->with_wake([waker = std::move(waker)] {
        if (auto w = waker.lock()) w->wake();
    });
    return std::make_unique<OnDemandHook>(std::move(client));
}

}  // namespace quillmere_net::relay_hook
