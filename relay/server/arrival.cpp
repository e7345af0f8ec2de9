// A connection's first request: TLS, the request's header within the handshake limit, and the
// route it takes (health check, note board, knock, or a room link's upgrade).
#include "relay/server/arrival.h"

#include <algorithm>
#include <array>
#include <variant>

#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "relay/server/client_address.h"
#include "relay/server/handover.h"
#include "relay/server/http_answer.h"

namespace qm::relay {

namespace {

// Answered 200 "ok" to a plain GET while the relay serves (503 once it is stopping).
constexpr std::string_view health_path = "/healthz";
// Answered 200 "ok" while the note board can serve: it is on and its database answers.
constexpr std::string_view ready_path = "/readyz";

}  // namespace

Arrival::~Arrival() {
    std::fill(capability_.begin(), capability_.end(), '\0');
    shard_.shared.board_held -= held_;
    --shard_.shared.alive;
}

void Arrival::start() {
    arm_deadline(shard_.shared.settings.handshake_timeout);
    if (stream_.tls()) {
        stream_.async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](error_code ec) {
            if (self->timed_out(ec)) return self->shard_.shared.note(Event::handshake_timeout);
            if (ec) return self->shard_.shared.note(Event::tls_failed);
            self->read_request();
        });
    } else {
        read_request();
    }
}

void Arrival::arm_deadline(std::chrono::milliseconds limit) {
    deadline_armed_ = true;
    deadline_at_ = asio::steady_timer::clock_type::now() + limit;
    // A wait already on its way ends no later than this limit, and waits again from there: the
    // timer is not moved for every request.
    if (deadline_waiting_ && deadline_.expiry() <= deadline_at_) return;
    wait_deadline();
}

void Arrival::wait_deadline() {
    // Each wait goes at most the shorter limit ahead, so that a limit armed later never ends
    // before the wait in progress.
    const auto& settings = shard_.shared.settings;
    const auto step = std::min(settings.handshake_timeout, settings.idle_timeout);
    deadline_.expires_at(std::min(deadline_at_, asio::steady_timer::clock_type::now() + step));
    deadline_waiting_ = true;
    deadline_.async_wait([weak = this->weak_from_this(), wait = ++deadline_wait_](error_code ec) {
        auto self = weak.lock();
        if (!self || wait != self->deadline_wait_) return;
        self->deadline_waiting_ = false;
        if (ec || !self->deadline_armed_) return;
        if (asio::steady_timer::clock_type::now() < self->deadline_at_) return self->wait_deadline();
        self->timed_out_ = true;
        error_code ignored;
        self->lowest().close(ignored);
    });
}

void Arrival::disarm_deadline() {
    deadline_armed_ = deadline_waiting_ = false;
    // The wait in progress is no longer the one that counts.
    ++deadline_wait_;
    deadline_.cancel();
}

void Arrival::read_request() {
    parser_.emplace();
    body_parser_.reset();
    keep_requested_ = body_read_ = false;
    parser_->header_limit(max_upgrade_header);
    // A knock's or a note board request's body follows; links are refused one once the header
    // is read. A declared length is held here to the largest any route takes, and by each
    // route to its own.
    parser_->body_limit(std::max(max_knock_body, board::max_request_body));
    http::async_read_header(stream_, buffer_, *parser_, [self = this->shared_from_this()](error_code ec, std::size_t) {
        self->on_request(self->timed_out(ec) ? error_code(beast::error::timeout) : ec);
    });
}

void Arrival::on_request(error_code ec) {
    Shared& shared = shard_.shared;
    if (ec == http::error::header_limit) {
        shared.note(Event::headers_too_large);
        return refuse(http::status::request_header_fields_too_large, "The request headers are too large.");
    }
    if (ec == http::error::body_limit) {
        shared.note(Event::bad_request);
        return refuse(http::status::payload_too_large, "The request is too large.");
    }
    if (ec == beast::error::timeout) {
        // A kept connection that stays silent is closed without a word.
        if (served_ == 0 || buffer_.size() > 0) shared.note(Event::handshake_timeout);
        return;
    }
    if (ec) {
        // A request that is not HTTP gets an answer; a connection that just ended does not.
        if (ec.category() == make_error_code(http::error::bad_method).category() && ec != http::error::end_of_stream &&
            ec != http::error::partial_message) {
            shared.note(Event::bad_request);
            return refuse(http::status::bad_request, "The request could not be read.");
        }
        return;
    }
    auto& request = parser_->get();
    // The rest of the request and its answer within the handshake limit from here.
    if (served_ > 0) arm_deadline(shared.settings.handshake_timeout);
    keep_requested_ = request.keep_alive();
    body_read_ = parser_->is_done();
    // Load balancers' health checks: a plain GET of the health path, and of the readiness path
    // for the note board (its database answers).
    if (!websocket::is_upgrade(request) && request.target() == health_path) {
        if (shared.stopping) return respond(http::status::service_unavailable, "stopping");
        return respond(http::status::ok, "ok");
    }
    if (!websocket::is_upgrade(request) && request.target() == ready_path) {
        if (shared.stopping) return respond(http::status::service_unavailable, "stopping");
        if (!shared.board) return respond(http::status::service_unavailable, "The note board is off.");
        if (!shared.board->reachable())
            return respond(http::status::service_unavailable, "The note board's database cannot be reached.");
        return respond(http::status::ok, "ok");
    }
    if (auto route = read_board_route(request.method_string(), websocket::is_upgrade(request), request.target())) {
        if (const auto* refused = std::get_if<UpgradeRefused>(&*route)) {
            shared.note(Event::board_refused);
            return refuse(static_cast<http::status>(refused->status), refused->text);
        }
        return start_board(std::get<BoardRoute>(*route));
    }
    if (auto knock = read_knock(KnockRequest{request.method_string(), websocket::is_upgrade(request),
                                             request.target(), request[http::field::authorization]})) {
        if (const auto* refused = std::get_if<UpgradeRefused>(&*knock)) {
            shared.note(Event::bad_knock);
            return refuse(static_cast<http::status>(refused->status), refused->text);
        }
        return start_knock(std::get<KnockAccepted>(*knock));
    }
    // Links send nothing with their upgrade request.
    if (!parser_->is_done()) {
        shared.note(Event::bad_request);
        return refuse(http::status::bad_request, "The request could not be read.");
    }
    const auto answer = read_upgrade(
        UpgradeRequest{websocket::is_upgrade(request), request.target(), request[http::field::authorization],
                       request["X-Quillmere-Role"]},
        shared.settings.path);
    if (const auto* refused = std::get_if<UpgradeRefused>(&answer)) {
        const Event event = refused->status == 426   ? Event::not_upgrade
                            : refused->status == 404 ? Event::wrong_path
                            : refused->status == 401 ? Event::no_room
                                                     : Event::bad_role;
        shared.note(event);
        return refuse(static_cast<http::status>(refused->status), refused->text);
    }
    const auto address = client_key();
    if (!address || !admit_link(*address)) return;
    hand_to_room(std::get<UpgradeAccepted>(answer), *address);
}

