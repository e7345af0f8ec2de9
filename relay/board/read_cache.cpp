/*
 * Remembers what readers found for named notes, absence included, in shards that each have their
 * own mutex and byte count. A reader takes a number from version() before its read and hands it
 * back to keep(), which drops the result if the zone's entry has gone or has another number.
 * changed() erases the entry, and numbers come from one counter shared by the shards, so an entry
 * made again does not match a number taken before.
 */
#include "relay/board/read_cache.h"

#include <algorithm>

namespace qm::relay::board {

namespace {

// What an entry's name costs beside its note: the string, the pair and the vector's slot.
constexpr std::size_t name_overhead = 96;
// Charged once when version() makes a zone's entry, before any name is kept in it.
constexpr std::size_t entry_overhead = 128;

}  // namespace

std::uint64_t ReadCache::version(const ZoneId& zone) {
    auto& shard = shard_of(zone);
    std::lock_guard lock(shard.mutex);
    auto [it, made] = shard.zones.try_emplace(zone);
    if (made) {
        it->second.version = next_version_.fetch_add(1, std::memory_order_relaxed);
        shard.bytes += entry_overhead;
    }
    return it->second.version;
}

void ReadCache::keep(const ZoneId& zone, std::uint64_t version, std::string_view name,
                     const std::optional<StoredNote>& note) {
    auto& shard = shard_of(zone);
    std::lock_guard lock(shard.mutex);
    const auto found = shard.zones.find(zone);
    // Changed, or forgotten, since the read began.
    if (found == shard.zones.end() || found->second.version != version) return;
    auto& entry = found->second;
    const auto kept = std::find_if(entry.names.begin(), entry.names.end(), [&](const auto& item) { return item.first == name; });
    if (kept != entry.names.end()) return;
    // A 5-byte name with a 100-byte note costs 96 + 5 + 100 = 201; the same name known to be
    // absent costs 101.
    const std::size_t cost = name_overhead + name.size() + (note ? note->body.size() : 0);
    if (shard.bytes + cost > shard_bytes_) {
        // Past its share: the shard starts again empty (entries made later have new versions).
        shard.zones.clear();
        shard.bytes = 0;
        return;
    }
    entry.names.emplace_back(std::string(name), note);
    entry.bytes += cost;
    shard.bytes += cost;
}

bool ReadCache::find(const ZoneId& zone, std::string_view name, std::int64_t oldest, std::optional<Bytes>& note) {
    auto& shard = shard_of(zone);
    std::lock_guard lock(shard.mutex);
    const auto found = shard.zones.find(zone);
    if (found == shard.zones.end()) return false;
    for (const auto& [kept, stored] : found->second.names) {
        if (kept != name) continue;
        // An expired or absent note still returns true: the caller has its answer and need not ask
        // the database.
        if (stored && stored->written >= oldest) note = stored->body;
        else note.reset();
        return true;
    }
    return false;
}

void ReadCache::changed(const ZoneId& zone) {
    auto& shard = shard_of(zone);
    std::lock_guard lock(shard.mutex);
    const auto found = shard.zones.find(zone);
    if (found == shard.zones.end()) return;
    shard.bytes -= entry_overhead + found->second.bytes;
    shard.zones.erase(found);
}

}  // namespace qm::relay::board
