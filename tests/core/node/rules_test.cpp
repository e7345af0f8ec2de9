// Engine rules under a driven clock: peers and overlay addresses, unreachable verdicts and their
// back-off, events and their JSON, tunnel intake and access rules, and oversized packets.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/ip/packet.h"
#include "core/node/engine.h"
#include "core/stun/message.h"

namespace quillmere_net::node {
namespace {

using namespace std::chrono_literals;
using candidates::SocketAddr;

const Instant t0 = Instant{} + 1000s;

config::NodeConfig config_with(std::uint8_t seed) {
    config::NodeConfig c;
    Key k{};
    for (auto& b : k) b = static_cast<std::uint8_t>(seed * 13 + 5);
    c.private_key = keys::NodeKey(k);
    return c;
}

Key key_with(std::uint8_t a, std::uint8_t b, std::uint8_t fill = 0x33) {
    Key k{};
    k.fill(fill);
    k[0] = a;
    k[1] = b;
    return k;
}

bool has_note(const Engine& e, std::string_view text) {
    const auto& notes = e.notes();
    return std::any_of(notes.begin(), notes.end(), [&](const std::string& n) { return n.find(text) != std::string::npos; });
}

TEST(EnginePeers, OverlayAddressesAndRefusals) {
    EXPECT_EQ(overlay_ip_of(key_with(5, 0)), (Ipv4{10, 77, 5, 1}));
    EXPECT_EQ(overlay_ip_of(key_with(5, 253)), (Ipv4{10, 77, 5, 254}));
    EXPECT_EQ(overlay_ip_of(key_with(5, 254)), (Ipv4{10, 77, 5, 1}));
    EXPECT_EQ(overlay_ip_of(key_with(5, 255)), (Ipv4{10, 77, 5, 2}));

    Engine e(config_with(1), t0);
    PeerConfig own;
    own.public_key = e.public_key();
    EXPECT_FALSE(e.add_peer(own, t0));
    EXPECT_TRUE(e.notes().empty());

    PeerConfig first;
    first.public_key = key_with(5, 0);
    ASSERT_TRUE(e.add_peer(first, t0));
    PeerConfig clash;
    clash.public_key = key_with(5, 254, 0x77);
    EXPECT_FALSE(e.add_peer(clash, t0));
    EXPECT_TRUE(has_note(e, "a device was not added: its address 10.77.5.1 is already in use"));

    // Re-adding updates in place: a new endpoint adds one configured candidate, older paths stay.
    first.endpoint = SocketAddr::v4({192, 0, 2, 1}, 1);
    ASSERT_TRUE(e.add_peer(first, t0));
    first.endpoint = *candidates::parse_socket_addr("[::ffff:192.0.2.2]:2");
    first.lighthouse = true;
    ASSERT_TRUE(e.add_peer(first, t0));
    const Peer* p = e.peer(first.public_key);
    ASSERT_EQ(p->paths.size(), 2u);
    EXPECT_EQ(p->paths[1].addr, SocketAddr::v4({192, 0, 2, 2}, 2));
    EXPECT_EQ(p->paths[1].kind, CandidateKind::configured);
    first.lighthouse = false;
    ASSERT_TRUE(e.add_peer(first, t0));
    EXPECT_TRUE(e.peer(first.public_key)->lighthouse);  // false clears nothing

    EXPECT_EQ(e.peer_nat(key_with(9, 9)), 255);
    EXPECT_FALSE(e.remove_peer(key_with(9, 9)));
    EXPECT_TRUE(e.remove_peer(first.public_key));
    EXPECT_TRUE(e.add_peer(clash, t0));  // the address is free again
}

TEST(EnginePeers, CandidateSetsSetNatKinds) {
    Engine e(config_with(1), t0);
    PeerConfig pc;
    pc.public_key = key_with(7, 7);
    ASSERT_TRUE(e.add_peer(pc, t0));
    auto set_nat = [&](std::optional<std::string> nat) {
        candidates::CandidateSet s;
        s.nat = nat;
        s.candidates.push_back({"192.0.2.9:9", std::nullopt, true});
        EXPECT_TRUE(e.set_peer_candidates(pc.public_key, s, t0));
        return e.peer_nat(pc.public_key);
    };
    EXPECT_EQ(set_nat("symmetric"), 3);
    EXPECT_EQ(set_nat(std::nullopt), 3);
    EXPECT_EQ(set_nat("endpoint-independent"), 2);
    EXPECT_EQ(set_nat("something else"), 0);
    EXPECT_FALSE(e.set_peer_candidates(key_with(1, 1), {}, t0));
}

// One engine whose peer never answers; timers driven to each deadline.
struct Lonely {
    Engine e{config_with(1), t0};
    Key peer = key_with(40, 40);
    Instant now = t0;
    std::vector<Event> events;

