// Two engines joined by a simulated network under a driven clock.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <algorithm>
#include <map>

#include "core/ip/packet.h"
#include "core/node/engine.h"
#include "core/wg/cookie.h"
#include "core/wg/messages.h"

namespace quillmere_net::node {
namespace {

using namespace std::chrono_literals;
using candidates::SocketAddr;

config::NodeConfig config_with(std::uint8_t seed) {
    config::NodeConfig c;
    Key k{};
    for (auto& b : k) b = static_cast<std::uint8_t>(seed * 7 + 1);
    k[0] = seed;
    c.private_key = keys::NodeKey(k);
    return c;
}

SocketAddr addr(std::uint8_t last, std::uint16_t port) { return SocketAddr::v4({198, 51, 100, last}, port); }

// A tiny network: each engine sits behind one address; datagrams are delivered by address.
struct Net {
    Instant now = Instant{} + 1000s;
    // The wall clock the engines are told at creation, moving with `now`.
    std::chrono::system_clock::time_point wall() const {
        return std::chrono::system_clock::time_point{} + 1'800'000'000s +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(now - Instant{});
    }
    std::map<int, std::unique_ptr<Engine>> nodes;
    std::map<int, SocketAddr> where;  // the address a node's datagrams leave from
    std::function<bool(int from, const Transmit&)> drop = [](int, const Transmit&) { return false; };

    int add(std::uint8_t seed, SocketAddr at) { return add_with(config_with(seed), at); }
    int add_with(const config::NodeConfig& config, SocketAddr at) {
        int id = static_cast<int>(nodes.size());
        nodes[id] = std::make_unique<Engine>(config, now, wall());
        where[id] = at;
        return id;
    }
    Engine& e(int id) { return *nodes.at(id); }

    // Delivers every queued datagram until the network is quiet.
    void deliver() {
        for (int round = 0; round < 100; ++round) {
            bool any = false;
            for (auto& [id, engine] : nodes) {
                for (auto& t : engine->take_transmits()) {
                    any = true;
                    if (drop(id, t)) continue;
                    for (auto& [other, at] : where)
                        if (other != id && at == t.to) nodes[other]->handle_datagram(now, where[id], t.bytes);
                }
            }
            if (!any) return;
        }
    }

    void run_for(Duration d) {
        Instant end = now + d;
        while (now < end) {
            Instant next = end;
            for (auto& [id, engine] : nodes) next = std::min(next, engine->poll_timeout(now));
            now = std::max(now, next);
            for (auto& [id, engine] : nodes)
                if (engine->poll_timeout(now) <= now) engine->handle_timeout(now);
            deliver();
            if (next == end) break;
        }
        now = end;
    }
};

Bytes packet_between(const Engine& from, const Engine& to, std::string_view text) {
    Bytes payload(text.begin(), text.end());
    return ip::udp_packet(from.overlay_ip(), to.overlay_ip(), 5000, 5001, payload);
}

class EngineTwoNodes : public ::testing::Test {
protected:
    void SetUp() override {
        a = net.add(1, addr(1, 41000));
        b = net.add(2, addr(2, 42000));
        PeerConfig pa;
        pa.public_key = net.e(b).public_key();
        pa.endpoint = addr(2, 42000);
        PeerConfig pb;
        pb.public_key = net.e(a).public_key();
        pb.endpoint = addr(1, 41000);
        ASSERT_TRUE(net.e(a).add_peer(pa, net.now));
        ASSERT_TRUE(net.e(b).add_peer(pb, net.now));
    }
    Net net;
    int a = 0, b = 0;
};

TEST_F(EngineTwoNodes, ProbeSelectsDirectPathAndPacketsFlowBothWays) {
    net.run_for(2s);
    const Key kb = net.e(b).public_key();
    const Key ka = net.e(a).public_key();
    EXPECT_EQ(net.e(a).path(kb), Path::direct(addr(2, 42000)));
    EXPECT_EQ(net.e(b).path(ka), Path::direct(addr(1, 41000)));

    auto events = net.e(a).take_events();
    bool saw_path = false;
    for (const auto& ev : events)
        if (ev.kind == Event::Kind::path && ev.peer == kb) saw_path = true;
    EXPECT_TRUE(saw_path);

    auto p1 = packet_between(net.e(a), net.e(b), "hello b");
    net.e(a).send_packet(net.now, p1);
    net.deliver();
    auto got = net.e(b).take_delivered();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], p1);

    auto p2 = packet_between(net.e(b), net.e(a), "hello a");
    net.e(b).send_packet(net.now, p2);
    net.deliver();
    auto back = net.e(a).take_delivered();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0], p2);
}

TEST_F(EngineTwoNodes, RoamingFollowsAuthenticatedDataButNotForgedData) {
    net.run_for(2s);
    const Key ka = net.e(a).public_key();
    ASSERT_EQ(net.e(b).path(ka).kind, PathKind::direct);
    // Quiet for a while: the direct path's last acknowledgement ages past the fast keepalive.
    net.run_for(5s);

    // A forged transport message from elsewhere names a's session index but cannot decrypt.
    Bytes forged(64, 0);
    forged[0] = 4;
    forged[5] = 1;  // tunnel index 1 in the upper 24 bits of the receiver index
    net.e(b).handle_datagram(net.now, addr(66, 6666), forged);
    EXPECT_EQ(net.e(b).path(ka), Path::direct(addr(1, 41000)));

    // a moves: its address changes and it sends real data from there.
    net.where[a] = addr(9, 49000);
    net.e(a).send_packet(net.now, packet_between(net.e(a), net.e(b), "moved"));
    net.deliver();
    EXPECT_EQ(net.e(b).path(ka), Path::direct(addr(9, 49000)));
    EXPECT_EQ(net.e(b).take_delivered().size(), 1u);
}

