#include "relay/server/server.h"

#include <atomic>
#include <deque>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <variant>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "relay/rooms/room_book.h"
#include "relay/server/upgrade_request.h"

namespace qm::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

struct Counters {
    std::atomic<std::uint64_t> links{0}, rooms{0}, accepted{0}, refused{0}, forwarded{0},
        forwarded_bytes{0}, dropped{0}, replaced{0};
};

class Link;

// Everything the links of one server share; touched only on the server's I/O thread.
struct Hub {
    const ServerSettings& settings;
    Counters& counters;
    RoomBook book;
    // Links in a room are owned here, so a link whose reading is held back (and which has no
    // operation pending) stays alive.
    std::unordered_map<LinkId, std::shared_ptr<Link>> links;
    LinkId next_id = 1;
    std::size_t alive = 0;  // connections with a Link object, in any state

    std::shared_ptr<Link> find(LinkId id) const {
        auto it = links.find(id);
        return it == links.end() ? nullptr : it->second;
    }
    void publish() {
        counters.links = book.link_count();
        counters.rooms = book.room_count();
    }
};

struct Outgoing {
    bool text = false;
    beast::flat_buffer data;
};

class Link : public std::enable_shared_from_this<Link> {
public:
    explicit Link(Hub& hub) : hub_(hub), id_(hub.next_id++) { ++hub_.alive; }
    virtual ~Link() { --hub_.alive; }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    virtual void start() = 0;
    // Queues one message; dropped when the link is closing.
    virtual void deliver(Outgoing message) = 0;
    // Closes with `reason` once what is queued has been written.
    virtual void close_after_queue(std::string_view reason) = 0;
    virtual void resume_reading() = 0;
    // `waiter` stopped reading because this link's queue is full; it is resumed on drain.
    void wait_for_drain(std::weak_ptr<Link> waiter) { drain_waiter_ = std::move(waiter); }
    std::size_t queued_bytes() const { return queued_; }
    LinkId id() const { return id_; }

protected:
    void wake_drain_waiter(bool force) {
        if (!force && queued_ >= hub_.settings.queue_limit) return;
        if (auto waiter = drain_waiter_.lock()) {
            drain_waiter_.reset();
            waiter->resume_reading();
        }
    }

    Hub& hub_;
    const LinkId id_;
    std::size_t queued_ = 0;
    std::weak_ptr<Link> drain_waiter_;
};

template <typename NextLayer>
class LinkOver final : public Link {
public:
    template <typename... Args>
    LinkOver(Hub& hub, Args&&... args) : Link(hub), ws_(std::forward<Args>(args)...) {}

    void start() override {
        beast::get_lowest_layer(ws_).expires_after(hub_.settings.handshake_timeout);
        if constexpr (tls) {
            ws_.next_layer().async_handshake(
                asio::ssl::stream_base::server, [self = self()](error_code ec) {
                    if (ec) return self->finish();
                    self->read_request();
                });
        } else {
            read_request();
        }
    }

    void deliver(Outgoing message) override {
        if (closing_ || ended_) return;
        queued_ += message.data.size();
        out_.push_back(std::move(message));
        if (!writing_) write_next();
    }

    void close_after_queue(std::string_view reason) override {
        if (closing_ || ended_) return;
        closing_ = true;
        close_reason_ = std::string(reason);
        if (!writing_) start_close();
    }

    void resume_reading() override {
        if (!paused_ || ended_) return;
        paused_ = false;
        read_next();
    }

private:
    static constexpr bool tls = !std::is_same_v<NextLayer, beast::tcp_stream>;

    std::shared_ptr<LinkOver> self() {
        return std::static_pointer_cast<LinkOver>(shared_from_this());
    }

    void read_request() {
        parser_.emplace();
        parser_->header_limit(max_upgrade_header);
        parser_->body_limit(0);
        http::async_read(ws_.next_layer(), http_buffer_, *parser_,
                         [self = self()](error_code ec, std::size_t) {
                             if (ec) return self->finish();
                             self->on_request();
                         });
    }

