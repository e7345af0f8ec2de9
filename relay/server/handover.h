// Inside the relay server: a connection's descriptor (and TLS state) on its way from one I/O
// thread to another, for an upgraded link that moves to the thread of its room.
#pragma once

#include <openssl/ssl.h>

#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/transport_stream/websocket_stream.h"

namespace qm::relay {

// Closed if never taken.
struct Handover {
    int fd = -1;
    boost::asio::ip::tcp protocol = boost::asio::ip::tcp::v4();
    SSL* ssl = nullptr;
    Handover() = default;
    Handover(Handover&& o) noexcept;
    Handover& operator=(Handover&&) = delete;
    ~Handover();
    // The socket on `ioc`'s thread; nothing when the descriptor cannot be adopted.
    std::optional<boost::asio::ip::tcp::socket> take(boost::asio::io_context& ioc);
};

// Takes the socket (and the TLS state) out of a stream so another thread's io_context can
// adopt it. Nothing may be pending on the stream.
std::optional<Handover> release(boost::asio::ip::tcp::socket& socket);
std::optional<Handover> release(qm::transport::TransportStream& stream);

}  // namespace qm::relay
