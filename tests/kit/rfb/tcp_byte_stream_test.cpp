// The TCP byte stream against a peer on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "kit/rfb/tcp_byte_stream.h"
#include "tests/kit/rfb/rfb_test_support.h"

namespace qm::rfb {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test::hex;

// Only the calling coroutine is suspended. The io_context goes on running the other side of the
// test on the same thread, which a sleeping thread would prevent.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// A listener on a free loopback port.
struct Peer {
    tcp::acceptor acceptor;
    // Port 0 lets the system choose a free port, which port() reads back. The constructor also
    // starts listening, so a client may connect before async_accept has been reached.
    explicit Peer(asio::io_context& io) : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

TEST(TcpByteStream, ReadsExactCountsAcrossPiecesUntilThePeerEnds) {
    asio::io_context io;
    Peer peer(io);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto socket = co_await peer.acceptor.async_accept(asio::use_awaitable);
            co_await asio::async_write(socket, asio::buffer(hex("01 02 03 04")), asio::use_awaitable);
            // The gap makes it likely that the first 4 bytes arrive alone, so read(10) has to wait
            // and join them with the 6 that follow.
            co_await pause(20ms);
            co_await asio::async_write(socket, asio::buffer(hex("05 06 07 08 09 0A")), asio::use_awaitable);
            // One write carries 2 + 4 + 8 + 3 = 17 bytes for four reads, all numbers big-endian:
            // 12 34 is 0x1234, FF FF FF FE is -2 as a signed value, and the eight bytes ending in
            // 01 00 are 256.
            co_await asio::async_write(socket,
                                       asio::buffer(hex("12 34 FF FF FF FE 00 00 00 00 00 00 01 00 AA BB CC")),
                                       asio::use_awaitable);
            // Ending only the sending side lets the client see the end of the stream while the
            // socket itself stays open through the pause.
            socket.shutdown(tcp::socket::shutdown_send);
            co_await pause(200ms);
        },
        asio::detached);
    auto result = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto s = co_await TcpByteStream::connect("127.0.0.1", peer.port());
            EXPECT_EQ(s->remoteHost(), "127.0.0.1");
            EXPECT_EQ(s->remotePort(), peer.port());
            EXPECT_TRUE((co_await s->read(0)).empty());
            EXPECT_EQ(co_await s->read(10), hex("01 02 03 04 05 06 07 08 09 0A"));
            EXPECT_EQ(co_await s->u16(), 0x1234);
            EXPECT_EQ(co_await s->s32(), -2);
            EXPECT_EQ(co_await s->u64(), 256u);
            EXPECT_EQ(co_await s->read(3), hex("AA BB CC"));  // buffered bytes outlive the peer's end
            EXPECT_THROW(co_await s->read(1), ByteStreamError);
            // The second attempt shows that the failure lasts, while a read of zero bytes still
            // succeeds because it needs nothing from the peer.
            EXPECT_THROW(co_await s->read(1), ByteStreamError);
            EXPECT_TRUE((co_await s->read(0)).empty());
        },
        asio::use_future);
    // run() returns once both coroutines have finished, and only then may get() be called: on this
    // single thread it would otherwise wait forever. It also rethrows an exception that escaped
    // the client coroutine.
    io.run();
    result.get();
}

TEST(TcpByteStream, ACancelledReadFailsTheStreamForGood) {
    asio::io_context io;
    Peer peer(io);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto socket = co_await peer.acceptor.async_accept(asio::use_awaitable);
            co_await pause(100ms);
            co_await asio::async_write(socket, asio::buffer(hex("01")), asio::use_awaitable);
            co_await pause(100ms);
        },
        asio::detached);
    auto result = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto s = co_await TcpByteStream::connect("127.0.0.1", peer.port());
            // The first operation to finish cancels the other. The peer sends nothing for 100 ms,
            // so the 10 ms pause, index 1, wins and the read is cancelled while it waits.
            auto winner = co_await (s->read(1) || pause(10ms));
            EXPECT_EQ(winner.index(), 1u);
            // By the end of this wait about 160 ms have passed and the byte sent at 100 ms should
            // be there. The next read must fail all the same, because the stream does not recover
            // from a cancelled read.
            co_await pause(150ms);
            try {
                co_await s->read(1);
                ADD_FAILURE() << "read after cancel succeeded";
            } catch (const boost::system::system_error& e) {
                EXPECT_EQ(e.code(), asio::error::operation_aborted);
            }
        },
        asio::use_future);
    io.run();
    result.get();
}

TEST(TcpByteStream, WritesFromOtherThreadsKeepTheirOrderAndCloseEndsAPendingRead) {
    asio::io_context io;
    Peer peer(io);
    Bytes received;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto socket = co_await peer.acceptor.async_accept(asio::use_awaitable);
            std::uint8_t chunk[256];
            for (;;) {
                // With as_tuple the end of the connection arrives as a value and not as an
                // exception, so the bytes are stored before the loop looks at the error.
                auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
                received.insert(received.end(), chunk, chunk + n);
                if (ec) break;
            }
        },
        asio::detached);
    std::shared_ptr<TcpByteStream> stream;
    auto result = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            stream = co_await TcpByteStream::connect("127.0.0.1", peer.port());
            // The thread holds its own shared_ptr, so the stream outlives the writes whatever
            // happens to the outer variable.
            std::thread writer([s = stream] {
                for (std::uint8_t i = 0; i < 100; ++i) s->write({i});
                s->close();
                s->write({0xFF});  // after close: goes nowhere
            });
            // The peer never sends, so only close() on the other thread can end this read. While
            // it is pending the coroutine is suspended and the io_context is free to carry out the
            // writes.
            EXPECT_THROW(co_await stream->read(1), ByteStreamError);
            writer.join();
        },
        asio::use_future);
    io.run();
    result.get();
    // Exactly 100 bytes also proves that the 0xFF written after close was not sent.
    ASSERT_EQ(received.size(), 100u);
    for (std::uint8_t i = 0; i < 100; ++i) EXPECT_EQ(received[i], i);
}

TEST(TcpByteStream, ARefusedConnectionFailsAtOnce) {
    asio::io_context io;
    std::uint16_t port;
    {
        // The listener is closed at the end of this block, which leaves a port number that was
        // just valid but has nobody listening on it.
        Peer closed(io);
        port = closed.port();
    }
    auto result = asio::co_spawn(io, TcpByteStream::connect("127.0.0.1", port), asio::use_future);
    io.run();
    try {
        result.get();
        ADD_FAILURE() << "connected to a closed port";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::connection_refused);
    }
}

}  // namespace
}  // namespace qm::rfb
