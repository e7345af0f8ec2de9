// Inside the relay server: a connection from accept to its upgrade request, on any thread. It
// answers health checks, the note board's HTTP routes (board_routes.cpp) and the knock routes
// (knock_routes.cpp) itself, one request after another on a connection the client keeps; a room
// link's socket moves to the room's thread as a Link, a watch's and a WebSocket knock's become
// links on this thread. Every member runs on the shard's thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "relay/server/http_answer.h"
#include "relay/server/link.h"
#include "relay/server/upgrade_request.h"

namespace qm::relay {

// How long a refusal with `status` tells the client to wait (Retry-After), 0 for none.
unsigned retry_after_of(http::status status);

class Arrival final : public std::enable_shared_from_this<Arrival> {
public:
    Arrival(Shard& shard, TransportStream stream) : shard_(shard), stream_(std::move(stream)), deadline_(shard.ioc) {
        ++shard_.shared.alive;
    }
    ~Arrival();

    void start();

private:
    tcp::socket& lowest() { return stream_.tcp().socket(); }
    // An operation that failed because the handshake limit closed the socket.
    bool timed_out(error_code ec) const { return ec && timed_out_; }
    // TLS and the first request, and then each request from its header on, with its body and its
    // answer, must be done within the handshake limit; a kept connection waits for its next
    // request up to the idle limit. Past a limit the socket is closed and what is pending ends
    // with a timeout.
    void arm_deadline(std::chrono::milliseconds limit);
    void wait_deadline();
    // The socket leaves the arrival (or is done with): no limit closes it any more.
    void disarm_deadline();

    // The next request on this connection: its header, read with the largest body limit any
    // route has (each route then holds its body to its own).
    void read_request();
    void on_request(error_code ec);
    // The link's socket goes to the thread of its room.
    void hand_to_room(const UpgradeAccepted& accepted, const AddressKey& address);
    // What the last X-Forwarded-For line says: a proxy appends its own line, so the last of them
    // is the one it wrote.
    std::string_view forwarded_header() const;
    // The client's address key (a trusted proxy's client for it); nothing, with the request
    // refused, when a proxy's header cannot be read or the connection is gone.
    std::optional<AddressKey> client_key();

    // Whether a link (or a board watch) from `address` may be held now: it then counts among the
    // links and against the address until it ends; otherwise the request is refused
    // (admission.cpp).
    bool admit_link(const AddressKey& address);

    // The note board: a challenge, a request (read with its body), or a watch on this thread
    // (board_routes.cpp).
    void start_board(BoardRoute route);
    void read_board_body();
    void on_board_body(error_code ec);
    // Where the board's answer goes: back to this thread, then out.
    std::function<void(board::BoardAnswer)> answer_later(std::string_view content_type);
    void answer_board(board::BoardAnswer answer, std::string_view content_type);

    // A knock: routes posted (POST, or one binary message on the WebSocket route) or read (GET).
    // The capability is copied out of the request and wiped when the knock ends
    // (knock_routes.cpp).
    void start_knock(const KnockAccepted& knock);
    void read_knock_body();
    // The WebSocket route: the connection (and TLS state) becomes a link, which takes the knock
    // on this thread.
    void knock_socket();

    // Whether the connection may carry another request after this one's answer: the request
    // was read to its end and did not ask to close, and the relay is not stopping.
    bool reusable() const;
    void refuse(http::status status, std::string_view text, unsigned retry_after = 0);
    void respond(http::status status, std::string_view text);
    void respond(http::status status, std::string body, std::string_view content_type);
    // Writes the answer; then waits for the next request, or closes.
    void respond(HttpAnswer answer);

    Shard& shard_;
    TransportStream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> parser_;
    std::optional<http::request_parser<http::string_body>> body_parser_;
    std::string capability_;
    std::string address_;
    AddressKey key_{};
    asio::steady_timer deadline_;
    // When the armed limit ends; the timer's wait in progress (if any) is the one numbered
    // `deadline_wait_`.
    asio::steady_timer::time_point deadline_at_{};
    std::uint64_t deadline_wait_ = 0;
    bool deadline_armed_ = false, deadline_waiting_ = false, timed_out_ = false;
    std::optional<tcp::endpoint> peer_;
    // The current request asked to keep the connection, and was read to its end.
    bool keep_requested_ = false, body_read_ = false;
    // Requests answered on this connection.
    unsigned served_ = 0;
    // A note board request came on this connection (it is counted among the board's connections).
    bool board_seen_ = false;
    // What the current note board request holds in the memory budget.
    std::uint64_t held_ = 0;
};

}  // namespace qm::relay
