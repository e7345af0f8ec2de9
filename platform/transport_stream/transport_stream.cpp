/*
 * Carries out what the stream templates start: an operation takes a type-erased handler with its
 * caller's executor, joins the two in a Completion and hands that to Beast or Asio. A
 * TransportStream holds either a plain TCP stream or a TLS one, set by its constructor, and its
 * operations choose by testing tls_. The WebSocket operations go to Beast's stream, which calls
 * back into the TransportStream beneath it to read, write and tear down, so one WebSocket read may
 * pass through readSome several times.
 */
#include "platform/transport_stream/transport_stream.h"
#include "platform/transport_stream/websocket_stream.h"

#include <boost/beast/websocket.hpp>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace qm::transport {

namespace {

// An erased handler with the executor and cancellation slot the caller's handler had. The
// operations underneath complete and post through that executor, which they cannot through an
// erased handler's own executor type.
template <class Erased>
struct Completion {
    using executor_type = TransportStream::executor_type;
    using cancellation_slot_type = asio::cancellation_slot;
    Erased handler;
    executor_type executor;

    executor_type get_executor() const noexcept { return executor; }
    // Asio looks the slot up on the handler it is given; without this forward, a cancellation the
    // caller bound to its own handler would not reach the operation underneath.
    cancellation_slot_type get_cancellation_slot() const noexcept { return handler.get_cancellation_slot(); }
    template <class... Args>
    void operator()(Args... args) {
        // Called as an rvalue because an erased handler can be called once only and gives up its
        // state as it runs.
        std::move(handler)(std::move(args)...);
    }
};

using IoCompletion = Completion<TransportStream::IoHandler>;

// What the flat stream merges at most (Beast's own limit).
constexpr std::size_t flat_write_limit = 16 * 1024;
using DoneCompletion = Completion<TransportStream::Handler>;

}  // namespace

TransportStream::TransportStream(executor_type executor) : plain_(std::make_unique<Tcp>(std::move(executor))) {}

TransportStream::TransportStream(executor_type executor, asio::ssl::context& context)
    : tls_(std::make_unique<FlatTls>(std::move(executor), context)) {}

TransportStream::TransportStream(asio::ip::tcp::socket socket)
    : plain_(std::make_unique<Tcp>(std::move(socket))) {}

TransportStream::TransportStream(asio::ip::tcp::socket socket, asio::ssl::context& context)
    : tls_(std::make_unique<FlatTls>(Tcp(std::move(socket)), context)) {}

TransportStream::TransportStream(asio::ip::tcp::socket socket, Tls::native_handle_type handle)
    : tls_(std::make_unique<FlatTls>(Tcp(std::move(socket)), handle)) {}

// Only the two pointers move, so the Beast streams keep their heap addresses. The source is left
// with both null: it can be destroyed, but tcp() on it would dereference a null plain_.
TransportStream::TransportStream(TransportStream&&) noexcept = default;

TransportStream::~TransportStream() = default;

TransportStream::executor_type TransportStream::get_executor() noexcept { return tcp().get_executor(); }

TransportStream::Tcp& TransportStream::tcp() { return tls_ ? tls_->next_layer().next_layer() : *plain_; }

TransportStream::Tls* TransportStream::tls() { return tls_ ? &tls_->next_layer() : nullptr; }

// OpenSSL applies the expected name or address while it verifies the certificate in the handshake,
// so this has to come first; whether a mismatch ends the connection depends on the verify mode in
// force.
void TransportStream::expectServer(const std::string& host, bool isAddress) {
    if (!tls_) return;
    SSL* ssl = tls_->next_layer().native_handle();
    if (isAddress) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
        // Two separate settings: the first is sent, so that a server with several names can pick
        // its certificate; the second is what the received certificate is compared with.
        SSL_set_tlsext_host_name(ssl, host.c_str());
        SSL_set1_host(ssl, host.c_str());
    }
}

void TransportStream::readSome(BufferList<asio::mutable_buffer> buffers, IoHandler handler, executor_type executor) {
    IoCompletion done{std::move(handler), std::move(executor)};
    if (tls_)
        tls_->async_read_some(buffers, std::move(done));
    else
        plain_->async_read_some(buffers, std::move(done));
}