    Lonely() {
        PeerConfig pc;
        pc.public_key = peer;
        pc.endpoint = SocketAddr::v4({192, 0, 2, 50}, 5000);
        e.add_peer(pc, now);
    }
    void run_until(Instant end) {
        while (now < end) {
            now = std::min(end, std::max(now, e.poll_timeout(now)));
            if (e.poll_timeout(now) <= now) e.handle_timeout(now);
            e.take_transmits();
            for (auto& ev : e.take_events()) events.push_back(ev);
        }
    }
    std::vector<std::pair<Instant, Event>> verdicts;
};

TEST(EngineTimers, UnreachablePeerGetsFreshPortThenVerdictsWithBackoff) {
    Lonely l;
    l.run_until(t0 + 10s + 200ms);
    const Peer* p = l.e.peer(l.peer);
    ASSERT_EQ(p->paths[0].state, PathStatus::checking);  // the fresh-port check restarted it
    ASSERT_EQ(p->fresh_port, 1u);
    EXPECT_EQ(l.e.fresh_ports_in_use(), std::vector<std::uint32_t>{1});
    EXPECT_TRUE(std::any_of(l.events.begin(), l.events.end(), [](const Event& ev) { return ev.kind == Event::Kind::fresh_port; }));

    std::vector<Duration> backoffs;
    std::vector<std::string> reasons;
    Instant end = t0 + 2000s;
    while (l.now < end) {
        l.run_until(l.now + 1s);
        for (const auto& ev : l.events)
            if (ev.kind == Event::Kind::unreachable) {
                reasons.push_back(ev.reason);
                backoffs.push_back(l.e.peer(l.peer)->retry_backoff);
            }
        l.events.clear();
    }
    ASSERT_GE(backoffs.size(), 4u);
    EXPECT_EQ(backoffs[0], 100s);
    EXPECT_EQ(backoffs[1], 200s);
    EXPECT_EQ(backoffs[2], 400s);
    EXPECT_EQ(backoffs[3], 600s);
    EXPECT_EQ(reasons[0], "blocked");
    EXPECT_EQ(l.e.no_direct_reason(l.peer), "blocked");
    EXPECT_TRUE(has_note(l.e, " unreachable: blocked"));

    // New candidates reset the back-off.
    candidates::CandidateSet s;
    s.candidates.push_back({"192.0.2.51:5000", std::nullopt, true});
    l.e.set_peer_candidates(l.peer, s, l.now);
    EXPECT_EQ(l.e.peer(l.peer)->retry_backoff, Duration{0});
    EXPECT_FALSE(l.e.peer(l.peer)->retry_at);
}

TEST(EngineTimers, VerdictReasonFollowsTheNatKinds) {
    // The peer's NAT kind comes from its candidate set; ours stays unknown here.
    for (auto [nat, reason] : std::vector<std::pair<std::string, std::string>>{
             {"address-dependent", "symmetric-nat"}, {"open", "blocked"}}) {
        Lonely l;
        candidates::CandidateSet s;
        s.nat = nat;
        s.candidates.push_back({"192.0.2.50:5000", std::nullopt, true});
        l.e.set_peer_candidates(l.peer, s, l.now);
        l.run_until(t0 + 25s);
        std::string got;
        for (const auto& ev : l.events)
            if (ev.kind == Event::Kind::unreachable && got.empty()) got = ev.reason;
        EXPECT_EQ(got, reason) << nat;
    }
}

TEST(EngineTimers, CheckingPathProbeScheduleAndGiveUp) {
    Lonely l;
    std::vector<Instant> sent;
    Instant now = t0;
    while (now < t0 + 10s) {
        now = l.e.poll_timeout(now);
        l.e.handle_timeout(now);
        for (const auto& t : l.e.take_transmits())
            if (!t.bytes.empty() && t.bytes[0] == 0xF5 && t.socket == 0) sent.push_back(now);
        l.e.take_events();
    }
    ASSERT_GE(sent.size(), 21u);
    EXPECT_EQ(sent[19] - sent[0], 1900ms);   // the 20th probe, 100 ms apart
    EXPECT_EQ(sent[20] - sent[19], 500ms);   // then 500 ms apart
    // Past the give-up time the path fails, which starts the check from a fresh port.
    l.e.handle_timeout(t0 + 10s + 1ms);
    EXPECT_EQ(l.e.peer(l.peer)->fresh_port, 1u);
}

TEST(EngineEvents, JsonTextsAndQueueBound) {
    const Key k = key_with(0xab, 0xcd, 0x01);
    const std::string hex = "abcd" + std::string(60, '0').replace(0, 60, [] {
        std::string s;
        for (int i = 0; i < 30; ++i) s += "01";
        return s;
    }());
    auto direct = Event::path_event(k, Path::direct(SocketAddr::v4({192, 0, 2, 1}, 7)), 12500us);
    EXPECT_EQ(direct.to_json(), "{\"addr\":\"192.0.2.1:7\",\"path\":\"direct\",\"peer\":\"" + hex +
                                    "\",\"rtt_ms\":12.5,\"type\":\"path\",\"via\":null,\"via_device\":null}");
    EXPECT_NE(Event::path_event(k, Path::direct(SocketAddr::v4({192, 0, 2, 1}, 7)), 3ms).to_json().find("\"rtt_ms\":3.0,"),
              std::string::npos);
    EXPECT_EQ(Event::path_event(k, Path::through_service()).to_json(),
              "{\"addr\":null,\"path\":\"relay\",\"peer\":\"" + hex +
                  "\",\"rtt_ms\":null,\"type\":\"path\",\"via\":\"service\",\"via_device\":null}");
    EXPECT_EQ(Event::path_event(k, Path::through_device(k)).to_json(),
              "{\"addr\":null,\"path\":\"relay\",\"peer\":\"" + hex +
                  "\",\"rtt_ms\":null,\"type\":\"path\",\"via\":\"device\",\"via_device\":\"" + hex + "\"}");
    Event u = Event::simple(Event::Kind::unreachable, k);
    u.reason = "both-symmetric";
    EXPECT_EQ(u.to_json(), "{\"peer\":\"" + hex + "\",\"reason\":\"both-symmetric\",\"type\":\"unreachable\"}");
    Event nat;
    nat.kind = Event::Kind::nat;
    nat.nat = 2;
    EXPECT_EQ(nat.to_json(), "{\"kind\":\"endpoint-independent\",\"type\":\"nat\"}");
    Event in;
    in.kind = Event::Kind::incoming;
    in.port = 8080;
    EXPECT_EQ(in.to_json(), "{\"port\":8080,\"type\":\"incoming\"}");
    Event svc = Event::simple(Event::Kind::service, k);
    svc.allowed = true;
    svc.at = 42;
    EXPECT_EQ(svc.to_json(), "{\"allowed\":true,\"at\":42,\"from\":\"" + hex + "\",\"type\":\"service\"}");
    EXPECT_EQ(Event{}.to_json(), "{\"type\":\"local_candidates\"}");
    EXPECT_EQ(Event::simple(Event::Kind::fresh_port, k).to_json(), "{\"peer\":\"" + hex + "\",\"type\":\"fresh_port\"}");
    EXPECT_EQ(Event::simple(Event::Kind::need_candidates, k).to_json(),
              "{\"peer\":\"" + hex + "\",\"type\":\"need_candidates\"}");

    Engine e(config_with(1), t0);
    for (std::uint16_t i = 0; i < 257; ++i) {
        Event ev;
        ev.kind = Event::Kind::incoming;
        ev.port = i;
        e.emit(ev);
    }
    auto first = e.poll_event();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->port, 1);
}

// Packets arriving through the tunnel, fed straight to the intake by a peer's real tunnel.
struct EngineIntake : ::testing::Test {
    Engine a{config_with(1), t0};
    Engine b{config_with(2), t0};
    Instant now = t0;