    void on_request() {
        auto& request = parser_->get();
        const auto answer = read_upgrade(
            UpgradeRequest{websocket::is_upgrade(request), request.target(),
                           request[http::field::authorization], request["X-Quillmere-Role"]},
            hub_.settings.path);
        if (const auto* refused = std::get_if<UpgradeRefused>(&answer))
            return refuse(static_cast<http::status>(refused->status), refused->text);
        if (hub_.links.size() >= hub_.settings.max_links)
            return refuse(http::status::service_unavailable, "The relay is full.");

        const auto& accepted = std::get<UpgradeAccepted>(answer);
        room_ = std::string(accepted.room);
        role_ = accepted.role;
        beast::get_lowest_layer(ws_).expires_never();
        websocket::stream_base::timeout limits{};
        limits.handshake_timeout = hub_.settings.handshake_timeout;
        limits.idle_timeout = hub_.settings.idle_timeout;
        limits.keep_alive_pings = true;
        ws_.set_option(limits);
        ws_.read_message_max(hub_.settings.max_message);
        ws_.auto_fragment(false);
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& response) { response.set(http::field::server, "quillmere-relay"); }));
        ws_.async_accept(request, [self = self()](error_code ec) {
            if (ec) return self->finish();
            self->on_open();
        });
    }

    void refuse(http::status status, std::string_view text) {
        ++hub_.counters.refused;
        auto response = std::make_shared<http::response<http::string_body>>(status, 11);
        response->set(http::field::server, "quillmere-relay");
        response->set(http::field::content_type, "text/plain; charset=utf-8");
        response->body() = std::string(text) + "\n";
        response->keep_alive(false);
        response->prepare_payload();
        http::async_write(ws_.next_layer(), *response,
                          [self = self(), response](error_code, std::size_t) {
                              error_code ignored;
                              beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
                              self->finish();
                          });
    }

    void on_open() {
        parser_.reset();
        http_buffer_ = beast::flat_buffer{};
        hub_.links[id_] = shared_from_this();
        in_room_ = true;
        JoinOutcome outcome = hub_.book.join(room_, role_, id_);
        std::fill(room_.begin(), room_.end(), '\0');
        room_.clear();
        if (outcome.replaced) {
            ++hub_.counters.replaced;
            if (auto old = hub_.find(*outcome.replaced)) old->close_after_queue("Replaced");
        }
        if (outcome.orphaned) {
            if (auto lone = hub_.find(*outcome.orphaned)) lone->close_after_queue("Partner replaced");
        }
        if (outcome.partner) {
            if (auto partner = hub_.find(*outcome.partner)) {
                send_ready();
                static_cast<Link&>(*partner).deliver(ready_message());
            }
        }
        hub_.publish();
        read_next();
    }

    static Outgoing ready_message() {
        Outgoing ready{true, beast::flat_buffer{}};
        auto space = ready.data.prepare(5);
        std::memcpy(space.data(), "ready", 5);
        ready.data.commit(5);
        return ready;
    }
    void send_ready() { deliver(ready_message()); }

    void read_next() {
        ws_.async_read(in_, [self = self()](error_code ec, std::size_t) { self->on_read(ec); });
    }

    void on_read(error_code ec) {
        if (ec) return finish();
        // Links talk to each other in binary; text from a link has no receiver.
        if (!ws_.got_binary()) {
            in_.consume(in_.size());
            return read_next();
        }
        auto partner_id = hub_.book.partner(id_);
        auto partner = partner_id ? hub_.find(*partner_id) : nullptr;
        if (!partner) {
            ++hub_.counters.dropped;
            in_.consume(in_.size());
            return read_next();
        }
        ++hub_.counters.forwarded;
        hub_.counters.forwarded_bytes += in_.size();
        Outgoing message{false, std::move(in_)};
        in_ = beast::flat_buffer{};
        partner->deliver(std::move(message));
        if (partner->queued_bytes() >= hub_.settings.queue_limit) {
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
        ws_.text(out_.front().text);
        ws_.async_write(out_.front().data.data(),
                        [self = self()](error_code ec, std::size_t) { self->on_written(ec); });
    }

    void on_written(error_code ec) {
        queued_ -= out_.front().data.size();
        out_.pop_front();
        if (ec) {
            out_.clear();
            queued_ = 0;
            writing_ = false;
            wake_drain_waiter(true);
            return;
        }
        wake_drain_waiter(false);
        write_next();
    }

    void start_close() {
        close_started_ = true;
        websocket::close_reason reason(websocket::close_code::normal);
        reason.reason = close_reason_;
        ws_.async_close(reason, [self = self()](error_code) {});
    }

    // The link is over (read failed, peer closed, timed out, or the upgrade never finished).
    void finish() {
        if (ended_) return;
        ended_ = true;
        wake_drain_waiter(true);
        if (!in_room_) return;
        in_room_ = false;
        hub_.links.erase(id_);
        if (auto partner_id = hub_.book.leave(id_)) {
            if (auto partner = hub_.find(*partner_id)) partner->close_after_queue("Partner left");
        }
        hub_.publish();
    }

    websocket::stream<NextLayer> ws_;
    beast::flat_buffer http_buffer_;
    std::optional<http::request_parser<http::empty_body>> parser_;
    beast::flat_buffer in_;
    std::deque<Outgoing> out_;
    std::string room_;
    Role role_ = Role::host;
    std::string close_reason_;
    bool in_room_ = false, writing_ = false, closing_ = false, close_started_ = false,
         paused_ = false, ended_ = false;
};

}  // namespace

