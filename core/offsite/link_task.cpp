#include "core/offsite/link_task.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "core/offsite/room_name.h"
#include "platform/transport_stream/websocket_stream.h"

namespace quillmere_net::offsite {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t largest_message = 65535;

// Plain or under TLS, one WebSocket type: its operations are compiled once, in the transport.
using Socket = qm::transport::WebSocketStream;

}  // namespace

struct LinkTask::State {
    State(asio::io_context& io, LinkParams p) : io(io), params(std::move(p)), sleeper(io), space(io) {}

    asio::io_context& io;
    LinkParams params;
    bool aborted = false;
    // Backoff waits.
    asio::steady_timer sleeper;
    // Waits for room in the event channel.
    asio::steady_timer space;
    // Closes the connection being made or served.
    std::function<void()> close_current;

    void abort() {
        aborted = true;
        sleeper.cancel();
        space.cancel();
        if (close_current) close_current();
    }
};

namespace {

using State = LinkTask::State;

// One connection's shared state between its reader and writer.
struct Connection {
    explicit Connection(asio::io_context& io) : signal(io), writer_finished(io) {}
    Clock::time_point last_received{};
    bool ready = false;
    bool ended = false;
    bool writer_done = false;
    std::shared_ptr<PacketChannel> channel;
    // Wakes the writer: a packet arrived, the link became ready, or the connection ended.
    asio::steady_timer signal;
    asio::steady_timer writer_finished;
};

struct Outcome {
    bool connected = false;
    bool ready = false;
    bool replaced = false;
    bool events_closed = false;
    Clock::duration lasted{};
};

// Sends an event, waiting while the channel is full; false when the link was dropped.
asio::awaitable<bool> push(const std::shared_ptr<State>& s, Event& event) {
    for (;;) {
        auto on_space = [weak = std::weak_ptr<State>(s), &io = s->io] {
            asio::post(io, [weak] {
                if (auto st = weak.lock()) st->space.cancel();
            });
        };
        switch (s->params.events->try_push(event, on_space)) {
        case EventChannel::Push::done:
            if (s->params.wake) s->params.wake();
            co_return true;
        case EventChannel::Push::closed:
            co_return false;
        case EventChannel::Push::full:
            break;
        }
        s->space.expires_at(Clock::time_point::max());
        co_await s->space.async_wait(as_tuple);
        if (s->aborted) co_return false;
    }
}

tcp::socket& lowest(Socket& ws) { return ws.transport().tcp().socket(); }

void close_socket(tcp::socket& socket) {
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

std::shared_ptr<Socket> make_socket(asio::io_context& io, const Endpoint& ep, const std::shared_ptr<asio::ssl::context>& tls) {
    if (ep.tls) return std::make_shared<Socket>(io.get_executor(), *tls);
    return std::make_shared<Socket>(io.get_executor());
}

// The TLS handshake on a connection under TLS; nothing on a plain one.
asio::awaitable<bool> secure(Socket& ws, const Endpoint& ep) {
    auto* tls = ws.transport().tls();
    if (!tls) co_return true;
    error_code not_ip;
    asio::ip::make_address(ep.host, not_ip);
    if (not_ip) {
        // Server name indication is for names only.
        if (!SSL_set_tlsext_host_name(tls->native_handle(), ep.host.c_str())) co_return false;
    }
    tls->set_verify_mode(asio::ssl::verify_peer);
    tls->set_verify_callback(asio::ssl::host_name_verification(ep.host));
    auto [hs] = co_await ws.transport().async_handshake(asio::ssl::stream_base::client, as_tuple);
    co_return !hs;
}

std::string host_header(const Endpoint& ep) {
    std::string host = ep.host.find(':') != std::string::npos ? "[" + ep.host + "]" : ep.host;
    if (ep.port != (ep.tls ? "443" : "80")) host += ":" + ep.port;
    return host;
}

asio::awaitable<void> write_loop(std::shared_ptr<State> s, std::shared_ptr<Connection> c, std::shared_ptr<Socket> ws) {
    const LinkTiming& timing = s->params.timing;
    Clock::time_point next_ping = Clock::now();  // an empty ping when the connection opens
    Bytes packet;
    while (!c->ended) {
        bool failed = false;
        while (!c->ended && c->channel && c->channel->take(packet)) {
            auto [ec, n] = co_await ws->async_write(asio::buffer(packet), as_tuple);
            if (ec) {
                failed = true;
                break;
            }
        }
        if (failed || c->ended) break;
        if (Clock::now() >= next_ping) {
            if (Clock::now() - c->last_received > timing.idle_limit) break;
            auto [ec] = co_await ws->async_ping(as_tuple);
            if (ec) break;
            next_ping = Clock::now() + timing.keepalive;
            continue;
        }
        c->signal.expires_at(next_ping);
        co_await c->signal.async_wait(as_tuple);
    }
    // Whatever ended the writer ends the connection; the reader then sees its read fail.
    c->ended = true;
    close_socket(lowest(*ws));
    c->writer_done = true;
    c->writer_finished.cancel();
}

asio::awaitable<Outcome> session(const std::shared_ptr<State>& s, const Endpoint& ep) {
    Outcome out;
    asio::io_context& io = s->io;
    std::shared_ptr<Socket> ws = make_socket(io, ep, s->params.tls);

    // The whole of connecting (name look-up, TCP, TLS, upgrade) has one time limit.
    struct Attempt {
        explicit Attempt(asio::io_context& io) : resolver(io), watchdog(io) {}
        tcp::resolver resolver;
        asio::steady_timer watchdog;
        bool done = false;
    };
    auto attempt = std::make_shared<Attempt>(io);
    auto give_up = [attempt, ws] {
        if (attempt->done) return;
        attempt->done = true;
        attempt->resolver.cancel();
        close_socket(lowest(*ws));
    };
    s->close_current = give_up;
    attempt->watchdog.expires_after(s->params.timing.connect_limit);
    attempt->watchdog.async_wait([give_up](error_code ec) {
        if (!ec) give_up();
    });

    bool ok = false;
    {
        auto [ec, results] = co_await attempt->resolver.async_resolve(ep.host, ep.port, as_tuple);
        if (!ec && !attempt->done) {
            auto [cec, chosen] = co_await asio::async_connect(lowest(*ws), results, as_tuple);
            ok = !cec && !attempt->done;
        }
    }
    if (ok) {
        const bool secured = co_await secure(*ws, ep);
        ok = secured && !attempt->done;
    }
    if (ok) {
        ws->socket().read_message_max(largest_message);
        ws->socket().binary(true);
        std::string bearer = "Bearer " + s->params.room;
        std::string role = s->params.role;
        ws->socket().set_option(websocket::stream_base::decorator([bearer, role](websocket::request_type& req) {
            req.set(beast::http::field::authorization, bearer);
            req.set("x-quillmere-role", role);
        }));
        // Arguments of awaited calls are named locals: temporaries with destructors inside a
        // co_await expression are not handled reliably by every compiler.
        const std::string host = host_header(ep);
        auto [ec] = co_await ws->async_handshake(host, ep.target, as_tuple);
        ok = !ec && !attempt->done;
    }
    attempt->done = true;
    attempt->watchdog.cancel();
    if (!ok || s->aborted) {
        s->close_current = nullptr;
        close_socket(lowest(*ws));
        co_return out;
    }

    // Connected.
    out.connected = true;
    s->params.made->fetch_add(1);
    const auto connected_at = Clock::now();
    auto c = std::make_shared<Connection>(io);
    c->last_received = connected_at;
    s->close_current = [ws] { close_socket(lowest(*ws)); };
    ws->socket().control_callback([c](websocket::frame_type, beast::string_view) { c->last_received = Clock::now(); });
    asio::co_spawn(io, write_loop(s, c, ws), [](std::exception_ptr) {
        // The writer's awaits report failures as values; only allocation can throw here, and
        // the connection then ends through its closed socket.
    });

    beast::flat_buffer buffer;
    while (!c->ended) {
        buffer.clear();
        auto [ec, n] = co_await ws->async_read(buffer, as_tuple);
        if (ec) {
            if (ec == websocket::error::closed && ws->socket().reason().reason == "Replaced") out.replaced = true;
            break;
        }
        c->last_received = Clock::now();
        auto data = static_cast<const std::uint8_t*>(buffer.cdata().data());
        if (ws->socket().got_text()) {
            std::string_view text(reinterpret_cast<const char*>(data), buffer.size());
            if (text == "ready" && !c->ready) {
                c->ready = true;
                c->channel = std::make_shared<PacketChannel>();
                c->channel->set_notify([weak = std::weak_ptr<Connection>(c), &io] {
                    asio::post(io, [weak] {
                        if (auto conn = weak.lock()) conn->signal.cancel();
                    });
                });
                c->signal.cancel();
                Event ready{Event::Kind::ready, c->channel, {}};
                const bool pushed = co_await push(s, ready);
                if (!pushed) {
                    out.events_closed = true;
                    break;
                }
            }
            continue;
        }
        if (!c->ready) break;  // packets before "ready" break the protocol
        Event packet{Event::Kind::packet, nullptr, Bytes(data, data + buffer.size())};
        const bool pushed = co_await push(s, packet);
        if (!pushed) {
            out.events_closed = true;
            break;
        }
    }

    c->ended = true;
    close_socket(lowest(*ws));
    c->signal.cancel();
    if (c->channel) c->channel->close();
    while (!c->writer_done) {
        c->writer_finished.expires_at(Clock::time_point::max());
        co_await c->writer_finished.async_wait(as_tuple);
    }
    s->close_current = nullptr;
    out.ready = c->ready;
    out.lasted = Clock::now() - connected_at;
    if (c->ready && !out.events_closed && !s->aborted) {
        Event down{Event::Kind::down, nullptr, {}};
        const bool pushed = co_await push(s, down);
        if (!pushed) out.events_closed = true;
    }
    co_return out;
}

asio::awaitable<void> watch(std::shared_ptr<State> s) {
    auto ep = parse_endpoint(s->params.endpoint);
    // An endpoint no request can be made of ends the task for good.
    if (!ep || !usable_endpoint(s->params.endpoint) || (ep->tls && !s->params.tls)) co_return;
    Reconnect reconnect(s->params.timing);
    while (!s->aborted) {
        const Outcome o = co_await session(s, *ep);
        if (s->aborted || o.events_closed) co_return;
        Clock::duration wait = o.connected ? reconnect.ended(o.ready, o.replaced, o.lasted) : reconnect.failed();
        s->sleeper.expires_after(wait);
        co_await s->sleeper.async_wait(as_tuple);
    }
}

}  // namespace

LinkTask::LinkTask(asio::io_context& io, LinkParams params)
    : state_(std::make_shared<State>(io, std::move(params))) {
    asio::co_spawn(io, watch(state_), [](std::exception_ptr) {
        // Failures inside the task are values; only allocation can throw, and the link then
        // stays quiet until the meeting or a configuration change opens it again.
    });
}

LinkTask::~LinkTask() {
    state_->params.events->close();
    asio::post(state_->io, [s = state_] { s->abort(); });
}

}  // namespace quillmere_net::offsite
