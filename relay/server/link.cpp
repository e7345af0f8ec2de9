// What every link shares: the WebSocket upgrade's answer, reading messages in pieces under the
// memory budget, the queue of messages to write, the close, and the end.
#include "relay/server/link.h"

#include <algorithm>
#include <cstring>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/error.hpp>

namespace qm::relay {

namespace {

// While the queued bytes are past the budget's mark, a sender is held back once its partner
// has this much waiting (instead of the whole queue limit).
constexpr std::size_t tight_queue_limit = 16 * 1024;

// A link's message is read in pieces of at most this much, so that its buffer grows with what
// has arrived (not with what a frame header announces) and the budget sees it grow.
constexpr std::size_t read_piece = 256 * 1024;

// A room link reads what its partner's queue has room for, and at least this much, so that a
// queue just under its mark does not cost a read for every few bytes.
constexpr std::size_t least_piece = 4 * 1024;

}  // namespace

Link::~Link() {
    --shard_.shared.alive;
    if (knock_) std::fill(knock_->capability.begin(), knock_->capability.end(), '\0');
    else --shard_.shared.reserved;
    if (holds_address_) shard_.shared.limits.release(address_);
}

std::size_t Link::queue_mark() const {
    const auto limit = shard_.shared.over_budget() ? std::min(shard_.shared.settings.queue_limit, tight_queue_limit)
                                                   : shard_.shared.settings.queue_limit;
    return std::min(limit, road_mark_);
}

void Link::wake_drain_waiter(bool force) {
    if (drain_waiter_.expired()) return;
    if (!force && queued_ >= queue_mark()) return;
    if (auto waiter = drain_waiter_.lock()) {
        drain_waiter_.reset();
        waiter->resume_reading();
    }
}

LinkOver::~LinkOver() {
    shard_.reading_changed(counted_in_, 0);
    unwatch();
}

void LinkOver::deliver(Outgoing message) {
    if (closing_ || ended_) return;
    // A knock's answer is not a link's traffic: it stays out of the queued bytes.
    const auto size = knock_ ? 0 : message.data.size();
    queued_ += size;
    message.counted = knock_ ? 0 : message.data.capacity();
    shard_.add_queued(message.counted);
    message.queued_at = Clock::now();
    out_.push_back(std::move(message));
    if (!writing_) write_next();
}

void LinkOver::recount(Outgoing& message) {
    const auto now = message.data.capacity();
    if (now > message.counted) shard_.add_queued(now - message.counted);
    else shard_.sub_queued(message.counted - now);
    message.counted = now;
}

void LinkOver::deliver_piece(beast::flat_buffer& piece, bool fin) {
    const auto size = piece.size();
    if (ended_ || close_started_ || (closing_ && !message_open_)) {
        piece.consume(size);
        return;
    }
    message_open_ = !fin;
    queued_ += size;
    // The last queued piece of the same message, unless it is being written: the bytes join it.
    if (!out_.empty() && !out_.back().fin && !(writing_ && out_.size() == 1)) {
        auto& back = out_.back();
        if (back.data.capacity() - back.data.size() < size) {
            // Grown by half again rather than doubled: the queue holds little room it does not use.
            beast::flat_buffer grown;
            const auto held = back.data.size();
            auto room = grown.prepare(held + std::max(size, held / 2));
            std::memcpy(room.data(), back.data.data().data(), held);
            grown.commit(held);
            back.data = std::move(grown);
        }
        auto space = back.data.prepare(size);
        std::memcpy(space.data(), piece.data().data(), size);
        back.data.commit(size);
        back.fin = fin;
        piece.consume(size);
        recount(back);
    } else if (piece.capacity() - size <= size / 4) {
        // A buffer that its bytes fill goes on as it is.
        out_.push_back(Outgoing{false, std::move(piece), Clock::now(), fin});
        piece = beast::flat_buffer{};
        recount(out_.back());
    } else {
        // A read that found less than it had room for: its bytes go on in a buffer that fits them,
        // and the room stays with the reader, which counts it, for its next read. Moved on, a
        // slow sender's small pieces would each hold a read's room in the queue.
        out_.push_back(Outgoing{false, beast::flat_buffer{}, Clock::now(), fin});
        auto& message = out_.back();
        auto space = message.data.prepare(size);
        std::memcpy(space.data(), piece.data().data(), size);
        message.data.commit(size);
        piece.consume(size);
        recount(message);
    }
    if (!writing_) write_next();
}

void LinkOver::close_after_queue(websocket::close_code code, std::string_view reason) {
    if (closing_ || ended_) return;
    closing_ = true;
    close_code_ = code;
    close_reason_ = std::string(reason);
    // A link held back waits for nothing any more: its partner is going.
    if (!writing_) start_close();
}

void LinkOver::cut() {
    if (ended_) return;
    error_code ignored;
    ws_.transport().tcp().socket().close(ignored);
    finish({});
}

void LinkOver::resume_reading() {
    if (!paused_ || ended_) return;
    paused_ = false;
    read_next();
}

Clock::duration LinkOver::stalled_for(Clock::time_point now) const {
    return out_.empty() ? Clock::duration::zero() : now - out_.front().queued_at;
}

Outgoing LinkOver::text_message(std::string_view text) {
    Outgoing message{true, beast::flat_buffer{}, {}};
    auto space = message.data.prepare(text.size());
    std::memcpy(space.data(), text.data(), text.size());
    message.data.commit(text.size());
    return message;
}

void LinkOver::accept(http::request<http::empty_body> request, std::chrono::milliseconds idle_timeout, bool pings,
                      std::size_t max_message) {
    request_ = std::move(request);
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = shard_.shared.settings.handshake_timeout;
    limits.idle_timeout = idle_timeout;
    limits.keep_alive_pings = pings;
    ws_.socket().set_option(limits);
    ws_.socket().read_message_max(max_message);
    ws_.socket().set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(http::field::server, "quillmere-relay"); }));
    ws_.async_accept(request_, [self = self()](error_code ec) {
        self->request_ = {};
        if (self->knock_) {
            if (!ec) self->read_next();
            return;
        }
        if (self->watch_) {
            if (ec) return self->finish(ec);
            // Among the links, so that stalls and stops reach it.
            self->shard_.links[self->id_] = self;
            return self->read_next();
        }
        if (ec) {
            self->wipe_room();
            return self->finish(ec);
        }
        self->on_open();
    });
}

