// A room link: joins its room, tells both links "ready" when its partner is there, and forwards
// its binary messages to the partner piece by piece as they arrive, holding its own reading back
// while the partner's queue is full, within a message as between two.
#include "relay/server/link.h"

#include <algorithm>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "platform/tcp_backoff/send_backlog.h"

namespace qm::relay {

namespace {

// A read buffer of at most this much is kept for the next message when a piece is dropped.
constexpr std::size_t least_kept = 16 * 1024;

// What the relay holds for a link follows what the link's road carried lately (the bytes its
// peer acknowledged since the last look, a reader's pace or the road's, whichever is slower) and
// its least round trip, as the link's kernel tells them, looked at this often while the link is
// written to: on a road that slows, a sender is held back within a fraction of a second of it
// instead of after the seconds its backlog would take to cross. What it holds is at most about
// four times what the road carried, so a road that carries more is found within a few looks.
constexpr auto road_check_every = std::chrono::milliseconds(100);
// The link's queue: what the road carries in this long, at least this much.
constexpr auto queue_time = std::chrono::milliseconds(50);
constexpr std::size_t least_queue_mark = 16 * 1024;
// The link's socket, sent and unsent: what its road carries in three of its least round trips
// (the kernel doubles that for its own overhead). Its partner's kernel, received for it and not
// read, where the partner's own road is short (a host's near the relay): what it carries in four of
// its least round trips. On a short road all the kernel takes in beyond that is backlog hidden from the
// sender; on a long one it is the window the sender needs to keep the pace, and the kernel sizes
// it. Each at least this much; a round trip is taken as at least a few milliseconds.
constexpr double least_socket = 32 * 1024;
constexpr double most_socket = 64 << 20;
constexpr auto least_round_trip = std::chrono::milliseconds(5);
constexpr auto short_road = std::chrono::milliseconds(20);

int socket_room(double rate, double round_trips, std::chrono::microseconds trip) {
    const double seconds = std::chrono::duration<double>(std::max<std::chrono::microseconds>(trip, least_round_trip)).count();
    return int(std::clamp(rate * round_trips * seconds, least_socket, most_socket));
}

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
    if (partner->queued_bytes() >= partner->queue_mark()) {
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

void LinkOver::follow_road() {
    if (knock_ || watch_ || !in_room_) return;
    const auto now = Clock::now();
    if (now - road_checked_ < road_check_every) return;
    const int socket = ws_.transport().tcp().socket().native_handle();
    const auto road = net::readRoad(socket);
    if (!road) return;
    const double rate = road_checked_ == Clock::time_point{} || road->acknowledged < acknowledged_
                            ? 0
                            : double(road->acknowledged - acknowledged_) /
                                  std::chrono::duration<double>(now - road_checked_).count();
    road_checked_ = now;
    acknowledged_ = road->acknowledged;
    const auto carried = std::size_t(rate * std::chrono::duration<double>(queue_time).count());
    road_mark_ = std::max(carried, std::min(least_queue_mark, shard_.shared.settings.queue_limit));
    const int room = socket_room(rate, 3, road->leastRoundTrip);
    ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    if (auto partner_id = shard_.book.partner(id_)) {
        if (auto partner = shard_.find(*partner_id)) partner->take_for(rate);
    }
}

void LinkOver::take_for(double rate) {
    if (ended_) return;
    const int socket = ws_.transport().tcp().socket().native_handle();
    // A buffer of the kernel's own choosing grows with each fast read, to megabytes; one set
    // here stays. Not far under what it holds now (the kernel doubles what it is given, for its
    // own overhead): what came is not dropped, and the sender's window closes as the relay reads.
    int unread = 0;
    if (::ioctl(socket, FIONREAD, &unread) != 0 || unread < 0) unread = 0;
    const auto road = net::readRoad(socket);
    if (!road || road->leastRoundTrip > short_road) return;
    const int room = std::max(socket_room(rate, 4, road->leastRoundTrip), unread / 4 * 3);
    ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
}

}  // namespace qm::relay
