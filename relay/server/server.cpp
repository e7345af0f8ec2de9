#include "relay/server/server.h"

#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/transport_stream/websocket_stream.h"
#include "relay/board/board.h"
#include "relay/rooms/room_book.h"
#include "relay/server/address_limits.h"
#include "relay/server/knock_book.h"
#include "relay/server/operator_log.h"
#include "relay/server/upgrade_request.h"

namespace qm::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;
using qm::transport::TransportStream;
using qm::transport::WebSocketStream;

namespace {

// Answered 200 "ok" to a plain GET while the relay serves (503 once it is stopping).
constexpr std::string_view health_path = "/healthz";

// While the queued bytes are past the budget's mark, a sender is held back once its partner
// has this much waiting (instead of the whole queue limit).
constexpr std::size_t tight_queue_limit = 16 * 1024;

// A link's message is read in pieces of at most this much, so that its buffer grows with what
// has arrived (not with what a frame header announces) and the budget sees it grow.
constexpr std::size_t read_piece = 256 * 1024;

// The most a note board watch may have waiting before it hears of no more changes.
constexpr std::size_t watch_queue_limit = 16 * 1024;

class Shard;
class Link;

// Counters one I/O thread writes and any thread reads.
struct alignas(64) ShardCounters {
    std::atomic<std::uint64_t> links{0}, rooms{0}, forwarded{0}, forwarded_bytes{0}, dropped{0},
        replaced{0}, queued{0}, reading{0};
};

// What all threads share.
struct Shared {
    explicit Shared(const ServerSettings& s)
        : settings(s),
          log(s.log),
          limits(s.links_per_address, s.upgrades_per_second),
          board_limits(s.links_per_address, s.board_requests_per_second),
          knocks(s.max_knocks, s.knocks_per_address) {}

    const ServerSettings& settings;
    OperatorLog log;
    AddressLimits limits;
    AddressLimits board_limits;
    KnockBook knocks;
    // The note board when the settings name a database; stopped before the shards go, so that
    // no answer or change reaches a stopped thread.
    std::unique_ptr<board::Board> board;
    std::vector<std::unique_ptr<Shard>> shards;
    std::vector<AddressKey> proxies;
    std::optional<asio::ssl::context> ssl;
    std::atomic<std::uint64_t> accepted{0}, refused{0};
    std::atomic<std::size_t> alive{0};     // connections with an object, in any state
    std::atomic<std::size_t> reserved{0};  // links admitted (upgraded or on their way)
    std::atomic<std::size_t> unclosed{0};  // links in rooms that have not begun their close
    std::atomic<std::uint64_t> queued_peak{0};
    std::atomic<bool> stopping{false};

    std::uint64_t queued_total() const;
    // The links' read buffers: messages on their way in, and room kept for the next.
    std::uint64_t reading_total() const;
    // Past the mark, senders are held back early and upgrades are refused.
    bool over_budget() {
        const auto queued = queued_total();
        auto peak = queued_peak.load(std::memory_order_relaxed);
        while (queued > peak && !queued_peak.compare_exchange_weak(peak, queued)) {
        }
        return queued + reading_total() >= settings.memory_budget / 4 * 3;
    }
    // Past the whole budget, a link still reading a message is closed.
    bool past_budget() const { return queued_total() + reading_total() > settings.memory_budget; }
    void note(Event event) { log.note(event, Clock::now()); }
};

// One I/O thread: its io_context, its rooms, and the links in them.
class Shard {
public:
    Shard(Shared& shared, std::size_t index) : shared(shared), index(index) {}
    ~Shard() {
        // Links go before the io_context their sockets belong to.
        links.clear();
    }

    void add_queued(std::size_t n) {
        queued += n;
        counters.queued.store(queued, std::memory_order_relaxed);
    }
    void sub_queued(std::size_t n) {
        queued -= n;
        counters.queued.store(queued, std::memory_order_relaxed);
    }
    // A link's read buffer went from `before` to `after` bytes.
    void reading_changed(std::size_t before, std::size_t after) {
        reading = reading - before + after;
        counters.reading.store(reading, std::memory_order_relaxed);
    }
    void publish() {
        counters.links.store(book.link_count(), std::memory_order_relaxed);
        counters.rooms.store(book.room_count(), std::memory_order_relaxed);
    }
    std::shared_ptr<Link> find(LinkId id) const {
        auto it = links.find(id);
        return it == links.end() ? nullptr : it->second;
    }
    void start_sweeping();
    void sweep();
    void shut_down();

