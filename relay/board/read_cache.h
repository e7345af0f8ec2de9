// What the board's readers last read of named notes, so that a request that only reads names
// already read (a computer's knock poll of its phones' zones, asked every few seconds of zones
// that rarely change) is answered without the database. Only for a store that this relay alone
// writes (SQLite in its state folder): every change to a zone passes through the relay's own
// writers, which forget the zone once their commit has run, before they answer.
//
// A zone's entry has a version, taken by a reader before its snapshot starts; what it read is
// kept only while the zone's version is still that one, so a read that began before a change
// and ends after it is not kept. A note is kept with the time it was written, so that one past
// its lifetime reads as absent as the database reads it. Bounded: a shard that passes its share
// of `most_bytes` is emptied. All members are thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "relay/board/board_protocol.h"

namespace qm::relay::board {

// A note as the store holds it: its bytes and when it was last written.
struct StoredNote {
    Bytes body;
    std::int64_t written = 0;
};

class ReadCache {
public:
    explicit ReadCache(std::size_t most_bytes = 64u << 20) : shard_bytes_(most_bytes / shard_count) {}
    ReadCache(const ReadCache&) = delete;
    ReadCache& operator=(const ReadCache&) = delete;

    // The zone's version now, for a read that is about to start.
    std::uint64_t version(const ZoneId& zone);
    // Keeps what a read that took `version` found for `name` (nothing: no note), unless the
    // zone changed since.
    void keep(const ZoneId& zone, std::uint64_t version, std::string_view name, const std::optional<StoredNote>& note);
    // Whether the note of `name` is known: then `note` is set to its bytes, or to nothing when
    // there is no live note of that name (none, or last written before `oldest`).
    bool find(const ZoneId& zone, std::string_view name, std::int64_t oldest, std::optional<Bytes>& note);
    // The zone changed (after the commit that changed it): what was read of it is forgotten.
    void changed(const ZoneId& zone);

private:
    static constexpr std::size_t shard_count = 16;
    struct ZoneHash {
        std::size_t operator()(const ZoneId& zone) const noexcept {
            std::size_t out = 0;
            for (std::size_t i = 0; i < sizeof out; ++i) out = out << 8 | zone[i];
            return out;
        }
    };
    struct Entry {
        std::uint64_t version = 0;
        std::vector<std::pair<std::string, std::optional<StoredNote>>> names;
        std::size_t bytes = 0;
    };
    struct Shard {
        std::mutex mutex;
        std::unordered_map<ZoneId, Entry, ZoneHash> zones;
        std::size_t bytes = 0;
    };
    Shard& shard_of(const ZoneId& zone) { return shards_[zone[31] % shard_count]; }

    std::size_t shard_bytes_;
    std::atomic<std::uint64_t> next_version_{1};
    std::array<Shard, shard_count> shards_;
};

}  // namespace qm::relay::board
