// The note board's routes: a challenge, a request read with its body and answered when the
// board has run it, and a watch, whose first message is its subscription and which then hears
// "changed <zone>" for every change of its zones.
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "relay/server/arrival.h"

namespace qm::relay {

namespace {

// The most a note board watch may have waiting before it hears of no more changes.
constexpr std::size_t watch_queue_limit = 16 * 1024;

}  // namespace

void Arrival::start_board(BoardRoute route) {
    Shared& shared = shard_.shared;
    if (route != BoardRoute::watch) {
        ++shared.board_requests;
        if (!std::exchange(board_seen_, true)) ++shared.board_connections;
    }
    if (!shared.board) {
        shared.note(Event::board_failed);
        return refuse(http::status::service_unavailable, "The note board is not available.");
    }
    const auto key = client_key();
    if (!key) return;
    if (shared.board_limits.admit(*key, Clock::now()) != Admission::allowed) {
        shared.note(Event::board_rate);
        return refuse(http::status::too_many_requests, "Too many requests from this address.");
    }
    shared.board_limits.release(*key);
    switch (route) {
        case BoardRoute::challenge: {
            if (!parser_->is_done()) {
                shared.note(Event::board_refused);
                return refuse(http::status::bad_request, "A challenge is asked for without a body.");
            }
            auto answer = shared.board->challenge();
            return respond(HttpAnswer{http::status::ok, std::move(answer.body), "text/plain; charset=utf-8"});
        }
        case BoardRoute::request:
            key_ = *key;
            return read_board_body();
        case BoardRoute::watch:
            if (!parser_->is_done()) {
                shared.note(Event::bad_request);
                return refuse(http::status::bad_request, "The request could not be read.");
            }
            if (!admit_link(*key)) return;
            disarm_deadline();
            auto link = std::make_shared<LinkOver>(shard_, std::move(stream_));
            link->hold_address(*key);
            return link->start_watch(parser_->release(), std::move(buffer_));
    }
}

void Arrival::read_board_body() {
    Shared& shared = shard_.shared;
    // Requests wait, with their answers, in the relay's memory: past the budget's mark none is read.
    if (shared.over_budget()) {
        shared.note(Event::over_budget);
        return refuse(http::status::service_unavailable, "The relay is busy.");
    }
    body_parser_.emplace(std::move(*parser_));
    body_parser_->body_limit(board::max_request_body);
    // A body that came with its head is read from the buffer here, without a round through the
    // reactor; the rest of one is read from the socket.
    error_code ec;
    while (!body_parser_->is_done() && buffer_.size() > 0) {
        const auto used = body_parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec == http::error::need_more) ec = {};
        if (ec || used == 0) break;
    }
    if (ec || body_parser_->is_done()) return on_board_body(ec);
    http::async_read(stream_, buffer_, *body_parser_,
                     [self = this->shared_from_this()](error_code ec, std::size_t) { self->on_board_body(ec); });
}

void Arrival::on_board_body(error_code ec) {
    if (ec == http::error::body_limit) {
        shard_.shared.note(Event::board_refused);
        return refuse(http::status::payload_too_large,
                      board::refusal_text({board::RefusalKind::too_large, board::max_request_body}));
    }
    if (ec) return;
    body_read_ = true;
    auto& body = body_parser_->get().body();
    held_ = body.size();
    shard_.shared.board_held += held_;
    const board::Asker asker{key_, block_key(key_)};
    shard_.shared.board->request(std::move(body), asker, answer_later("application/json"));
}

std::function<void(board::BoardAnswer)> Arrival::answer_later(std::string_view content_type) {
    return [self = this->shared_from_this(), content_type](board::BoardAnswer answer) {
        // The answer is held from now until it is written.
        self->shard_.shared.board_held += answer.body.size();
        asio::post(self->shard_.ioc, [self, content_type, answer = std::move(answer)]() mutable {
            self->held_ += answer.body.size();
            self->answer_board(std::move(answer), content_type);
        });
    };
}

void Arrival::answer_board(board::BoardAnswer answer, std::string_view content_type) {
    using Kind = board::BoardAnswer::Kind;
    // The client's next request needs no challenge of its own: here is one.
    auto next = shard_.shared.board->challenge().body;
    if (answer.kind == Kind::ok) {
        HttpAnswer out{static_cast<http::status>(answer.status), std::move(answer.body), content_type};
        out.challenge = std::move(next);
        return respond(std::move(out));
    }
    shard_.shared.note(answer.kind == Kind::full          ? Event::board_full
                       : answer.kind == Kind::unavailable ? Event::board_failed
                                                          : Event::board_refused);
    ++shard_.shared.refused;
    HttpAnswer out{static_cast<http::status>(answer.status), answer.body + "\n", "text/plain; charset=utf-8",
                   answer.retry_after ? answer.retry_after : retry_after_of(static_cast<http::status>(answer.status))};
    out.challenge = std::move(next);
    respond(std::move(out));
}

void LinkOver::start_watch(http::request<http::empty_body> request, beast::flat_buffer pending) {
    watch_ = true;
    in_ = std::move(pending);
    accept(std::move(request), shard_.shared.settings.idle_timeout, true, board::max_watch_body);
}

void LinkOver::on_watch(error_code ec) {
    if (ec) return finish(ec);
    if (subscribing_) {
        in_.consume(in_.size());
        return read_next();
    }
    subscribing_ = true;
    Shared& shared = shard_.shared;
    // The subscription may come as text or binary.
    std::string body = beast::buffers_to_string(in_.data());
    in_.consume(in_.size());
    std::weak_ptr<LinkOver> weak = self();
    const board::Asker asker{address_, block_key(address_)};
    shared.board->subscribe(std::move(body), asker, [weak, &shard = shard_](auto zones, std::string refusal) {
        asio::post(shard.ioc, [weak, zones = std::move(zones), refusal = std::move(refusal)]() mutable {
            if (auto link = weak.lock()) link->subscribed(std::move(zones), refusal);
        });
    });
    read_next();
}

void LinkOver::subscribed(std::optional<std::vector<board::ZoneId>> zones, const std::string& refusal) {
    if (ended_ || closing_) return;
    if (!zones) {
        shard_.shared.note(Event::board_refused);
        return close_after_queue(websocket::close_code::policy_error, refusal);
    }
    deliver(text_message("ok"));
    std::weak_ptr<LinkOver> weak = self();
    watch_id_ = shard_.shared.board->watch(*zones, [weak, &shard = shard_](const board::ZoneId& zone) {
        asio::post(shard.ioc, [weak, zone] {
            // A watcher that does not read hears of nothing more until it has read.
            auto link = weak.lock();
            if (link && link->queued_ < watch_queue_limit) link->deliver(text_message(board::changed_message(zone)));
        });
    });
}

void LinkOver::unwatch() {
    if (!watch_id_) return;
    if (shard_.shared.board) shard_.shared.board->unwatch(*watch_id_);
    watch_id_.reset();
}

}  // namespace qm::relay
