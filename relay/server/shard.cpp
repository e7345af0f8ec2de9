// A shard's upkeep: the sweep that closes stalled and lonely links, and the stop that sends
// every link "Going away".
#include "relay/server/shard.h"

#include <algorithm>

#include "relay/server/link.h"

namespace qm::relay {

Shard::~Shard() {
    // Links go before the io_context their sockets belong to.
    links.clear();
}

std::shared_ptr<Link> Shard::find(LinkId id) const {
    auto it = links.find(id);
    return it == links.end() ? nullptr : it->second;
}

std::uint64_t sum(const Shared& shared, std::atomic<std::uint64_t> ShardCounters::*member) {
    std::uint64_t total = 0;
    for (const auto& shard : shared.shards) total += (shard->counters.*member).load(std::memory_order_relaxed);
    return total;
}

void Shard::start_sweeping() {
    const auto& s = shared.settings;
    auto period = std::min({std::chrono::milliseconds(1000), s.write_stall / 4, s.partner_wait / 4});
    period = std::max(period, std::chrono::milliseconds(10));
    sweeper.expires_after(period);
    sweeper.async_wait([this](boost::system::error_code ec) {
        if (ec) return;
        sweep();
        start_sweeping();
    });
}

void Shard::sweep() {
    const auto now = Clock::now();
    const auto& s = shared.settings;
    std::vector<std::shared_ptr<Link>> stalled, alone;
    for (const auto& [id, link] : links) {
        if (link->stalled_for(now) >= s.write_stall) stalled.push_back(link);
        else if (link->alone_for(now) >= s.partner_wait) alone.push_back(link);
    }
    for (auto& link : stalled) {
        shared.note(Event::write_stall);
        link->cut();
    }
    for (auto& link : alone) {
        shared.note(Event::partner_wait);
        // It leaves the room at once; the close handshake may take its time.
        link->leave_room();
        link->close_after_queue(websocket::close_code::normal, "No partner came");
    }
    if (index == 0) {
        shared.limits.prune(now);
        shared.knocks.prune(now);
    }
}

void Shard::shut_down() {
    shutting_down = true;
    std::vector<std::shared_ptr<Link>> all;
    all.reserve(links.size());
    for (const auto& [id, link] : links) all.push_back(link);
    for (auto& link : all) link->close_after_queue(websocket::close_code::going_away, "Going away");
}

}  // namespace qm::relay
