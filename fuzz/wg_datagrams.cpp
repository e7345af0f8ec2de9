// Datagrams from the network to our WireGuard side. Two tunnels complete a real handshake, then
// the input's datagrams (each behind a 2-byte length, the first byte of each picking how it is
// delivered) reach the responder: raw; with a correct mac1 written in, so handshake messages get
// past the cheap check into the Noise code; sealed by the peer's live session, so decrypted
// bytes that are not an IP packet are tried; or read as an anonymous initiation. Some are first
// opened ahead, as the node's receive stage opens them with the receive keys the engine
// published, so that the session takes (or refuses) the batch's result instead of opening.
// Each datagram's first bytes are also counted as a sender address by a small table of
// handshake budgets, whose answers must agree with what it said it would answer.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "core/wg/cookie.h"
#include "core/wg/handshake.h"
#include "core/wg/handshake_limiter.h"
#include "core/wg/messages.h"
#include "core/wg/open_ahead.h"
#include "core/wg/tunnel.h"

using namespace quillmere_net::wg;

namespace {

Key32 filled(std::uint8_t v) {
    Key32 k;
    k.fill(v);
    k[0] &= 248;
    k[31] = (k[31] & 127) | 64;
    return k;
}

struct Pair {
    StaticIdentity a = StaticIdentity::from_private(filled(1));
    StaticIdentity b = StaticIdentity::from_private(filled(2));
    Instant now{std::chrono::hours(1000)};
    OpenAhead ahead;    // the responder's batch opened ahead
    ReceiveKeys keys;   // what it was opened with
    std::unique_ptr<Tunnel> ta, tb;
    std::array<std::uint8_t, 2048> buf{}, buf2{};
    const std::array<std::uint8_t, 6> source{127, 0, 0, 1, 0x12, 0x34};

    Pair() {
        TunnelConfig ca;
        ca.private_key = filled(1);
        ca.peer_public = b.public_key;
        ca.index = 1;
        ca.created = now;
        TunnelConfig cb;
        cb.private_key = filled(2);
        cb.peer_public = a.public_key;
        cb.index = 2;
        cb.created = now;
        cb.cookies = std::make_shared<CookieChecker>();
        cb.opened_ahead = &ahead;
        ta = std::make_unique<Tunnel>(std::move(ca));
        tb = std::make_unique<Tunnel>(std::move(cb));
        // Initiation a -> b, response b -> a: both then hold a session.
        auto init = ta->format_handshake_initiation(buf, true, now);
        if (init.action != Action::to_network) std::abort();
        auto resp = tb->decapsulate(source, init.data, buf2, now);
        if (resp.action != Action::to_network) std::abort();
        (void)ta->decapsulate(source, resp.data, buf, now);
    }
};

// Opens `datagram` ahead with the responder's receive keys, sorted by index as published.
void open_ahead(Pair& p, std::span<const std::uint8_t> datagram) {
    p.keys.clear();
    p.tb->receive_keys(p.keys);
    std::sort(p.keys.begin(), p.keys.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    p.ahead.add_known(datagram, p.keys);
    p.ahead.run_here();
}

bool lies_in(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// A delivered packet lies in the output buffer, or where the batch opened it ahead.
bool delivered_in_place(Pair& p, std::span<const std::uint8_t> datagram, std::span<const std::uint8_t> packet) {
    if (lies_in(packet, p.buf2)) return true;
    for (const auto& [index, key] : p.keys) {
        const auto* opened = p.ahead.find(datagram, key->serial);
        if (opened != nullptr && opened->authentic && lies_in(packet, opened->plain)) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Pair p;
    CookieChecker anonymous_cookies;
    HandshakeLimiter budgets(8);
    std::span<const std::uint8_t> rest(data, size);
    std::vector<std::uint8_t> datagram;
    while (rest.size() >= 3) {
        const std::uint8_t how = rest[0];
        std::size_t length = std::min<std::size_t>((std::size_t{rest[1]} << 8) | rest[2], rest.size() - 3);
        datagram.assign(rest.begin() + 3, rest.begin() + 3 + static_cast<std::ptrdiff_t>(length));
        rest = rest.subspan(3 + length);
        p.now += std::chrono::milliseconds(how >> 3) * 97;
        if (datagram.size() >= 4) {
            const auto sender = std::span(datagram).first(datagram.size() >= 16 && (how & 8) ? 16 : 4);
            const bool may = budgets.has_token(sender, p.now);
            if ((budgets.allow(sender, p.now) != HandshakeLimiter::Verdict::limited) != may) std::abort();
            if (budgets.tracked() > 8) std::abort();
        }

        switch (how & 7) {
            case 0: break;
            case 1:
            case 2:
                if (datagram.size() == initiation_size || datagram.size() == response_size) {
                    auto mac = compute_mac1(p.b.mac1_key, std::span(datagram).first(datagram.size() - 32));
                    std::copy(mac.begin(), mac.end(), datagram.end() - 32);
                }
                break;
            case 3:
            case 6: {
                auto sealed = p.ta->encapsulate(datagram, p.buf, p.now);
                if (sealed.action != Action::to_network) continue;
                datagram.assign(sealed.data.begin(), sealed.data.end());
                if ((how & 7) == 6) open_ahead(p, datagram);
                break;
            }
            case 7: open_ahead(p, datagram); break;
            case 4: {
                if (datagram.size() == initiation_size) {
                    auto mac = compute_mac1(p.b.mac1_key, std::span(datagram).first(initiation_size - 32));
                    std::copy(mac.begin(), mac.end(), datagram.end() - 32);
                }
                std::array<std::uint8_t, cookie_reply_size> reply{};
                auto read = read_initiation_anonymous(p.b, anonymous_cookies, datagram, p.source, p.now, reply);
                if (read.status == AnonymousInitiation::Status::cookie_reply && read.reply_size > reply.size()) std::abort();
                continue;
            }
            case 5: {
                auto timers = p.tb->update_timers(p.buf2, p.now);
                (void)timers;
                break;
            }
            default: break;
        }
        (void)classify(datagram);
        (void)receiver_index(datagram);
        auto result = p.tb->decapsulate(p.source, datagram, p.buf2, p.now);
        if (result.action == Action::to_network || result.action == Action::to_tunnel_ipv4 ||
            result.action == Action::to_tunnel_ipv6) {
            if (!delivered_in_place(p, datagram, result.data)) std::abort();
        }
        // Whatever was queued goes out as the protocol asks.
        for (int i = 0; i < 4; ++i) {
            auto more = p.tb->decapsulate(p.source, {}, p.buf2, p.now);
            if (more.action != Action::to_network) break;
        }
        (void)p.tb->stats(p.now);
        p.ahead.clear();
        p.keys.clear();
    }
    return 0;
}
