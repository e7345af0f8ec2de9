// Inside the relay server: an upgraded WebSocket connection. A room link lives on the thread of
// its room and forwards its binary messages to its partner (room_link.cpp); a note board watch
// (board_watch.cpp) and a knock on the WebSocket route (knock_routes.cpp) are links too, on the
// thread they arrived on, which never join a room. The WebSocket machinery they share (reading
// in pieces under the memory budget, the queue of messages to write, the close) is in link.cpp.
// Every member runs on the link's shard's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "platform/transport_stream/websocket_stream.h"
#include "relay/board/board_protocol.h"
#include "relay/server/shard.h"

namespace qm::relay {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using qm::transport::TransportStream;
using qm::transport::WebSocketStream;

// A message to write, or a run of a message's bytes: a partner's binary message passes on in
// pieces as they arrive, and `fin` marks the piece that ends it.
struct Outgoing {
    bool text = false;
    beast::flat_buffer data;
    Clock::time_point queued_at;
    bool fin = true;
    // What the memory budget counts of it: its buffer whole, room beyond its bytes included.
    std::size_t counted = 0;
};

// An upgraded link, living on the thread of its room. A knock on the WebSocket route is a link
// too, on the thread it arrived on, which never joins a room: it reads one message, answers,
// and closes.
class Link : public std::enable_shared_from_this<Link> {
public:
    explicit Link(Shard& shard) : shard_(shard), id_(shard.next_id++) { ++shard_.shared.alive; }
    virtual ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    virtual void start(http::request<http::empty_body> request, std::string room, Role role) = 0;
    // Queues one message; dropped when the link is closing. Never between the pieces of a
    // partner's message: a room link hears "ready" before its partner's first byte, and a link
    // has one partner in its life.
    virtual void deliver(Outgoing message) = 0;
    // Queues the next bytes of the binary message its partner is sending (taken out of `piece`);
    // `fin` when they end it. Bytes of one message queued before they are written go out as one
    // frame. A message already begun goes on while the link is closing, until its close starts.
    virtual void deliver_piece(beast::flat_buffer& piece, bool fin) = 0;
    // Closes with `code` and `reason` once what is queued has been written.
    virtual void close_after_queue(websocket::close_code code, std::string_view reason) = 0;
    // Drops the connection at once, without a close frame.
    virtual void cut() = 0;
    virtual void resume_reading() = 0;
    // Takes the link out of its room (and closes its partner) without ending it.
    virtual void leave_room() = 0;
    // `waiter` stopped reading because this link's queue is full; it is resumed on drain.
    void wait_for_drain(std::weak_ptr<Link> waiter) { drain_waiter_ = std::move(waiter); }
    std::size_t queued_bytes() const { return queued_; }
    // Past this much queued for this link, its sender is held back: the queue limit, less
    // when the budget is tight or this link's road carries less in a short while.
    std::size_t queue_mark() const;
    // This link's kernel takes in, of what it receives for its partner, about what `rate` (bytes
    // a second: what the partner's road carries) brings in two of this link's own round trips,
    // so that what waits in the relay for a slow road is little and the rest stays with the
    // sender, where it counts it.
    virtual void take_for(double rate) = 0;
    LinkId id() const { return id_; }
    void met() { alone_since_.reset(); }
    void hold_address(const AddressKey& key) {
        address_ = key;
        holds_address_ = true;
    }

    // How long the oldest queued message has waited; zero when nothing waits.
    virtual Clock::duration stalled_for(Clock::time_point now) const = 0;
    // How long the link has waited in its room without a partner; zero when joined.
    Clock::duration alone_for(Clock::time_point now) const {
        return alone_since_ ? now - *alone_since_ : Clock::duration::zero();
    }

protected:
    void wake_drain_waiter(bool force);

    // What a knock socket stores its knock under; the capability is wiped when it ends.
    struct Knock {
        std::string capability;
        std::string address;
        AddressKey key;
    };

