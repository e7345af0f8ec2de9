#include "daemon/join/link.h"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdlib>
#include <variant>

#include "core/offsite/room_name.h"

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

auto with(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

class TcpLink final : public Link {
public:
    explicit TcpLink(asio::any_io_executor ex) : socket_(ex) {}

    asio::awaitable<std::optional<std::string>> connect(const std::string& address, std::uint16_t port) {
        error_code ec;
        auto ip = asio::ip::make_address(address, ec);
        if (ec) co_return ec.message();
        co_await socket_.async_connect(tcp::endpoint(ip, port), with(ec));
        if (ec) co_return ec.message();
        socket_.set_option(tcp::no_delay(true), ec);  // a failure only costs latency
        co_return std::nullopt;
    }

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
        if (ec == asio::error::eof) co_return More::end;
        if (ec) {
            error = ec.message();
            co_return More::error;
        }
        if (n == 0) co_return More::end;
        reader.append(std::span(scratch_.data(), n));
        co_return More::data;
    }

private:
    tcp::socket socket_;
    std::array<std::uint8_t, read_size> scratch_{};
};

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

std::string rendering(bool text, const beast::flat_buffer& buffer) {
    const std::string data = beast::buffers_to_string(buffer.data());
    if (text) return "a text message \u201c" + data.substr(0, 200) + "\u201d";
    return "a binary message of " + std::to_string(data.size()) + " bytes";
}

std::string ws_error(const error_code& ec) {
    if (ec == websocket::error::closed || ec == asio::error::eof) return "the relay closed the connection";
    return ec.message();
}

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
            tls_->set_verify_mode(asio::ssl::verify_peer);
            stream_.emplace<TlsStream>(executor_, *tls_);
        } else {
            stream_.emplace<PlainStream>(executor_);
        }
        const std::string bearer = "Bearer " + token;
        co_return co_await std::visit(
            [&](auto& ws) -> asio::awaitable<std::optional<std::string>> {
                if constexpr (std::is_same_v<std::decay_t<decltype(ws)>, std::monostate>) {
                    co_return std::nullopt;
                } else {
                    error_code e;
                    co_await beast::get_lowest_layer(ws).async_connect(results, with(e));
                    if (e) co_return e.message();
                    if constexpr (std::is_same_v<std::decay_t<decltype(ws)>, TlsStream>) {
                        SSL_set_tlsext_host_name(ws.next_layer().native_handle(), endpoint->host.c_str());
                        ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(endpoint->host));
                        co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, with(e));
                        if (e) co_return e.message();
                    }
                    ws.set_option(websocket::stream_base::decorator([bearer](websocket::request_type& req) {
                        req.set(beast::http::field::authorization, bearer);
                        req.set("x-quillmere-role", "client");
                    }));
                    ws.read_message_max(relay_message_max);
                    ws.write_buffer_bytes(relay_buffer_bytes);
                    ws.binary(true);
                    std::string host = endpoint->host.find(':') != std::string::npos ? "[" + endpoint->host + "]"
                                                                                       : endpoint->host;
                    co_await ws.async_handshake(host + ":" + endpoint->port, endpoint->target, with(e));
                    if (e) co_return e.message();
                    // Pings and pongs are answered inside the stream and never arrive here.
                    for (;;) {
                        buffer_.clear();
                        co_await ws.async_read(buffer_, with(e));
                        if (e) co_return ws_error(e);
                        if (ws.got_text() && beast::buffers_to_string(buffer_.data()) == "ready") co_return std::nullopt;
                        co_return "the relay said " + rendering(ws.got_text(), buffer_);
                    }
                }
            },
            stream_);
    }

    asio::awaitable<std::optional<std::string>> send(Bytes bytes) override {
        co_return co_await std::visit(
            [&](auto& ws) -> asio::awaitable<std::optional<std::string>> {
                if constexpr (std::is_same_v<std::decay_t<decltype(ws)>, std::monostate>) {
                    co_return std::string("the relay link isn't open");
                } else {
                    error_code e;
                    co_await ws.async_write(asio::buffer(bytes), with(e));
                    if (e) co_return e.message();
                    co_return std::nullopt;
                }
            },
            stream_);
    }

    void abort() override {
        resolver_.cancel();
        std::visit(
            [](auto& ws) {
                if constexpr (!std::is_same_v<std::decay_t<decltype(ws)>, std::monostate>) {
                    error_code ec;
                    beast::get_lowest_layer(ws).socket().close(ec);
                }
            },
            stream_);
    }

protected:
    asio::awaitable<More> receive(FrameReader& reader, std::string& error) override {
        co_return co_await std::visit(
            [&](auto& ws) -> asio::awaitable<More> {
                if constexpr (std::is_same_v<std::decay_t<decltype(ws)>, std::monostate>) {
                    co_return More::end;
                } else {
                    error_code e;
                    buffer_.clear();
                    co_await ws.async_read(buffer_, with(e));
                    if (e == websocket::error::closed || e == asio::error::eof) co_return More::end;
                    if (e) {
                        error = e.message();
                        co_return More::error;
                    }
                    // A text message from the relay ends the exchange like a close.
                    if (ws.got_text()) co_return More::end;
                    const auto data = buffer_.data();
                    reader.append(std::span(static_cast<const std::uint8_t*>(data.data()), data.size()));
                    co_return More::data;
                }
            },
            stream_);
    }

private:
    asio::any_io_executor executor_;
    tcp::resolver resolver_;
    std::optional<asio::ssl::context> tls_;
    std::variant<std::monostate, PlainStream, TlsStream> stream_;
    beast::flat_buffer buffer_;
};

}  // namespace

asio::awaitable<ReadOutcome> Link::record(FrameReader& reader) {
    ReadOutcome out;
    for (;;) {
        switch (reader.next(out.frame)) {
            case FrameReader::Status::frame: out.status = ReadOutcome::Status::frame; co_return out;
            case FrameReader::Status::malformed:
                out.status = ReadOutcome::Status::error;
                out.error = std::string(malformed_record);
                co_return out;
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

asio::awaitable<std::optional<std::string>> connect_tcp(Link& link, const std::string& address, std::uint16_t port) {
    return static_cast<TcpLink&>(link).connect(address, port);
}

std::shared_ptr<Link> relay_link(asio::any_io_executor executor) { return std::make_shared<RelayLink>(executor); }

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
    state_->timer.async_wait([state = state_, expired = std::move(expired)](const error_code& ec) {
        if (ec || state->fired) return;
        state->fired = true;
        expired();
    });
}

Deadline::~Deadline() { state_->timer.cancel(); }

bool Deadline::fired() const { return state_->fired; }

}  // namespace quillmered::join
