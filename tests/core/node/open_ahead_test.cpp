// Transport messages sealed and opened together on worker threads: one engine flooded by two
// peers (two flows each, sealed in batches) while those peers and a third re-key again and
// again, with replays and forgeries mixed into every batch; one peer's batches are sealed on
// another thread after the engine queued them. Every packet delivered is authentic, in the order sent per flow and
// delivered once, and stays as it was until its buffer is given back; every packet sent arrives.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "core/ip/packet.h"
#include "core/node/engine.h"
#include "core/wg/crypto_workers.h"
#include "tests/core/node/numbered_packets.h"

namespace quillmere_net::node {
namespace {

using namespace std::chrono_literals;
using candidates::SocketAddr;

config::NodeConfig flood_config(std::uint8_t seed, std::uint32_t workers) {
    config::NodeConfig c;
    Key k{};
    for (auto& b : k) b = static_cast<std::uint8_t>(seed * 11 + 5);
    k[0] = seed;
    c.private_key = keys::NodeKey(k);
    c.crypto_workers = workers;
    return c;
}

SocketAddr flood_addr(std::uint8_t last) { return SocketAddr::v4({198, 51, 100, last}, 43000); }

// Packets of 600 bytes of pattern after their number.
Bytes numbered(const Engine& from, const Engine& to, std::uint16_t flow, std::uint64_t seq) {
    return numbered_packets::numbered(from, to, flow, seq, 600);
}

TEST(OpenAhead, FloodWhileRekeyingKeepsEveryFlowAuthenticInOrderAndOnce) {
    Instant now = Instant{} + 1000s;
    // b opens on four threads; a1 and a2 flood it, c mostly re-keys.
    std::map<int, std::unique_ptr<Engine>> nodes;
    const int b = 0, a1 = 1, a2 = 2, c = 3;
    nodes[b] = std::make_unique<Engine>(flood_config(2, 4), now);
    nodes[a1] = std::make_unique<Engine>(flood_config(1, 3), now);
    nodes[a2] = std::make_unique<Engine>(flood_config(3, 3), now);
    nodes[c] = std::make_unique<Engine>(flood_config(4, 1), now);
    // A round's batch here is a few dozen messages: b opens every batch of 8 or more ahead.
    nodes[b]->open_ahead_from(8);
    const std::map<int, SocketAddr> at = {{b, flood_addr(2)}, {a1, flood_addr(1)}, {a2, flood_addr(3)}, {c, flood_addr(4)}};
    for (int other : {a1, a2, c}) {
        PeerConfig to_b;
        to_b.public_key = nodes[b]->public_key();
        to_b.endpoint = at.at(b);
        ASSERT_TRUE(nodes[other]->add_peer(to_b, now));
        PeerConfig from_b;
        from_b.public_key = nodes[other]->public_key();
        from_b.endpoint = at.at(other);
        ASSERT_TRUE(nodes[b]->add_peer(from_b, now));
    }
    auto sender_at = [&](const SocketAddr& a) {
        for (const auto& [id, where] : at)
            if (where == a) return id;
        return -1;
    };

    std::map<std::pair<int, std::uint16_t>, std::uint64_t> sent, last_seen;
    std::map<std::pair<int, std::uint16_t>, std::size_t> delivered;
    std::vector<std::pair<SocketAddr, Bytes>> previous;  // the last batch, for replays
    std::size_t opened_ahead = 0, forged = 0, replayed = 0, sealed_elsewhere = 0;
    // a1's batches are sealed as the daemon's sending thread seals them: on another thread,
    // after the engine queued them unsealed.
    wg::CryptoWorkers elsewhere(3);
    wg::SealLater later;

    // As in the daemon, delivered buffers are given back a round later, once written: they come
    // round again as buffers that messages are opened into, and what was delivered must not
    // change while it is still held.
    std::vector<Bytes> held, held_as_delivered;
    auto check_delivered = [&] {
        std::vector<Bytes> got = nodes[b]->take_delivered();
        for (const Bytes& p : got) {
            ASSERT_GE(p.size(), 28u + 8u);
            int from = -1;
            for (int id : {a1, a2, c})
                if (std::equal(p.begin() + 12, p.begin() + 16, nodes[id]->overlay_ip().begin())) from = id;
            ASSERT_NE(from, -1);
            const std::uint16_t flow = numbered_packets::flow_of(p);
            const auto number = numbered_packets::sequence_of(p);
            ASSERT_TRUE(number) << "not what was sent";
            const std::uint64_t seq = *number;
            auto key = std::pair(from, flow);
            if (delivered[key] > 0) {
                ASSERT_GT(seq, last_seen[key]) << "out of order or twice, flow " << flow;
            }
            last_seen[key] = seq;
            ++delivered[key];
        }
        ASSERT_EQ(held, held_as_delivered) << "a delivered packet changed while it was held";
        nodes[b]->recycle(std::move(held));
        held = std::move(got);
        held_as_delivered = held;
    };

    // Everything sent reaches its address; what goes to b arrives as one batch per round.
    auto exchange = [&](bool with_mischief) {
        for (int round = 0; round < 50; ++round) {
            std::vector<std::pair<SocketAddr, Bytes>> to_b;
            bool any = false;
            for (int id : {a1, a2, c})
                for (auto& t : nodes[id]->take_transmits()) {
                    any = true;
                    if (t.to == at.at(b)) to_b.emplace_back(at.at(id), std::move(t.bytes));
                }
            if (with_mischief && !to_b.empty()) {
                // Replays of last batch's datagrams and of this one's, and forged copies.
                for (std::size_t i = 0; i < previous.size(); i += 5, ++replayed) to_b.push_back(previous[i]);
                for (std::size_t i = 0, n = to_b.size(); i < n; i += 4, ++replayed) to_b.push_back(to_b[i]);
                const std::size_t n = to_b.size();
                for (std::size_t i = 0; i < n; i += 7, ++forged) {
                    auto copy = to_b[i];
                    copy.second.back() ^= 0x40;
                    to_b.insert(to_b.begin() + static_cast<std::ptrdiff_t>(i), std::move(copy));
                }
            }
            std::vector<ByteView> views;
            for (const auto& d : to_b) views.emplace_back(d.second);
            nodes[b]->open_ahead(views);
            opened_ahead = std::max(opened_ahead, nodes[b]->opened_ahead());
            for (const auto& [from, bytes] : to_b) nodes[b]->handle_datagram(now, from, bytes);
            nodes[b]->finish_open_ahead();
            previous = std::move(to_b);
            for (auto& t : nodes[b]->take_transmits()) {
                any = true;
                if (int id = sender_at(t.to); id > 0) nodes[id]->handle_datagram(now, at.at(b), t.bytes);
            }
            check_delivered();
            if (!any) return;
        }
    };
    auto tick = [&](Duration d) {
        now += d;
        for (auto& [id, e] : nodes)
            if (e->poll_timeout(now) <= now) e->handle_timeout(now);
    };

    for (int i = 0; i < 40; ++i) {
        tick(50ms);
        exchange(false);
    }
    ASSERT_TRUE(nodes[a1]->path(nodes[b]->public_key()).kind == PathKind::direct);

    for (int round = 0; round < 300; ++round) {
        // a1 and a2 seal each round's packets together on their own workers.
        for (int id : {a1, a2}) {
            nodes[id]->begin_seal_batch();
            for (std::uint16_t flow : {std::uint16_t(7001), std::uint16_t(7002)})
                for (int k = 0; k < 10; ++k) {
                    auto key = std::pair(id, flow);
                    nodes[id]->send_packet(now, numbered(*nodes[id], *nodes[b], flow, ++sent[key]));
                }
            if (id == a2) {
                nodes[id]->end_seal_batch();
            } else if (nodes[id]->end_seal_batch_later(later)) {
                ++sealed_elsewhere;
                std::thread([&] { later.run(elsewhere); }).join();
            } else {
                EXPECT_EQ(later.size(), 0u);
            }
        }
        if (round % 3 == 0) nodes[c]->send_packet(now, numbered(*nodes[c], *nodes[b], 7003, ++sent[{c, 7003}]));
        if (round % 10 == 0) nodes[c]->start_handshake(nodes[b]->public_key(), now);
        if (round % 10 == 5) nodes[b]->start_handshake(nodes[c]->public_key(), now);
        if (round % 25 == 12) nodes[a1]->start_handshake(nodes[b]->public_key(), now);
        if (round % 40 == 30) nodes[b]->start_handshake(nodes[a2]->public_key(), now);
        exchange(true);
        tick(2ms);
        if (HasFatalFailure()) return;
    }
    for (int i = 0; i < 20; ++i) {
        tick(50ms);
        exchange(false);
    }
    check_delivered();

    EXPECT_GE(opened_ahead, 8u) << "batches were never opened ahead";
    EXPECT_GT(sealed_elsewhere, 100u) << "a1's batches were never left to seal elsewhere";
    EXPECT_GT(forged, 0u);
    EXPECT_GT(replayed, 0u);
    for (const auto& [key, count] : sent)
        EXPECT_EQ(delivered[key], count) << "flow " << key.second << " of node " << key.first;
}

}  // namespace
}  // namespace quillmere_net::node