void LinkOver::read_next() {
    ws_.async_read_some(in_, read_limit(), [self = self()](error_code ec, std::size_t) { self->on_piece(ec); });
}

std::size_t LinkOver::read_limit() {
    // A message's first read takes at most a small frame's worth (the WebSocket stream's own
    // hint), so only a message under way needs its partner's room.
    if (knock_ || watch_ || inbound_ != Inbound::passing) return read_piece;
    auto partner = receiver();
    if (!partner) return read_piece;
    const auto mark = partner->queue_mark(), queued = partner->queued_bytes();
    return std::clamp(queued < mark ? mark - queued : 0, least_piece, read_piece);
}

void LinkOver::count_in() {
    const auto now = in_.capacity();
    shard_.reading_changed(counted_in_, now);
    counted_in_ = now;
}

void LinkOver::on_piece(error_code ec) {
    if (!knock_ && !watch_) return on_room_piece(ec);
    // A knock and a board watch read their message whole.
    count_in();
    if (ec || ws_.socket().is_message_done()) return on_read(ec);
    // A message that does not fit what is left of the budget is not read on: the link goes,
    // and its buffer with it.
    if (shard_.shared.past_budget()) {
        shard_.shared.note(Event::reading_over_budget);
        release_in();
        return cut();
    }
    read_next();
}

void LinkOver::release_in() {
    in_ = beast::flat_buffer{};
    count_in();
}

void LinkOver::on_read(error_code ec) {
    if (knock_) return on_knock(ec);
    on_watch(ec);
}

void LinkOver::write_next() {
    if (out_.empty()) {
        writing_ = false;
        if (closing_ && !close_started_) start_close();
        return;
    }
    writing_ = true;
    // Text or binary counts at a message's first frame; a later piece continues it.
    ws_.socket().text(out_.front().text);
    ws_.async_write_some(out_.front().fin, out_.front().data.data(),
                         [self = self()](error_code ec, std::size_t) { self->on_written(ec); });
}

void LinkOver::on_written(error_code ec) {
    pop_front();
    if (ec) {
        while (!out_.empty()) pop_front();
        writing_ = false;
        wake_drain_waiter(true);
        return;
    }
    follow_road();
    wake_drain_waiter(false);
    write_next();
}

void LinkOver::pop_front() {
    const auto size = knock_ ? 0 : out_.front().data.size();
    queued_ -= size;
    shard_.sub_queued(out_.front().counted);
    out_.pop_front();
}

void LinkOver::uncount() {
    if (!counted_open_) return;
    counted_open_ = false;
    --shard_.shared.unclosed;
}

void LinkOver::start_close() {
    close_started_ = true;
    uncount();
    websocket::close_reason reason(close_code_);
    reason.reason = close_reason_;
    ws_.async_close(reason, [self = self()](error_code) {});
}

void LinkOver::finish(error_code ec) {
    if (ended_) return;
    ended_ = true;
    uncount();
    unwatch();
    if (watch_) {
        auto keep = shared_from_this();
        shard_.links.erase(id_);
    }
    if (ec == beast::error::timeout) shard_.shared.note(opened_ ? Event::idle_timeout : Event::handshake_timeout);
    else if (ec == websocket::error::message_too_big) shard_.shared.note(Event::oversized);
    if (!writing_) {
        while (!out_.empty()) pop_front();
    }
    wake_drain_waiter(true);
    leave_room();
}

}  // namespace qm::relay
