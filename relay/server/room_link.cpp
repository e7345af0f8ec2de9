// A room link: joins its room, tells both links "ready" when its partner is there, and forwards
// its binary messages to the partner piece by piece as they arrive, holding its own reading back
// while the partner's queue is full, within a message as between two.
#include "relay/server/link.h"

namespace qm::relay {

namespace {

// A read buffer of at most this much is kept for the next message when a piece is dropped.
constexpr std::size_t least_kept = 16 * 1024;

}  // namespace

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

std::shared_ptr<Link> LinkOver::receiver() const {
    auto partner_id = shard_.book.partner(id_);
    if (!partner_id || (inbound_ == Inbound::passing && *partner_id != receiver_)) return nullptr;
    return shard_.find(*partner_id);
}

void LinkOver::on_room_piece(error_code ec) {
    if (ec) {
        release_in();
        return finish(ec);
    }
    const bool fin = ws_.socket().is_message_done();
    std::shared_ptr<Link> partner;
    if (inbound_ == Inbound::between) {
        // A message begins: it goes to the partner of this moment or nowhere. Links talk to each
        // other in binary; text from a link has no receiver.
        inbound_ = Inbound::dropping;
        if (ws_.socket().got_binary()) {
            partner = receiver();
            if (partner) {
                inbound_ = Inbound::passing;
                receiver_ = partner->id();
                shard_.counters.forwarded.fetch_add(1, std::memory_order_relaxed);
            } else {
                shard_.counters.dropped.fetch_add(1, std::memory_order_relaxed);
            }
        }
    } else if (inbound_ == Inbound::passing) {
        // A partner that went in the middle takes nothing more of the message, and no one else
        // does: the rest of it would reach a newcomer as a message of its own.
        partner = receiver();
    }
    if (fin) inbound_ = Inbound::between;
    else if (!partner) inbound_ = Inbound::dropping;
    if (!partner || (in_.size() == 0 && !fin)) {
        // What nobody receives is not kept, nor the room a large piece of it took.
        if (in_.capacity() > least_kept) {
            release_in();
        } else {
            in_.consume(in_.size());
            count_in();
        }
        return read_next();
    }
    shard_.counters.forwarded_bytes.fetch_add(in_.size(), std::memory_order_relaxed);
    partner->deliver_piece(in_, fin);
    count_in();
    // The sender waits while what its partner has queued is at the mark, between messages and
    // within one alike: the rest stays in the sender's own socket, where it sees its link is slow.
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