    Shared& shared;
    const std::size_t index;
    ShardCounters counters;
    RoomBook book;
    // Links in a room are owned here, so a link whose reading is held back (and which has no
    // operation pending) stays alive.
    std::unordered_map<LinkId, std::shared_ptr<Link>> links;
    LinkId next_id = 1;
    std::size_t queued = 0;
    std::size_t reading = 0;
    bool shutting_down = false;
    // Declared last: destroyed first, with the handlers still pending in it.
    asio::io_context ioc{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    asio::steady_timer sweeper{ioc};
};

std::uint64_t Shared::queued_total() const {
    std::uint64_t total = 0;
    for (const auto& shard : shards) total += shard->counters.queued.load(std::memory_order_relaxed);
    return total;
}

std::uint64_t Shared::reading_total() const {
    std::uint64_t total = 0;
    for (const auto& shard : shards) total += shard->counters.reading.load(std::memory_order_relaxed);
    return total;
}

std::uint64_t sum(const Shared& shared, std::atomic<std::uint64_t> ShardCounters::*member) {
    std::uint64_t total = 0;
    for (const auto& shard : shared.shards) total += (shard->counters.*member).load(std::memory_order_relaxed);
    return total;
}

// A descriptor (and TLS state) on its way from one thread to another; closed if never taken.
struct Handover {
    int fd = -1;
    tcp protocol = tcp::v4();
    SSL* ssl = nullptr;
    Handover() = default;
    Handover(Handover&& o) noexcept : fd(std::exchange(o.fd, -1)), protocol(o.protocol), ssl(std::exchange(o.ssl, nullptr)) {}
    Handover& operator=(Handover&&) = delete;
    ~Handover() {
        if (fd >= 0) ::close(fd);
        if (ssl) SSL_free(ssl);
    }
    std::optional<tcp::socket> take(asio::io_context& ioc) {
        tcp::socket socket(ioc);
        error_code ec;
        socket.assign(protocol, fd, ec);
        if (ec) return std::nullopt;
        fd = -1;
        return socket;
    }
};

// Takes the socket (and the TLS state) out of a stream so another thread's io_context can
// adopt it. Nothing may be pending on the stream.
std::optional<Handover> release(tcp::socket& socket) {
    Handover out;
    error_code ec;
    auto local = socket.local_endpoint(ec);
    if (ec) return std::nullopt;
    out.protocol = local.protocol();
    out.fd = socket.release(ec);
    if (ec) return std::nullopt;
    return out;
}

std::optional<Handover> release(TransportStream& stream) {
    auto* tls = stream.tls();
    if (!tls) return release(stream.tcp().socket());
    SSL* ssl = tls->native_handle();
    // Bytes already past TLS would be lost with the old stream's buffers; a client must not
    // send before the upgrade's answer anyway.
    if (SSL_pending(ssl) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0) return std::nullopt;
    auto out = release(stream.tcp().socket());
    if (!out) return std::nullopt;
    SSL_up_ref(ssl);
    out->ssl = ssl;
    return out;
}

// Stores a knock's routes for its capability and address: 204 when stored, else the refusal's
// status and text.
struct KnockAnswer {
    http::status status;
    std::string_view text;
};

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

struct Outgoing {
    bool text = false;
    beast::flat_buffer data;
    Clock::time_point queued_at;
};

// An upgraded link, living on the thread of its room. A knock on the WebSocket route is a link
// too, on the thread it arrived on, which never joins a room: it reads one message, answers,
// and closes.
class Link : public std::enable_shared_from_this<Link> {
public:
    explicit Link(Shard& shard) : shard_(shard), id_(shard.next_id++) { ++shard_.shared.alive; }
    virtual ~Link() {
        --shard_.shared.alive;
        if (knock_) std::fill(knock_->capability.begin(), knock_->capability.end(), '\0');
        else --shard_.shared.reserved;
        if (holds_address_) shard_.shared.limits.release(address_);
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    virtual void start(http::request<http::empty_body> request, std::string room, Role role) = 0;
    // Queues one message; dropped when the link is closing.
    virtual void deliver(Outgoing message) = 0;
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
    std::size_t queue_mark() const {
        return shard_.shared.over_budget() ? std::min(shard_.shared.settings.queue_limit, tight_queue_limit)
                                           : shard_.shared.settings.queue_limit;
    }
    void wake_drain_waiter(bool force) {
        if (drain_waiter_.expired()) return;
        if (!force && queued_ >= queue_mark()) return;
        if (auto waiter = drain_waiter_.lock()) {
            drain_waiter_.reset();
            waiter->resume_reading();
        }
    }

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
    ~LinkOver() override {
        shard_.reading_changed(counted_in_, 0);
        unwatch();
    }

    void start(http::request<http::empty_body> request, std::string room, Role role) override {
        room_ = std::move(room);
        role_ = role;
        const auto& settings = shard_.shared.settings;
        ws_.socket().auto_fragment(false);
        accept(std::move(request), settings.idle_timeout, true, settings.max_message);
    }

    // Serves one note board watch on this socket, on this thread: `pending` holds what arrived
    // after the upgrade request. It holds a link's place while it lasts.
    void start_watch(http::request<http::empty_body> request, beast::flat_buffer pending) {
        watch_ = true;
        in_ = std::move(pending);
        accept(std::move(request), shard_.shared.settings.idle_timeout, true, board::max_watch_body);
    }

    // Takes one knock on this socket: `pending` holds what arrived after the upgrade request.
    void start_knock(http::request<http::empty_body> request, std::string capability, std::string address,
                     const AddressKey& key, beast::flat_buffer pending) {
        knock_.emplace(Knock{std::move(capability), std::move(address), key});
        in_ = std::move(pending);
        const auto& settings = shard_.shared.settings;
        accept(std::move(request), settings.handshake_timeout, false, max_knock_body);
    }

    void deliver(Outgoing message) override {
        if (closing_ || ended_) return;
        // A knock's answer is not a link's traffic: it stays out of the queued bytes.
        const auto size = knock_ ? 0 : message.data.size();
        queued_ += size;
        shard_.add_queued(size);
        message.queued_at = Clock::now();
        out_.push_back(std::move(message));
        if (!writing_) write_next();
    }

    void close_after_queue(websocket::close_code code, std::string_view reason) override {
        if (closing_ || ended_) return;
        closing_ = true;
        close_code_ = code;
        close_reason_ = std::string(reason);
        // A link held back waits for nothing any more: its partner is going.
        if (!writing_) start_close();
    }

    void cut() override {
        if (ended_) return;
        error_code ignored;
        ws_.transport().tcp().socket().close(ignored);
        finish({});
    }

    void resume_reading() override {
        if (!paused_ || ended_) return;
        paused_ = false;
        read_next();
    }

    Clock::duration stalled_for(Clock::time_point now) const override {
        return out_.empty() ? Clock::duration::zero() : now - out_.front().queued_at;
    }

private:
    std::shared_ptr<LinkOver> self() { return std::static_pointer_cast<LinkOver>(shared_from_this()); }

    void accept(http::request<http::empty_body> request, std::chrono::milliseconds idle_timeout, bool pings,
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

    // A watch's first message is its subscription; later ones are not read into anything.
    void on_watch(error_code ec) {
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
        shared.board->subscribe(std::move(body), [weak, &shard = shard_](auto zones, std::string refusal) {
            asio::post(shard.ioc, [weak, zones = std::move(zones), refusal = std::move(refusal)]() mutable {
                if (auto link = weak.lock()) link->subscribed(std::move(zones), refusal);
            });
        });
        read_next();
    }

    void subscribed(std::optional<std::vector<board::ZoneId>> zones, const std::string& refusal) {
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

    void unwatch() {
        if (!watch_id_) return;
        if (shard_.shared.board) shard_.shared.board->unwatch(*watch_id_);
        watch_id_.reset();
    }

    // The knock's one message: stored, answered "ok" and closed; refused with a close.
    void on_knock(error_code ec) {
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
        deliver(text_message("ok"));
        close_after_queue(websocket::close_code::normal, "");
    }

    void wipe_room() {
        std::fill(room_.begin(), room_.end(), '\0');
        room_.clear();
    }

    void on_open() {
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
            deliver(ready_message());
            partner->deliver(ready_message());
            partner->met();
        } else {
            alone_since_ = Clock::now();
        }
        shard_.publish();
        if (shard_.shutting_down) close_after_queue(websocket::close_code::going_away, "Going away");
        read_next();
    }

    static Outgoing text_message(std::string_view text) {
        Outgoing message{true, beast::flat_buffer{}, {}};
        auto space = message.data.prepare(text.size());
        std::memcpy(space.data(), text.data(), text.size());
        message.data.commit(text.size());
        return message;
    }
    static Outgoing ready_message() { return text_message("ready"); }

    void read_next() {
        ws_.async_read_some(in_, read_piece, [self = self()](error_code ec, std::size_t) { self->on_piece(ec); });
    }

    // The read buffer's size as the budget counts it.
    void count_in() {
        const auto now = in_.capacity();
        shard_.reading_changed(counted_in_, now);
        counted_in_ = now;
    }

    void on_piece(error_code ec) {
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

    void release_in() {
        in_ = beast::flat_buffer{};
        count_in();
    }

    void on_read(error_code ec) {
        if (knock_) return on_knock(ec);
        if (watch_) return on_watch(ec);
        if (ec) return finish(ec);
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

    void write_next() {
        if (out_.empty()) {
            writing_ = false;
            if (closing_ && !close_started_) start_close();
            return;
        }
        writing_ = true;
        ws_.socket().text(out_.front().text);
        ws_.async_write(out_.front().data.data(), [self = self()](error_code ec, std::size_t) { self->on_written(ec); });
    }

    void on_written(error_code ec) {
        pop_front();
        if (ec) {
            while (!out_.empty()) pop_front();
            writing_ = false;
            wake_drain_waiter(true);
            return;
        }
        wake_drain_waiter(false);
        write_next();
    }

    void pop_front() {
        const auto size = knock_ ? 0 : out_.front().data.size();
        queued_ -= size;
        shard_.sub_queued(size);
        out_.pop_front();
    }

    void uncount() {
        if (!counted_open_) return;
        counted_open_ = false;
        --shard_.shared.unclosed;
    }

    void start_close() {
        close_started_ = true;
        uncount();
        websocket::close_reason reason(close_code_);
        reason.reason = close_reason_;
        ws_.async_close(reason, [self = self()](error_code) {});
    }

    // The link is over (read failed, peer closed, timed out, cut, or the upgrade never finished).
    void finish(error_code ec) {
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

    void leave_room() override {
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

    WebSocketStream ws_;
    http::request<http::empty_body> request_;
    beast::flat_buffer in_;
    std::size_t counted_in_ = 0;
    bool watch_ = false, subscribing_ = false;
    std::optional<std::uint64_t> watch_id_;
    std::deque<Outgoing> out_;
    std::string room_;
    Role role_ = Role::host;
    websocket::close_code close_code_ = websocket::close_code::normal;
    std::string close_reason_;
    bool in_room_ = false, writing_ = false, closing_ = false, close_started_ = false, paused_ = false,
         ended_ = false, counted_open_ = false, opened_ = false;
};

// The client's address: the peer's, or for a trusted proxy the last X-Forwarded-For entry.
std::optional<AddressKey> key_of(const asio::ip::address& address) {
    if (address.is_v4()) return address_key_v4(address.to_v4().to_bytes());
    return address_key_v6(address.to_v6().to_bytes());
}

std::optional<AddressKey> client_address(const Shared& shared, const tcp::endpoint& peer, std::string_view forwarded) {
    auto direct = key_of(peer.address());
    if (forwarded.empty() || std::find(shared.proxies.begin(), shared.proxies.end(), *direct) == shared.proxies.end())
        return direct;
    const auto address = forwarded_address(forwarded);
    if (!address) return std::nullopt;
    return address_key_v6(*address);
}

// The client's full address as text (IPv4-mapped IPv6 as IPv4), taken like client_address.
std::optional<std::string> client_ip_text(const Shared& shared, const tcp::endpoint& peer, std::string_view forwarded) {
    asio::ip::address address = peer.address();
    if (!forwarded.empty() && std::find(shared.proxies.begin(), shared.proxies.end(), *key_of(address)) != shared.proxies.end()) {
        const auto bytes = forwarded_address(forwarded);
        if (!bytes) return std::nullopt;
        address = asio::ip::address_v6(*bytes);
    }
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address.to_string();
}

// An answer to a request that is not upgraded, as it goes on the wire; the connection closes
// after it.
std::string response_text(http::status status, std::string body, std::string_view content_type) {
    http::response<http::string_body> response(status, 11);
    response.set(http::field::server, "quillmere-relay");
    if (!content_type.empty()) response.set(http::field::content_type, content_type);
    response.body() = std::move(body);
    response.keep_alive(false);
    response.prepare_payload();
    std::ostringstream text;
    text << response;
    return std::move(text).str();
}

// A connection from accept to its upgrade request, on any thread; on success its socket
// moves to the room's thread as a Link.
class Arrival final : public std::enable_shared_from_this<Arrival> {
public:
    Arrival(Shard& shard, TransportStream stream) : shard_(shard), stream_(std::move(stream)), deadline_(shard.ioc) {
        ++shard_.shared.alive;
    }

    void start() {
        // TLS, the request (and a knock's body or an answer) must be done within the handshake
        // limit: past it the socket is closed and what is pending ends with a timeout.
        deadline_.expires_after(shard_.shared.settings.handshake_timeout);
        deadline_.async_wait([weak = this->weak_from_this()](error_code ec) {
            auto self = weak.lock();
            if (ec || !self || !self->deadline_armed_) return;
            self->timed_out_ = true;
            error_code ignored;
            self->lowest().close(ignored);
        });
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

private:
    tcp::socket& lowest() { return stream_.tcp().socket(); }

    // An operation that failed because the handshake limit closed the socket.
    bool timed_out(error_code ec) const { return ec && timed_out_; }

    // The socket leaves the arrival (or is done with): no limit closes it any more.
    void disarm_deadline() {
        deadline_armed_ = false;
        deadline_.cancel();
    }

    void read_request() {
        parser_.emplace();
        parser_->header_limit(max_upgrade_header);
        // Only a knock has a body; links are refused one once the header is read.
        parser_->body_limit(max_knock_body);
        http::async_read_header(stream_, buffer_, *parser_, [self = this->shared_from_this()](error_code ec, std::size_t) {
            self->on_request(self->timed_out(ec) ? error_code(beast::error::timeout) : ec);
        });
    }

    void on_request(error_code ec) {
        Shared& shared = shard_.shared;
        if (ec == http::error::header_limit) {
            shared.note(Event::headers_too_large);
            return refuse(http::status::request_header_fields_too_large, "The request headers are too large.");
        }
        if (ec == http::error::body_limit) {
            shared.note(Event::bad_request);
            return refuse(http::status::payload_too_large, "The request is too large.");
        }
        if (ec == beast::error::timeout) return shared.note(Event::handshake_timeout);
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
        // Load balancers' health checks: a plain GET of the health path.
        if (!websocket::is_upgrade(request) && request.target() == health_path) {
            if (shared.stopping) return respond(http::status::service_unavailable, "stopping");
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
        const auto& accepted = std::get<UpgradeAccepted>(answer);
        std::string room(accepted.room);
        const Role role = accepted.role;
        disarm_deadline();
        auto handover = release(stream_);
        if (!handover) {
            --shared.reserved;
            shared.limits.release(*address);
            return;
        }
        Shard& home = *shared.shards[std::hash<std::string_view>{}(room) % shared.shards.size()];
        asio::post(home.ioc, [&home, handover = std::move(*handover), request = parser_->release(),
                              room = std::move(room), role, key = *address]() mutable {
            auto socket = handover.take(home.ioc);
            std::shared_ptr<Link> link;
            if (socket && handover.ssl) {
                link = std::make_shared<LinkOver>(home, TransportStream(std::move(*socket),
                                                                        std::exchange(handover.ssl, nullptr)));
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

    // What the last X-Forwarded-For line says: a proxy appends its own line, so the last of them
    // is the one it wrote.
    std::string_view forwarded_header() const {
        std::string_view forwarded;
        for (auto [it, end] = parser_->get().equal_range("X-Forwarded-For"); it != end; ++it) forwarded = it->value();
        return forwarded;
    }

    // The client's address key (a trusted proxy's client for it); nothing, with the request
    // refused, when a proxy's header cannot be read or the connection is gone.
    std::optional<AddressKey> client_key() {
        Shared& shared = shard_.shared;
        error_code peer_ec;
        const auto peer = lowest().remote_endpoint(peer_ec);
        if (peer_ec) return std::nullopt;
        auto key = client_address(shared, peer, forwarded_header());
        if (!key) {
            shared.note(Event::bad_request);
            refuse(http::status::bad_request, "The forwarded address could not be read.");
        }
        return key;
    }

    // Whether a link (or a board watch) from `address` may be held now: it then counts among the
    // links and against the address until it ends; otherwise the request is refused.
    bool admit_link(const AddressKey& address) {
        Shared& shared = shard_.shared;
        if (shared.stopping) {
            shared.note(Event::stopping);
            refuse(http::status::service_unavailable, "The relay is stopping.");
            return false;
        }
        if (shared.over_budget()) {
            shared.note(Event::over_budget);
            refuse(http::status::service_unavailable, "The relay is busy.");
            return false;
        }
        if (shared.reserved.load() >= shared.settings.max_links) {
            shared.note(Event::full);
            refuse(http::status::service_unavailable, "The relay is full.");
            return false;
        }
        switch (shared.limits.admit(address, Clock::now())) {
            case Admission::too_fast:
                shared.note(Event::address_rate);
                refuse(http::status::too_many_requests, "Too many upgrades from this address.");
                return false;
            case Admission::too_many_links:
                shared.note(Event::address_links);
                refuse(http::status::too_many_requests, "Too many links from this address.");
                return false;
            case Admission::allowed:
                break;
        }
        ++shared.reserved;
        return true;
    }

    // The note board: a challenge, a request (read with its body), or a watch on this thread.
    void start_board(BoardRoute route) {
        Shared& shared = shard_.shared;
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
            case BoardRoute::challenge:
                if (!parser_->is_done()) {
                    shared.note(Event::board_refused);
                    return refuse(http::status::bad_request, "A challenge is asked for without a body.");
                }
                return shared.board->challenge(answer_later("text/plain; charset=utf-8"));
            case BoardRoute::request:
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

    void read_board_body() {
        body_parser_.emplace(std::move(*parser_));
        body_parser_->body_limit(board::max_request_body);
        http::async_read(stream_, buffer_, *body_parser_, [self = this->shared_from_this()](error_code ec, std::size_t) {
            if (ec == http::error::body_limit) {
                self->shard_.shared.note(Event::board_refused);
                return self->refuse(http::status::payload_too_large, "The request is too large.");
            }
            if (ec) return;
            self->shard_.shared.board->request(std::move(self->body_parser_->get().body()),
                                               self->answer_later("application/json"));
        });
    }

    // Where the board's answer goes: back to this thread, then out.
    std::function<void(board::BoardAnswer)> answer_later(std::string_view content_type) {
        return [self = this->shared_from_this(), content_type](board::BoardAnswer answer) {
            asio::post(self->shard_.ioc, [self, content_type, answer = std::move(answer)]() mutable {
                self->answer_board(std::move(answer), content_type);
            });
        };
    }

    void answer_board(board::BoardAnswer answer, std::string_view content_type) {
        using Kind = board::BoardAnswer::Kind;
        if (answer.kind == Kind::ok)
            return respond(static_cast<http::status>(answer.status), std::move(answer.body), content_type);
        shard_.shared.note(answer.kind == Kind::full          ? Event::board_full
                           : answer.kind == Kind::unavailable ? Event::board_failed
                                                              : Event::board_refused);
        refuse(static_cast<http::status>(answer.status), answer.body);
    }

    // A knock: routes posted (POST, or one binary message on the WebSocket route) or read (GET).
    // The capability is copied out of the request and wiped when the knock ends.
    void start_knock(const KnockAccepted& knock) {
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
        shared.limits.release(*key);
        capability_.assign(knock.capability);
        address_ = std::move(*address);
        key_ = *key;
        switch (knock.route) {
            case KnockRoute::get:
                return respond(http::status::ok, routes_json(shared.knocks.routes(capability_, Clock::now())),
                               "application/json");
            case KnockRoute::post:
                return read_knock_body();
            case KnockRoute::socket:
                return knock_socket();
        }
    }

    void read_knock_body() {
        body_parser_.emplace(std::move(*parser_));
        body_parser_->body_limit(max_knock_body);
        http::async_read(stream_, buffer_, *body_parser_, [self = this->shared_from_this()](error_code ec, std::size_t) {
            if (ec == http::error::body_limit) {
                self->shard_.shared.note(Event::bad_knock);
                return self->refuse(http::status::payload_too_large, "The knock is too large.");
            }
            if (ec) return;
            const auto answer =
                take_knock(self->shard_.shared, self->capability_, self->address_, self->key_,
                           self->body_parser_->get().body());
            if (answer.status == http::status::no_content) return self->respond(answer.status, {}, {});
            self->refuse(answer.status, answer.text);
        });
    }

    // The WebSocket route: the connection (and TLS state) becomes a link, which takes the knock
    // on this thread.
    void knock_socket() {
        disarm_deadline();
        std::make_shared<LinkOver>(shard_, std::move(stream_))
            ->start_knock(parser_->release(), std::move(capability_), std::move(address_), key_, std::move(buffer_));
    }

    void refuse(http::status status, std::string_view text) {
        ++shard_.shared.refused;
        respond(status, text);
    }

    void respond(http::status status, std::string_view text) {
        respond(status, std::string(text) + "\n", "text/plain; charset=utf-8");
    }

    void respond(http::status status, std::string body, std::string_view content_type) {
        // One buffer, written as it is: these few small answers need no HTTP writer of their own.
        auto text = std::make_shared<std::string>(response_text(status, std::move(body), content_type));
        const auto buffer = asio::buffer(*text);
        asio::async_write(stream_, buffer, [self = this->shared_from_this(), text](error_code, std::size_t) {
            error_code ignored;
            self->lowest().shutdown(tcp::socket::shutdown_both, ignored);
        });
    }

    Shard& shard_;
    TransportStream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> parser_;
    std::optional<http::request_parser<http::string_body>> body_parser_;
    std::string capability_;
    std::string address_;
    AddressKey key_{};
    asio::steady_timer deadline_;
    bool deadline_armed_ = true, timed_out_ = false;

public:
    ~Arrival() {
        std::fill(capability_.begin(), capability_.end(), '\0');
        --shard_.shared.alive;
    }
};

void Shard::start_sweeping() {
    const auto& s = shared.settings;
    auto period = std::min({std::chrono::milliseconds(1000), s.write_stall / 4, s.partner_wait / 4});
    period = std::max(period, std::chrono::milliseconds(10));
    sweeper.expires_after(period);
    sweeper.async_wait([this](error_code ec) {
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

}  // namespace

struct Server::Impl {
    explicit Impl(ServerSettings s) : settings(std::move(s)), shared(settings) {
        unsigned threads = settings.threads ? settings.threads : std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < threads; ++i) shared.shards.push_back(std::make_unique<Shard>(shared, i));
        for (const auto& proxy : settings.trusted_proxies) {
            error_code ec;
            auto address = asio::ip::make_address(proxy, ec);
            if (!ec) shared.proxies.push_back(*key_of(address));
        }
    }
    ~Impl() {
        shared.board.reset();
        acceptor.reset();
        summary_timer.reset();
        drain_timer.reset();
        shared.shards.clear();
    }

    Shard& first() { return *shared.shards.front(); }

    void accept() {
        acceptor->async_accept([this](error_code ec, tcp::socket socket) {
            if (!acceptor->is_open()) return;
            if (ec) {
                // Out of descriptors or a similar passing shortage: try again shortly
                // instead of spinning.
                retry->expires_after(std::chrono::milliseconds(100));
                retry->async_wait([this](error_code wait_ec) {
                    if (!wait_ec && acceptor->is_open()) accept();
                });
                return;
            }
            ++shared.accepted;
            if (shared.alive >= settings.max_links + settings.max_links / 8 + 16) {
                ++shared.refused;  // handshakes in flight are bounded too
                shared.note(Event::busy);
            } else {
                hand_to_next_shard(std::move(socket));
            }
            accept();
        });
    }

    void hand_to_next_shard(tcp::socket socket) {
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        Shard& shard = *shared.shards[next_shard++ % shared.shards.size()];
        auto handover = release(socket);
        if (!handover) return;
        asio::post(shard.ioc, [&shard, handover = std::move(*handover)]() mutable {
            auto socket = handover.take(shard.ioc);
            if (!socket) return;
            if (shard.shared.ssl)
                std::make_shared<Arrival>(shard, TransportStream(std::move(*socket), *shard.shared.ssl))->start();
            else
                std::make_shared<Arrival>(shard, TransportStream(std::move(*socket)))->start();
        });
    }

    void summary_line() {
        const auto st = stats();
        std::string line = "summary: links=" + std::to_string(st.links) + " rooms=" + std::to_string(st.rooms) +
                           " queued_bytes=" + std::to_string(st.queued_bytes) +
                           " queued_peak=" + std::to_string(st.queued_peak) +
                           " reading_bytes=" + std::to_string(st.reading_bytes) +
                           " accepted=" + std::to_string(st.accepted) + " refused=" + std::to_string(st.refused) +
                           " forwarded=" + std::to_string(st.forwarded) +
                           " forwarded_bytes=" + std::to_string(st.forwarded_bytes) +
                           " dropped=" + std::to_string(st.dropped) + " replaced=" + std::to_string(st.replaced);
        const auto events = shared.log.counts_text();
        if (!events.empty()) line += " " + events;
        shared.log.write(line);
    }

    void schedule_summary() {
        summary_timer->expires_after(settings.log_interval);
        summary_timer->async_wait([this](error_code ec) {
            if (ec) return;
            summary_line();
            schedule_summary();
        });
    }

    void watch_drain(Clock::time_point deadline) {
        drain_timer->expires_after(std::chrono::milliseconds(10));
        drain_timer->async_wait([this, deadline](error_code ec) mutable {
            if (ec) return;
            const auto now = Clock::now();
            if (shared.reserved.load() == 0 || now >= deadline) return stop_all();
            // Every link has had its queue written and its close frame begun: a moment for the
            // close frames to leave, then stop without waiting for every answer.
            if (shared.unclosed.load() == 0 && shared.queued_total() == 0)
                deadline = std::min(deadline, now + std::chrono::milliseconds(200));
            watch_drain(deadline);
        });
    }

    void stop_all() {
        for (auto& shard : shared.shards) {
            shard->work.reset();
            shard->ioc.stop();
        }
    }

    ServerStats stats() const {
        ServerStats st;
        st.links = sum(shared, &ShardCounters::links);
        st.rooms = sum(shared, &ShardCounters::rooms);
        st.accepted = shared.accepted;
        st.refused = shared.refused;
        st.forwarded = sum(shared, &ShardCounters::forwarded);
        st.forwarded_bytes = sum(shared, &ShardCounters::forwarded_bytes);
        st.dropped = sum(shared, &ShardCounters::dropped);
        st.replaced = sum(shared, &ShardCounters::replaced);
        st.queued_bytes = shared.queued_total();
        st.queued_peak = std::max<std::uint64_t>(shared.queued_peak, st.queued_bytes);
        st.reading_bytes = shared.reading_total();
        st.limited = shared.log.count(Event::address_links) + shared.log.count(Event::address_rate);
        st.stalled = shared.log.count(Event::write_stall);
        st.unpartnered = shared.log.count(Event::partner_wait);
        return st;
    }

    ServerSettings settings;
    Shared shared;
    std::optional<tcp::acceptor> acceptor;
    std::optional<asio::steady_timer> retry, summary_timer, drain_timer;
    std::size_t next_shard = 0;
    std::atomic<std::uint16_t> port{0};
};

Server::Server(ServerSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}
Server::~Server() = default;

std::string Server::open() {
    auto& s = impl_->settings;
    if (auto problem = validate(s); !problem.empty()) return problem;
    error_code ec;
    if (s.tls()) {
        auto& ctx = impl_->shared.ssl.emplace(asio::ssl::context::tls_server);
        ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
        ctx.use_certificate_chain_file(s.certificate_file, ec);
        if (ec) return "cannot use the certificate " + s.certificate_file + ": " + ec.message();
        ctx.use_private_key_file(s.key_file, asio::ssl::context::pem, ec);
        if (ec) return "cannot use the key " + s.key_file + ": " + ec.message();
    }
    auto address = asio::ip::make_address(s.listen_address, ec);
    if (ec) return "bad listen address " + s.listen_address;
    if (!s.notes_db.empty() && !impl_->shared.board) {
        board::BoardSettings board_settings;
        board_settings.database = s.notes_db;
        board_settings.quotas = {s.zone_notes, s.zone_bytes};
        board_settings.note_lifetime = s.note_lifetime;
        board_settings.log = s.log;
        auto board = std::make_unique<board::Board>(std::move(board_settings));
        if (auto problem = board->open(); !problem.empty()) return problem;
        impl_->shared.board = std::move(board);
    }
    tcp::endpoint endpoint(address, s.port);
    auto& ioc = impl_->first().ioc;
    auto& acceptor = impl_->acceptor.emplace(ioc);
    impl_->retry.emplace(ioc);
    impl_->summary_timer.emplace(ioc);
    impl_->drain_timer.emplace(ioc);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error_code ignored;
        acceptor.close(ignored);
        return "cannot listen on " + s.listen_address + " port " + std::to_string(s.port) + ": " + ec.message();
    }
    impl_->port = acceptor.local_endpoint(ec).port();
    impl_->accept();
    impl_->schedule_summary();
    for (auto& shard : impl_->shared.shards) shard->start_sweeping();
    return {};
}

std::uint16_t Server::port() const { return impl_->port; }

void Server::run() {
    auto& shards = impl_->shared.shards;
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < shards.size(); ++i) threads.emplace_back([&shard = *shards[i]] { shard.ioc.run(); });
    shards.front()->ioc.run();
    for (auto& thread : threads) thread.join();
}

void Server::stop() { impl_->stop_all(); }

void Server::shut_down() {
    auto* impl = impl_.get();
    if (impl->shared.stopping.exchange(true)) return;
    asio::post(impl->first().ioc, [impl] {
        error_code ignored;
        if (impl->acceptor) impl->acceptor->close(ignored);
        if (impl->retry) impl->retry->cancel();
        impl->watch_drain(Clock::now() + impl->settings.drain_limit);
    });
    for (auto& shard : impl->shared.shards) asio::post(shard->ioc, [&shard = *shard] { shard.shut_down(); });
}

void Server::log_summary() {
    auto* impl = impl_.get();
    asio::post(impl->first().ioc, [impl] { impl->summary_line(); });
}

ServerStats Server::stats() const { return impl_->stats(); }

}  // namespace qm::relay
