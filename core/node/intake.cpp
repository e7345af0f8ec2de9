// Tunnel packet intake: what a decrypted packet from a peer is and where it goes.
#include <algorithm>
#include <cstring>

#include "core/ip/packet.h"
#include "core/node/engine.h"

namespace quillmere_net::node {

namespace {

constexpr auto fragment_life = std::chrono::seconds(5);
constexpr std::size_t fragments_per_source = 128;
constexpr std::size_t fragments_total = 1024;
constexpr std::size_t max_datagrams = 1024;

// The payload of a well-formed IPv4 UDP packet to `own` on `port`.
std::optional<ByteView> udp_to(ByteView p, const Ipv4& own, std::uint16_t port) {
    if (p.size() < 28 || (p[0] >> 4) != 4 || p[9] != 17) return std::nullopt;
    std::size_t ihl = std::size_t(p[0] & 0x0f) * 4;
    std::size_t total = (std::size_t(p[2]) << 8) | p[3];
    if (ihl < 20 || ihl + 8 > total || total > p.size()) return std::nullopt;
    std::size_t udp_len = (std::size_t(p[ihl + 4]) << 8) | p[ihl + 5];
    if (udp_len < 8 || udp_len > total - ihl) return std::nullopt;
    if (!std::equal(own.begin(), own.end(), p.begin() + 16)) return std::nullopt;
    std::uint16_t dport = static_cast<std::uint16_t>((p[ihl + 2] << 8) | p[ihl + 3]);
    if (dport != port) return std::nullopt;
    return p.subspan(ihl + 8, udp_len - 8);
}

}  // namespace

void Engine::intake(const Key& key, Peer& peer, ByteView packet, const std::optional<SocketAddr>& source,
                    Instant now) {
    Peer* p = &peer;
    if (packet.size() < 20) return;
    const ByteView v(packet);
    int version = v[0] >> 4;
    if (version == 4) {
        if (!std::equal(p->ip.begin(), p->ip.end(), v.begin() + 12)) return;
        // Only this node's own overlay address is reachable through the tunnel: a peer may not
        // use the node as a router to the host's other addresses.
        if (!std::equal(overlay_ip_.begin(), overlay_ip_.end(), v.begin() + 16)) return;
    } else if (version == 6) {
        if (v.size() < 40) return;
        if (!std::equal(p->ip6.begin(), p->ip6.end(), v.begin() + 8)) return;
        if (!std::equal(overlay_ip6_.begin(), overlay_ip6_.end(), v.begin() + 24)) return;
        if (v[6] == 58 && v.size() >= 41 && v[40] >= 133 && v[40] <= 137) return;
    } else {
        return;
    }
    if (auto payload = udp_to(v, overlay_ip_, control::port)) {
        if (auto message = control::decode(*payload)) handle_control(key, *message, source, now);
        return;
    }
    if (p->helper) {
        note("blocked by access rules");
        return;
    }
    bool pass = allowed(p->allow, v) || flows_.is_reply(v, now);
    if (!pass) {
        if (auto later = ip::later_fragment(v)) {
            FragKey fk{later->source, later->identification, later->protocol};
            auto it = fragments_.find(fk);
            if (it != fragments_.end()) {
                if (now - it->second < fragment_life) pass = true;
                else fragments_.erase(it);
            }
        }
    }
    if (!pass) {
        note("blocked by access rules");
        return;
    }
    if (!p->allow.empty()) {
        if (auto first = ip::first_fragment(v)) {
            std::erase_if(fragments_, [&](const auto& e) { return now - e.second >= fragment_life; });
            auto count_source = [&] {
                return std::count_if(fragments_.begin(), fragments_.end(),
                                     [&](const auto& e) { return e.first.source == first->source; });
            };
            auto oldest = [&](bool same_source) {
                auto best = fragments_.end();
                for (auto it = fragments_.begin(); it != fragments_.end(); ++it) {
                    if (same_source && it->first.source != first->source) continue;
                    if (best == fragments_.end() || it->second < best->second) best = it;
                }
                return best;
            };
            while (static_cast<std::size_t>(count_source()) >= fragments_per_source) fragments_.erase(oldest(true));
            while (fragments_.size() >= fragments_total) fragments_.erase(oldest(false));
            fragments_[FragKey{first->source, first->identification, first->protocol}] = now;
        }
    }
    // Copied where it is kept (delivered, or changed: a SYN's MSS clamped); the streams and the
    // reassembler copy what they keep.
    Bytes kept;
    if (ip::is_tcp_syn(v)) {
        kept = take_buffer(v);
        ip::clamp_mss(kept);
    }
    const ByteView w = kept.empty() ? v : ByteView(kept);
    if (streams_ && version == 4 && std::equal(overlay_ip_.begin(), overlay_ip_.end(), w.begin() + 16)) {
        if (auto piece = udp_to(w, overlay_ip_, datagram::port)) {
            if (auto whole = reassembler_.ingest(key, *piece, now)) {
                p->datagrams_received += 1;
                if (datagrams_.size() >= max_datagrams) datagrams_.pop_front();
                datagrams_.emplace_back(key, std::move(*whole));
            }
            recycle(std::move(kept));
            return;
        }
        if (w[9] == 6) {
            streams_->ingest(w, now);
            ++stream_segments_held_;
            recycle(std::move(kept));
            return;
        }
    }
    if (kept.empty()) {
        // A packet opened ahead is handed on in the buffer the workers opened it into, which a
        // spare one replaces there; anything else is copied.
        if (open_ahead_.size() > 0) {
            Bytes buffer = take_buffer({});
            if (open_ahead_.take(w, buffer)) {
                delivered_.push_back(std::move(buffer));
                return;
            }
            recycle(std::move(buffer));
        }
        kept = take_buffer(w);
    }
    delivered_.push_back(std::move(kept));
}

}  // namespace quillmere_net::node
