#include <array>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <random>
#include <utility>

#include "core/wg/messages.h"
#include "core/wg/tunnel.h"
#include "platform/bytes/byte_order.h"

namespace quillmere_net::wg {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// An IPv4 packet of `size` bytes whose header carries that length; the body is `fill`.
Bytes ipv4_packet(std::size_t size, std::uint8_t fill = 0xAB) {
    Bytes p(size, fill);
    p[0] = 0x45;
    p[1] = 0;
    p[2] = std::uint8_t(size >> 8);
    p[3] = std::uint8_t(size);
    p[9] = 17;
    return p;
}

Bytes ipv6_packet(std::size_t payload) {
    Bytes p(40 + payload, 0x5A);
    p[0] = 0x60;
    p[4] = std::uint8_t(payload >> 8);
    p[5] = std::uint8_t(payload);
    return p;
}

Bytes copy(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

const std::array<std::uint8_t, 4> addr_a = {192, 0, 2, 1};
const std::array<std::uint8_t, 4> addr_b = {192, 0, 2, 2};

// Two tunnels that know each other, a driven clock, and helpers that carry datagrams.
class WgPair : public ::testing::Test {
protected:
    void SetUp() override { make(nullptr, nullptr); }

    void make(std::shared_ptr<CookieChecker> cookies_a, std::shared_ptr<CookieChecker> cookies_b,
              std::optional<std::chrono::seconds> keepalive_a = std::nullopt) {
        const Key32 ka = qm::crypto::x25519_generate(), kb = qm::crypto::x25519_generate();
        pub_a = qm::crypto::x25519_public(ka);
        pub_b = qm::crypto::x25519_public(kb);
        TunnelConfig ca;
        ca.private_key = ka;
        ca.peer_public = pub_b;
        ca.index = 0x000A01;
        ca.created = now;
        ca.wall_at_created = std::chrono::system_clock::time_point(1'700'000'000s);
        ca.cookies = std::move(cookies_a);
        ca.persistent_keepalive = keepalive_a;
        TunnelConfig cb = ca;
        cb.private_key = kb;
        cb.peer_public = pub_a;
        cb.index = 0x000B02;
        cb.cookies = std::move(cookies_b);
        cb.persistent_keepalive.reset();
        a = std::make_unique<Tunnel>(ca);
        b = std::make_unique<Tunnel>(cb);
    }

    // Hands `datagram` to `to`, then drains with empty datagrams. Returns what went back to
    // the network (in order) and the packets delivered to the tunnel.
    struct Delivery {
        std::vector<Bytes> replies;
        std::vector<Bytes> packets;
        Error first_error = Error::none;
    };
    Delivery deliver(Tunnel& to, std::span<const std::uint8_t> from_addr, const Bytes& datagram) {
        Delivery d;
        Result r = to.decapsulate(from_addr, datagram, out, now);
        for (int guard = 0; guard < 1000; ++guard) {
            if (r.action == Action::error && d.first_error == Error::none) d.first_error = r.error;
            if (r.action == Action::to_network) d.replies.push_back(copy(r.data));
            if (r.action == Action::to_tunnel_ipv4 || r.action == Action::to_tunnel_ipv6)
                d.packets.push_back(copy(r.data));
            if (r.action != Action::to_network && r.action != Action::to_tunnel_ipv4 &&
                r.action != Action::to_tunnel_ipv6)
                break;
            r = to.decapsulate(from_addr, {}, out, now);
        }
        return d;
    }

    Tunnel& other(Tunnel& t) { return &t == a.get() ? *b : *a; }
    std::span<const std::uint8_t> addr_of(Tunnel& t) { return &t == a.get() ? addr_a : addr_b; }

    // Runs a full handshake started by `initiator` sending `packet`; returns what arrived.
    Delivery handshake_with(Tunnel& initiator, const Bytes& packet) {
        Tunnel& responder = other(initiator);
        Result r = initiator.encapsulate(packet, out, now);
        EXPECT_EQ(r.action, Action::to_network);
        EXPECT_EQ(r.data.size(), initiation_size);
        const Bytes init = copy(r.data);
        Delivery resp = deliver(responder, addr_of(initiator), init);
        EXPECT_EQ(resp.replies.size(), 1u);
        if (resp.replies.empty()) return {};
        EXPECT_EQ(resp.replies[0].size(), response_size);
        Delivery confirm = deliver(initiator, addr_of(responder), resp.replies[0]);
        Delivery arrived;
        for (const Bytes& d : confirm.replies) {
            Delivery x = deliver(responder, addr_of(initiator), d);
            for (auto& p : x.packets) arrived.packets.push_back(p);
        }
        return arrived;
    }

    // A forced handshake on tunnels that already have a session.
    void rehandshake(Tunnel& initiator) {
        Tunnel& responder = other(initiator);
        const Bytes init = copy(initiator.format_handshake_initiation(out, true, now).data);
        Delivery resp = deliver(responder, addr_of(initiator), init);
        ASSERT_EQ(resp.replies.size(), 1u);
        Delivery confirm = deliver(initiator, addr_of(responder), resp.replies[0]);
        ASSERT_EQ(confirm.replies.size(), 1u);
        deliver(responder, addr_of(initiator), confirm.replies[0]);
    }

    Bytes seal(Tunnel& t, const Bytes& packet) {
        Result r = t.encapsulate(packet, out, now);
        EXPECT_EQ(r.action, Action::to_network);
        return copy(r.data);
    }

    Instant now = Instant{} + 10'000s;
    Key32 pub_a{}, pub_b{};
    std::unique_ptr<Tunnel> a, b;
    std::array<std::uint8_t, 65535> out{};
};

TEST_F(WgPair, HandshakeEitherWayCarriesQueuedAndLaterPackets) {
    for (int initiator_is_a = 0; initiator_is_a < 2; ++initiator_is_a) {
        SetUp();
        Tunnel& i = initiator_is_a ? *a : *b;
        Tunnel& r = other(i);
        const Bytes first = ipv4_packet(84, 1);
        Delivery got = handshake_with(i, first);
        ASSERT_EQ(got.packets.size(), 1u);
        EXPECT_EQ(got.packets[0], first);

        // Both directions now work on the confirmed session.
        for (Tunnel* from : {&i, &r}) {
            const Bytes p = ipv4_packet(200, 7);
            Delivery d = deliver(other(*from), addr_of(*from), seal(*from, p));
            ASSERT_EQ(d.packets.size(), 1u);
            EXPECT_EQ(d.packets[0], p);
        }
        const Bytes v6 = ipv6_packet(100);
        Delivery d6 = deliver(i, addr_of(r), seal(r, v6));
        ASSERT_EQ(d6.packets.size(), 1u);
        EXPECT_EQ(d6.packets[0], v6);

        for (Tunnel* t : {&i, &r}) {
            const TunnelStats st = t->stats(now);
            ASSERT_TRUE(st.since_handshake.has_value());
            EXPECT_EQ(*st.since_handshake, Duration::zero());
            EXPECT_GT(st.tx_bytes, 0u);
            EXPECT_GT(st.rx_bytes, 0u);
            EXPECT_TRUE(st.current.has_value());
            EXPECT_EQ(st.queued, 0u);
        }
    }
}

TEST_F(WgPair, SessionIndicesCarryTheTunnelIndex) {
    Result r = a->encapsulate(ipv4_packet(40), out, now);
    const Bytes init = copy(r.data);
    EXPECT_EQ(Tunnel::index_of(qm::bytes::le32(init.data() + 4)), 0x000A01u);
    Delivery resp = deliver(*b, addr_a, init);
    ASSERT_EQ(resp.replies.size(), 1u);
    EXPECT_EQ(Tunnel::index_of(qm::bytes::le32(resp.replies[0].data() + 4)), 0x000B02u);
    EXPECT_EQ(receiver_index(resp.replies[0]), qm::bytes::le32(init.data() + 4));
    Delivery confirm = deliver(*a, addr_b, resp.replies[0]);
    ASSERT_EQ(confirm.replies.size(), 1u);
    EXPECT_EQ(Tunnel::index_of(*receiver_index(confirm.replies[0])), 0x000B02u);
}

TEST_F(WgPair, SessionNumbersAreDrawnAtRandomAndNeverShareALiveSessionsIndex) {
    // Ten thousand handshakes, many of whose responses are lost: the responder keeps making
    // pending sessions beside its current one, as happens while a peer's answers can't get
    // through, for stretches longer than a byte can count. Each side's live sessions are
    // followed from the messages; a new session must never take the index of one of them.
    using Index = std::optional<std::uint32_t>;
    const auto first = handshake_with(*a, ipv4_packet(20));
    ASSERT_EQ(first.packets.size(), 1u);
    Index a_current, a_previous, b_current, b_previous, b_next;
    const auto live = [](std::uint32_t index, std::initializer_list<Index> sessions) {
        for (const Index& s : sessions)
            if (s && *s == index) return true;
        return false;
    };
    std::mt19937 rng(7);
    std::uint32_t previous_sent = 0;
    int consecutive = 0;
    for (int i = 0; i < 10'000; ++i) {
        now += 30ms;
        const Bytes init = copy(a->format_handshake_initiation(out, true, now).data);
        const std::uint32_t sent = qm::bytes::le32(init.data() + 4);
        ASSERT_EQ(Tunnel::index_of(sent), 0x000A01u);
        ASSERT_FALSE(live(sent, {a_current, a_previous})) << "handshake " << i;
        if ((sent & 0xFF) == ((previous_sent + 1) & 0xFF)) ++consecutive;
        previous_sent = sent;

        Delivery resp = deliver(*b, addr_a, init);
        ASSERT_EQ(resp.replies.size(), 1u) << "handshake " << i;
        const std::uint32_t answered = qm::bytes::le32(resp.replies[0].data() + 4);
        ASSERT_EQ(Tunnel::index_of(answered), 0x000B02u);
        ASSERT_FALSE(live(answered, {b_current, b_previous, b_next})) << "handshake " << i;
        b_next = answered;
        b_previous.reset();

        // Completions are frequent in the first half and rare in the second.
        if (rng() % (i < 5'000 ? 8 : 600) == 0) {
            Delivery confirm = deliver(*a, addr_b, resp.replies[0]);
            ASSERT_EQ(confirm.replies.size(), 1u);
            a_previous = std::exchange(a_current, sent);
            ASSERT_EQ(deliver(*b, addr_a, confirm.replies[0]).first_error, Error::none) << "handshake " << i;
            b_previous = std::exchange(b_current, *std::exchange(b_next, std::nullopt));
        }
        // Both ways, on whatever sessions are current now.
        const Bytes p = ipv4_packet(60, static_cast<std::uint8_t>(i));
        ASSERT_EQ(deliver(*b, addr_a, seal(*a, p)).packets.size(), 1u) << "handshake " << i;
        ASSERT_EQ(deliver(*a, addr_b, seal(*b, p)).packets.size(), 1u) << "handshake " << i;
    }
    // A counter steps by one every time; random draws do so about once in 256.
    EXPECT_LT(consecutive, 200);
}

TEST_F(WgPair, PacketsWaitInOrderDuringTheHandshake) {
    std::vector<Bytes> sent;
    Result r = a->encapsulate(ipv4_packet(60, 0), out, now);
    sent.push_back(ipv4_packet(60, 0));
    const Bytes init = copy(r.data);
    for (std::uint8_t k = 1; k < 5; ++k) {
        sent.push_back(ipv4_packet(60 + k, k));
        EXPECT_EQ(a->encapsulate(sent.back(), out, now).action, Action::done);
    }
    EXPECT_EQ(a->stats(now).queued, 5u);
    Delivery resp = deliver(*b, addr_a, init);
    Delivery flushed = deliver(*a, addr_b, resp.replies.at(0));
    ASSERT_EQ(flushed.replies.size(), 5u);
    std::vector<Bytes> arrived;
    for (const Bytes& d : flushed.replies)
        for (auto& p : deliver(*b, addr_a, d).packets) arrived.push_back(p);
    EXPECT_EQ(arrived, sent);
}

// The responder's own queued packets wait for the confirmation, then go out before the
// confirming packet is handed up.
TEST_F(WgPair, ResponderReleasesItsQueueWhenTheSessionIsConfirmed) {
    const Bytes from_b = ipv4_packet(70, 0xB);
    Result rb = b->encapsulate(from_b, out, now);  // B queues and starts its own handshake
    ASSERT_EQ(rb.action, Action::to_network);
    const Bytes init = copy(a->encapsulate(ipv4_packet(50, 0xA), out, now).data);
    Delivery resp = deliver(*b, addr_a, init);
    Delivery confirm = deliver(*a, addr_b, resp.replies.at(0));
    ASSERT_EQ(confirm.replies.size(), 1u);
    Delivery at_b = deliver(*b, addr_a, confirm.replies[0]);
    ASSERT_EQ(at_b.packets.size(), 1u);
    EXPECT_EQ(at_b.packets[0], ipv4_packet(50, 0xA));
    ASSERT_EQ(at_b.replies.size(), 1u);
    Delivery at_a = deliver(*a, addr_b, at_b.replies[0]);
    ASSERT_EQ(at_a.packets.size(), 1u);
    EXPECT_EQ(at_a.packets[0], from_b);
}

TEST_F(WgPair, PaddingToSixteenAndKeepalives) {
    handshake_with(*a, ipv4_packet(20));
    const std::vector<std::pair<std::size_t, std::size_t>> sizes = {
        {20, 32 + 32}, {31, 32 + 32}, {32, 32 + 32}, {33, 32 + 48}, {1200, 32 + 1200},
        {1201, 32 + 1216}};
    for (auto [size, wire] : sizes) {
        const Bytes p = ipv4_packet(size);
        const Bytes d = seal(*a, p);
        EXPECT_EQ(d.size(), wire) << size;
        Delivery got = deliver(*b, addr_a, d);
        ASSERT_EQ(got.packets.size(), 1u) << size;
        EXPECT_EQ(got.packets[0], p) << "padding must be cut off by the IP length";
    }

    // B received data and has sent nothing since: after 10 s it sends a keepalive.
    now += 9s;
    EXPECT_EQ(b->update_timers(out, now).action, Action::done);
    now += 1s;
    Result k = b->update_timers(out, now);
    ASSERT_EQ(k.action, Action::to_network);
    EXPECT_EQ(k.data.size(), keepalive_size);
    const auto rx_before = a->stats(now).rx_packets;
    Delivery at_a = deliver(*a, addr_b, copy(k.data));
    EXPECT_TRUE(at_a.packets.empty());
    EXPECT_EQ(at_a.first_error, Error::none);
    EXPECT_EQ(a->stats(now).rx_packets, rx_before + 1);
    // Only one keepalive per received packet.
    now += 20s;
    EXPECT_EQ(b->update_timers(out, now).action, Action::done);
}

TEST_F(WgPair, PersistentKeepalive) {
    make(nullptr, nullptr, 25s);
    handshake_with(*a, ipv4_packet(20));
    now += 24s;
    EXPECT_EQ(a->update_timers(out, now).action, Action::done);
    now += 1s;
    Result k = a->update_timers(out, now);
    ASSERT_EQ(k.action, Action::to_network);
    EXPECT_EQ(k.data.size(), keepalive_size);
    EXPECT_EQ(a->update_timers(out, now).action, Action::done);
}

TEST_F(WgPair, ReplayedAndForgedTransportIsRefused) {
    handshake_with(*a, ipv4_packet(20));
    const Bytes d = seal(*a, ipv4_packet(100));
    EXPECT_EQ(deliver(*b, addr_a, d).packets.size(), 1u);
    EXPECT_EQ(deliver(*b, addr_a, d).first_error, Error::replayed);

    Bytes forged = seal(*a, ipv4_packet(100));
    forged[40] ^= 1;
    EXPECT_EQ(deliver(*b, addr_a, forged).first_error, Error::decrypt_failed);
    Bytes unknown = seal(*a, ipv4_packet(100));
    unknown[4] ^= 0x80;
    EXPECT_EQ(deliver(*b, addr_a, unknown).first_error, Error::wrong_index);
    Bytes reserved = seal(*a, ipv4_packet(100));
    reserved[1] = 1;
    EXPECT_EQ(deliver(*b, addr_a, reserved).first_error, Error::invalid_message);
    // Authentic bytes that are not an IP packet.
    Bytes junk(64, 0);
    EXPECT_EQ(deliver(*b, addr_a, seal(*a, junk)).first_error, Error::invalid_packet);
}

TEST_F(WgPair, ReplayedInitiationIsRefusedByTimestamp) {
    const Bytes init = copy(a->encapsulate(ipv4_packet(20), out, now).data);
    EXPECT_EQ(deliver(*b, addr_a, init).replies.size(), 1u);
    now += 1s;
    EXPECT_EQ(deliver(*b, addr_a, init).first_error, Error::old_timestamp);
    // A newer initiation is accepted, but not within 20 ms of the last one.
    const Bytes second = copy(a->format_handshake_initiation(out, true, now).data);
    EXPECT_EQ(deliver(*b, addr_a, second).replies.size(), 1u);
    now += 5ms;
    const Bytes third = copy(a->format_handshake_initiation(out, true, now).data);
    EXPECT_EQ(deliver(*b, addr_a, third).first_error, Error::flood);
}

// Identifying the sender of an initiation: right key, and forged ones stopped by mac1.
TEST_F(WgPair, AnonymousInitiationNamesTheSender) {
    const Key32 kb = qm::crypto::x25519_generate();
    const StaticIdentity self_b = StaticIdentity::from_private(kb);
    TunnelConfig ca;
    ca.private_key = qm::crypto::x25519_generate();
    ca.peer_public = self_b.public_key;
    ca.index = 7;
    Tunnel from_a(ca);
    const Bytes init = copy(from_a.format_handshake_initiation(out, false, now).data);
    CookieChecker cookies;

    auto found = read_initiation_anonymous(self_b, cookies, init, addr_a, now);
    EXPECT_EQ(found.status, AnonymousInitiation::Status::ok);
    EXPECT_EQ(found.initiator, from_a.own_public());

    Bytes bad_mac = init;
    bad_mac[initiation_field::mac1] ^= 1;
    EXPECT_EQ(read_initiation_anonymous(self_b, cookies, bad_mac, addr_a, now).status,
              AnonymousInitiation::Status::bad_mac1);

    // Right mac1 over a corrupted static field: passes mac1, fails the decryption.
    Bytes bad_static = init;
    bad_static[initiation_field::encrypted_static] ^= 1;
    const Mac mac1 = compute_mac1(self_b.mac1_key, bad_static);
    std::memcpy(bad_static.data() + initiation_field::mac1, mac1.data(), mac1.size());
    EXPECT_EQ(read_initiation_anonymous(self_b, cookies, bad_static, addr_a, now).status,
              AnonymousInitiation::Status::invalid);

    // One valid initiation replayed over and over still loads the node: soon only cookie
    // replies go out and no Diffie-Hellman is done for it.
    CookieChecker small(3);
    std::array<std::uint8_t, cookie_reply_size> reply{};
    int cookie_replies = 0;
    for (int i = 0; i < 20; ++i) {
        const auto r = read_initiation_anonymous(self_b, small, init, addr_a, now, reply);
        cookie_replies += r.status == AnonymousInitiation::Status::cookie_reply;
    }
    EXPECT_GE(cookie_replies, 10);

    for (std::size_t size : {147u, 149u}) {
        Bytes wrong(init.begin(), init.end());
        wrong.resize(size);
        EXPECT_EQ(read_initiation_anonymous(self_b, cookies, wrong, addr_a, now).status,
                  AnonymousInitiation::Status::invalid);
    }
}

// Under load a responder answers with a cookie instead of doing Diffie-Hellman; the
// initiator's next attempt carries mac2 and gets through.
TEST_F(WgPair, CookieReplyUnderLoad) {
    auto load_b = std::make_shared<CookieChecker>(1);
    make(nullptr, load_b);
    const auto initiation = [&] {
        now += 30ms;
        return copy(a->format_handshake_initiation(out, true, now).data);
    };
    // The first handshake message of the second is answered normally.
    ASSERT_EQ(deliver(*b, addr_a, initiation()).replies.at(0).size(), response_size);

    // The second one within that second finds B loaded: a cookie reply, no response.
    Delivery cookie = deliver(*b, addr_a, initiation());
    ASSERT_EQ(cookie.replies.size(), 1u);
    ASSERT_EQ(cookie.replies[0].size(), cookie_reply_size);
    EXPECT_EQ(qm::bytes::le32(cookie.replies[0].data()), 3u);

    // A cookie reply only fits the initiation it answered.
    const Bytes newer = initiation();
    EXPECT_EQ(deliver(*a, addr_b, cookie.replies[0]).first_error, Error::wrong_index);
    Delivery cookie2 = deliver(*b, addr_a, newer);
    ASSERT_EQ(cookie2.replies.at(0).size(), cookie_reply_size);
    // Taking the cookie, A sends its initiation again at once, with mac2, which gets through
    // B's load.
    Delivery again = deliver(*a, addr_b, cookie2.replies[0]);
    EXPECT_EQ(again.first_error, Error::none);
    ASSERT_EQ(again.replies.size(), 1u);
    ASSERT_EQ(again.replies[0].size(), initiation_size);
    now += 30ms;
    EXPECT_EQ(deliver(*b, addr_a, again.replies[0]).replies.at(0).size(), response_size);

    // Without the sender's address there is no cookie to check or give: refused.
    EXPECT_EQ(b->decapsulate({}, initiation(), out, now).error, Error::under_load);
    // The cookie belongs to A's address; from another address it does not count.
    EXPECT_EQ(deliver(*b, addr_b, initiation()).replies.at(0).size(), cookie_reply_size);
    // From A's address mac2 is right and the handshake goes through.
    Delivery accepted = deliver(*b, addr_a, initiation());
    ASSERT_EQ(accepted.replies.size(), 1u);
    ASSERT_EQ(accepted.replies[0].size(), response_size);
    EXPECT_EQ(deliver(*a, addr_b, accepted.replies[0]).replies.size(), 1u);
    EXPECT_TRUE(a->stats(now).since_handshake.has_value());
    // A reply to an initiation that already carried a cookie (B's, or a forger's) buys no
    // further initiation.
    Delivery more = deliver(*b, addr_b, initiation());
    ASSERT_EQ(more.replies.at(0).size(), cookie_reply_size);
    EXPECT_TRUE(deliver(*a, addr_b, more.replies[0]).replies.empty());
}

TEST_F(WgPair, InitiationRetriesThenGivesUp) {
    Result r = a->encapsulate(ipv4_packet(20), out, now);
    ASSERT_EQ(r.action, Action::to_network);
    const Instant start = now;
    int initiations = 0;
    Error last_error = Error::none;
    for (now = start; now <= start + 95s; now += 100ms) {
        Result t = a->update_timers(out, now);
        if (t.action == Action::to_network) {
            EXPECT_EQ(t.data.size(), initiation_size);
            ++initiations;
        }
        if (t.action == Action::error) {
            last_error = t.error;
            EXPECT_GE(now - start, 90s);
            break;
        }
    }
    // One retry every 5 s plus up to 333 ms: between 16 and 17 within 90 s.
    EXPECT_GE(initiations, 16);
    EXPECT_LE(initiations, 17);
    EXPECT_EQ(last_error, Error::connection_expired);
    EXPECT_EQ(a->stats(now).queued, 0u);
    EXPECT_FALSE(a->handshake_in_flight());
    now += 10s;
    EXPECT_EQ(a->update_timers(out, now).action, Action::done);
}

TEST_F(WgPair, RekeyAndRejectTimes) {
    handshake_with(*a, ipv4_packet(20));
    // Before 120 s: no new handshake from sending.
    now += 119s;
    deliver(*b, addr_a, seal(*a, ipv4_packet(40)));
    EXPECT_NE(a->update_timers(out, now).data.size(), initiation_size);
    // At 120 s the initiator's send asks for a new handshake at the next timer run.
    now += 1s;
    deliver(*b, addr_a, seal(*a, ipv4_packet(40)));
    Result t = a->update_timers(out, now);
    ASSERT_EQ(t.action, Action::to_network);
    EXPECT_EQ(t.data.size(), initiation_size);

    // The responder never rekeys on time alone (the initiator does), so with no answer to
    // that initiation B's session ends at 180 s: its packets are queued and it initiates.
    now += 60s;
    Result rb = b->encapsulate(ipv4_packet(40), out, now);
    ASSERT_EQ(rb.action, Action::to_network);
    EXPECT_EQ(rb.data.size(), initiation_size);
    EXPECT_EQ(b->stats(now).queued, 1u);
    EXPECT_FALSE(b->stats(now).since_handshake.has_value());
}

TEST_F(WgPair, ReceivingOnAnAgingSessionAsksForRekey) {
    handshake_with(*a, ipv4_packet(20));
    now += 165s;
    deliver(*a, addr_b, seal(*b, ipv4_packet(40)));
    Result t = a->update_timers(out, now);
    EXPECT_EQ(t.data.size(), initiation_size);
}

TEST_F(WgPair, UnansweredDataStartsAHandshake) {
    handshake_with(*a, ipv4_packet(20));
    now += 1s;
    seal(*a, ipv4_packet(40));  // lost
    now += 14s;
    EXPECT_EQ(a->update_timers(out, now).action, Action::done);
    now += 1s;
    EXPECT_EQ(a->update_timers(out, now).data.size(), initiation_size);
}

TEST_F(WgPair, KeysAreWipedAfterLongSilence) {
    handshake_with(*a, ipv4_packet(20));
    now += 540s;
    EXPECT_EQ(a->update_timers(out, now).error, Error::connection_expired);
    EXPECT_FALSE(a->stats(now).current.has_value());
}

// current / previous / next across repeated handshakes, and late packets of an older session.
TEST_F(WgPair, SessionRotation) {
    handshake_with(*a, ipv4_packet(20));
    const Bytes late_first = seal(*a, ipv4_packet(30, 1));

    now += 1s;
    // Second handshake, A initiating again: B holds it as next until A uses it.
    const Bytes init = copy(a->format_handshake_initiation(out, true, now).data);
    Delivery resp = deliver(*b, addr_a, init);
    EXPECT_TRUE(b->stats(now).next.has_value());
    EXPECT_TRUE(b->stats(now).current.has_value());
    Delivery confirm = deliver(*a, addr_b, resp.replies.at(0));
    EXPECT_TRUE(a->stats(now).previous.has_value());
    deliver(*b, addr_a, confirm.replies.at(0));
    EXPECT_FALSE(b->stats(now).next.has_value());
    EXPECT_TRUE(b->stats(now).previous.has_value());

    // A packet sealed on the first session still opens through `previous`.
    Delivery late = deliver(*b, addr_a, late_first);
    ASSERT_EQ(late.packets.size(), 1u);
    EXPECT_EQ(late.packets[0], ipv4_packet(30, 1));

    // A third handshake, this time started by B, pushes the first session out.
    const Bytes late_second = seal(*a, ipv4_packet(30, 2));
    now += 1s;
    const Bytes init_b = copy(b->format_handshake_initiation(out, true, now).data);
    Delivery resp_b = deliver(*a, addr_b, init_b);
    Delivery confirm_b = deliver(*b, addr_a, resp_b.replies.at(0));
    deliver(*a, addr_b, confirm_b.replies.at(0));
    const Bytes third_session = seal(*a, ipv4_packet(30, 3));
    EXPECT_EQ(deliver(*b, addr_a, third_session).packets.size(), 1u);
    EXPECT_EQ(deliver(*b, addr_a, late_second).packets.size(), 1u);  // now `previous`

    // A fourth handshake drops the second session from B: its late packet is refused.
    now += 1s;
    rehandshake(*a);
    EXPECT_EQ(deliver(*b, addr_a, late_second).first_error, Error::wrong_index);
}

TEST_F(WgPair, CounterLimits) {
    handshake_with(*a, ipv4_packet(20));
    // Near the rekey count, sending asks for a new handshake.
    a->set_send_counter_for_test(rekey_after_messages);
    deliver(*b, addr_a, seal(*a, ipv4_packet(40)));
    EXPECT_EQ(a->update_timers(out, now).data.size(), initiation_size);

    // The last usable counter is sent; after it the session cannot send and packets queue.
    SetUp();
    handshake_with(*a, ipv4_packet(20));
    a->set_send_counter_for_test(reject_after_messages - 1);
    const Bytes last = seal(*a, ipv4_packet(40, 9));
    EXPECT_EQ(last.size(), 32u + 48);
    Result over = a->encapsulate(ipv4_packet(40), out, now);
    EXPECT_EQ(over.data.size(), initiation_size);
    EXPECT_EQ(a->stats(now).queued, 1u);
    // The last valid counter is still accepted by the receiver.
    EXPECT_EQ(deliver(*b, addr_a, last).packets.size(), 1u);
}

// Sealing a packet that already sits after the header room of the output buffer.
TEST_F(WgPair, SealsInPlace) {
    handshake_with(*a, ipv4_packet(20));
    const Bytes p = ipv4_packet(1200, 0x33);
    Bytes buf(16 + 1200 + 32, 0);
    std::copy(p.begin(), p.end(), buf.begin() + 16);
    Result r = a->encapsulate(std::span<const std::uint8_t>(buf.data() + 16, p.size()), buf, now);
    ASSERT_EQ(r.action, Action::to_network);
    EXPECT_EQ(r.data.data(), buf.data());
    Delivery got = deliver(*b, addr_a, copy(r.data));
    ASSERT_EQ(got.packets.size(), 1u);
    EXPECT_EQ(got.packets[0], p);
}

// Random bytes shaped like each message type, from a stranger, change nothing: every one is
// refused, and the real session still works afterwards.
TEST_F(WgPair, RandomDatagramsAreRefusedHarmlessly) {
    handshake_with(*a, ipv4_packet(20));
    const std::size_t sizes[] = {148, 92, 64, 32, 48, 1500, 0, 1, 4, 200};
    for (int round = 0; round < 50; ++round) {
        for (std::size_t size : sizes) {
            Bytes d(size);
            qm::crypto::random_bytes(d);
            if (size >= 4) {
                d[0] = std::uint8_t(1 + round % 4);
                d[1] = d[2] = d[3] = 0;
            }
            if (size >= 8 && round % 2 == 0) {
                // Aim at B's live session index so the session lookup succeeds.
                const Bytes live = seal(*a, ipv4_packet(20));
                std::copy(live.begin() + 4, live.begin() + 8, d.begin() + 4);
                deliver(*b, addr_a, live);
            }
            Delivery got = deliver(*b, addr_a, d);
            EXPECT_TRUE(got.packets.empty());
            EXPECT_TRUE(got.replies.empty());
            if (size > 0) {
                EXPECT_NE(got.first_error, Error::none) << size;
            }
        }
    }
    const Bytes p = ipv4_packet(100, 5);
    Delivery got = deliver(*b, addr_a, seal(*a, p));
    ASSERT_EQ(got.packets.size(), 1u);
    EXPECT_EQ(got.packets[0], p);
}

// A link that loses the first handshake messages and then reorders and duplicates data:
// the retry timer recovers the handshake, every packet arrives exactly once.
TEST_F(WgPair, LossyReorderingLinkDeliversEachPacketOnce) {
    const Bytes first = ipv4_packet(60, 0xEE);
    ASSERT_EQ(a->encapsulate(first, out, now).action, Action::to_network);  // lost
    // Run both sides' timers; the first retry's response is lost too.
    int initiations_seen = 0;
    std::vector<Bytes> arrived;
    for (int step = 0; step < 200 && arrived.empty(); ++step) {
        now += 100ms;
        Result t = a->update_timers(out, now);
        if (t.action != Action::to_network) continue;
        ++initiations_seen;
        Delivery resp = deliver(*b, addr_a, copy(t.data));
        if (initiations_seen == 1) continue;  // response lost
        for (const Bytes& d : deliver(*a, addr_b, resp.replies.at(0)).replies)
            for (auto& p : deliver(*b, addr_a, d).packets) arrived.push_back(p);
    }
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_EQ(arrived[0], first);
    EXPECT_EQ(initiations_seen, 2);

    std::vector<Bytes> wire;
    for (std::uint8_t k = 0; k < 100; ++k) wire.push_back(seal(*a, ipv4_packet(40 + k, k)));
    // Reverse in blocks of 10, and send every fifth datagram twice.
    std::vector<Bytes> shuffled;
    for (std::size_t i = 0; i < wire.size(); i += 10)
        for (std::size_t j = i + 10; j-- > i;) {
            shuffled.push_back(wire[j]);
            if (j % 5 == 0) shuffled.push_back(wire[j]);
        }
    std::vector<int> seen(100, 0);
    for (const Bytes& d : shuffled)
        for (const Bytes& p : deliver(*b, addr_a, d).packets) ++seen[p[4]];
    for (int k = 0; k < 100; ++k) EXPECT_EQ(seen[k], 1) << k;
}

TEST(WgMessages, ClassifyChecksLengthsAndReservedBytes) {
    struct Case {
        std::size_t size;
        std::uint8_t type, reserved;
        std::optional<MessageType> expected;
    };
    const Case cases[] = {
        {148, 1, 0, MessageType::initiation}, {147, 1, 0, std::nullopt},
        {149, 1, 0, std::nullopt},            {92, 2, 0, MessageType::response},
        {64, 3, 0, MessageType::cookie_reply}, {32, 4, 0, MessageType::transport},
        {31, 4, 0, std::nullopt},             {100, 4, 1, std::nullopt},
        {148, 5, 0, std::nullopt},            {3, 4, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        Bytes d(c.size, 0);
        if (c.size > 0) d[0] = c.type;
        if (c.size > 2) d[2] = c.reserved;
        EXPECT_EQ(classify(d), c.expected) << c.size << " type " << int(c.type);
    }
}

TEST(WgTai64n, EncodesSecondsAndRoundedNanoseconds) {
    const auto t = std::chrono::system_clock::time_point(1'700'000'000s + 123'456'789ns);
    const Tai64n s = tai64n_from(t);
    const std::uint64_t secs = (std::uint64_t{1} << 62) + 1'700'000'000;
    for (int i = 0; i < 8; ++i) EXPECT_EQ(s[i], std::uint8_t(secs >> (56 - 8 * i)));
    const std::uint32_t nanos = std::uint32_t(s[8]) << 24 | s[9] << 16 | s[10] << 8 | s[11];
    EXPECT_EQ(nanos, 123'456'789u & ~0xFFFFFFu);
    EXPECT_TRUE(tai64n_after(tai64n_from(t + 1s), s));
}

}  // namespace
}  // namespace quillmere_net::wg
