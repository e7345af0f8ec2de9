/*
 * Carries framed records to and from the inviting Mac over either a TCP socket or a WebSocket
 * through the relay. A link is made unconnected, is connected by connect_tcp or open_relay, and is
 * then used through send, record and abort. record takes frames from the reader and calls the
 * link's own receive when it needs more bytes, so a frame may span several reads or share one with
 * others. Network failures come back as text or as an outcome. Deadline shares its timer state
 * with the pending wait, and its callback can abort a link that takes too long.
 */
#include "daemon/join/link.h"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdlib>

#include "core/offsite/room_name.h"
#include "platform/transport_stream/websocket_stream.h"

namespace quillmered::join {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t read_size = 65536;
// One byte more than the largest frame.
constexpr std::size_t relay_message_max = 8388613;
constexpr std::size_t relay_buffer_bytes = 131072;

// Makes an awaited operation store its error in ec instead of throwing. The operation keeps a
// reference, so ec must live until the co_await has finished.
auto with(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

class TcpLink final : public Link {
public:
    explicit TcpLink(asio::any_io_executor ex) : socket_(ex) {}

    // Takes a numeric IPv4 or IPv6 address only; a host name fails in make_address, as no lookup
    // is done here.
    asio::awaitable<std::optional<std::string>> connect(const std::string& address, std::uint16_t port) {
        error_code ec;
        auto ip = asio::ip::make_address(address, ec);
        if (ec) co_return ec.message();
        co_await socket_.async_connect(tcp::endpoint(ip, port), with(ec));
        if (ec) co_return ec.message();
        socket_.set_option(tcp::no_delay(true), ec);  // a failure only costs latency
        co_return std::nullopt;
    }

    // Taking the bytes by value keeps them in the coroutine frame for the whole write, which
    // asio::buffer needs because it only points at them.
    asio::awaitable<std::optional<std::string>> send(Bytes bytes) override {
        error_code ec;
        co_await asio::async_write(socket_, asio::buffer(bytes), with(ec));
        if (ec) co_return ec.message();
        co_return std::nullopt;
    }

    void abort() override {
        error_code ec;
        socket_.close(ec);
    }

protected:
    asio::awaitable<More> receive(FrameReader& reader, std::string& error) override {
        error_code ec;
        std::size_t n = co_await socket_.async_read_some(asio::buffer(scratch_), with(ec));
        // An orderly close by the peer is the end of the stream; other failures, such as a reset,
        // are reported with their text.
        if (ec == asio::error::eof) co_return More::end;
        if (ec) {
            error = ec.message();
            co_return More::error;
        }
        if (n == 0) co_return More::end;
        // Only the first n bytes are from this read; the rest of scratch_ may still hold older
        // data.
        reader.append(std::span(scratch_.data(), n));
        co_return More::data;
    }

private:
    tcp::socket socket_;
    std::array<std::uint8_t, read_size> scratch_{};
};

using RelayStream = qm::transport::WebSocketStream;

// Describes an unexpected first message for the error text. Text is cut to 200 bytes so that a
// long message can't flood it, and binary data is given by size alone.
std::string rendering(bool text, const beast::flat_buffer& buffer) {
    const std::string data = beast::buffers_to_string(buffer.data());
    if (text) return "a text message \u201c" + data.substr(0, 200) + "\u201d";
    return "a binary message of " + std::to_string(data.size()) + " bytes";
}

std::string ws_error(const error_code& ec) {
    if (ec == websocket::error::closed || ec == asio::error::eof) return "the relay closed the connection";
    return ec.message();
}

// The stages must run in the order open has them: resolve, TCP connect, TLS handshake if the URL
// asks for it, WebSocket handshake, then the relay's first message. Until open creates stream_,
// send reports an error and receive reports the end.
class RelayLink final : public Link {
public:
    explicit RelayLink(asio::any_io_executor ex) : executor_(ex), resolver_(ex) {}

    asio::awaitable<std::optional<std::string>> open(const std::string& url, const std::string& token) {
        auto endpoint = quillmere_net::offsite::parse_endpoint(url);
        if (!endpoint || !quillmere_net::offsite::usable_endpoint(url))
            co_return "the relay address \u201c" + url +
                "\u201d isn't a usable WebSocket URL (wss://, or ws:// to this computer only)";
        error_code ec;
        auto results = co_await resolver_.async_resolve(endpoint->host, endpoint->port, with(ec));
        if (ec) co_return ec.message();
        if (endpoint->tls) {
            tls_.emplace(asio::ssl::context::tls_client);
            tls_->set_default_verify_paths(ec);
            // A private authority for "wss" relays (tests, private deployments), besides the system's.
            if (const char* ca = std::getenv("QUILLMERE_RELAY_CA_FILE"); ca && *ca) tls_->load_verify_file(ca, ec);
            // Without this mode a client handshake would go on even when the certificate doesn't
            // verify.
            tls_->set_verify_mode(asio::ssl::verify_peer);
            stream_.emplace(executor_, *tls_);
        } else {
            stream_.emplace(executor_);
        }
        const std::string bearer = "Bearer " + token;
        RelayStream& ws = *stream_;
        co_await ws.transport().tcp().async_connect(results, with(ec));
        if (ec) co_return ec.message();
        // tls() gives null for a plain stream, which goes straight on to the WebSocket handshake.
        if (auto* tls = ws.transport().tls()) {
            // The server name travels in the first TLS message, so it has to be set before the
            // handshake starts.
            SSL_set_tlsext_host_name(tls->native_handle(), endpoint->host.c_str());
            // Checking the chain alone would accept a valid certificate for a different host; this
            // also ties it to the host in the URL.
            tls->set_verify_callback(asio::ssl::host_name_verification(endpoint->host));
            co_await ws.transport().async_handshake(asio::ssl::stream_base::client, with(ec));
            if (ec) co_return ec.message();
        }
        // The decorator runs when the upgrade request is built, so it must be in place before
        // async_handshake. It holds its own copy of the bearer text.
        ws.socket().set_option(websocket::stream_base::decorator([bearer](websocket::request_type& req) {
            req.set(beast::http::field::authorization, bearer);
            req.set("x-quillmere-role", "client");
        }));
        ws.socket().read_message_max(relay_message_max);
        ws.socket().write_buffer_bytes(relay_buffer_bytes);
        // Beast sends text messages by default, and frames are arbitrary bytes that needn't be
        // valid UTF-8.
        ws.socket().binary(true);
        // An IPv6 host needs brackets to keep its colons apart from the port: ::1 with port 8080
        // becomes [::1]:8080.
        std::string host = endpoint->host.find(':') != std::string::npos ? "[" + endpoint->host + "]" : endpoint->host;
        co_await ws.async_handshake(host + ":" + endpoint->port, endpoint->target, with(ec));
        if (ec) co_return ec.message();
        // Pings and pongs are answered inside the stream and never arrive here.
        buffer_.clear();
        co_await ws.async_read(buffer_, with(ec));
        if (ec) co_return ws_error(ec);
        // Only a text message of exactly these five bytes opens the link; the same bytes in a
        // binary message are refused.
        if (ws.socket().got_text() && beast::buffers_to_string(buffer_.data()) == "ready") co_return std::nullopt;
        co_return "the relay said " + rendering(ws.socket().got_text(), buffer_);
    }

    asio::awaitable<std::optional<std::string>> send(Bytes bytes) override {
        if (!stream_) co_return std::string("the relay link isn't open");
        error_code e;
        co_await stream_->async_write(asio::buffer(bytes), with(e));
        if (e) co_return e.message();
        co_return std::nullopt;
    }

    // Cancelling the resolver covers a lookup still in progress, and closing the socket covers the
    // later stages. The socket is closed directly, with no WebSocket close message to wait for.
    void abort() override {
        resolver_.cancel();
        if (stream_) {
            error_code ec;
            stream_->transport().tcp().socket().close(ec);
        }
    }

protected:
    asio::awaitable<More> receive(FrameReader& reader, std::string& error) override {
        if (!stream_) co_return More::end;
        error_code e;
        // async_read appends to the buffer, so without clearing it the previous message would be
        // handed to the reader again.
        buffer_.clear();
        co_await stream_->async_read(buffer_, with(e));
        if (e == websocket::error::closed || e == asio::error::eof) co_return More::end;
        if (e) {
            error = e.message();
            co_return More::error;
        }
        // A text message from the relay ends the exchange like a close.
        if (stream_->socket().got_text()) co_return More::end;
        // A flat_buffer keeps its contents in one contiguous block, so a single span covers the
        // whole message.
        const auto data = buffer_.data();
        reader.append(std::span(static_cast<const std::uint8_t*>(data.data()), data.size()));
        co_return More::data;
    }

private:
    asio::any_io_executor executor_;
    tcp::resolver resolver_;
    // Declared before stream_ so that the context is destroyed after the stream built on it.
    std::optional<asio::ssl::context> tls_;
    std::optional<RelayStream> stream_;
    beast::flat_buffer buffer_;
};

}  // namespace

// Asks the reader before the network, because an earlier read may have brought several frames.
// Bytes beyond the returned frame stay in the reader, so pass the same one for the whole life of
// the link.
asio::awaitable<ReadOutcome> Link::record(FrameReader& reader) {
    ReadOutcome out;
    for (;;) {
        switch (reader.next(out.frame)) {
            case FrameReader::Status::frame: out.status = ReadOutcome::Status::frame; co_return out;
            case FrameReader::Status::malformed:
                out.status = ReadOutcome::Status::error;
                out.error = std::string(malformed_record);
                co_return out;
            // This leaves only the switch; the loop goes on to receive more bytes and then tries
            // the reader again.
            case FrameReader::Status::need_more: break;
        }
        std::string error;
        auto more = co_await receive(reader, error);
        if (more == More::end) {
            out.status = ReadOutcome::Status::end;
            co_return out;
        }
        if (more == More::error) {
            out.status = ReadOutcome::Status::error;
            out.error = std::move(error);
            co_return out;
        }
    }
}

std::shared_ptr<Link> tcp_link(asio::any_io_executor executor) { return std::make_shared<TcpLink>(executor); }

// The cast is unchecked, so the link must come from tcp_link. The address is held by reference and
// must outlive the returned awaitable, which starts running only when awaited.
asio::awaitable<std::optional<std::string>> connect_tcp(Link& link, const std::string& address, std::uint16_t port) {
    return static_cast<TcpLink&>(link).connect(address, port);
}

std::shared_ptr<Link> relay_link(asio::any_io_executor executor) { return std::make_shared<RelayLink>(executor); }

// The same conditions hold here: a link from relay_link, and a url and token that live until the
// await ends.
asio::awaitable<std::optional<std::string>> open_relay(Link& link, const std::string& url, const std::string& token) {
    return static_cast<RelayLink&>(link).open(url, token);
}

struct Deadline::State {
    asio::steady_timer timer;
    bool fired = false;
    explicit State(asio::any_io_executor ex) : timer(ex) {}
};

Deadline::Deadline(asio::any_io_executor executor, std::chrono::steady_clock::duration limit,
                   std::function<void()> expired)
    : state_(std::make_shared<State>(executor)) {
    state_->timer.expires_after(limit);
    // The handler owns a share of the state, so the timer and the flag remain valid even if the
    // Deadline is destroyed before the handler runs.
    state_->timer.async_wait([state = state_, expired = std::move(expired)](const error_code& ec) {
        if (ec || state->fired) return;
        // Set before the callback, so that code run by expired already sees fired() as true.
        state->fired = true;
        expired();
    });
}

Deadline::~Deadline() { state_->timer.cancel(); }

bool Deadline::fired() const { return state_->fired; }

}  // namespace quillmered::join