    void SetUp() override { join({}, false); }
    void join(std::vector<PortRule> rules, bool helper) {
        PeerConfig pa;
        pa.public_key = b.public_key();
        pa.endpoint = SocketAddr::v4({192, 0, 2, 2}, 2);
        pa.allow = std::move(rules);
        pa.helper = helper;
        a.add_peer(pa, now);
        PeerConfig pb;
        pb.public_key = a.public_key();
        pb.endpoint = SocketAddr::v4({192, 0, 2, 1}, 1);
        b.add_peer(pb, now);
    }
    // Moves datagrams both ways until quiet (each from its fixed address).
    void deliver() {
        for (int i = 0; i < 20; ++i) {
            auto ta = a.take_transmits();
            auto tb = b.take_transmits();
            if (ta.empty() && tb.empty()) return;
            for (auto& t : ta)
                if (t.to == SocketAddr::v4({192, 0, 2, 2}, 2)) b.handle_datagram(now, SocketAddr::v4({192, 0, 2, 1}, 1), t.bytes);
            for (auto& t : tb)
                if (t.to == SocketAddr::v4({192, 0, 2, 1}, 1)) a.handle_datagram(now, SocketAddr::v4({192, 0, 2, 2}, 2), t.bytes);
        }
    }
    // b sends `packet` to a (b's side does no filtering); a's intake decides.
    std::vector<Bytes> b_sends(const Bytes& packet) {
        b.send_packet(now, packet);
        deliver();
        return a.take_delivered();
    }
    Bytes from_b(std::uint8_t protocol, std::uint16_t dport, std::size_t payload = 8) {
        Bytes p(20 + payload, 0);
        p[0] = 0x45;
        p[2] = static_cast<std::uint8_t>(p.size() >> 8);
        p[3] = static_cast<std::uint8_t>(p.size());
        p[8] = 64;
        p[9] = protocol;
        std::copy(b.overlay_ip().begin(), b.overlay_ip().end(), p.begin() + 12);
        std::copy(a.overlay_ip().begin(), a.overlay_ip().end(), p.begin() + 16);
        p[20] = 0x9c;  // source port 40000
        p[21] = 0x40;
        p[22] = static_cast<std::uint8_t>(dport >> 8);
        p[23] = static_cast<std::uint8_t>(dport);
        return p;
    }
};

TEST_F(EngineIntake, IntakeChecksAddressesAndIcmpv6NeighbourMessages) {
    // Warm the session up.
    b_sends(from_b(17, 5353));
    auto udp = from_b(17, 5353);
    EXPECT_EQ(b_sends(udp).size(), 1u);

    auto spoofed = udp;
    spoofed[12] = 192;  // source is not b's overlay address
    EXPECT_TRUE(b_sends(spoofed).empty());

    // Sealed by b's tunnel but addressed past a (to another host a might route to): dropped.
    auto elsewhere = udp;
    elsewhere[16] = 192;
    elsewhere[17] = 168;
    std::vector<std::uint8_t> sealed(elsewhere.size() + 148);
    auto r = b.peer(a.public_key())->tunnel->encapsulate(elsewhere, sealed, now);
    ASSERT_EQ(r.action, wg::Action::to_network);
    a.handle_datagram(now, SocketAddr::v4({192, 0, 2, 2}, 2), Bytes(r.data.begin(), r.data.end()));
    EXPECT_TRUE(a.take_delivered().empty());
    r = b.peer(a.public_key())->tunnel->encapsulate(udp, sealed, now);
    a.handle_datagram(now, SocketAddr::v4({192, 0, 2, 2}, 2), Bytes(r.data.begin(), r.data.end()));
    EXPECT_EQ(a.take_delivered().size(), 1u);

    Bytes ns(48, 0);
    ns[0] = 0x60;
    ns[4] = 0;
    ns[5] = 8;
    ns[6] = 58;
    ns[7] = 255;
    auto b6 = b.overlay_ip6(), a6 = a.overlay_ip6();
    std::copy(b6.begin(), b6.end(), ns.begin() + 8);
    std::copy(a6.begin(), a6.end(), ns.begin() + 24);
    ns[40] = 135;
    EXPECT_TRUE(b_sends(ns).empty());
    ns[40] = 128;  // echo request passes
    EXPECT_EQ(b_sends(ns).size(), 1u);
}

TEST_F(EngineIntake, HelperDevicesSendControlMessagesOnly) {
    join({}, true);
    b_sends(from_b(17, 9));
    a.take_notes();
    // A control message (Candidates) from the helper is handled.
    control::Candidates c;
    c.endpoints.push_back(SocketAddr::v4({203, 0, 113, 7}, 7000));
    c.nat = 2;
    auto payload = control::encode(c);
    auto packet = ip::udp_packet(b.overlay_ip(), a.overlay_ip(), control::port, control::port, payload);
    EXPECT_TRUE(b_sends(packet).empty());
    EXPECT_EQ(a.peer_nat(b.public_key()), 2);
    EXPECT_NE(a.peer(b.public_key())->path_for(SocketAddr::v4({203, 0, 113, 7}, 7000)), nullptr);
    // Anything else is refused with a note.
    EXPECT_TRUE(b_sends(from_b(6, 22)).empty());
    EXPECT_TRUE(has_note(a, "blocked by access rules"));
}

TEST_F(EngineIntake, PortRulesRepliesAndFragments) {
    join({*PortRule::parse("tcp:22")}, false);
    b_sends(from_b(17, 9));
    EXPECT_EQ(b_sends(from_b(6, 22)).size(), 1u);
    EXPECT_TRUE(b_sends(from_b(17, 22)).empty());

    // A reply to a flow that a opened passes whatever the rules say.
    Bytes out(28, 0);
    out[0] = 0x45;
    out[3] = 28;
    out[8] = 64;
    out[9] = 17;
    std::copy(a.overlay_ip().begin(), a.overlay_ip().end(), out.begin() + 12);
    std::copy(b.overlay_ip().begin(), b.overlay_ip().end(), out.begin() + 16);
    out[20] = 0xC3;  // a's port 50000
    out[21] = 0x50;
    out[23] = 53;  // to b's port 53
    a.send_packet(now, out);
    deliver();
    auto reply = from_b(17, 50000);
    reply[20] = 0;
    reply[21] = 53;
    EXPECT_EQ(b_sends(reply).size(), 1u);

    // First fragment of a TCP datagram to port 22 passes and lets its later fragments through.
    auto first = from_b(6, 22, 40);
    first[4] = 0x12;  // identification
    first[6] = 0x20;  // more fragments
    EXPECT_EQ(b_sends(first).size(), 1u);
    auto later = from_b(6, 0, 16);
    later[4] = 0x12;
    later[7] = 5;  // offset 40 bytes
    EXPECT_EQ(b_sends(later).size(), 1u);
    auto udp_first = from_b(17, 22, 40);
    udp_first[6] = 0x20;
    EXPECT_TRUE(b_sends(udp_first).empty());
    now += 5s;
    EXPECT_TRUE(b_sends(later).empty());  // the record is 5 s old
}

TEST_F(EngineIntake, OversizedPacketsAreFragmentedOrAnsweredLocally) {
    b_sends(from_b(17, 9));
    Bytes big(1300, 0);
    big[0] = 0x45;
    big[2] = 1300 >> 8;
    big[3] = 1300 & 0xff;
    big[6] = 0x40;  // don't fragment
    big[8] = 64;
    big[9] = 17;
    std::copy(a.overlay_ip().begin(), a.overlay_ip().end(), big.begin() + 12);
    std::copy(b.overlay_ip().begin(), b.overlay_ip().end(), big.begin() + 16);
    a.send_packet(now, big);
    auto local = a.take_delivered();
    ASSERT_EQ(local.size(), 1u);
    EXPECT_EQ(local[0][9], 1);   // ICMP
    EXPECT_EQ(local[0][20], 3);  // destination unreachable
    EXPECT_EQ(local[0][21], 4);  // fragmentation needed
    EXPECT_TRUE(a.take_transmits().empty());

    big[6] = 0;
    a.send_packet(now, big);
    EXPECT_EQ(a.take_transmits().size(), 2u);
}

TEST(EngineElection, RanksOverseersThenScoreThenKey) {
    auto member = [](std::uint8_t k, control::Role role, bool capable, std::uint32_t score) {
        return std::make_pair(key_with(k, k), control::Candidacy{score, role, capable});
    };
    auto got = elect({member(1, control::Role::overseer, false, 0), member(2, control::Role::automatic, true, 9),
                      member(3, control::Role::automatic, false, 50), member(4, control::Role::never, true, 99)},
                     3);
    EXPECT_EQ(got, (std::vector<Key>{key_with(1, 1), key_with(2, 2)}));
    auto tie = elect({member(9, control::Role::automatic, true, 5), member(8, control::Role::automatic, true, 5),
                      member(7, control::Role::automatic, true, 1), member(6, control::Role::automatic, true, 7),
                      member(5, control::Role::automatic, true, 0)},
                     3);
    EXPECT_EQ(tie, (std::vector<Key>{key_with(6, 6), key_with(8, 8), key_with(9, 9)}));
}

TEST(EngineAccess, PortRuleTextsAndMeetingRules) {
    struct Case {
        const char* text;
        std::optional<PortRule> rule;
    };
    using P = PortRule::Protocol;
    const Case cases[] = {
        {"tcp:22", PortRule{P::tcp, 22, 22}},
        {"  UDP:5353-5354 ", PortRule{P::udp, 5353, 5354}},
        {"any:8765", PortRule{P::any, 8765, 8765}},
        {"tcp:+80", PortRule{P::tcp, 80, 80}},
        {"tcp:80-80", PortRule{P::tcp, 80, 80}},
        {"icmp:1", std::nullopt},
        {"tcp22", std::nullopt},
        {"tcp:", std::nullopt},
        {"tcp:80-79", std::nullopt},
        {"tcp:65536", std::nullopt},
        {"tcp:-5", std::nullopt},
        {"tcp:5-", std::nullopt},
        {"tcp:+", std::nullopt},
        {":22", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(PortRule::parse(c.text), c.rule) << c.text;

    Engine e(config_with(1), t0);
    EXPECT_TRUE(e.may_meet(key_with(1, 1), key_with(2, 2)));  // no peers at all
    PeerConfig helper;
    helper.public_key = key_with(10, 10);
    helper.reach = std::vector<Key>{key_with(11, 11)};
    PeerConfig x, y, mute;
    x.public_key = key_with(11, 11);
    y.public_key = key_with(12, 12);
    mute.public_key = key_with(13, 13);
    mute.reach = std::vector<Key>{};
    for (const auto* p : {&helper, &x, &y, &mute}) ASSERT_TRUE(e.add_peer(*p, t0));
    EXPECT_TRUE(e.may_meet(helper.public_key, x.public_key));
    EXPECT_FALSE(e.may_meet(helper.public_key, y.public_key));
    EXPECT_FALSE(e.may_meet(y.public_key, helper.public_key));
    EXPECT_TRUE(e.may_meet(x.public_key, y.public_key));
    EXPECT_FALSE(e.may_meet(mute.public_key, x.public_key));
}

TEST(EngineAddresses, MappedAndNat64SourcesAndDestinations) {
    const Key peer = key_with(60, 60);
    auto probe_from = [&](Engine& e, const SocketAddr& from) {
        auto probe = candidates::encode_probe(peer, candidates::Nonce{7}, e.peer(peer)->probe_key);
        e.take_notes();
        e.handle_datagram(t0, from, probe);
        auto notes = e.take_notes();
        return notes.empty() ? std::string() : notes.back();
    };
    auto fresh = [&](bool v4_usable, std::optional<std::array<std::uint8_t, 16>> prefix) {
        auto e = std::make_unique<Engine>(config_with(1), t0);
        PeerConfig pc;
        pc.public_key = peer;
        e->add_peer(pc, t0);
        e->set_local_addresses({}, v4_usable, true);
        e->set_nat64_prefix(prefix);
        return e;
    };
    auto mapped = *candidates::parse_socket_addr("[::ffff:192.0.2.1]:4000");
    auto synthesized = *candidates::parse_socket_addr("[64:ff9b::c000:201]:4000");
    EXPECT_EQ(probe_from(*fresh(true, std::nullopt), mapped), "probe from new address 192.0.2.1:4000");
    EXPECT_EQ(probe_from(*fresh(false, std::nullopt), synthesized), "probe from new address 192.0.2.1:4000");
    EXPECT_EQ(probe_from(*fresh(true, std::nullopt), synthesized), "probe from new address [64:ff9b::c000:201]:4000");

    // Sending to an IPv4 address from a host with only IPv6 goes through the NAT64 prefix.
    auto six_only = fresh(false, std::nullopt);
    six_only->out_via(SocketAddr::v4({192, 0, 2, 1}, 4000), Bytes{1}, 0);
    auto sent = six_only->take_transmits();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, synthesized);
    auto own_prefix = *candidates::parse_ip("2001:db8:64::");
    auto configured = fresh(false, own_prefix.ip);
    configured->out_via(SocketAddr::v4({192, 0, 2, 1}, 4000), Bytes{1}, 0);
    EXPECT_EQ(configured->take_transmits().at(0).to.text(), "[2001:db8:64::c000:201]:4000");
    // Overlay addresses are never sent to.
    configured->out_via(*candidates::parse_socket_addr("[fd71:6c6d:7265::1]:5"), Bytes{1}, 0);
    EXPECT_TRUE(configured->take_transmits().empty());
}

TEST(EngineStun, ReflexiveAddressFromAServerBecomesACandidateAndIsAnnounced) {
    auto config = config_with(1);
    json::SocketAddress server;
    server.address = {198, 51, 100, 200};
    server.port = 3478;
    config.stun_servers.push_back(server);
    Engine e(config, t0);
    e.set_local_addresses(std::vector<SocketAddr>{SocketAddr::v4({10, 0, 0, 5}, 41000)}, true, true);
    e.take_events();
    e.handle_timeout(t0 + 1ms);
    std::optional<Transmit> request;
    for (auto& t : e.take_transmits())
        if (t.to == SocketAddr::v4({198, 51, 100, 200}, 3478)) request = t;
    ASSERT_TRUE(request);
    auto transaction = stun::parse_request(request->bytes);
    ASSERT_TRUE(transaction);
    auto response = stun::binding_response(*transaction, stun::Address::v4({203, 0, 113, 9}, 62000));
    e.handle_datagram(t0 + 20ms, SocketAddr::v4({198, 51, 100, 200}, 3478), response);
    auto list = e.local_candidates();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], (candidates::Candidate{SocketAddr::v4({10, 0, 0, 5}, 41000), CandidateKind::lan}));
    EXPECT_EQ(list[1], (candidates::Candidate{SocketAddr::v4({203, 0, 113, 9}, 62000), CandidateKind::reflexive}));
    auto events = e.take_events();
    EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                            [](const Event& ev) { return ev.kind == Event::Kind::local_candidates; }));
    // A response whose length field disagrees with its size is not STUN; it is read by its first
    // byte (0x01: an initiation of the wrong length) and ignored.
    auto bad = response;
    bad.push_back(0);
    e.handle_datagram(t0 + 30ms, SocketAddr::v4({198, 51, 100, 200}, 3478), bad);
    EXPECT_TRUE(e.take_events().empty());
    EXPECT_EQ(e.local_candidate_set().to_json(),
              R"({"candidates":[{"addr":"10.0.0.5:41000","kind":"lan"},{"addr":"203.0.113.9:62000","kind":"reflexive"}],"nat":"unknown"})");
}