// 16,384 bytes still go through the flat stream, 16,385 go past it. Fewer bytes than given may be
// transferred, so the count passed to the handler tells where to go on.
void TransportStream::writeSome(BufferList<asio::const_buffer> buffers, IoHandler handler, executor_type executor) {
    IoCompletion done{std::move(handler), std::move(executor)};
    // Small writes are merged into one record by the flat stream; larger ones go to the TLS
    // stream as they are (through the flat stream, an answer of more than its 16 KiB never
    // reached the peer whole).
    if (tls_ && asio::buffer_size(buffers) <= flat_write_limit)
        tls_->async_write_some(buffers, std::move(done));
    else if (tls_)
        tls_->next_layer().async_write_some(buffers, std::move(done));
    else
        plain_->async_write_some(buffers, std::move(done));
}

void TransportStream::handshake(asio::ssl::stream_base::handshake_type type, Handler handler, executor_type executor) {
    DoneCompletion done{std::move(handler), std::move(executor)};
    if (tls_)
        tls_->next_layer().async_handshake(type, std::move(done));
    else
        asio::post(done.executor, [done = std::move(done)]() mutable { std::move(done.handler)(error_code{}); });
}

void TransportStream::teardown(beast::role_type role, Handler handler, executor_type executor) {
    using beast::websocket::async_teardown;
    DoneCompletion done{std::move(handler), std::move(executor)};
    if (tls_)
        async_teardown(role, *tls_, std::move(done));
    else
        async_teardown(role, *plain_, std::move(done));
}

// The blocking form, found by Beast through the argument's namespace. The using declaration in the
// body hides this function's own name, so the calls go to the overloads for the wrapped streams.
void teardown(beast::role_type role, TransportStream& stream, error_code& ec) {
    using beast::websocket::teardown;
    if (stream.tls_)
        teardown(role, *stream.tls_, ec);
    else
        teardown(role, *stream.plain_, ec);
}

// Beast's close_socket finds this hook by the argument's type, for example when a WebSocket's own
// timeout expires.
void beast_close_socket(TransportStream& stream) { beast::close_socket(stream.tcp()); }

WebSocketStream::WebSocketStream(executor_type executor) : socket_(std::move(executor)) {}

WebSocketStream::WebSocketStream(executor_type executor, asio::ssl::context& context)
    : socket_(std::move(executor), context) {}

WebSocketStream::WebSocketStream(TransportStream transport) : socket_(std::move(transport)) {}

void WebSocketStream::accept(const beast::http::request<beast::http::empty_body>& request, Handler handler,
                             executor_type executor) {
    socket_.async_accept(request, DoneCompletion{std::move(handler), std::move(executor)});
}

void WebSocketStream::handshake(std::string_view host, std::string_view target, Handler handler,
                                executor_type executor) {
    socket_.async_handshake(host, target, DoneCompletion{std::move(handler), std::move(executor)});
}

void WebSocketStream::read(beast::flat_buffer& buffer, IoHandler handler, executor_type executor) {
    socket_.async_read(buffer, IoCompletion{std::move(handler), std::move(executor)});
}

// A `limit` of zero does not mean "nothing": Beast then chooses a size itself.
void WebSocketStream::read_some(beast::flat_buffer& buffer, std::size_t limit, IoHandler handler,
                                executor_type executor) {
    socket_.async_read_some(buffer, limit, IoCompletion{std::move(handler), std::move(executor)});
}

void WebSocketStream::write(asio::const_buffer data, IoHandler handler, executor_type executor) {
    socket_.async_write(data, IoCompletion{std::move(handler), std::move(executor)});
}

void WebSocketStream::write_some(bool fin, asio::const_buffer data, IoHandler handler, executor_type executor) {
    socket_.async_write_some(fin, data, IoCompletion{std::move(handler), std::move(executor)});
}

// Sent with an empty payload. Beast lets a ping be pending beside a read and a write, but not
// beside another ping.
void WebSocketStream::ping(Handler handler, executor_type executor) {
    socket_.async_ping({}, DoneCompletion{std::move(handler), std::move(executor)});
}

// Beast sends the close frame, then reads and discards messages until the peer's close frame
// comes, and ends with the transport's teardown.
void WebSocketStream::close(const beast::websocket::close_reason& reason, Handler handler, executor_type executor) {
    socket_.async_close(reason, DoneCompletion{std::move(handler), std::move(executor)});
}

}  // namespace qm::transport
