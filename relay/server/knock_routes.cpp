// The knock routes of phone invites: routes posted (POST, or one binary message on the
// WebSocket route) or read (GET) under a knock capability, which is wiped when the knock ends.
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "relay/server/arrival.h"
#include "relay/server/client_address.h"

namespace qm::relay {

namespace {

// Stores a knock's routes for its capability and address: 204 when stored, else the refusal's
// status and text.
struct KnockAnswer {
    http::status status;
    // A view of the string literals below, so an answer stays valid after take_knock returns.
    std::string_view text;
};

// Both ways of knocking end here, the POST body and the socket's message, so they share the same
// checks and events. The body is parsed before the book is touched: one that does not parse takes
// no capability's place.
KnockAnswer take_knock(Shared& shared, const std::string& capability, const std::string& address,
                       const AddressKey& key, std::string_view body) {
    const auto ports = parse_knock_ports(body);
    if (!ports) {
        shared.note(Event::bad_knock);
        return {http::status::bad_request, "The knock could not be read."};
    }
    switch (shared.knocks.knock(capability, address, key, *ports, Clock::now())) {
        case KnockOutcome::book_full:
            shared.note(Event::knocks_full);
            return {http::status::service_unavailable, "The relay holds too many knocks."};
        case KnockOutcome::address_full:
            shared.note(Event::address_knocks);
            return {http::status::too_many_requests, "Too many knocks from this address."};
        case KnockOutcome::stored:
            break;
    }
    return {http::status::no_content, ""};
}

}  // namespace

// The client's key and address must both be known before the rate is charged, and the rate is
// charged before the book is read or changed, so reads spend from it as knocks do.
void Arrival::start_knock(const KnockAccepted& knock) {
    Shared& shared = shard_.shared;
    const auto key = client_key();
    if (!key) return;
    error_code peer_ec;
    auto address = client_ip_text(shared, lowest().remote_endpoint(peer_ec), forwarded_header());
    if (peer_ec || !address) return;
    // Knocks spend from the address's upgrade rate and hold no link.
    if (shared.limits.admit(*key, Clock::now()) != Admission::allowed) {
        shared.note(Event::address_rate);
        return refuse(http::status::too_many_requests, "Too many requests from this address.");
    }
    // Admission also took a link's place for this address; it goes back at once. The socket route
    // never calls hold_address, so ~Link does not release it a second time.
    shared.limits.release(*key);
    capability_.assign(knock.capability);
    address_ = std::move(*address);
    key_ = *key;
    switch (knock.route) {
        case KnockRoute::get:
            // A capability with no live routes still answers 200, with the body "null".
            return respond(http::status::ok, routes_json(shared.knocks.routes(capability_, Clock::now())),
                           "application/json");
        case KnockRoute::post:
            return read_knock_body();
        case KnockRoute::socket:
            return knock_socket();
    }
}

void Arrival::read_knock_body() {
    // The header was read with the largest body any route takes; a knock's is smaller.
    if (const auto length = parser_->content_length(); length && *length > max_knock_body) {
        shard_.shared.note(Event::bad_knock);
        return refuse(http::status::payload_too_large, "The knock is too large.");
    }
    body_parser_.emplace(std::move(*parser_));
    // A chunked body announces no length and passes the check above; this limit stops it during
    // the read, which then ends in body_limit.
    body_parser_->body_limit(max_knock_body);
    http::async_read(stream_, buffer_, *body_parser_, [self = this->shared_from_this()](error_code ec, std::size_t) {
        if (ec == http::error::body_limit) {
            self->shard_.shared.note(Event::bad_knock);
            return self->refuse(http::status::payload_too_large, "The knock is too large.");
        }
        if (ec) return;
        self->body_read_ = true;
        const auto answer = take_knock(self->shard_.shared, self->capability_, self->address_, self->key_,
                                       self->body_parser_->get().body());
        if (answer.status == http::status::no_content) return self->respond(answer.status, {}, {});
        self->refuse(answer.status, answer.text);
    });
}

// The arrival gives up its stream and texts here and must not use them afterwards. Only the
// handlers of pending operations keep the new link alive: once none is pending, it is destroyed.
void Arrival::knock_socket() {
    disarm_deadline();
    std::make_shared<LinkOver>(shard_, std::move(stream_))
        ->start_knock(parser_->release(), std::move(capability_), std::move(address_), key_, std::move(buffer_));
}

void LinkOver::start_knock(http::request<http::empty_body> request, std::string capability, std::string address,
                           const AddressKey& key, beast::flat_buffer pending) {
    // Set before accept, because the shared link code branches on knock_: the accept handler, the
    // reads, the queue's counts, and ~Link, which wipes the capability and leaves `reserved`
    // alone.
    knock_.emplace(Knock{std::move(capability), std::move(address), key});
    in_ = std::move(pending);
    const auto& settings = shard_.shared.settings;
    // The handshake timeout serves as the idle timeout too, without pings, so a client that
    // upgrades and stays silent is soon dropped. A message of 1025 bytes fails the read.
    accept(std::move(request), settings.handshake_timeout, false, max_knock_body);
}

// Called once, with the whole message or the read's error. No further read is started, so
// returning on an error lets the link end.
void LinkOver::on_knock(error_code ec) {
    if (ec) return;
    Shared& shared = shard_.shared;
    if (!ws_.socket().got_binary()) {
        shared.note(Event::bad_knock);
        return close_after_queue(websocket::close_code::bad_payload, "");
    }
    const std::string body = beast::buffers_to_string(in_.data());
    in_.consume(in_.size());
    if (take_knock(shared, knock_->capability, knock_->address, knock_->key, body).status != http::status::no_content)
        return close_after_queue(websocket::close_code::policy_error, "");
    // Must come before the close: deliver drops messages once closing_ is set. The close frame
    // waits until write_next finds the queue empty.
    deliver(text_message("ok"));
    close_after_queue(websocket::close_code::normal, "");
}

}  // namespace qm::relay