    Shard& shard_;
    const LinkId id_;
    std::optional<Knock> knock_;
    std::size_t queued_ = 0;
    // What this link's road carries in a short while, as last measured (none before).
    std::size_t road_mark_ = SIZE_MAX;
    std::weak_ptr<Link> drain_waiter_;
    std::optional<Clock::time_point> alone_since_;
    AddressKey address_{};
    bool holds_address_ = false;
};

// A link over a connection plain or under TLS: one WebSocket type, whose operations are compiled
// once, in the transport.
class LinkOver final : public Link {
public:
    LinkOver(Shard& shard, TransportStream transport) : Link(shard), ws_(std::move(transport)) {}
    ~LinkOver() override;

    // A room link (room_link.cpp).
    void start(http::request<http::empty_body> request, std::string room, Role role) override;
    // Serves one note board watch on this socket, on this thread: `pending` holds what arrived
    // after the upgrade request. It holds a link's place while it lasts (board_watch.cpp).
    void start_watch(http::request<http::empty_body> request, beast::flat_buffer pending);
    // Takes one knock on this socket: `pending` holds what arrived after the upgrade request
    // (knock_routes.cpp).
    void start_knock(http::request<http::empty_body> request, std::string capability, std::string address,
                     const AddressKey& key, beast::flat_buffer pending);

    void deliver(Outgoing message) override;
    void deliver_piece(beast::flat_buffer& piece, bool fin) override;
    void close_after_queue(websocket::close_code code, std::string_view reason) override;
    void cut() override;
    void resume_reading() override;
    void take_for(double rate) override;
    Clock::duration stalled_for(Clock::time_point now) const override;

private:
    std::shared_ptr<LinkOver> self() { return std::static_pointer_cast<LinkOver>(shared_from_this()); }
    static Outgoing text_message(std::string_view text);

    // The WebSocket machinery (link.cpp).
    void accept(http::request<http::empty_body> request, std::chrono::milliseconds idle_timeout, bool pings,
                std::size_t max_message);
    void read_next();
    // How much the next read may take: for a room link, what its partner's queue has room for.
    std::size_t read_limit();
    // The read buffer's size as the budget counts it.
    void count_in();
    void on_piece(error_code ec);
    void release_in();
    void on_read(error_code ec);
    void write_next();
    void on_written(error_code ec);
    void pop_front();
    // A room link, every so often while it writes: what it holds for its road follows what the
    // road carries (room_link.cpp).
    void follow_road();
    // The budget's count of a queued message, after its buffer changed.
    void recount(Outgoing& message);
    void uncount();
    void start_close();
    // The link is over (read failed, peer closed, timed out, cut, or the upgrade never finished).
    void finish(error_code ec);

    // A room link (room_link.cpp).
    void wipe_room();
    void on_open();
    // The partner this link's current message goes to; none once it has gone.
    std::shared_ptr<Link> receiver() const;
    // A room link's message passes on piece by piece as it is read.
    void on_room_piece(error_code ec);
    void leave_room() override;

    // A note board watch (board_watch.cpp): its first message is its subscription.
    void on_watch(error_code ec);
    void subscribed(std::optional<std::vector<board::ZoneId>> zones, const std::string& refusal);
    void unwatch();

    // A knock's one message (knock_routes.cpp).
    void on_knock(error_code ec);

    WebSocketStream ws_;
    http::request<http::empty_body> request_;
    beast::flat_buffer in_;
    std::size_t counted_in_ = 0;
    bool watch_ = false, subscribing_ = false;
    std::optional<std::uint64_t> watch_id_;
    std::deque<Outgoing> out_;
    // Pieces of a partner's message were queued and its last has not come.
    bool message_open_ = false;
    // The message being read from this room link: between two, passed on to the partner
    // `receiver_`, or dropped (text, no partner when it began, or the partner gone since).
    enum class Inbound : std::uint8_t { between, passing, dropping } inbound_ = Inbound::between;
    LinkId receiver_ = 0;
    std::string room_;
    Role role_ = Role::host;
    websocket::close_code close_code_ = websocket::close_code::normal;
    std::string close_reason_;
    Clock::time_point road_checked_{};
    std::uint64_t acknowledged_ = 0;  // the bytes its peer had acknowledged then
    bool in_room_ = false, writing_ = false, closing_ = false, close_started_ = false, paused_ = false,
         ended_ = false, counted_open_ = false, opened_ = false;
};

}  // namespace qm::relay
