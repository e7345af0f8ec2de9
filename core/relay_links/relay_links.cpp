#include "core/relay_links/relay_links.h"

#include <algorithm>

namespace quillmere_net::relay_links {

namespace {
constexpr std::uint32_t most_told = 6;
constexpr std::chrono::seconds hourly{3600};
}  // namespace

void RelayLinks::opening(const Key& peer, bool known) {
    if (known && !ready_.count(peer)) opening_.insert(peer);
}

bool RelayLinks::ready(const Key& peer, bool known) {
    opening_.erase(peer);
    if (!known) return false;
    ready_.try_emplace(peer, std::nullopt);
    return true;
}

bool RelayLinks::closed(const Key& peer) {
    ready_.erase(peer);
    opening_.erase(peer);
    std::erase_if(out_, [&](const auto& item) { return item.first == peer; });
    return used_.erase(peer) != 0;
}

void RelayLinks::peer_removed(const Key& peer) {
    used_.erase(peer);
    closed(peer);
}

bool RelayLinks::accepts(const Key& link, const std::optional<Key>& sender) const {
    return ready_.count(link) && sender && *sender == link;
}

void RelayLinks::traffic(const Key& peer, Instant now) {
    if (auto it = ready_.find(peer); it != ready_.end()) it->second = now;
}

std::optional<Instant> RelayLinks::last_traffic(const Key& peer) const {
    auto it = ready_.find(peer);
    return it == ready_.end() ? std::nullopt : it->second;
}

bool RelayLinks::through_service(const Key& peer, Instant now) const {
    auto last = last_traffic(peer);
    return last && now - *last < service_path_window;
}

bool RelayLinks::queue(const Key& peer, Bytes packet, std::size_t limit) {
    if (out_.size() >= limit) return false;
    out_.emplace_back(peer, std::move(packet));
    return true;
}

std::optional<std::pair<Key, Bytes>> RelayLinks::next() {
    if (out_.empty()) return std::nullopt;
    auto item = std::move(out_.front());
    out_.pop_front();
    return item;
}

void AnswerSchedule::start(Instant now) {
    tell_at_ = now;
    told_ = 0;
}

void AnswerSchedule::sent(Instant now) {
    told_ = std::min(told_ + 1, most_told);
    tell_at_ = told_ >= most_told ? now + hourly : now + std::chrono::seconds(1u << told_);
}

bool own_device_may_help(const Key& peer, std::span<const PeerView> peers) {
    auto self = std::find_if(peers.begin(), peers.end(), [&](const PeerView& p) { return p.key == peer; });
    if (self == peers.end() || self->lighthouse) return false;
    return std::any_of(peers.begin(), peers.end(),
                       [&](const PeerView& p) { return p.key != peer && p.lighthouse && p.has_direct; });
}

}  // namespace quillmere_net::relay_links