TEST_F(EngineTwoNodes, DataFromNewAddressWhileDirectIsFreshOnlyAsksForKeepalive) {
    net.run_for(2s);
    const Key ka = net.e(a).public_key();
    // Data on the direct path refreshes its acknowledgement; 200 ms later data arrives from a
    // new address, which is recorded as the data source without switching.
    net.e(a).send_packet(net.now, packet_between(net.e(a), net.e(b), "here"));
    net.deliver();
    net.now += 200ms;
    net.where[a] = addr(9, 49000);
    net.e(a).send_packet(net.now, packet_between(net.e(a), net.e(b), "x"));
    net.deliver();
    const Peer* p = net.e(b).peer(ka);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->direct, addr(1, 41000));
    ASSERT_TRUE(p->data_source);
    EXPECT_EQ(p->data_source->first, addr(9, 49000));
}

TEST_F(EngineTwoNodes, DirectPathDiesAfterThreeMissedKeepalivesAndPeerIsRetried) {
    net.run_for(2s);
    const Key kb = net.e(b).public_key();
    ASSERT_EQ(net.e(a).path(kb).kind, PathKind::direct);
    net.e(a).take_events();
    net.drop = [](int, const Transmit&) { return true; };
    net.run_for(60s);
    EXPECT_EQ(net.e(a).path(kb).kind, PathKind::none);
    bool died = false;
    for (const auto& n : net.e(a).notes()) died = died || n.find(" died") != std::string::npos;
    EXPECT_TRUE(died);
    auto events = net.e(a).take_events();
    bool need = false, none_path = false;
    for (const auto& ev : events) {
        need = need || ev.kind == Event::Kind::need_candidates;
        none_path = none_path || (ev.kind == Event::Kind::path && ev.path.kind == PathKind::none);
    }
    EXPECT_TRUE(need);
    EXPECT_TRUE(none_path);
}

// A peer that came back at another port (a phone's app restarted, a NAT gave a new mapping)
// and answers more slowly there: the old address stays known with its old, better round-trip
// time, but nothing answers there any more, so an answer on the new path must not move the
// direct path back to it.
TEST_F(EngineTwoNodes, AnAnswerOnTheNewPathNeverMovesBackToAnAddressThatWentQuiet) {
    net.run_for(2s);
    const Key ka = net.e(a).public_key();
    ASSERT_EQ(net.e(b).path(ka), Path::direct(addr(1, 41000)));

    net.where[a] = addr(1, 41001);
    net.now += 1500ms;
    net.e(a).send_packet(net.now, packet_between(net.e(a), net.e(b), "back"));
    net.deliver();
    ASSERT_EQ(net.e(b).path(ka), Path::direct(addr(1, 41001)));

    // From now on every datagram takes 30 ms, so the new path's round trips are slower.
    struct InFlight {
        Instant at;
        int from;
        Transmit t;
    };
    std::vector<InFlight> flying;
    const Instant end = net.now + 40s;
    while (net.now < end) {
        for (auto& [id, engine] : net.nodes)
            for (auto& t : engine->take_transmits()) flying.push_back({net.now + 30ms, id, std::move(t)});
        Instant next = end;
        for (auto& [id, engine] : net.nodes) next = std::min(next, engine->poll_timeout(net.now));
        for (const auto& f : flying) next = std::min(next, f.at);
        net.now = std::max(net.now, next);
        for (auto it = flying.begin(); it != flying.end();) {
            if (it->at > net.now) {
                ++it;
                continue;
            }
            for (auto& [other, at] : net.where)
                if (other != it->from && at == it->t.to)
                    net.nodes[other]->handle_datagram(net.now, net.where[it->from], it->t.bytes);
            it = flying.erase(it);
        }
        for (auto& [id, engine] : net.nodes)
            if (engine->poll_timeout(net.now) <= net.now) engine->handle_timeout(net.now);
        ASSERT_EQ(net.e(b).path(ka), Path::direct(addr(1, 41001)));
    }
}

}  // namespace
}  // namespace quillmere_net::node

