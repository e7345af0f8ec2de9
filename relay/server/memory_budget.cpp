// The relay's memory budget: what is queued for links and what their read buffers hold, summed
// over the shards' counters, and the note board's requests and answers held, against
// --memory-budget.
#include "relay/server/shard.h"

namespace qm::relay {

std::uint64_t Shared::queued_total() const {
    std::uint64_t total = 0;
    for (const auto& shard : shards) total += shard->counters.queued.load(std::memory_order_relaxed);
    return total;
}

std::uint64_t Shared::reading_total() const {
    std::uint64_t total = 0;
    for (const auto& shard : shards) total += shard->counters.reading.load(std::memory_order_relaxed);
    return total;
}

bool Shared::over_budget() {
    const auto queued = queued_total();
    auto peak = queued_peak.load(std::memory_order_relaxed);
    while (queued > peak && !queued_peak.compare_exchange_weak(peak, queued)) {
    }
    return queued + reading_total() + board_held.load(std::memory_order_relaxed) >= settings.memory_budget / 4 * 3;
}

bool Shared::past_budget() const {
    return queued_total() + reading_total() + board_held.load(std::memory_order_relaxed) > settings.memory_budget;
}

}  // namespace qm::relay
