// The engine's record of its links to the relay service: which peers' links are opening or
// ready, when a packet last came through each, which peers were found reached through the
// service, and the packets queued for the relay client. Also the resend schedule that brings
// the owner's answer to the own devices, and when an own device may forward instead.
// A value without I/O; used on the engine thread under the node's mutex.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

namespace quillmere_net::relay_links {

using Key = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;
using Instant = std::chrono::steady_clock::time_point;

// A ready link counts as the peer's path while its last packet is younger than this.
inline constexpr std::chrono::seconds service_path_window{45};

class RelayLinks {
public:
    // `known`: the key is one of the engine's peers.
    void opening(const Key& peer, bool known);
    // True when the peer's link was recorded as ready (a known peer): the engine then announces
    // its candidates to the peer.
    bool ready(const Key& peer, bool known);
    // Forgets the link and its queued packets. True when the peer had been reached through the
    // service: if it now has no path, the host is told it became unreachable.
    bool closed(const Key& peer);
    // The peer is removed: closing its link then tells nobody.
    void peer_removed(const Key& peer);

    bool is_opening(const Key& peer) const { return opening_.count(peer) != 0; }
    bool is_ready(const Key& peer) const { return ready_.count(peer) != 0; }
    // A packet through the peer's link is taken only when the link is ready and the packet's
    // own sender (named by the tunnel) is that peer.
    bool accepts(const Key& link, const std::optional<Key>& sender) const;
    // A packet from the peer came through its link.
    void traffic(const Key& peer, Instant now);
    std::optional<Instant> last_traffic(const Key& peer) const;
    // The link carried a packet less than 45 s ago.
    bool through_service(const Key& peer, Instant now) const;
    void mark_used(const Key& peer) { used_.insert(peer); }
    bool used(const Key& peer) const { return used_.count(peer) != 0; }

    // Packets for the relay client, in order; false when the queue already holds `limit`.
    bool queue(const Key& peer, Bytes packet, std::size_t limit);
    std::optional<std::pair<Key, Bytes>> next();
    std::size_t queued() const { return out_.size(); }

private:
    std::set<Key> opening_;
    std::map<Key, std::optional<Instant>> ready_;
    std::set<Key> used_;
    std::deque<std::pair<Key, Bytes>> out_;
};

// When the node's answer is next sent to one own device: at once when started, then 2, 4, 8,
// 16 and 32 s apart, then hourly, until the device agrees.
class AnswerSchedule {
public:
    void start(Instant now);
    void stop() { tell_at_.reset(); }
    bool due(Instant now) const { return tell_at_ && now >= *tell_at_; }
    // The answer went out at `now`.
    void sent(Instant now);
    std::optional<Instant> tell_at() const { return tell_at_; }
    std::uint32_t told() const { return told_; }

private:
    std::optional<Instant> tell_at_;
    std::uint32_t told_ = 0;
};

struct PeerView {
    Key key{};
    bool lighthouse = false;
    bool has_direct = false;
};

// An own device may forward for `peer`: the peer is known and no lighthouse itself, and some
// other lighthouse has a direct address.
bool own_device_may_help(const Key& peer, std::span<const PeerView> peers);

}  // namespace quillmere_net::relay_links