namespace quillmere_net::node {
namespace {

// A lighthouse L and two nodes A and B that know only L's address.
class EngineLighthouse : public ::testing::Test {
protected:
    void SetUp() override {
        l = net.add(3, addr(3, 43000));
        config::NodeConfig lc = config_with(3);
        lc.lighthouse = true;
        net.nodes[l] = std::make_unique<Engine>(lc, net.now, net.wall());
        config::NodeConfig ac = config_with(1);
        ac.candidacy = a_candidacy;
        a = net.add_with(ac, addr(1, 41000));
        b = net.add(2, addr(2, 42000));
        for (int n : {a, b}) {
            PeerConfig to_l;
            to_l.public_key = net.e(l).public_key();
            to_l.lighthouse = true;
            to_l.endpoint = addr(3, 43000);
            ASSERT_TRUE(net.e(n).add_peer(to_l, net.now));
            PeerConfig from;
            from.public_key = net.e(n).public_key();
            ASSERT_TRUE(net.e(l).add_peer(from, net.now));
        }
        PeerConfig ab;
        ab.public_key = net.e(b).public_key();
        ASSERT_TRUE(net.e(a).add_peer(ab, net.now));
        PeerConfig ba;
        ba.public_key = net.e(a).public_key();
        ASSERT_TRUE(net.e(b).add_peer(ba, net.now));
    }
    Net net;
    int l = 0, a = 0, b = 0;
    control::Candidacy a_candidacy;
};

TEST_F(EngineLighthouse, IntroducesTwoNodesWhoThenFindADirectPath) {
    net.run_for(2s);
    ASSERT_EQ(net.e(l).registrations().size(), 2u);
    EXPECT_EQ(net.e(l).registrations().at(net.e(a).public_key()).addr, addr(1, 41000));

    const Key kb = net.e(b).public_key();
    net.e(a).send_packet(net.now, packet_between(net.e(a), net.e(b), "via introduction"));
    net.deliver();
    net.run_for(2s);
    EXPECT_EQ(net.e(a).path(kb), Path::direct(addr(2, 42000)));
    EXPECT_EQ(net.e(b).path(net.e(a).public_key()), Path::direct(addr(1, 41000)));
    EXPECT_EQ(net.e(a).peer(kb)->via_hint, net.e(l).public_key());
}

TEST_F(EngineLighthouse, FallsBackToForwardingWhenPunchingFails) {
    // A and B cannot reach each other directly; both reach L.
    net.drop = [&](int from, const Transmit& t) {
        return (from == a && t.to == net.where[b]) || (from == b && t.to == net.where[a]);
    };
    net.run_for(2s);
    const Key ka = net.e(a).public_key(), kb = net.e(b).public_key();
    net.e(a).send_packet(net.now, packet_between(net.e(a), net.e(b), "first"));
    net.deliver();
    net.run_for(5s);  // past the punch timeout: the handshake goes through the lighthouse
    EXPECT_EQ(net.e(a).path(kb), Path::through_device(net.e(l).public_key()));
    EXPECT_EQ(net.e(b).path(ka).kind, PathKind::relay);

    net.e(b).take_delivered();
    auto p = packet_between(net.e(a), net.e(b), "forwarded");
    net.e(a).send_packet(net.now, p);
    net.deliver();
    auto got = net.e(b).take_delivered();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), p);

    // A forwarding request from an address with no registration is not passed on.
    Bytes frame = {0xF3};
    frame.insert(frame.end(), kb.begin(), kb.end());
    frame.resize(80, 4);
    net.e(l).take_transmits();
    net.e(l).handle_datagram(net.now, addr(77, 7777), frame);
    EXPECT_TRUE(net.e(l).take_transmits().empty());
}

TEST_F(EngineLighthouse, ForwardedInitiationsCountTowardLoadAndCostNoDiffieHellmanUnderIt) {
    // A and B cannot reach each other directly, so B's real handshakes come through L.
    net.drop = [&](int from, const Transmit& t) {
        return (from == a && t.to == net.where[b]) || (from == b && t.to == net.where[a]);
    };
    net.run_for(2s);
    const Key ka = net.e(a).public_key(), kb = net.e(b).public_key();
    // Forged initiations with a right mac1 (it needs only B's public key), wrapped as if L
    // forwarded them from A, and sent from L's address: a spoofer's cheapest attack.
    const auto forged = [&](int n, bool wrapped) {
        Bytes inner(wg::initiation_size, 0x5a);
        inner[0] = 1;
        inner[1] = inner[2] = inner[3] = 0;
        inner[8] = static_cast<std::uint8_t>(n);
        inner[9] = static_cast<std::uint8_t>(n >> 8);
        const auto mac1 = wg::compute_mac1(wg::PeerKeys::from_public(kb).mac1_key, inner);
        std::copy(mac1.begin(), mac1.end(), inner.begin() + 116);
        std::fill(inner.begin() + 132, inner.end(), 0);
        if (!wrapped) return inner;
        Bytes forwarded = {0xF4};
        forwarded.insert(forwarded.end(), ka.begin(), ka.end());
        forwarded.insert(forwarded.end(), inner.begin(), inner.end());
        return forwarded;
    };
    Engine& eb = net.e(b);
    int sent = 0;
    const auto flood = [&](const SocketAddr& from, bool wrapped) {
        const auto before = eb.initiations_opened();
        for (int i = 0; i < 150; ++i) eb.handle_datagram(net.now, from, forged(sent++, wrapped));
        eb.take_transmits();
        return eb.initiations_opened() - before;
    };
    // The first ones are opened until the node counts itself under load; from then on neither
    // the forwarded path nor the direct one (which answers with cookie replies) opens any.
    EXPECT_LE(flood(net.where[l], true), 101u);
    EXPECT_EQ(flood(net.where[l], true), 0u);
    EXPECT_EQ(flood(addr(66, 6666), false), 0u);

    // Once the load has passed, a real initiation forwarded by L still completes.
    net.run_for(2s);
    eb.take_delivered();
    const auto p = packet_between(net.e(a), eb, "after the flood");
    net.e(a).send_packet(net.now, p);
    net.deliver();
    net.run_for(5s);
    auto got = eb.take_delivered();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), p);
    EXPECT_EQ(eb.path(ka).kind, PathKind::relay);
}

