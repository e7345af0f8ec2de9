#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/transport_stream/websocket_stream.h"

namespace transport_stream_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using qm::transport::TransportStream;
using qm::transport::WebSocketStream;

struct Loopback {
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    tcp::socket server{io};
};

// A write of a buffer sequence delivers every byte, in order: a few buffers (held in place), just
// past those, and more than one socket call takes.
TEST(TransportStream, WritesLongBufferSequencesWhole) {
    for (const int count : {1, 8, 9, 64, 65, 200}) {
        SCOPED_TRACE(count);
        Loopback net;
        TransportStream client(net.io.get_executor());
        net.acceptor.async_accept(net.server, [](error_code) {});
        error_code connected = asio::error::would_block;
        client.tcp().async_connect(net.acceptor.local_endpoint(), [&](error_code ec) { connected = ec; });
        net.io.run();
        ASSERT_FALSE(connected);

        std::vector<std::string> pieces;
        for (int i = 0; i < count; ++i) pieces.push_back(std::to_string(i) + ",");
        std::vector<asio::const_buffer> buffers;
        std::string expected;
        for (const auto& p : pieces) {
            buffers.push_back(asio::buffer(p));
            expected += p;
        }
        error_code written = asio::error::would_block;
        asio::async_write(client, buffers, [&](error_code ec, std::size_t) { written = ec; });
        std::string received(expected.size(), '\0');
        error_code read = asio::error::would_block;
        asio::async_read(net.server, asio::buffer(received), [&](error_code ec, std::size_t) { read = ec; });
        net.io.restart();
        net.io.run();
        EXPECT_FALSE(written);
        EXPECT_FALSE(read);
        EXPECT_EQ(received, expected);
    }
}

// A message each way over a plain WebSocket, then a close the server sees with its code.
TEST(WebSocketStream, ExchangesMessagesAndClosesCleanly) {
    Loopback net;
    websocket::stream<tcp::socket> server(net.io);
    beast::flat_buffer serverBuffer;
    std::string serverGot;
    error_code serverEnd;
    net.acceptor.async_accept(server.next_layer(), [&](error_code ec) {
        ASSERT_FALSE(ec);
        server.async_accept([&](error_code e) {
            ASSERT_FALSE(e);
            server.async_read(serverBuffer, [&](error_code e2, std::size_t) {
                ASSERT_FALSE(e2);
                serverGot = beast::buffers_to_string(serverBuffer.data());
                server.text(true);
                server.async_write(asio::buffer(std::string_view("pong")), [&](error_code e3, std::size_t) {
                    ASSERT_FALSE(e3);
                    serverBuffer.clear();
                    server.async_read(serverBuffer, [&](error_code e4, std::size_t) { serverEnd = e4; });
                });
            });
        });
    });

    WebSocketStream client(net.io.get_executor());
    beast::flat_buffer clientBuffer;
    std::string clientGot;
    bool clientText = false;
    error_code closed = asio::error::would_block;
    const auto port = std::to_string(net.acceptor.local_endpoint().port());
    client.transport().tcp().async_connect(net.acceptor.local_endpoint(), [&](error_code ec) {
        ASSERT_FALSE(ec);
        client.async_handshake("127.0.0.1:" + port, "/room", [&](error_code e) {
            ASSERT_FALSE(e);
            client.socket().binary(true);
            client.async_write(asio::buffer(std::string_view("ping")), [&](error_code e2, std::size_t) {
                ASSERT_FALSE(e2);
                client.async_read(clientBuffer, [&](error_code e3, std::size_t) {
                    ASSERT_FALSE(e3);
                    clientGot = beast::buffers_to_string(clientBuffer.data());
                    clientText = client.socket().got_text();
                    client.async_close(websocket::close_code::going_away, [&](error_code e4) { closed = e4; });
                });
            });
        });
    });
    net.io.run();
    EXPECT_EQ(serverGot, "ping");
    EXPECT_EQ(clientGot, "pong");
    EXPECT_TRUE(clientText);
    EXPECT_FALSE(closed) << closed.message();
    EXPECT_EQ(serverEnd, websocket::error::closed);
    EXPECT_EQ(server.reason().code, websocket::close_code::going_away);
}

}  // namespace transport_stream_test
