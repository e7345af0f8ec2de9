#include "tests/relay/client/test_link.h"

#include <boost/beast/http.hpp>

namespace qm::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using error_code = boost::system::error_code;
using tcp = asio::ip::tcp;

relay::ServerSettings loopback_settings() {
    relay::ServerSettings s;
    s.listen_address = "127.0.0.1";
    s.port = 0;
    // Tests open many links from one address at once; these limits have tests of their own.
    s.links_per_address = 1'000'000;
    s.upgrades_per_second = 1'000'000;
    s.threads = 4;
    return s;
}

RunningRelay::RunningRelay(relay::ServerSettings settings) : server_(std::move(settings)) {
    error_ = server_.open();
    if (error_.empty()) thread_ = std::thread([this] { server_.run(); });
}

RunningRelay::~RunningRelay() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

template <typename F>
decltype(auto) TestLink::with_stream(F&& f) {
    if (tls_) return f(*tls_);
    return f(*plain_);
}

TestLink::TestLink(asio::io_context& io, asio::ssl::context* tls) : io_(io) {
    if (tls)
        tls_ = std::make_unique<Tls>(io, *tls);
    else
        plain_ = std::make_unique<Plain>(io);
    with_stream([this](auto& ws) {
        ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong) ++pongs_;
        });
    });
}

TestLink::~TestLink() = default;

template <typename Start>
error_code TestLink::wait(Start&& start, std::chrono::milliseconds limit) {
    bool done = false;
    error_code result;
    start([&](error_code ec) {
        done = true;
        result = ec;
    });
    io_.restart();
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline)
        io_.run_one_until(deadline);
    if (!done) {
        // Give up: close the socket so the operation ends, and let it finish.
        with_stream([](auto& ws) { beast::get_lowest_layer(ws).close(); });
        io_.restart();
        while (!done) io_.run_one();
        return asio::error::timed_out;
    }
    return result;
}

error_code TestLink::open(std::uint16_t port, std::string_view room, std::string_view role,
                          std::string_view path, std::string_view host) {
    return with_stream([&](auto& ws) -> error_code {
        error_code ec;
        auto address = asio::ip::make_address(std::string(host), ec);
        if (ec) address = asio::ip::make_address("127.0.0.1");
        auto& socket = beast::get_lowest_layer(ws).socket();
        socket.open(address.is_v4() ? tcp::v4() : tcp::v6(), ec);
        if (ec) return ec;
        if (receive_buffer_ > 0) socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer_), ec);
        if (!source_.empty()) socket.bind(tcp::endpoint(asio::ip::make_address(source_), 0), ec);
        if (ec) return ec;
        ec = wait([&](auto done) {
            beast::get_lowest_layer(ws).async_connect(tcp::endpoint(address, port),
                                                      [done](error_code e) { done(e); });
        }, std::chrono::seconds(5));
        if (ec) return ec;
        beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ec);
        if constexpr (!std::is_same_v<std::decay_t<decltype(ws)>, Plain>) {
            SSL_set_tlsext_host_name(ws.next_layer().native_handle(), std::string(host).c_str());
            ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(std::string(host)));
            ec = wait([&](auto done) {
                ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                [done](error_code e) { done(e); });
            }, std::chrono::seconds(5));
            if (ec) return ec;
        }
        std::string bearer = "Bearer " + std::string(room);
        std::string role_text(role);
        ws.set_option(websocket::stream_base::decorator([bearer, role_text, r = !room.empty()](websocket::request_type& req) {
            if (r) req.set(beast::http::field::authorization, bearer);
            if (!role_text.empty()) req.set("X-Quillmere-Role", role_text);
        }));
        ws.read_message_max(64u << 20);
        return wait([&](auto done) {
            ws.async_handshake(std::string(host) + ":" + std::to_string(port), std::string(path),
                               [done](error_code e) { done(e); });
        }, std::chrono::seconds(5));
    });
}

LinkMessage TestLink::read(std::chrono::milliseconds limit) {
    LinkMessage out;
    buffer_.clear();
    out.error = with_stream([&](auto& ws) {
        return wait([&](auto done) { ws.async_read(buffer_, [done](error_code e, std::size_t) { done(e); }); },
                    limit);
    });
    if (!out.error) {
        out.text = with_stream([](auto& ws) { return ws.got_text(); });
        out.data = beast::buffers_to_string(buffer_.data());
    }
    return out;
}

error_code TestLink::send(std::string_view data, bool text) {
    return with_stream([&](auto& ws) {
        ws.text(text);
        return wait([&](auto done) {
            ws.async_write(asio::buffer(data.data(), data.size()), [done](error_code e, std::size_t) { done(e); });
        }, std::chrono::seconds(10));
    });
}

error_code TestLink::ping() {
    return with_stream([&](auto& ws) {
        return wait([&](auto done) { ws.async_ping({}, [done](error_code e) { done(e); }); },
                    std::chrono::seconds(5));
    });
}

error_code TestLink::close() {
    return with_stream([&](auto& ws) {
        return wait([&](auto done) {
            ws.async_close(websocket::close_code::normal, [done](error_code e) { done(e); });
        }, std::chrono::seconds(5));
    });
}

unsigned upgrade_status(std::uint16_t port, std::string_view room, std::string_view role,
                        const std::string& extra_headers, const std::string& source) {
    return attempt_upgrade(port, room, role, extra_headers, source).status;
}

UpgradeAttempt attempt_upgrade(std::uint16_t port, std::string_view room, std::string_view role,
                               const std::string& extra_headers, const std::string& source) {
    UpgradeAttempt out;
    out.io = std::make_unique<asio::io_context>();
    out.socket = std::make_unique<tcp::socket>(*out.io);
    auto& socket = *out.socket;
    error_code ec;
    socket.open(tcp::v4(), ec);
    socket.bind(tcp::endpoint(asio::ip::make_address(source), 0), ec);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return out;
    std::string request = "GET /v1/desktop-relay HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\nAuthorization: Bearer " +
                          std::string(room) + "\r\nX-Quillmere-Role: " + std::string(role) + "\r\n" +
                          extra_headers + "\r\n";
    asio::write(socket, asio::buffer(request), ec);
    beast::flat_buffer buffer;
    beast::http::response<beast::http::string_body> response;
    beast::http::read(socket, buffer, response, ec);
    out.status = response.result_int();
    return out;
}

websocket::close_reason TestLink::reason() const {
    return tls_ ? tls_->reason() : plain_->reason();
}

}  // namespace qm::test