class EngineLighthouseElection : public EngineLighthouse {
protected:
    void SetUp() override {
        a_candidacy = {5, control::Role::automatic, true};
        EngineLighthouse::SetUp();
    }
};

TEST_F(EngineLighthouseElection, ElectsACapableNodeAndAnnouncesIt) {
    net.run_for(29s);
    EXPECT_FALSE(net.e(a).is_lighthouse());  // the start-up wait of 30 s
    net.run_for(2s);
    // A is capable and elected; L, configured but not capable, announces itself as well.
    EXPECT_TRUE(net.e(a).is_lighthouse());
    bool elected = false;
    for (const auto& n : net.e(a).notes()) elected = elected || n == "elected lighthouse";
    EXPECT_TRUE(elected);
    auto expected = std::vector<Key>{net.e(a).public_key(), net.e(l).public_key()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(net.e(b).lighthouses(), expected);
}

}  // namespace
}  // namespace quillmere_net::node

namespace quillmere_net::node {
namespace {

TEST_F(EngineTwoNodes, PeerStatisticsAndHealthOfAnEstablishedPeer) {
    net.run_for(2s);
    const Key kb = net.e(b).public_key();
    auto stats = net.e(a).peer_stats(kb, net.now);
    ASSERT_TRUE(stats);
    // Members in their fixed order; the values that vary are checked separately.
    const char* order[] = {"\"path\":\"direct\"", "\"addr\":\"198.51.100.2:42000\"", "\"kind\":\"configured\"",
                           "\"rtt_ms\":", "\"last_rx_ms\":", "\"nat\":\"unknown\"", "\"via\":null",
                           "\"via_device\":null", "\"failure\":null", "\"why\":null", "\"session\":true",
                           "\"tx_bytes\":", "\"rx_bytes\":", "\"datagrams_received\":0",
                           "\"candidates\":[{\"addr\":\"198.51.100.2:42000\",\"kind\":\"configured\",\"state\":\"valid\",\"rtt_ms\":"};
    std::size_t at = 0;
    for (const char* member : order) {
        auto found = stats->find(member, at);
        ASSERT_NE(found, std::string::npos) << member << " in " << *stats;
        at = found;
    }
    EXPECT_EQ(stats->find("\"rtt_ms\":null"), std::string::npos) << *stats;  // probed, so measured

    auto h = net.e(a).health(kb, 1, 1);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->route, "direct");
    EXPECT_FALSE(net.e(a).health(Key{}, 1, 1));

