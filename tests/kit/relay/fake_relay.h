// A one-connection TLS WebSocket server standing in for the relay: it says the chosen messages
// first, records the upgrade request and then reads until the client goes. Runs on a thread of
// its own; construct and destroy it on the test's thread.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "tests/relay/support/test_pki.h"

namespace qm::test {

class FakeRelay {
public:
    struct Say {
        std::string data;
        bool binary = false;
    };

    FakeRelay(const TestPki& pki, std::optional<std::string> first, bool binary)
        : FakeRelay(pki, first ? std::vector<Say>{Say{*first, binary}} : std::vector<Say>{}) {}

    FakeRelay(const TestPki& pki, std::vector<Say> messages) {
        namespace asio = boost::asio;
        namespace beast = boost::beast;
        tls_.use_certificate_chain_file(pki.cert_file);
        tls_.use_private_key_file(pki.key_file, asio::ssl::context::pem);
        acceptor_.open(tcp::v4());
        acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        acceptor_.listen();
        thread_ = std::thread([this, messages = std::move(messages)] {
            boost::system::error_code ec;
            tcp::socket socket(io_);
            acceptor_.accept(socket, ec);
            if (ec) return;
            socket_fd_ = socket.native_handle();
            beast::websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(socket), tls_);
            ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
            if (ec) return;
            beast::flat_buffer buffer;
            beast::http::request<beast::http::string_body> request;
            beast::http::read(ws.next_layer(), buffer, request, ec);
            if (ec) return;
            request_.set_value(request);
            ws.accept(request, ec);
            if (ec) return;
            for (const auto& say : messages) {
                ws.binary(say.binary);
                ws.write(asio::buffer(say.data), ec);
                if (ec) return;
            }
            while (!ec) ws.read(buffer, ec);
        });
    }
    ~FakeRelay() {
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        if (int fd = socket_fd_; fd >= 0) ::shutdown(fd, SHUT_RDWR);
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    boost::beast::http::request<boost::beast::http::string_body> request() {
        auto future = request_.get_future();
        EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        return future.get();
    }

private:
    using tcp = boost::asio::ip::tcp;
    boost::asio::io_context io_;
    boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
    tcp::acceptor acceptor_{io_};
    std::atomic<int> socket_fd_{-1};
    std::promise<boost::beast::http::request<boost::beast::http::string_body>> request_;
    std::thread thread_;
};

}  // namespace qm::test
