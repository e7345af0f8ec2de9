// A WebSocket client or server end over a TransportStream. The stream type itself (options,
// state, the close reason) is Beast's; its asynchronous operations are compiled once, in
// transport_stream.cpp, for every caller: completion handlers reach them type-erased. Not
// thread-safe, like the stream it holds.
#pragma once

#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "platform/transport_stream/transport_stream.h"

namespace qm::transport {

class WebSocketStream {
public:
    using executor_type = TransportStream::executor_type;
    using Socket = beast::websocket::stream<TransportStream>;
    using IoHandler = TransportStream::IoHandler;
    using Handler = TransportStream::Handler;

    // Over a plain connection.
    explicit WebSocketStream(executor_type executor);
    // Over a connection under TLS with the context's settings.
    WebSocketStream(executor_type executor, asio::ssl::context& context);
    // Over an open connection (after its TLS handshake, if any).
    explicit WebSocketStream(TransportStream transport);

    // The WebSocket itself: options, state, the message kind received, the close reason.
    Socket& socket() { return socket_; }
    const Socket& socket() const { return socket_; }
    TransportStream& transport() { return socket_.next_layer(); }

    // The client's upgrade request to `host` (the Host header) for `target`; both are read
    // before this returns.
    template <class Token>
    auto async_handshake(std::string_view host, std::string_view target, Token&& token) {
        return asio::async_initiate<Token, void(error_code)>(
            [this](auto handler, std::string_view h, std::string_view t) {
                executor_type executor = asio::get_associated_executor(handler, get_executor());
                handshake(h, t, Handler(std::move(handler)), std::move(executor));
            },
            token, host, target);
    }

    // The server's answer to the client's upgrade `request`, already read; the request must
    // outlive the operation.
    template <class Token>
    auto async_accept(const beast::http::request<beast::http::empty_body>& request, Token&& token) {
        return asio::async_initiate<Token, void(error_code)>(
            [this](auto handler, const beast::http::request<beast::http::empty_body>* r) {
                executor_type executor = asio::get_associated_executor(handler, get_executor());
                accept(*r, Handler(std::move(handler)), std::move(executor));
            },
            token, &request);
    }

    // One whole message into `buffer`.
    template <class Token>
    auto async_read(beast::flat_buffer& buffer, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, beast::flat_buffer* b) {
                executor_type executor = asio::get_associated_executor(handler, get_executor());
                read(*b, IoHandler(std::move(handler)), std::move(executor));
            },
            token, &buffer);
    }

    // Part of a message into `buffer`: at most `limit` more bytes, as they arrive;
    // socket().is_message_done() tells whether the message is whole.
    template <class Token>
    auto async_read_some(beast::flat_buffer& buffer, std::size_t limit, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, beast::flat_buffer* b, std::size_t l) {
                executor_type executor = asio::get_associated_executor(handler, get_executor());
                read_some(*b, l, IoHandler(std::move(handler)), std::move(executor));
            },
            token, &buffer, limit);
    }

    // One whole message, text or binary as the socket is set.
    template <class Token>
    auto async_write(asio::const_buffer data, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, asio::const_buffer d) {
                executor_type executor = asio::get_associated_executor(handler, get_executor());
                write(d, IoHandler(std::move(handler)), std::move(executor));
            },
            token, data);
    }

    // One frame of a message: its first frame (text or binary as the socket is set) or the next,
    // the last when `fin`. Control frames may go between a message's frames.
    template <class Token>
    auto async_write_some(bool fin, asio::const_buffer data, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, bool f, asio::const_buffer d) {
                executor_type executor = asio::get_associated_executor(handler, get_executor());
                write_some(f, d, IoHandler(std::move(handler)), std::move(executor));
            },
            token, fin, data);
    }

    template <class Token>
    auto async_ping(Token&& token) {
        return asio::async_initiate<Token, void(error_code)>(
            [this](auto handler) {
                executor_type executor = asio::get_associated_executor(handler, get_executor());
                ping(Handler(std::move(handler)), std::move(executor));
            },
            token);
    }

    template <class Token>
    auto async_close(beast::websocket::close_reason reason, Token&& token) {
        return asio::async_initiate<Token, void(error_code)>(
            [this](auto handler, beast::websocket::close_reason r) {
                executor_type executor = asio::get_associated_executor(handler, get_executor());
                close(r, Handler(std::move(handler)), std::move(executor));
            },
            token, reason);
    }

    executor_type get_executor() noexcept { return socket_.get_executor(); }

private:
    // Each operation completes through `executor`, the one the caller's handler had.
    void handshake(std::string_view host, std::string_view target, Handler handler, executor_type executor);
    void accept(const beast::http::request<beast::http::empty_body>& request, Handler handler,
                executor_type executor);
    void read(beast::flat_buffer& buffer, IoHandler handler, executor_type executor);
    void read_some(beast::flat_buffer& buffer, std::size_t limit, IoHandler handler, executor_type executor);
    void write(asio::const_buffer data, IoHandler handler, executor_type executor);
    void write_some(bool fin, asio::const_buffer data, IoHandler handler, executor_type executor);
    void ping(Handler handler, executor_type executor);
    void close(const beast::websocket::close_reason& reason, Handler handler, executor_type executor);

    Socket socket_;
};

}  // namespace qm::transport