    // Two keepalives unanswered: the path still answers direct, but the report says none,
    // looking.
    net.drop = [](int, const Transmit&) { return true; };
    for (int i = 0; i < 700 && net.e(a).peer(kb)->missed < 2; ++i) net.run_for(100ms);
    ASSERT_EQ(net.e(a).peer(kb)->missed, 2u);
    ASSERT_EQ(net.e(a).path(kb).kind, PathKind::direct);
    EXPECT_TRUE(net.e(a).direct_shaky(kb));
    auto shaky = net.e(a).health(kb, 1, 1);
    EXPECT_EQ(shaky->route, "none");
    EXPECT_EQ(shaky->hint, "trying");
}

TEST_F(EngineTwoNodes, ProbeFromANewAddressIsNotedOnce) {
    net.run_for(2s);
    const Key ka = net.e(a).public_key();
    const Peer* p = net.e(b).peer(ka);
    candidates::Nonce nonce{1};
    auto probe = candidates::encode_probe(ka, nonce, p->probe_key);
    net.e(b).take_notes();
    net.e(b).handle_datagram(net.now, addr(5, 5555), probe);
    net.e(b).handle_datagram(net.now, addr(5, 5555), probe);
    auto notes = net.e(b).take_notes();
    ASSERT_EQ(std::count(notes.begin(), notes.end(), "probe from new address 198.51.100.5:5555"), 1);
    // Both probes were answered, on the socket they came in on.
    int acks = 0;
    for (const auto& t : net.e(b).take_transmits())
        if (t.to == addr(5, 5555) && t.bytes[0] == 0xF6) ++acks;
    EXPECT_EQ(acks, 2);
    EXPECT_EQ(net.e(b).peer(ka)->path_for(addr(5, 5555))->kind, CandidateKind::peer_reflexive);
}

TEST_F(EngineTwoNodes, ARepeatedProbeNonceNeverMakesAPathAndIsAnsweredOnceMore) {
    net.run_for(2s);
    const Key ka = net.e(a).public_key();
    Engine& eb = net.e(b);
    const auto probe = [&](std::uint8_t n) {
        return candidates::encode_probe(ka, candidates::Nonce{n}, eb.peer(ka)->probe_key);
    };
    const auto here = addr(5, 5555), stranger = addr(66, 6666), later = addr(7, 7777);
    struct Step {
        const char* what;
        Duration wait;
        SocketAddr from;
        std::uint8_t nonce;
        bool answered;
        bool candidate;  // whether `from` is a path of A's afterwards
    };
    const std::vector<Step> steps = {
        {"a first probe from a new address", 0s, here, 1, true, true},
        {"the same probe replayed from a stranger a minute later", 60s, stranger, 1, false, false},
        {"replayed again from the stranger", 1s, stranger, 1, false, false},
        {"a duplicate where it first came from", 0s, here, 1, true, true},
        {"the duplicate once more", 0s, here, 1, false, true},
        {"a fresh probe from yet another address", 1s, later, 2, true, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        net.run_for(step.wait);
        eb.take_transmits();
        eb.handle_datagram(net.now, step.from, probe(step.nonce));
        int acks = 0;
        for (const auto& t : eb.take_transmits()) acks += t.to == step.from && t.bytes[0] == candidates::ack_type;
        EXPECT_EQ(acks, step.answered ? 1 : 0);
        EXPECT_EQ(eb.peer(ka)->path_for(step.from) != nullptr, step.candidate);
    }
    // Nothing is ever sent to the stranger, probes included.
    int to_stranger = 0;
    net.drop = [&](int from, const Transmit& t) {
        to_stranger += from == b && t.to == stranger;
        return false;
    };
    net.run_for(10s);
    EXPECT_EQ(to_stranger, 0);
}

// A probe recorded on the way and sent again by a stranger once the receiver has forgotten the
// nonces it saw (it restarted, or the peer probed a lot since): the time stamp in the nonce gives
// it away, and the stranger is neither answered nor probed. Fresh probes, probes from a clock a
// little ahead or behind, and probes of nodes that send random nonces are answered.
TEST_F(EngineTwoNodes, ARecordedProbeIsRefusedAfterARestartAndOnceOutOfDate) {
    Bytes recorded;
    net.drop = [&](int from, const Transmit& t) {
        if (from == a && recorded.empty() && t.bytes[0] == candidates::probe_type) recorded = t.bytes;
        return false;
    };
    net.run_for(2s);
    ASSERT_EQ(recorded.size(), candidates::probe_size);
    const Key ka = net.e(a).public_key();
    const auto home = addr(1, 41000), stranger = addr(66, 6666);
    const auto answered = [&](ByteView probe, const SocketAddr& from) {
        Engine& eb = net.e(b);
        eb.take_transmits();
        eb.handle_datagram(net.now, from, probe);
        int acks = 0;
        for (const auto& t : eb.take_transmits()) acks += t.to == from && t.bytes[0] == candidates::ack_type;
        return acks == 1;
    };
    std::uint32_t serial = 1000;
    const auto probe_from_a = [&](std::chrono::seconds clock_off) {
        const auto wall = std::chrono::duration_cast<std::chrono::seconds>((net.wall() + clock_off).time_since_epoch());
        const auto nonce = candidates::stamped_nonce(static_cast<std::uint32_t>(wall.count()), ++serial);
        return candidates::encode_probe(ka, nonce, net.e(b).peer(ka)->probe_key);
    };

    // Many more probes than the 256 nonces once kept: the recorded one is still known.
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(answered(probe_from_a(0s), home)) << i;
    EXPECT_FALSE(answered(recorded, stranger));
    // Clocks a minute apart either way are fine; further than the window is not, and is said.
    net.run_for(200s);
    EXPECT_TRUE(answered(probe_from_a(60s), home));
    EXPECT_TRUE(answered(probe_from_a(-60s), home));
    net.e(b).take_notes();
    EXPECT_FALSE(answered(probe_from_a(-200s), home));
    EXPECT_FALSE(answered(probe_from_a(200s), home));
    const auto notes = net.e(b).take_notes();
    ASSERT_EQ(notes.size(), 1u);  // once, not once a probe
    EXPECT_NE(notes[0].find("stamped -"), std::string::npos) << notes[0];
    // Three minutes on, the recorded probe is out of date wherever it comes from.
    EXPECT_FALSE(answered(recorded, stranger));
    EXPECT_FALSE(answered(recorded, home));

    // b restarts and remembers nothing: a probe recorded shortly before is refused, a's probes
    // are answered as before, and a node that sends random nonces is still answered.
    const auto just_before = probe_from_a(0s);
    net.run_for(10s);
    net.nodes[b] = std::make_unique<Engine>(config_with(2), net.now, net.wall());
    PeerConfig pb;
    pb.public_key = ka;
    pb.endpoint = home;
    ASSERT_TRUE(net.e(b).add_peer(pb, net.now));
    EXPECT_FALSE(answered(just_before, stranger));
    EXPECT_FALSE(answered(recorded, stranger));
    EXPECT_TRUE(answered(probe_from_a(0s), home));
    EXPECT_TRUE(answered(candidates::encode_probe(ka, candidates::Nonce{1, 2, 3}, net.e(b).peer(ka)->probe_key), home));
    EXPECT_EQ(net.e(b).peer(ka)->path_for(stranger), nullptr);

    // Nothing is ever sent to the stranger, probes included; a and b find each other again.
    int to_stranger = 0;
    net.drop = [&](int from, const Transmit& t) {
        to_stranger += from == b && t.to == stranger;
        return false;
    };
    net.run_for(10s);
    EXPECT_EQ(to_stranger, 0);
    EXPECT_EQ(net.e(b).path(ka), Path::direct(home));
}

// The network between the two goes dark for 20 s, four times, while both keep sending: each
// time both direct paths come back within a few seconds of the network, and packets flow. (A
// node that had used its fresh port once went straight to an unreachable verdict in the next
// blackout and then waited out a 100 s back-off.)
TEST_F(EngineTwoNodes, TheDirectPathComesBackWithinSecondsOfTheNetworkAfterEveryBlackout) {
    net.run_for(2s);
    const Key ka = net.e(a).public_key(), kb = net.e(b).public_key();
    ASSERT_EQ(net.e(a).path(kb).kind, PathKind::direct);
    bool dark = false;
    net.drop = [&](int, const Transmit&) { return dark; };
    // Both send a packet every 200 ms; answers whether one got through in the last step.
    const auto traffic = [&](Duration span) {
        bool through = false;
        for (Duration t{0}; t < span; t += 200ms) {
            net.e(a).send_packet(net.now, packet_between(net.e(a), net.e(b), "ping"));
            net.e(b).send_packet(net.now, packet_between(net.e(b), net.e(a), "pong"));
            net.deliver();
            through = !net.e(b).take_delivered().empty() && !net.e(a).take_delivered().empty();
            net.run_for(200ms);
        }
        return through;
    };
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        dark = true;
        traffic(20s);
        EXPECT_NE(net.e(a).path(kb).kind, PathKind::direct);
        dark = false;
        const Instant back = net.now;
        bool through = false;
        while (net.now - back < 200s && !through) {
            through = traffic(200ms) && net.e(a).path(kb).kind == PathKind::direct &&
                      net.e(b).path(ka).kind == PathKind::direct;
        }
        EXPECT_LE(net.now - back, 3s);
        EXPECT_TRUE(traffic(10s));
    }
}

TEST_F(EngineTwoNodes, OwnDevicesAreToldTheServiceAnswerOnABackoffSchedule) {
    net.run_for(2s);
    const Key kb = net.e(b).public_key();
    ASSERT_TRUE(net.e(a).set_peer_own(kb, true, net.now));
    ASSERT_TRUE(net.e(a).set_service_answer(true, 1000, net.now));
    // b does not count a as its own device, so it never answers and a keeps telling.
    std::vector<Instant> told;
    std::uint32_t last = 0;
    for (int i = 0; i < 4000; ++i) {
        net.run_for(100ms);
        auto count = net.e(a).peer(kb)->service_told;
        if (count != last) told.push_back(net.now);
        last = count;
    }
    ASSERT_EQ(told.size(), 6u);
    std::vector<Duration> gaps;
    for (std::size_t i = 1; i < told.size(); ++i) gaps.push_back(told[i] - told[i - 1]);
    EXPECT_EQ(gaps, (std::vector<Duration>{2s, 4s, 8s, 16s, 32s}));
    EXPECT_EQ(*net.e(a).peer(kb)->tell_service_at, told.back() + 3600s);
    EXPECT_FALSE(net.e(b).service_answer());  // not adopted from a device that is not its own
}

TEST_F(EngineTwoNodes, AnOwnDeviceAdoptsANewerServiceAnswerOnce) {
    net.run_for(2s);
    const Key ka = net.e(a).public_key(), kb = net.e(b).public_key();
    ASSERT_TRUE(net.e(a).set_peer_own(kb, true, net.now));
    ASSERT_TRUE(net.e(b).set_peer_own(ka, true, net.now));
    ASSERT_TRUE(net.e(b).set_service_answer(true, 5, net.now));  // older than a's
    ASSERT_TRUE(net.e(a).set_service_answer(false, 7, net.now));
    int adopted_by_b = 0, adopted_by_a = 0;
    for (int i = 0; i < 100; ++i) {
        net.run_for(100ms);
        for (const auto& e : net.e(b).take_events())
            if (e.kind == Event::Kind::service) {
                ++adopted_by_b;
                EXPECT_EQ(e.to_json(), "{\"allowed\":false,\"at\":7,\"from\":\"" + key_hex(ka) + "\",\"type\":\"service\"}");
            }
        for (const auto& e : net.e(a).take_events()) adopted_by_a += e.kind == Event::Kind::service;
    }
    EXPECT_EQ(adopted_by_b, 1);
    EXPECT_EQ(adopted_by_a, 0);  // b's older answer is never adopted
    EXPECT_EQ(net.e(b).service_answer(), (ServiceAnswer{false, 7}));
    EXPECT_EQ(net.e(a).service_answer(), (ServiceAnswer{false, 7}));
}

TEST_F(EngineTwoNodes, ReplayedInitiationsUnderLoadNeverMoveThePath) {
    Bytes initiation;
    net.drop = [&](int from, const Transmit& t) {
        if (from == b && initiation.empty() && t.bytes.size() == 148 && t.bytes[0] == 1) initiation = t.bytes;
        return false;
    };
    net.run_for(2s);
    ASSERT_FALSE(initiation.empty());
    const Key kb = net.e(b).public_key();
    ASSERT_EQ(net.e(a).path(kb), Path::direct(addr(2, 42000)));
    // A spoofer replays b's initiation from addresses of its own (many, as each address gets
    // only a few handshakes a second), fast enough to put a under load: a answers with cookie
    // replies at most, and b's path stays where it was.
    const auto spoofer = [](int i) { return addr(static_cast<std::uint8_t>(100 + i % 60), 6666); };
    bool cookie_reply = false;
    for (int i = 0; i < 300; ++i) {
        net.e(a).handle_datagram(net.now, spoofer(i), initiation);
        for (const auto& t : net.e(a).take_transmits())
            if (t.to == spoofer(i)) {
                EXPECT_EQ(t.bytes[0], 3) << "only cookie replies go to the spoofer";
                cookie_reply = cookie_reply || t.bytes[0] == 3;
            }
    }
    EXPECT_TRUE(cookie_reply);
    EXPECT_EQ(net.e(a).path(kb), Path::direct(addr(2, 42000)));
    for (int i = 0; i < 60; ++i) EXPECT_EQ(net.e(a).peer(kb)->path_for(spoofer(i)), nullptr);
}

TEST_F(EngineTwoNodes, AFloodOfRightMac1InitiationsGetsAFewCookieRepliesPerSourceAndDataFlows) {
    net.run_for(2s);
    Engine& ea = net.e(a);
    Engine& eb = net.e(b);
    const Key kb = eb.public_key();
    ASSERT_EQ(ea.path(kb), Path::direct(addr(2, 42000)));
    // Four senders, each sending initiations with a right mac1 (all it takes is B's public
    // key) as fast as data flows: one per data packet each, over five driven seconds.
    const std::vector<SocketAddr> flooders = {addr(61, 1), addr(62, 2), addr(63, 3), addr(64, 4)};
    const auto mac1_key = wg::PeerKeys::from_public(kb).mac1_key;
    std::uint32_t serial = 0;
    const auto forged = [&] {
        Bytes m(wg::initiation_size, 0);
        m[0] = 1;
        ++serial;
        std::memcpy(m.data() + 8, &serial, sizeof serial);
        const auto mac1 = wg::compute_mac1(mac1_key, m);
        std::copy(mac1.begin(), mac1.end(), m.begin() + 116);
        return m;
    };
    std::map<std::size_t, int> cookie_replies;
    int sent = 0, delivered = 0;
    const auto opened_before = eb.initiations_opened();
    const Instant end = net.now + 5s;
    eb.take_delivered();
    while (net.now < end) {
        for (int k = 0; k < 10; ++k) {
            ea.send_packet(net.now, packet_between(ea, eb, "data"));
            ++sent;
            for (std::size_t f = 0; f < flooders.size(); ++f) eb.handle_datagram(net.now, flooders[f], forged());
            for (const auto& t : eb.take_transmits()) {
                const auto who = std::find(flooders.begin(), flooders.end(), t.to);
                if (who != flooders.end()) {
                    EXPECT_EQ(t.bytes[0], 3) << "only cookie replies go to a flooder";
                    ++cookie_replies[static_cast<std::size_t>(who - flooders.begin())];
                } else {
                    ea.handle_datagram(net.now, net.where[b], t.bytes);
                }
            }
            for (auto& t : ea.take_transmits()) eb.handle_datagram(net.now, net.where[a], t.bytes);
            delivered += static_cast<int>(eb.take_delivered().size());
        }
        net.now += 1ms;
        ea.handle_timeout(net.now);
        eb.handle_timeout(net.now);
    }
    EXPECT_EQ(delivered, sent);
    // Each sender's budget: the burst, then twenty a second.
    for (std::size_t f = 0; f < flooders.size(); ++f) EXPECT_LE(cookie_replies[f], 5 + 20 * 5 + 1) << f;
    EXPECT_GT(eb.handshakes_limited(), 4u * 5 * 1000 * 9 / 10);
    EXPECT_LE(eb.initiations_opened() - opened_before, 4u * (5 + 20 * 5 + 1));
    EXPECT_EQ(ea.path(kb), Path::direct(addr(2, 42000)));
    // Each went hundreds past its budget: listed for whoever receives to drop their handshake
    // messages, for a while.
    std::vector<SocketAddr> listed;
    for (const auto& blocked : eb.blocked_senders()) listed.push_back(blocked.address);
    std::sort(listed.begin(), listed.end(), [](const auto& x, const auto& y) { return x.ip < y.ip; });
    EXPECT_EQ(listed, (std::vector<SocketAddr>{addr(61, 0), addr(62, 0), addr(63, 0), addr(64, 0)}));
    net.run_for(3s);
    EXPECT_TRUE(eb.blocked_senders().empty());
}

// Initiations with a right mac1 from 200,000 distinct (spoofed) addresses in 0.4 s, more than
// the table of sender addresses holds in the time a budget refills: afterwards a peer that
// comes up handshakes at once, and data flows. (A full table used to turn away every address
// it did not hold, with nothing to empty it, until the node restarted.)
TEST_F(EngineTwoNodes, AFloodFromEverNewAddressesLeavesHandshakesWorking) {
    net.run_for(2s);
    Engine& eb = net.e(b);
    const Key ka = net.e(a).public_key(), kb = eb.public_key();
    const auto mac1_key = wg::PeerKeys::from_public(kb).mac1_key;
    std::vector<Bytes> forged;
    for (std::uint32_t i = 0; i < 64; ++i) {
        Bytes m(wg::initiation_size, 0);
        m[0] = 1;
        std::memcpy(m.data() + 4, &i, sizeof i);
        const auto mac1 = wg::compute_mac1(mac1_key, m);
        std::copy(mac1.begin(), mac1.end(), m.begin() + 116);
        forged.push_back(std::move(m));
    }
    const Instant start = net.now;
    for (std::uint32_t i = 0; i < 200'000; ++i) {
        net.now = start + std::chrono::microseconds(2 * i);
        const auto spoofed = SocketAddr::v4({11, std::uint8_t(i >> 16), std::uint8_t(i >> 8), std::uint8_t(i)}, 40000);
        eb.handle_datagram(net.now, spoofed, forged[i % forged.size()]);
        if (i % 1024 == 0) {
            eb.take_transmits();  // cookie replies to nowhere
            if (eb.poll_timeout(net.now) <= net.now) eb.handle_timeout(net.now);
        }
    }
    eb.take_transmits();
    EXPECT_GT(eb.handshakes_crowded(), 0u);
    EXPECT_LE(eb.handshake_senders(), wg::HandshakeLimiter::max_addresses);
    bool said = false;
    for (const auto& n : eb.take_warnings()) said = said || n.starts_with("handshake flood: answering with cookie replies");
    EXPECT_TRUE(said);

    // A peer b has never heard from starts up: within a second its data reaches b.
    net.now += 10ms;
    const int c = net.add(3, addr(3, 43000));
    const Key kc = net.e(c).public_key();
    PeerConfig to_b;
    to_b.public_key = kb;
    to_b.endpoint = addr(2, 42000);
    ASSERT_TRUE(net.e(c).add_peer(to_b, net.now));
    PeerConfig to_c;
    to_c.public_key = kc;
    ASSERT_TRUE(eb.add_peer(to_c, net.now));
    const Instant started = net.now;
    bool through = false;
    while (!through && net.now - started < 5s) {
        net.e(c).send_packet(net.now, packet_between(net.e(c), eb, "after the flood"));
        net.run_for(50ms);
        through = !eb.take_delivered().empty();
    }
    EXPECT_TRUE(through);
    EXPECT_LE(net.now - started, 1s);
    EXPECT_EQ(eb.path(kc), Path::direct(addr(3, 43000)));
    EXPECT_EQ(eb.path(ka), Path::direct(addr(1, 41000)));
    // Once it is over the table empties, and a minute later that is said too, with its counts.
    net.run_for(2s);
    EXPECT_LE(eb.handshake_senders(), 1u);
    net.run_for(60s);
    const auto warnings = eb.take_warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("handshake flood over after 0 s: ")) << warnings[0];
    EXPECT_NE(warnings[0].find(" new addresses asked for a cookie first"), std::string::npos) << warnings[0];
}