TEST(EngineTimers, PeriodicWorkRunsAtMostOncePerTickAndRegistersWithNewLighthouses) {
    Engine e(config_with(1), t0);
    PeerConfig lh;
    lh.public_key = key_with(70, 70);
    lh.lighthouse = true;
    lh.endpoint = SocketAddr::v4({192, 0, 2, 70}, 7000);
    ASSERT_TRUE(e.add_peer(lh, t0));
    e.handle_timeout(t0 + 100ms);
    EXPECT_EQ(e.now(), t0 + 100ms);
    auto registration_sent = [&] {
        // The registration is a sealed tunnel packet: with no session yet it shows up as a
        // handshake initiation towards the lighthouse's address.
        bool any = false;
        for (const auto& t : e.take_transmits()) any = any || (t.to == *lh.endpoint && t.bytes[0] == 1);
        return any;
    };
    EXPECT_TRUE(registration_sent());
    e.handle_timeout(t0 + 150ms);  // 50 ms later: path timers only
    EXPECT_EQ(e.now(), t0 + 100ms);
    e.handle_timeout(t0 + 200ms);
    EXPECT_EQ(e.now(), t0 + 200ms);
    EXPECT_LE(e.poll_timeout(t0 + 200ms), t0 + 300ms);  // never more than a tick away
}

}  // namespace
}  // namespace quillmere_net::node