void Arrival::hand_to_room(const UpgradeAccepted& accepted, const AddressKey& address) {
    Shared& shared = shard_.shared;
    std::string room(accepted.room);
    const Role role = accepted.role;
    disarm_deadline();
    auto handover = release(stream_);
    if (!handover) {
        --shared.reserved;
        shared.limits.release(address);
        return;
    }
    Shard& home = *shared.shards[std::hash<std::string_view>{}(room) % shared.shards.size()];
    asio::post(home.ioc, [&home, handover = std::move(*handover), request = parser_->release(), room = std::move(room),
                          role, key = address]() mutable {
        auto socket = handover.take(home.ioc);
        std::shared_ptr<Link> link;
        if (socket && handover.ssl) {
            link = std::make_shared<LinkOver>(home,
                                              TransportStream(std::move(*socket), std::exchange(handover.ssl, nullptr)));
        } else if (socket) {
            link = std::make_shared<LinkOver>(home, TransportStream(std::move(*socket)));
        } else {
            --home.shared.reserved;
            home.shared.limits.release(key);
            return;
        }
        link->hold_address(key);
        link->start(std::move(request), std::move(room), role);
        std::fill(room.begin(), room.end(), '\0');
    });
}

std::string_view Arrival::forwarded_header() const {
    std::string_view forwarded;
    for (auto [it, end] = parser_->get().equal_range("X-Forwarded-For"); it != end; ++it) forwarded = it->value();
    return forwarded;
}

std::optional<AddressKey> Arrival::client_key() {
    Shared& shared = shard_.shared;
    // The peer of a connection does not change: asked once.
    if (!peer_) {
        error_code peer_ec;
        auto peer = lowest().remote_endpoint(peer_ec);
        if (peer_ec) return std::nullopt;
        peer_ = peer;
    }
    auto key = client_address(shared, *peer_, forwarded_header());
    if (!key) {
        shared.note(Event::bad_request);
        refuse(http::status::bad_request, "The forwarded address could not be read.");
    }
    return key;
}

bool Arrival::reusable() const {
    const Shared& shared = shard_.shared;
    // Kept connections are idle arrivals: while connections are many, each goes after its answer.
    return keep_requested_ && body_read_ && !timed_out_ && !shared.stopping &&
           shared.alive.load(std::memory_order_relaxed) < shared.settings.max_links / 2;
}

unsigned retry_after_of(http::status status) {
    // A client told to slow down or wait is told for how long.
    return status == http::status::too_many_requests || status == http::status::service_unavailable ? 1 : 0;
}

void Arrival::refuse(http::status status, std::string_view text, unsigned retry_after) {
    ++shard_.shared.refused;
    if (!retry_after) retry_after = retry_after_of(status);
    respond(HttpAnswer{status, std::string(text) + "\n", "text/plain; charset=utf-8", retry_after});
}

void Arrival::respond(http::status status, std::string_view text) {
    respond(status, std::string(text) + "\n", "text/plain; charset=utf-8");
}

void Arrival::respond(http::status status, std::string body, std::string_view content_type) {
    respond(HttpAnswer{status, std::move(body), content_type});
}

void Arrival::respond(HttpAnswer answer) {
    answer.keep_alive = reusable();
    // The head and the body, written as they are: these answers need no HTTP writer of their
    // own, and a board's answer of megabytes is not copied again.
    auto text = std::make_shared<std::pair<std::string, std::string>>(response_head(answer), std::move(answer.body));
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(text->first), asio::buffer(text->second)};
    asio::async_write(stream_, buffers, [self = this->shared_from_this(), text, keep = answer.keep_alive](error_code ec,
                                                                                                        std::size_t) {
        self->shard_.shared.board_held -= std::exchange(self->held_, 0);
        if (!ec && keep) {
            // A kept connection may wait for its next request as long as a link may stay silent
            // (longer than a balancer keeps an idle connection to the relay, so that it is the
            // balancer that ends it, never the relay while a request is on its way).
            ++self->served_;
            self->arm_deadline(self->shard_.shared.settings.idle_timeout);
            return self->read_request();
        }
        error_code ignored;
        self->lowest().shutdown(tcp::socket::shutdown_both, ignored);
    });
}

}  // namespace qm::relay
