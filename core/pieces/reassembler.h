// Puts datagrams back together from their pieces, per peer (the key of the tunnel a piece came
// through). Partial datagrams are bounded: 64 per peer, and in stored bytes per peer and in
// total (the oldest partial goes first), and they expire 2 s after their first piece. A
// datagram's number is remembered for as long after it came whole, so that the pieces of a
// second copy (a sender may send a small datagram twice) do not bring it again.
// Owned by the engine; used under the node's lock, one thread at a time.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "core/pieces/piece.h"

namespace quillmere_net::datagram {

using PeerKey = std::array<std::uint8_t, 32>;
using Instant = std::chrono::steady_clock::time_point;

struct ReassemblerLimits {
    std::size_t partials_per_peer = 64;
    std::size_t bytes_per_peer = std::size_t(8) << 20;
    std::size_t bytes_total = std::size_t(32) << 20;
    std::chrono::seconds max_age{2};
    std::size_t remembered_per_peer = 64;  // datagrams that came whole, by number
};

class Reassembler {
public:
    explicit Reassembler(ReassemblerLimits limits = {});

    // The whole datagram once its last piece is in; nothing otherwise. Malformed pieces, pieces
    // whose count disagrees with their partial, repeats and pieces that cannot be stored within
    // the limits are ignored.
    std::optional<Bytes> ingest(const PeerKey& peer, ByteView piece, Instant now);
    // Drops partials whose first piece is max_age old or older; returns how many remain.
    std::size_t expire(Instant now);

    std::size_t partial_count() const { return partials_.size(); }
    std::size_t partial_count(const PeerKey& peer) const;
    std::size_t stored_bytes() const { return total_bytes_; }

private:
    struct Partial {
        std::vector<Bytes> pieces;
        std::vector<bool> filled;
        Instant created;
        std::uint64_t order = 0;  // creation order: ties of `created` go to the first created
        std::size_t received = 0;
        std::size_t bytes = 0;
    };
    struct PeerUse {
        std::size_t partials = 0;
        std::size_t bytes = 0;
    };
    using Key = std::pair<PeerKey, std::uint32_t>;
    using Map = std::map<Key, Partial>;

    void erase(Map::iterator it);
    bool seen_whole(const PeerKey& peer, std::uint32_t id, Instant now);
    std::optional<Bytes> whole(const PeerKey& peer, std::uint32_t id, Bytes data, Instant now);
    // The oldest partial (of `peer` only when given), never `keep`.
    Map::iterator oldest(const PeerKey* peer, Map::const_iterator keep);

    ReassemblerLimits limits_;
    Map partials_;
    std::map<PeerKey, PeerUse> use_;
    struct Whole {
        std::uint32_t id;
        Instant at;
    };
    std::map<PeerKey, std::deque<Whole>> whole_;
    std::size_t total_bytes_ = 0;
    std::uint64_t next_order_ = 0;
};

}  // namespace quillmere_net::datagram