struct Server::Impl {
    explicit Impl(ServerSettings s) : settings(std::move(s)), hub{settings, counters, {}, {}, 1, 0} {}
    // Links go with the io_context that their sockets belong to.
    ~Impl() { hub.links.clear(); }

    void accept() {
        acceptor.async_accept([this](error_code ec, tcp::socket socket) {
            if (!acceptor.is_open()) return;
            if (ec) {
                // Out of descriptors or a similar passing shortage: try again shortly
                // instead of spinning.
                retry.expires_after(std::chrono::milliseconds(100));
                retry.async_wait([this](error_code wait_ec) {
                    if (!wait_ec) accept();
                });
                return;
            }
            ++counters.accepted;
            if (hub.alive >= settings.max_links + settings.max_links / 8 + 16) {
                ++counters.refused;  // handshakes in flight are bounded too
            } else {
                error_code ignored;
                socket.set_option(tcp::no_delay(true), ignored);
                std::shared_ptr<Link> link;
                if (ssl)
                    link = std::make_shared<LinkOver<beast::ssl_stream<beast::tcp_stream>>>(
                        hub, std::move(socket), *ssl);
                else
                    link = std::make_shared<LinkOver<beast::tcp_stream>>(hub, std::move(socket));
                link->start();
            }
            accept();
        });
    }

    ServerSettings settings;
    Counters counters;
    Hub hub;
    std::optional<asio::ssl::context> ssl;
    // Declared after what the links use, so pending links are destroyed first.
    asio::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    asio::steady_timer retry{ioc};
    std::atomic<std::uint16_t> port{0};
};

Server::Server(ServerSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}
Server::~Server() = default;

std::string Server::open() {
    auto& s = impl_->settings;
    if (auto problem = validate(s); !problem.empty()) return problem;
    error_code ec;
    if (s.tls()) {
        auto& ctx = impl_->ssl.emplace(asio::ssl::context::tls_server);
        ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                        asio::ssl::context::no_tlsv1_1);
        ctx.use_certificate_chain_file(s.certificate_file, ec);
        if (ec) return "cannot use the certificate " + s.certificate_file + ": " + ec.message();
        ctx.use_private_key_file(s.key_file, asio::ssl::context::pem, ec);
        if (ec) return "cannot use the key " + s.key_file + ": " + ec.message();
    }
    auto address = asio::ip::make_address(s.listen_address, ec);
    if (ec) return "bad listen address " + s.listen_address;
    tcp::endpoint endpoint(address, s.port);
    auto& acceptor = impl_->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error_code ignored;
        acceptor.close(ignored);
        return "cannot listen on " + s.listen_address + " port " + std::to_string(s.port) + ": " +
               ec.message();
    }
    impl_->port = acceptor.local_endpoint(ec).port();
    impl_->accept();
    return {};
}

std::uint16_t Server::port() const { return impl_->port; }

void Server::run() { impl_->ioc.run(); }

void Server::stop() { impl_->ioc.stop(); }

ServerStats Server::stats() const {
    const auto& c = impl_->counters;
    return ServerStats{c.links, c.rooms, c.accepted, c.refused, c.forwarded,
                       c.forwarded_bytes, c.dropped, c.replaced};
}

}  // namespace qm::relay
