/*
 * Serves one TLS WebSocket client on a background thread. The constructor listens before starting
 * that thread, so port() is valid and a client can connect as soon as the object exists. The
 * thread accepts, shakes hands, records the upgrade request, answers it, sends the messages and
 * reads on, quitting at the first error. It shares with the test's thread the promise behind
 * request() and the descriptor through which the destructor and resetConnection() wake it.
 */
#include "tests/kit/relay/fake_relay.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <strings.h>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace qm::test {

namespace {

bool same_header_name(std::string_view a, std::string_view b) {
    // The views need not end in a zero byte, so equal lengths are checked first and bound what
    // strncasecmp reads.
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string FakeRelay::Request::operator[](std::string_view name) const {
    for (const auto& [key, value] : headers_)
        if (same_header_name(key, name)) return value;
    return {};
}

std::size_t FakeRelay::Request::count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& header : headers_) n += same_header_name(header.first, name) ? 1 : 0;
    return n;
}

struct FakeRelay::Impl {
    using tcp = boost::asio::ip::tcp;
    boost::asio::io_context io;
    boost::asio::ssl::context tls{boost::asio::ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    // Set by the thread after accept and read by the test's thread, hence atomic; -1 means no
    // client was accepted yet.
    std::atomic<int> socket_fd{-1};
    std::promise<Request> request;
    std::thread thread;
};

FakeRelay::FakeRelay(const TestPki& pki, std::vector<Say> messages) : impl_(std::make_unique<Impl>()) {
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    using tcp = Impl::tcp;
    auto& self = *impl_;
    self.tls.use_certificate_chain_file(pki.cert_file);
    self.tls.use_private_key_file(pki.key_file, asio::ssl::context::pem);
    self.acceptor.open(tcp::v4());
    self.acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    self.acceptor.listen();
    self.thread = std::thread([&self, messages = std::move(messages)] {
        boost::system::error_code ec;
        tcp::socket socket(self.io);
        self.acceptor.accept(socket, ec);
        if (ec) return;
        self.socket_fd = socket.native_handle();
        beast::websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(socket), self.tls);
        ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
        if (ec) return;
        beast::flat_buffer buffer;
        beast::http::request<beast::http::string_body> request;
        // Read here rather than by the WebSocket stream so that the headers can be recorded;
        // ws.accept then answers from this parsed request.
        beast::http::read(ws.next_layer(), buffer, request, ec);
        if (ec) return;
        std::vector<std::pair<std::string, std::string>> headers;
        for (const auto& field : request)
            headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        self.request.set_value(Request(std::string(request.target()), std::move(headers)));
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

// Shutting the sockets down makes a blocked accept, handshake or read return, so the join can
// finish. After resetConnection() the thread is no longer joinable.
FakeRelay::~FakeRelay() {
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    if (int fd = impl_->socket_fd; fd >= 0) ::shutdown(fd, SHUT_RDWR);
    if (impl_->thread.joinable()) impl_->thread.join();
}

void FakeRelay::resetConnection() {
    const int fd = impl_->socket_fd;
    ASSERT_GE(fd, 0) << "no connection to reset";
    // Closed with no lingering, the socket goes with a reset once the thread lets go of it.
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::shutdown(fd, SHUT_RD);
    // The read loop ends, the lambda's stream is destroyed and its socket closed, so the reset is
    // out when join returns. A thread joins once, so call this once per relay.
    impl_->thread.join();
}

std::uint16_t FakeRelay::port() const { return impl_->acceptor.local_endpoint().port(); }

// A promise gives out its future only once, so call this at most once per relay.
FakeRelay::Request FakeRelay::request() {
    auto future = impl_->request.get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return future.get();
}

}  // namespace qm::test
