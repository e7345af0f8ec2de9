/*
 * Runs a relay server on a background thread and drives WebSocket and HTTP clients against it as
 * blocking calls. A link starts each network operation asynchronously and hands it to one shared
 * wait routine, which runs the test's io_context until the operation ends or its limit passes.
 * Receive buffer size and source address must be set before the link opens, because they are
 * applied while its socket is being connected. The raw upgrade and plain HTTP helpers use an
 * io_context of their own and synchronous calls, so they have no time limit.
 */
#include "tests/relay/client/test_link.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/transport_stream/websocket_stream.h"

namespace qm::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using error_code = boost::system::error_code;
using tcp = asio::ip::tcp;

relay::ServerSettings loopback_settings() {
    relay::ServerSettings s;
    s.listen_address = "127.0.0.1";
    // Port 0 lets the kernel pick a free port, so relays in parallel tests don't collide; the
    // chosen one is read through port().
    s.port = 0;
    // Tests open many links from one address at once; these limits have tests of their own.
    s.links_per_address = 1'000'000;
    s.upgrades_per_second = 1'000'000;
    s.threads = 4;
    return s;
}

// Opening happens on the caller's thread, so the port and any error are settled when the
// constructor returns. The serving thread starts only if opening succeeded.
RunningRelay::RunningRelay(relay::ServerSettings settings) : server_(std::move(settings)) {
    error_ = server_.open();
    if (error_.empty()) thread_ = std::thread([this] { server_.run(); });
}

// The stop has to come before the join, which waits for run() to return. After a failed open there
// is no thread to join.
RunningRelay::~RunningRelay() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

struct TestLink::Impl {
    using Stream = transport::WebSocketStream;

    explicit Impl(asio::io_context& context) : io(context) {}

    // Starts an operation and runs the test's io_context until it ends or `limit` passes.
    template <typename Start>
    error_code wait(Start&& start, std::chrono::milliseconds limit) {
        bool done = false;
        error_code result;
        // This callback writes to locals of wait() by reference, so wait() must not return before
        // it has run, even after a timeout.
        start([&](error_code ec) {
            done = true;
            result = ec;
        });
        // An io_context that ran out of work stays stopped and would run nothing more until
        // restarted. Handlers of other links on the same context may also run in the loop below.
        io.restart();
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done && std::chrono::steady_clock::now() < deadline)
            io.run_one_until(deadline);
        if (!done) {
            // Give up: close the socket so the operation ends, and let it finish.
            ws->transport().tcp().close();
            io.restart();
            while (!done) io.run_one();
            // The socket is closed by now, so a link that timed out once can't be used again, not
            // even after a read with a short limit.
            return asio::error::timed_out;
        }
        return result;
    }

    asio::io_context& io;
    std::unique_ptr<Stream> ws;
    beast::flat_buffer buffer;
    int pongs = 0;
    // 0 leaves the system's default size.
    int receive_buffer = 0;
    std::string source;
};

TestLink::TestLink(asio::io_context& io, asio::ssl::context* tls) : impl_(std::make_unique<Impl>(io)) {
    if (tls)
        impl_->ws = std::make_unique<Impl::Stream>(io.get_executor(), *tls);
    else
        impl_->ws = std::make_unique<Impl::Stream>(io.get_executor());
    // Beast calls this only while a read is in progress, so the count moves during read(), not
    // when a pong reaches the socket. The raw pointer stays valid because Impl owns the stream
    // that holds the callback.
    impl_->ws->socket().control_callback([impl = impl_.get()](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong) ++impl->pongs;
    });
}

TestLink::~TestLink() = default;

void TestLink::set_receive_buffer(int bytes) { impl_->receive_buffer = bytes; }

void TestLink::set_source(std::string address) { impl_->source = std::move(address); }

int TestLink::pongs() const { return impl_->pongs; }

