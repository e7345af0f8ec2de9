// A TCP connection, plain or under TLS, as one Asio stream type. A WebSocket (or HTTP) over it is
// compiled once for both kinds of connection, and the TCP and TLS operations underneath are
// compiled once, here, for every caller: completion handlers reach them type-erased. Like the
// streams it wraps, it is not thread-safe: one strand or thread uses it.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_stream.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>

namespace qm::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

// Up to as many buffers of a sequence as one socket call takes; an operation on more transfers
// only the first ones, which read_some and write_some may always do. The first few are held in
// place and only longer sequences take memory of their own: every pending read and write carries
// its list, and an operation that stays small is recycled by Asio's per-thread cache instead of
// being allocated and freed each time.
template <class Buffer>
class BufferList {
public:
    static constexpr std::size_t capacity = 64;
    static constexpr std::size_t in_place = 8;
    using value_type = Buffer;
    using const_iterator = const Buffer*;

    BufferList() = default;
    template <class Sequence>
    explicit BufferList(const Sequence& sequence) {
        const auto begin = asio::buffer_sequence_begin(sequence), end = asio::buffer_sequence_end(sequence);
        std::size_t count = 0;
        for (auto it = begin; it != end && count < capacity; ++it) ++count;
        if (count > in_place) more_.reserve(count);
        for (auto it = begin; it != end && count_ < count; ++it, ++count_) {
            if (count > in_place) more_.emplace_back(*it);
            else items_[count_] = Buffer(*it);
        }
    }
    const Buffer* begin() const { return count_ > in_place ? more_.data() : items_.data(); }
    const Buffer* end() const { return begin() + count_; }

private:
    std::array<Buffer, in_place> items_{};
    std::vector<Buffer> more_;
    std::size_t count_ = 0;
};

class TransportStream {
public:
    using executor_type = asio::any_io_executor;
    using Tcp = beast::tcp_stream;
    // The TLS layer, for its settings; data goes through it with small writes merged into one
    // record, as Beast's ssl_stream does.
    using Tls = asio::ssl::stream<beast::tcp_stream>;
    using IoHandler = asio::any_completion_handler<void(error_code, std::size_t)>;
    using Handler = asio::any_completion_handler<void(error_code)>;

    // A plain connection.
    explicit TransportStream(executor_type executor);
    // A connection under TLS with the context's settings.
    TransportStream(executor_type executor, asio::ssl::context& context);
    // An open connection: plain, under TLS with the context's settings (before the
    // handshake), or under the TLS state `handle` (whose reference this stream takes).
    explicit TransportStream(asio::ip::tcp::socket socket);
    TransportStream(asio::ip::tcp::socket socket, asio::ssl::context& context);
    TransportStream(asio::ip::tcp::socket socket, Tls::native_handle_type handle);
    ~TransportStream();
    TransportStream(const TransportStream&) = delete;
    TransportStream& operator=(const TransportStream&) = delete;
    // Only with nothing pending.
    TransportStream(TransportStream&&) noexcept;

    executor_type get_executor() noexcept;
    // The TCP connection underneath (connect, timeouts, options, close).
    Tcp& tcp();
    // The TLS layer, or null for a plain connection.
    Tls* tls();
    // Under TLS, before the handshake: the server's certificate must be for `host`, an IP
    // address when `isAddress`, else a name, which is also sent as the server name. Nothing on a
    // plain connection.
    void expectServer(const std::string& host, bool isAddress);

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, BufferList<asio::mutable_buffer> list) {
                executor_type executor = asio::get_associated_executor(handler, get_executor());
                readSome(std::move(list), IoHandler(std::move(handler)), std::move(executor));
            },
            token, BufferList<asio::mutable_buffer>(buffers));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, BufferList<asio::const_buffer> list) {
                executor_type executor = asio::get_associated_executor(handler, get_executor());
                writeSome(std::move(list), IoHandler(std::move(handler)), std::move(executor));
            },
            token, BufferList<asio::const_buffer>(buffers));
    }

    // The TLS client or server handshake; succeeds at once on a plain connection.
    template <class Token>
    auto async_handshake(asio::ssl::stream_base::handshake_type type, Token&& token) {
        return asio::async_initiate<Token, void(error_code)>(
            [this](auto handler, asio::ssl::stream_base::handshake_type t) {
                executor_type executor = asio::get_associated_executor(handler, get_executor());
                handshake(t, Handler(std::move(handler)), std::move(executor));
            },
            token, type);
    }

    // How a WebSocket over this stream ends the connection: the TLS shutdown where there is TLS,
    // then the TCP teardown, as for the wrapped streams themselves.
    friend void teardown(beast::role_type role, TransportStream& stream, error_code& ec);
    template <class TeardownHandler>
    friend void async_teardown(beast::role_type role, TransportStream& stream, TeardownHandler&& handler) {
        executor_type executor = asio::get_associated_executor(handler, stream.get_executor());
        stream.teardown(role, Handler(std::forward<TeardownHandler>(handler)), std::move(executor));
    }
    friend void beast_close_socket(TransportStream& stream);

private:
    // Each operation completes through `executor`, the one the caller's handler had.
    void readSome(BufferList<asio::mutable_buffer> buffers, IoHandler handler, executor_type executor);
    void writeSome(BufferList<asio::const_buffer> buffers, IoHandler handler, executor_type executor);
    void handshake(asio::ssl::stream_base::handshake_type type, Handler handler, executor_type executor);
    void teardown(beast::role_type role, Handler handler, executor_type executor);

    using FlatTls = beast::flat_stream<Tls>;
    std::unique_ptr<Tcp> plain_;
    std::unique_ptr<FlatTls> tls_;
};

}  // namespace qm::transport
