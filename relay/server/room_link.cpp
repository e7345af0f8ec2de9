// A room link: joins its room, tells both links "ready" when its partner is there, and forwards
// its binary messages to the partner, holding its own reading back while the partner's queue
// is full.
#include "relay/server/link.h"

namespace qm::relay {

void LinkOver::start(http::request<http::empty_body> request, std::string room, Role role) {
    room_ = std::move(room);
    role_ = role;
    const auto& settings = shard_.shared.settings;
    ws_.socket().auto_fragment(false);
    accept(std::move(request), settings.idle_timeout, true, settings.max_message);
}

void LinkOver::wipe_room() {
    std::fill(room_.begin(), room_.end(), '\0');
    room_.clear();
}

void LinkOver::on_open() {
    shard_.links[id_] = shared_from_this();
    in_room_ = true;
    opened_ = true;
    counted_open_ = true;
    ++shard_.shared.unclosed;
    JoinOutcome outcome = shard_.book.join(room_, role_, id_);
    wipe_room();
    if (outcome.replaced) {
        shard_.counters.replaced.fetch_add(1, std::memory_order_relaxed);
        if (auto old = shard_.find(*outcome.replaced)) old->close_after_queue(websocket::close_code::normal, "Replaced");
    }
    if (outcome.orphaned) {
        if (auto lone = shard_.find(*outcome.orphaned))
            lone->close_after_queue(websocket::close_code::normal, "Partner replaced");
    }
    std::shared_ptr<Link> partner = outcome.partner ? shard_.find(*outcome.partner) : nullptr;
    if (partner) {
        deliver(text_message("ready"));
        partner->deliver(text_message("ready"));
        partner->met();
    } else {
        alone_since_ = Clock::now();
    }
    shard_.publish();
    if (shard_.shutting_down) close_after_queue(websocket::close_code::going_away, "Going away");
    read_next();
}

void LinkOver::on_message() {
    // Links talk to each other in binary; text from a link has no receiver.
    if (!ws_.socket().got_binary()) {
        in_.consume(in_.size());
        return read_next();
    }
    auto partner_id = shard_.book.partner(id_);
    auto partner = partner_id ? shard_.find(*partner_id) : nullptr;
    if (!partner) {
        shard_.counters.dropped.fetch_add(1, std::memory_order_relaxed);
        in_.consume(in_.size());
        return read_next();
    }
    shard_.counters.forwarded.fetch_add(1, std::memory_order_relaxed);
    shard_.counters.forwarded_bytes.fetch_add(in_.size(), std::memory_order_relaxed);
    const auto size = in_.size();
    Outgoing message{false, std::move(in_), {}};
    // The next message is likely the same size: one allocation instead of a growing buffer.
    in_ = beast::flat_buffer{};
    in_.reserve(std::min<std::size_t>(size, 1u << 20));
    count_in();
    partner->deliver(std::move(message));
    if (partner->queued_bytes() >= queue_mark()) {
        paused_ = true;
        partner->wait_for_drain(weak_from_this());
        return;
    }
    read_next();
}

void LinkOver::leave_room() {
    if (!in_room_) return;
    in_room_ = false;
    alone_since_.reset();
    auto keep = shared_from_this();
    shard_.links.erase(id_);
    if (auto partner_id = shard_.book.leave(id_)) {
        if (auto partner = shard_.find(*partner_id))
            partner->close_after_queue(websocket::close_code::normal, "Partner left");
    }
    shard_.publish();
}

}  // namespace qm::relay
