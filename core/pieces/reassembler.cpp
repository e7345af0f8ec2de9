#include "core/pieces/reassembler.h"

namespace quillmere_net::datagram {

Reassembler::Reassembler(ReassemblerLimits limits) : limits_(limits) {}

std::size_t Reassembler::partial_count(const PeerKey& peer) const {
    auto it = use_.find(peer);
    return it == use_.end() ? 0 : it->second.partials;
}

void Reassembler::erase(Map::iterator it) {
    auto u = use_.find(it->first.first);
    if (u != use_.end()) {
        u->second.partials -= 1;
        u->second.bytes -= it->second.bytes;
        if (u->second.partials == 0) use_.erase(u);
    }
    total_bytes_ -= it->second.bytes;
    partials_.erase(it);
}

Reassembler::Map::iterator Reassembler::oldest(const PeerKey* peer, Map::const_iterator keep) {
    auto best = partials_.end();
    for (auto it = partials_.begin(); it != partials_.end(); ++it) {
        if (it == keep || (peer && it->first.first != *peer)) continue;
        if (best == partials_.end() || it->second.created < best->second.created ||
            (it->second.created == best->second.created && it->second.order < best->second.order)) {
            best = it;
        }
    }
    return best;
}

bool Reassembler::seen_whole(const PeerKey& peer, std::uint32_t id, Instant now) {
    auto it = whole_.find(peer);
    if (it == whole_.end()) return false;
    auto& list = it->second;
    while (!list.empty() && now - list.front().at >= limits_.max_age) list.pop_front();
    if (list.empty()) {
        whole_.erase(it);
        return false;
    }
    for (const auto& w : list)
        if (w.id == id) return true;
    return false;
}

std::optional<Bytes> Reassembler::whole(const PeerKey& peer, std::uint32_t id, Bytes data, Instant now) {
    if (limits_.remembered_per_peer > 0) {
        auto& list = whole_[peer];
        if (list.size() >= limits_.remembered_per_peer) list.pop_front();
        list.push_back({id, now});
    }
    return data;
}

std::optional<Bytes> Reassembler::ingest(const PeerKey& peer, ByteView piece, Instant now) {
    const auto header = parse_header(piece);
    if (!header) return std::nullopt;
    const auto data = piece.subspan(header_size);
    if (seen_whole(peer, header->id, now)) return std::nullopt;
    if (header->count == 1) return whole(peer, header->id, Bytes(data.begin(), data.end()), now);

    const Key key{peer, header->id};
    auto it = partials_.find(key);
    if (it == partials_.end()) {
        if (partial_count(peer) >= limits_.partials_per_peer) {
            auto victim = oldest(&peer, partials_.end());
            if (victim != partials_.end()) erase(victim);
        }
        Partial p;
        p.pieces.resize(header->count);
        p.filled.resize(header->count, false);
        p.created = now;
        p.order = next_order_++;
        it = partials_.emplace(key, std::move(p)).first;
        use_[peer].partials += 1;
    }
    Partial& partial = it->second;
    if (partial.pieces.size() != header->count) return std::nullopt;
    if (partial.filled[header->index]) return std::nullopt;

    // Make room within the byte limits by dropping older partials, the peer's own first.
    while (use_[peer].bytes + data.size() > limits_.bytes_per_peer) {
        auto victim = oldest(&peer, it);
        if (victim == partials_.end()) return std::nullopt;
        erase(victim);
    }
    while (total_bytes_ + data.size() > limits_.bytes_total) {
        auto victim = oldest(nullptr, it);
        if (victim == partials_.end()) return std::nullopt;
        erase(victim);
    }

    partial.pieces[header->index].assign(data.begin(), data.end());
    partial.filled[header->index] = true;
    partial.received += 1;
    partial.bytes += data.size();
    use_[peer].bytes += data.size();
    total_bytes_ += data.size();
    if (partial.received < partial.pieces.size()) return std::nullopt;

    Bytes whole;
    whole.reserve(partial.bytes);
    for (const auto& p : partial.pieces) whole.insert(whole.end(), p.begin(), p.end());
    erase(it);
    return this->whole(peer, header->id, std::move(whole), now);
}

std::size_t Reassembler::expire(Instant now) {
    for (auto it = partials_.begin(); it != partials_.end();) {
        auto next = std::next(it);
        if (now - it->second.created >= limits_.max_age) erase(it);
        it = next;
    }
    for (auto it = whole_.begin(); it != whole_.end();) {
        auto& list = it->second;
        while (!list.empty() && now - list.front().at >= limits_.max_age) list.pop_front();
        it = list.empty() ? whole_.erase(it) : std::next(it);
    }
    return partials_.size();
}

}  // namespace quillmere_net::datagram
