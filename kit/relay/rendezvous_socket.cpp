/*
 * Runs one WebSocket connection to the relay on a thread of its own and reports outcomes by
 * callback. Calls that start or end something post their work to that thread's loop, where Impl
 * keeps the stream and its queue without a lock; the closed flag is atomic because other threads
 * use it too. A connection goes through startConnect, onTcp, onTls and the upgrade, and success or
 * failure at any of them ends in finishConnect. Messages leave one at a time through writeNext.
 * Address parsing and the bearer's text form are here as well, and serve plain HTTPS requests too.
 */
#include "kit/relay/rendezvous_socket.h"

#include <cstdlib>
#include <deque>
#include <future>
#include <thread>


#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "kit/wire/reach_types.h"
#include "kit/reach/relay_setting.h"
#include "kit/relay/https_request.h"
#include "platform/crypto/crypto.h"
#include "platform/tcp_backoff/retransmission_cap.h"
#include "platform/tcp_backoff/send_backlog.h"
#include "platform/transport_stream/websocket_stream.h"

namespace qm::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

class Category final : public std::error_category {
public:
    const char* name() const noexcept override { return "rendezvous"; }
    std::string message(int code) const override {
        switch (static_cast<RendezvousErrc>(code)) {
            case RendezvousErrc::closed: return "closed";
            case RendezvousErrc::timedOut: return "timed out";
            case RendezvousErrc::badAddress: return "bad relay address";
        }
        return "unknown";
    }
};

// Limit for reaching the relay (name, TCP, TLS, upgrade) when nothing else limits it.
constexpr std::chrono::seconds connectLimit{30};

}  // namespace

// Takes a base of scheme, host and optional port, and leaves ok false on anything else. With
// relay:8443/ after the scheme, the slash is dropped and host relay and port 8443 come out; the
// path knock becomes the target /v1/knock.
RelayEndpoint relayEndpoint(const std::string& base, std::string_view path) {
    RelayEndpoint out;
    constexpr std::string_view scheme = "https://";
    if (base.size() <= scheme.size()) return out;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(base[i])) != scheme[i]) return out;
    std::string rest = base.substr(scheme.size());
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (rest.empty() || rest.find_first_of("/?#@ ") != std::string::npos) return out;
    if (rest.front() == '[') {
        auto close = rest.find(']');
        if (close == std::string::npos) return out;
        out.host = rest.substr(1, close - 1);
        std::string after = rest.substr(close + 1);
        if (!after.empty() && (after.front() != ':' || after.size() == 1)) return out;
        out.port = after.empty() ? "443" : after.substr(1);
    } else {
        auto colon = rest.find(':');
        out.host = rest.substr(0, colon);
        // An IPv6 address without brackets does not get through: a::1 splits at its first colon
        // into host a and port :1, which the digit check refuses.
        out.port = colon == std::string::npos ? "443" : rest.substr(colon + 1);
    }
    if (out.host.empty() || out.port.empty() || out.port.find_first_not_of("0123456789") != std::string::npos)
        return out;
    boost::system::error_code ec;
    asio::ip::make_address(out.host, ec);
    out.hostIsAddress = !ec;
    out.target = "/v1/" + std::string(path);
    out.ok = true;
    return out;
}

std::string RelayEndpoint::hostHeader() const {
    // An IPv6 literal was stored without its brackets and needs them back, or its colons would run
    // into the port's. Port 443 is left out as the default of https.
    std::string out = hostIsAddress && host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port != "443") out += ":" + port;
    return out;
}

const std::error_category& rendezvous_category() {
    static const Category category;
    return category;
}

std::error_code make_error_code(RendezvousErrc code) { return {static_cast<int>(code), rendezvous_category()}; }

RendezvousOptions RendezvousOptions::fromSettings() {
    RendezvousOptions options;
    options.baseAddress = reach::InviteRendezvous::defaultRelay();
    // A variable that is set but empty counts as not set.
    if (const char* ca = std::getenv("QUILLMERE_RELAY_CA_FILE"); ca && *ca) options.extraCaFile = ca;
    return options;
}

std::string bearerText(std::span<const std::uint8_t, 32> capability) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve(43);
    std::uint32_t bits = 0;
    int count = 0;
    for (std::uint8_t byte : capability) {
        bits = (bits << 8) | byte;
        count += 8;
        // Each byte adds 8 bits and each character takes 6, so at most 4 bits carry over, and bits
        // never needs clearing: older ones shift out at the top. 32 bytes give 42 characters with
        // 4 bits left.
        while (count >= 6) {
            count -= 6;
            out.push_back(alphabet[(bits >> count) & 0x3f]);
        }
    }
    // The 4 left bits move up by 2 to fill the 43rd character; no padding sign follows.
    if (count > 0) out.push_back(alphabet[(bits << (6 - count)) & 0x3f]);
    return out;
}

