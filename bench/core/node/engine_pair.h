// Two engines peered with each other at documentation addresses, trading their datagrams
// directly under a driven clock; constructed with their first handshake done.
#pragma once

#include <chrono>

#include "core/node/engine.h"

namespace qm::bench {

struct EnginePair {
    quillmere_net::node::Instant now = quillmere_net::node::Instant{} + std::chrono::seconds(1000);
    quillmere_net::node::Engine a, b;
    quillmere_net::candidates::SocketAddr at_a = quillmere_net::candidates::SocketAddr::v4({192, 0, 2, 1}, 1);
    quillmere_net::candidates::SocketAddr at_b = quillmere_net::candidates::SocketAddr::v4({192, 0, 2, 2}, 2);

    EnginePair(const quillmere_net::config::NodeConfig& config_a, const quillmere_net::config::NodeConfig& config_b)
        : a(config_a, now), b(config_b, now) {
        quillmere_net::node::PeerConfig pa;
        pa.public_key = b.public_key();
        pa.endpoint = at_b;
        a.add_peer(pa, now);
        quillmere_net::node::PeerConfig pb;
        pb.public_key = a.public_key();
        pb.endpoint = at_a;
        b.add_peer(pb, now);
        for (int i = 0; i < 30; ++i) {
            now += std::chrono::milliseconds(100);
            a.handle_timeout(now);
            b.handle_timeout(now);
            deliver();
        }
    }

    // Hands each engine's datagrams to the other until neither has more (bounded).
    void deliver() {
        for (int i = 0; i < 10; ++i) {
            auto ta = a.take_transmits();
            auto tb = b.take_transmits();
            if (ta.empty() && tb.empty()) return;
            for (auto& t : ta) b.handle_datagram(now, at_a, t.bytes);
            for (auto& t : tb) a.handle_datagram(now, at_b, t.bytes);
        }
    }
};

}  // namespace qm::bench
