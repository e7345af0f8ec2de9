/*
 * Sends HTTP/1.1 requests over one connection that is kept between calls, plain or under TLS. A
 * null stream means that there is no connection: request then opens one, passes the message
 * through exchange and drops the stream again after an error or when the server will not keep it.
 * The next call therefore reuses a live stream or starts afresh.
 */
#include "tests/relay/client/http_session.h"

#include <sstream>

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace qm::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

struct HttpSession::Impl {
    RelayAddress to;
    std::chrono::milliseconds limit;
    asio::io_context io;
    asio::ssl::context plain{asio::ssl::context::tls_client};
    // Plain connections use this type too, through next_layer(), and never shake hands; `plain`
    // only serves to construct it. Declared after io so that the socket is destroyed before its
    // io_context.
    std::unique_ptr<asio::ssl::stream<tcp::socket>> stream;
    boost::beast::flat_buffer buffer;

    // The host must be a numeric address, since no name is looked up. On failure the stream stays
    // set, so the caller has to reset it.
    bool open() {
        stream = std::make_unique<asio::ssl::stream<tcp::socket>>(io, to.tls ? *to.tls : plain);
        // Bytes left from an earlier connection would be read as the start of the next answer.
        buffer.clear();
        error_code ec;
        const auto address = asio::ip::make_address(to.host, ec);
        if (ec) return false;
        auto& socket = stream->next_layer();
        socket.open(address.is_v4() ? tcp::v4() : tcp::v6(), ec);
        if (ec) return false;
        // Port 0 lets the system pick the local port. A source address can only be chosen before
        // connecting.
        if (!to.source.empty()) socket.bind(tcp::endpoint(asio::ip::make_address(to.source), 0), ec);
        socket.set_option(tcp::no_delay(true), ec);
        // Blocking reads and writes give up after the limit.
        timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        socket.connect(tcp::endpoint(address, to.port), ec);
        if (ec) return false;
        if (to.tls) {
            // The name goes out in the handshake's first message and the callback runs during it,
            // so both are set beforehand.
            SSL_set_tlsext_host_name(stream->native_handle(), to.host.c_str());
            stream->set_verify_callback(asio::ssl::host_name_verification(to.host));
            stream->handshake(asio::ssl::stream_base::client, ec);
            if (ec) return false;
        }
        return true;
    }

    template <class Message, class Parser>
    error_code exchange(Message& message, Parser& parser) {
        error_code ec;
        if (to.tls) {
            // In one write, as the programs' own stream sends a request (one TLS record up to
            // 16 KiB), not its head and its body in records apart.
            std::ostringstream text;
            text << message;
            asio::write(*stream, asio::buffer(text.str()), ec);
            if (!ec) http::read(*stream, buffer, parser, ec);
        } else {
            http::write(stream->next_layer(), message, ec);
            if (!ec) http::read(stream->next_layer(), buffer, parser, ec);
        }
        return ec;
    }
};

HttpSession::HttpSession(RelayAddress to, std::chrono::milliseconds limit) : impl_(std::make_unique<Impl>()) {
    impl_->to = std::move(to);
    impl_->limit = limit;
}

HttpSession::~HttpSession() = default;

SessionAnswer HttpSession::request(std::string_view method, std::string_view target, std::string_view body,
                                   std::string_view content_type, const HttpHeaders& headers) {
    http::request<http::string_body> message(http::string_to_verb(method), target, 11);
    message.set(http::field::host, impl_->to.host);
    // Insert adds beside a field of the same name, whereas the set of the content type below
    // replaces one given here.
    for (const auto& [name, value] : headers) message.insert(name, value);
    message.keep_alive(true);
    if (!body.empty()) {
        message.set(http::field::content_type, content_type);
        message.body() = std::string(body);
    }
    // Needs the final body, as it derives Content-Length from it.
    message.prepare_payload();
    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool fresh = !impl_->stream;
        if (fresh) {
            // Counted before opening, so failed attempts count too; a kept connection found closed
            // takes the count from 1 to 2 within one request.
            ++connections_;
            if (!impl_->open()) {
                impl_->stream.reset();
                return {};
            }
        }
        http::response_parser<http::string_body> parser;
        parser.body_limit(64u << 20);
        const auto ec = impl_->exchange(message, parser);
        if (ec && !parser.is_header_done()) {
            impl_->stream.reset();
            // A kept connection the server had closed meanwhile: once more on a new one.
            if (!fresh) continue;
            return {};
        }
        // The status has arrived but the rest has not: the caller gets the status with an empty
        // body, and nothing is sent again.
        if (ec) {
            impl_->stream.reset();
            return {parser.get().result_int(), {}, {}, {}, false};
        }
        auto& answer = parser.get();
        SessionAnswer out{answer.result_int(), std::move(answer.body()), std::string(answer[http::field::retry_after]),
                          std::string(answer["X-Quillmere-Challenge"]), answer.keep_alive()};
        // Dropping it now spares the next request a first attempt on a connection the server is
        // closing.
        if (!out.kept) impl_->stream.reset();
        return out;
    }
    return {};
}

}  // namespace qm::test