struct RendezvousSocket::Impl : std::enable_shared_from_this<Impl> {
    using Stream = transport::WebSocketStream;

    // One thread runs this loop, so handlers never overlap. Members are destroyed in reverse
    // order, which takes down the resolver and the stream before the loop they belong to.
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::shared_ptr<asio::ssl::context> tls;  // the process's relay trust (https_request.h)
    std::optional<Stream> ws;
    tcp::resolver resolver{io};
    RelayEndpoint endpoint;
    std::string url;
    std::string authorization;  // "Bearer <room>": a capability, wiped when the socket goes
    std::optional<std::string> role;
    bool ipv4Only = false;
    std::string caFile;
    std::atomic<bool> closed{false};
    bool connectStarted = false;
    std::function<void(std::error_code)> connectDone;
    struct Pending {
        std::vector<std::uint8_t> bytes;
        std::function<void(std::error_code)> done;
    };
    // A deque, because adding at the back or erasing there leaves the front element, whose bytes a
    // write may be using, where it is.
    std::deque<Pending> sends;
    // The front of `sends` is being written: its buffer is in use until the write completes.
    bool writing = false;
    beast::flat_buffer readBuffer;
    // The connection's send queue in its kernel, less the message being written.
    net::SendBacklog backlog;
    std::thread thread;

    ~Impl() { crypto::wipe(authorization.data(), authorization.size()); }

    void finishConnect(std::error_code ec) {
        // Completes connect once. The callback is taken out before fail, whose closing makes
        // pending steps end with an error and come back here, where they find nothing to call.
        if (!connectDone) return;
        auto done = std::move(connectDone);
        connectDone = nullptr;
        if (ec) fail();
        done(ec);
        // Sends made before the connection waited for it; a connection that failed ends them.
        if (ec) failSends();
    }

    void fail() {
        closed = true;
        if (ws) {
            boost::system::error_code ignored;
            // Detached before the close, after which the system may give the same descriptor
            // number to another connection.
            backlog.attach(-1);
            ws->transport().tcp().socket().close(ignored);
        }
        resolver.cancel();
    }

    void startConnect() {
        if (!endpoint.ok) return finishConnect(RendezvousErrc::badAddress);
        if (closed) return finishConnect(RendezvousErrc::closed);
        std::error_code tlsError;
        tls = relayTlsContext(caFile, tlsError);
        if (!tls) return finishConnect(tlsError);
        ws.emplace(io.get_executor(), *tls);
        ws->transport().expectServer(endpoint.host, endpoint.hostIsAddress);
        // One deadline for TCP and TLS, running from here, so a slow lookup eats into it. onTls
        // lifts it and gives the upgrade a limit of its own.
        ws->transport().tcp().expires_after(connectLimit);
        auto self = shared_from_this();
        auto onResolved = [self](boost::system::error_code e, tcp::resolver::results_type results) {
            if (e) return self->finishConnect(self->closed ? std::error_code(RendezvousErrc::closed) : std::error_code(e));
            self->ws->transport().tcp().async_connect(
                results, [self](boost::system::error_code e2, const tcp::endpoint&) { self->onTcp(e2); });
        };
        if (ipv4Only)
            resolver.async_resolve(tcp::v4(), endpoint.host, endpoint.port, onResolved);
        else
            resolver.async_resolve(endpoint.host, endpoint.port, onResolved);
    }

    // Closing the socket makes its pending operations fail with abort errors; once closed is set,
    // the caller hears closed instead.
    std::error_code failure(boost::system::error_code e) const {
        return closed ? std::error_code(RendezvousErrc::closed) : std::error_code(e);
    }

    void onTcp(boost::system::error_code e) {
        // A cancel can land after the step itself succeeded. e is then empty, so an abort error
        // takes its place, which failure turns into closed.
        if (e || closed) return finishConnect(failure(e ? e : asio::error::operation_aborted));
        boost::system::error_code ignored;
        ws->transport().tcp().socket().set_option(tcp::no_delay(true), ignored);
        // The relay's link retransmits at most a second apart: a phone's room comes back within a
        // second of its link's return.
        net::capRetransmissionBackoff(ws->transport().tcp().socket().native_handle(), net::hostGiveUpAfter);
        // Little unsent in the kernel: a room's backlog on a slow road waits in the sender's queue,
        // and what the kernel does hold is counted below it.
        net::limitUnsent(ws->transport().tcp().socket().native_handle());
        backlog.attach(ws->transport().tcp().socket().native_handle());
        ws->transport().async_handshake(asio::ssl::stream_base::client,
                                         [self = shared_from_this()](boost::system::error_code e2) { self->onTls(e2); });
    }