error_code TestLink::open(std::uint16_t port, std::string_view room, std::string_view role,
                          std::string_view path, std::string_view host) {
    auto& ws = *impl_->ws;
    error_code ec;
    auto address = asio::ip::make_address(std::string(host), ec);
    if (ec) address = asio::ip::make_address("127.0.0.1");
    auto& socket = ws.transport().tcp().socket();
    socket.open(address.is_v4() ? tcp::v4() : tcp::v6(), ec);
    if (ec) return ec;
    // TCP settles its window scaling while connecting, so the size has to be set before that.
    if (impl_->receive_buffer > 0)
        socket.set_option(asio::socket_base::receive_buffer_size(impl_->receive_buffer), ec);
    if (!impl_->source.empty()) socket.bind(tcp::endpoint(asio::ip::make_address(impl_->source), 0), ec);
    if (ec) return ec;
    ec = impl_->wait([&](auto done) {
        ws.transport().tcp().async_connect(tcp::endpoint(address, port), [done](error_code e) { done(e); });
    }, std::chrono::seconds(5));
    if (ec) return ec;
    socket.set_option(tcp::no_delay(true), ec);
    // Null on a plain link. The server name travels in the first handshake message, so both it and
    // the name check are set before the handshake starts.
    if (auto* tls = ws.transport().tls()) {
        SSL_set_tlsext_host_name(tls->native_handle(), std::string(host).c_str());
        tls->set_verify_callback(asio::ssl::host_name_verification(std::string(host)));
        ec = impl_->wait([&](auto done) {
            ws.transport().async_handshake(asio::ssl::stream_base::client, [done](error_code e) { done(e); });
        }, std::chrono::seconds(5));
        if (ec) return ec;
    }
    std::string bearer = "Bearer " + std::string(room);
    std::string role_text(role);
    // The stream keeps this decorator after open() returns, so it holds its own copies of the
    // header values instead of views.
    ws.socket().set_option(websocket::stream_base::decorator([bearer, role_text, r = !room.empty()](websocket::request_type& req) {
        if (r) req.set(beast::http::field::authorization, bearer);
        if (!role_text.empty()) req.set("X-Quillmere-Role", role_text);
    }));
    ws.socket().read_message_max(64u << 20);
    return impl_->wait([&](auto done) {
        ws.async_handshake(std::string(host) + ":" + std::to_string(port), std::string(path),
                           [done](error_code e) { done(e); });
    }, std::chrono::seconds(5));
}

LinkMessage TestLink::read(std::chrono::milliseconds limit) {
    LinkMessage out;
    auto& buffer = impl_->buffer;
    auto& ws = *impl_->ws;
    // The buffer is emptied first because reads append to it; otherwise the previous message would
    // precede this one.
    buffer.clear();
    out.error = impl_->wait([&](auto done) { ws.async_read(buffer, [done](error_code e, std::size_t) { done(e); }); },
                            limit);
    if (!out.error) {
        out.text = ws.socket().got_text();
        out.data = beast::buffers_to_string(buffer.data());
    }
    return out;
}

error_code TestLink::send(std::string_view data, bool text) {
    auto& ws = *impl_->ws;
    ws.socket().text(text);
    return impl_->wait([&](auto done) {
        ws.async_write(asio::buffer(data.data(), data.size()), [done](error_code e, std::size_t) { done(e); });
    }, std::chrono::seconds(10));
}

// The text flag counts only on a message's first frame. For example, "ab" with fin false, then
// "cd" with fin true, arrive as one message "abcd".
error_code TestLink::send_piece(std::string_view data, bool fin, bool text) {
    auto& ws = *impl_->ws;
    ws.socket().text(text);
    return impl_->wait([&](auto done) {
        ws.async_write_some(fin, asio::buffer(data.data(), data.size()), [done](error_code e, std::size_t) { done(e); });
    }, std::chrono::seconds(10));
}

// Waits only until the ping is written. Its pong is counted by a later read().
error_code TestLink::ping() {
    return impl_->wait([&](auto done) { impl_->ws->async_ping([done](error_code e) { done(e); }); },
                       std::chrono::seconds(5));
}

error_code TestLink::close() {
    return impl_->wait([&](auto done) {
        impl_->ws->async_close(websocket::close_code::normal, [done](error_code e) { done(e); });
    }, std::chrono::seconds(5));
}

// Closing the TCP socket directly skips the TLS shutdown too. Errors are ignored, so a second call
// does no harm.
void TestLink::drop() {
    error_code ignored;
    impl_->ws->transport().tcp().socket().close(ignored);
}

// With 1000 bytes written, 600 sent and 200 of those acknowledged, this gives 400 and
// unacknowledged() gives 800. Both give -1 when the query fails, as after drop(). On TLS links the
// bytes are encrypted ones.
int TestLink::unsent() const {
    int unsent = 0;
    return ::ioctl(impl_->ws->transport().tcp().socket().native_handle(), SIOCOUTQNSD, &unsent) == 0 ? unsent : -1;
}