TEST_F(EngineTwoNodes, RelayLinkCarriesTheTunnelWhenNoDirectPathWorks) {
    const Key ka = net.e(a).public_key(), kb = net.e(b).public_key();
    net.drop = [](int, const Transmit&) { return true; };  // no direct datagram gets through
    net.e(a).external_relay_opening(kb);
    net.e(a).external_relay_ready(kb, net.now);
    net.e(b).external_relay_ready(ka, net.now);
    EXPECT_EQ(net.e(a).path(kb).kind, PathKind::none);  // ready, but no traffic yet
    auto shuttle = [&] {
        for (int i = 0; i < 10; ++i) {
            bool any = false;
            while (auto p = net.e(a).next_relay_packet()) {
                any = true;
                net.e(b).receive_relay_packet(ka, p->second, net.now);
            }
            while (auto p = net.e(b).next_relay_packet()) {
                any = true;
                net.e(a).receive_relay_packet(kb, p->second, net.now);
            }
            if (!any) return;
        }
    };
    auto packet = packet_between(net.e(a), net.e(b), "through the relay");
    net.e(a).send_packet(net.now, packet);
    shuttle();
    net.run_for(200ms);
    shuttle();
    auto got = net.e(b).take_delivered();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), packet);
    EXPECT_EQ(net.e(b).path(ka), Path::through_service());
    bool relay_event = false;
    for (const auto& e : net.e(b).take_events())
        relay_event = relay_event || (e.kind == Event::Kind::path && e.path == Path::through_service());
    EXPECT_TRUE(relay_event);

    // A packet whose tunnel names another sender is refused on this link.
    net.e(b).receive_relay_packet(kb, packet, net.now);
    EXPECT_TRUE(net.e(b).take_delivered().empty());

    // Closing the link makes the peer unreachable, and the host hears of it.
    net.e(b).external_relay_closed(ka);
    EXPECT_EQ(net.e(b).path(ka).kind, PathKind::none);
    auto events = net.e(b).take_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, Event::Kind::path);
    EXPECT_EQ(events.back().path, Path::none());
    EXPECT_EQ(events.back().peer, ka);
}

}  // namespace
}  // namespace quillmere_net::node