    void onTls(boost::system::error_code e) {
        if (e || closed) return finishConnect(failure(e ? e : asio::error::operation_aborted));
        // The WebSocket layer keeps its own timers. Left in place, the lower deadline would cut a
        // healthy connection 30 seconds after its start.
        ws->transport().tcp().expires_never();
        websocket::stream_base::timeout limits = websocket::stream_base::timeout::suggested(beast::role_type::client);
        limits.handshake_timeout = connectLimit;
        ws->socket().set_option(limits);
        ws->socket().read_message_max(maxMessage);
        ws->socket().auto_fragment(false);
        // Pointers are enough because the decorator is kept in ws, inside the same Impl as both
        // fields, and the bearer is not copied into it.
        const std::string* authorizationHeader = &authorization;
        const std::optional<std::string>* roleHeader = &role;
        ws->socket().set_option(websocket::stream_base::decorator([authorizationHeader, roleHeader](websocket::request_type& request) {
            // A route that takes no bearer (the note board's watch) gets no header.
            if (*authorizationHeader != "Bearer ") request.set(http::field::authorization, *authorizationHeader);
            if (*roleHeader) request.set("X-Quillmere-Role", **roleHeader);
        }));
        ws->async_handshake(endpoint.hostHeader(), endpoint.target, [self = shared_from_this()](boost::system::error_code e2) {
            if (e2 || self->closed) return self->finishConnect(self->failure(e2 ? e2 : asio::error::operation_aborted));
            self->finishConnect({});
            if (!self->sends.empty()) self->writeNext();
        });
    }

    // The stream allows one write at a time, so each completion starts the next. With messages 1,
    // 2 and 3 queued and 1 failing, closed is set and the call after its completion ends 2 and 3
    // through failSends.
    void writeNext() {
        if (writing || sends.empty()) return;
        if (closed) return failSends();
        writing = true;
        backlog.writing(sends.front().bytes.size());
        ws->socket().binary(true);
        ws->async_write(asio::buffer(sends.front().bytes),
                        [self = shared_from_this()](boost::system::error_code e, std::size_t) {
                            self->writing = false;
                            auto done = std::move(self->sends.front().done);
                            self->sends.pop_front();
                            if (e) self->closed = true;
                            if (done) done(e ? self->failure(e) : std::error_code{});
                            self->backlog.writing(0);  // after the completion: never counted twice
                            // After a failed write the stream takes no more: what waits fails.
                            self->writeNext();
                        });
    }

    // Ends every send that is not being written with closed (the one being written ends with
    // its write).
    void failSends() {
        std::vector<std::function<void(std::error_code)>> failed;
        const auto first = sends.begin() + (writing ? 1 : 0);
        for (auto it = first; it != sends.end(); ++it) failed.push_back(std::move(it->done));
        sends.erase(first, sends.end());
        for (auto& done : failed)
            if (done) done(RendezvousErrc::closed);
    }