int TestLink::unacknowledged() const {
    int held = 0;
    return ::ioctl(impl_->ws->transport().tcp().socket().native_handle(), SIOCOUTQ, &held) == 0 ? held : -1;
}

unsigned upgrade_status(std::uint16_t port, std::string_view room, std::string_view role,
                        const std::string& extra_headers, const std::string& source) {
    // The temporary result holds the only reference to the connection, so the socket closes as
    // this returns.
    return attempt_upgrade(port, room, role, extra_headers, source).status;
}

UpgradeAttempt attempt_upgrade(std::uint16_t port, std::string_view room, std::string_view role,
                               const std::string& extra_headers, const std::string& source) {
    // The socket and its context, kept open for as long as the caller holds the result.
    struct Connection {
        // Declared before the socket, so it is destroyed after the socket that uses it.
        asio::io_context io;
        tcp::socket socket{io};
    };
    UpgradeAttempt out;
    auto connection = std::make_shared<Connection>();
    out.connection = connection;
    auto& socket = connection->socket;
    error_code ec;
    socket.open(tcp::v4(), ec);
    socket.bind(tcp::endpoint(asio::ip::make_address(source), 0), ec);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return out;
    // The last line break ends the header block, so every extra header must bring its own.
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

HttpAnswer http_request(std::uint16_t port, std::string_view method, std::string_view target,
                        const HttpHeaders& headers, std::string_view body, const std::string& source) {
    return http_request(RelayAddress{port, "127.0.0.1", nullptr, source}, method, target, headers, body);
}

HttpAnswer http_request(const RelayAddress& to, std::string_view method, std::string_view target,
                        const HttpHeaders& headers, std::string_view body) {
    asio::io_context io;
    error_code ec;
    // Unlike TestLink::open(), this takes only an IP address as host; a name gives status 0.
    const auto address = asio::ip::make_address(to.host, ec);
    if (ec) return {};
    asio::ssl::context plain(asio::ssl::context::tls_client);
    // The TLS stream is built even for plain requests, which then bypass it and use the socket
    // beneath; the local context only satisfies its constructor.
    asio::ssl::stream<tcp::socket> stream(io, to.tls ? *to.tls : plain);
    auto& socket = stream.next_layer();
    socket.open(address.is_v4() ? tcp::v4() : tcp::v6(), ec);
    if (!to.source.empty()) socket.bind(tcp::endpoint(asio::ip::make_address(to.source), 0), ec);
    socket.connect(tcp::endpoint(address, to.port), ec);
    if (ec) return {};
    if (to.tls) {
        SSL_set_tlsext_host_name(stream.native_handle(), to.host.c_str());
        stream.set_verify_callback(asio::ssl::host_name_verification(to.host));
        stream.handshake(asio::ssl::stream_base::client, ec);
        if (ec) return {};
    }
    beast::http::request<beast::http::string_body> request(beast::http::string_to_verb(method), target, 11);
    // A method Beast has no constant for is sent as the caller spelled it.
    if (request.method() == beast::http::verb::unknown) request.method_string(method);
    request.set(beast::http::field::host, to.host);
    // Set after Host, so the caller can replace it. A name given twice keeps its last value.
    for (const auto& [name, value] : headers) request.set(name, value);
    if (!body.empty()) {
        if (request[beast::http::field::content_type].empty())
            request.set(beast::http::field::content_type, "application/octet-stream");
        request.body() = std::string(body);
    }
    // Derives Content-Length from the body, so it must follow the body's assignment.
    request.prepare_payload();
    beast::flat_buffer buffer;
    beast::http::response_parser<beast::http::string_body> parser;
    parser.body_limit(64u << 20);
    auto exchange = [&](auto& connection) {
        beast::http::write(connection, request, ec);
        if (!ec) beast::http::read(connection, buffer, parser, ec);
    };
    if (to.tls) exchange(stream);
    else exchange(socket);
    // An answer cut off after its header still counts: if 40 of 100 body bytes came, the caller
    // gets the real status and those 40 bytes.
    if (ec && !parser.is_header_done()) return {};
    return {parser.get().result_int(), parser.get().body()};
}

// Copies the text, so the result may outlive the link. The code stays 0 until a close frame has
// been read.
LinkCloseReason TestLink::reason() const {
    const auto& got = impl_->ws->socket().reason();
    return {got.code, std::string(got.reason.data(), got.reason.size())};
}

}  // namespace qm::test