    void expect(std::string text, std::function<void(std::error_code)> done) {
        read([self = shared_from_this(), text = std::move(text), done = std::move(done)](Message m) {
            // Sizes are compared first, since std::equal takes its length from the message and
            // would run past a shorter text. For ok, a text message of exactly those 2 bytes
            // matches; a binary one, or ok with a line end, closes the socket.
            bool match = !m.error && !m.binary && m.bytes.size() == text.size() &&
                         std::equal(m.bytes.begin(), m.bytes.end(), text.begin(),
                                    [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
            if (match) return done({});
            self->fail();
            done(m.error ? m.error : std::error_code(RendezvousErrc::closed));
        });
    }

    bool isOpen() const { return ws && ws->socket().is_open() && !closed; }

    // One read at a time: readBuffer is shared, and the stream takes no second read while one is
    // pending. Wait for done before asking for the next message.
    void read(std::function<void(Message)> done) {
        if (!isOpen()) {
            Message m;
            m.error = RendezvousErrc::closed;
            return done(std::move(m));
        }
        readBuffer.clear();
        ws->async_read(readBuffer, [self = shared_from_this(), done = std::move(done)](boost::system::error_code e, std::size_t) {
            Message m;
            if (e) {
                // The layer's error, unless the socket was cancelled first.
                m.error = self->failure(e);
                // Set after failure, which would otherwise answer closed and lose the reason.
                self->closed = true;
            } else {
                auto data = self->readBuffer.cdata();
                auto* begin = static_cast<const std::uint8_t*>(data.data());
                // Copied out before done, which may start the next read and clear the buffer.
                m.bytes.assign(begin, begin + data.size());
                m.binary = self->ws->socket().got_binary();
            }
            done(std::move(m));
        });
    }
};

RendezvousSocket::RendezvousSocket(std::string_view path, std::string bearer, std::optional<std::string> role,
                                   bool ipv4Only, RendezvousOptions options)
    : impl_(std::make_shared<Impl>()) {
    // The fields are filled before the thread starts, so no post is needed. A bad address is not
    // reported here: url stays empty and connect ends with badAddress.
    impl_->endpoint = relayEndpoint(options.baseAddress, path);
    if (impl_->endpoint.ok) {
        bool bracket = impl_->endpoint.host.find(':') != std::string::npos;
        impl_->url = "wss://" + (bracket ? "[" + impl_->endpoint.host + "]" : impl_->endpoint.host) + ":" +
                     impl_->endpoint.port + impl_->endpoint.target;
    }
    impl_->authorization = "Bearer " + bearer;
    crypto::wipe(bearer.data(), bearer.size());
    impl_->role = std::move(role);
    impl_->ipv4Only = ipv4Only;
    impl_->caFile = std::move(options.extraCaFile);
    // The thread keeps the state alive until its loop ends, so completions may outlive the
    // socket object (and may even destroy it).
    impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

RendezvousSocket::~RendezvousSocket() {
    cancel();
    // Queued behind cancel's work, so waiting callbacks are ended before the loop is allowed to
    // run dry.
    asio::post(impl_->io, [impl = impl_] { impl->work.reset(); });
    // A completion may drop the last owner of the socket on the socket's own thread, which cannot
    // join itself. Detached, the thread goes on with its own share of Impl until the loop ends.
    if (impl_->thread.get_id() == std::this_thread::get_id())
        impl_->thread.detach();
    else
        impl_->thread.join();
}

const std::string& RendezvousSocket::url() const { return impl_->url; }

void RendezvousSocket::connect(std::function<void(std::error_code)> done) {
    asio::post(impl_->io, [impl = impl_, done = std::move(done)]() mutable {
        if (impl->connectStarted) return done(RendezvousErrc::closed);  // a socket connects once
        impl->connectStarted = true;
        impl->connectDone = std::move(done);
        impl->startConnect();
    });
}

void RendezvousSocket::expect(std::string text, std::function<void(std::error_code)> done) {
    asio::post(impl_->io, [impl = impl_, text = std::move(text), done = std::move(done)]() mutable {
        impl->expect(std::move(text), std::move(done));
    });
}

void RendezvousSocket::send(std::vector<std::uint8_t> bytes, std::function<void(std::error_code)> done) {
    asio::post(impl_->io, [impl = impl_, bytes = std::move(bytes), done = std::move(done)]() mutable {
        if (impl->closed) {
            if (done) done(RendezvousErrc::closed);
            return;
        }
        impl->sends.push_back({std::move(bytes), std::move(done)});
        // Sends made before the connection is up wait for it.
        if (impl->ws && impl->ws->socket().is_open()) impl->writeNext();
    });
}

void RendezvousSocket::receive(std::function<void(Message)> done) {
    asio::post(impl_->io, [impl = impl_, done = std::move(done)]() mutable { impl->read(std::move(done)); });
}

void RendezvousSocket::cancel() {
    // Set at once, so isClosed and handlers already queued see it; the stream itself is touched on
    // the loop alone. A second cancel finds nothing left to end.
    impl_->closed = true;
    asio::post(impl_->io, [impl = impl_] {
        impl->fail();
        impl->finishConnect(RendezvousErrc::closed);
        impl->failSends();
    });
}

bool RendezvousSocket::isClosed() const { return impl_->closed; }

std::size_t RendezvousSocket::unsentBelow() const { return impl_->backlog.unsent(); }

std::size_t RendezvousSocket::unacknowledgedBelow() const { return impl_->backlog.unacknowledged(); }

// Blocks until the relay says ready, the connection fails or wait runs out. Not to be called from
// one of this socket's callbacks: the loop thread would be waiting for itself.
std::error_code RendezvousSocket::openRoom(std::chrono::milliseconds wait) {
    auto result = std::make_shared<std::promise<std::error_code>>();
    auto future = result->get_future();
    auto settled = std::make_shared<std::atomic<bool>>(false);
    auto settle = [result, settled](std::error_code ec) {
        if (!settled->exchange(true)) result->set_value(ec);
    };
    // Weak, because Impl stores this callback and a strong pointer would make it own itself. The
    // read is asked of Impl directly, as the callback is on the loop already.
    connect([impl = std::weak_ptr<Impl>(impl_), settle](std::error_code ec) {
        auto self = impl.lock();
        if (ec || !self) return settle(ec ? ec : std::error_code(RendezvousErrc::closed));
        self->expect("ready", settle);
    });
    if (future.wait_for(wait) == std::future_status::ready) return future.get();
    settle(RendezvousErrc::timedOut);
    cancel();
    return future.get();
}

}  // namespace qm::relay
