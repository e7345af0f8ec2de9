#include "relay/server/handover.h"

#include <unistd.h>

#include <utility>

namespace qm::relay {

using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;

Handover::Handover(Handover&& o) noexcept
    : fd(std::exchange(o.fd, -1)), protocol(o.protocol), ssl(std::exchange(o.ssl, nullptr)) {}

Handover::~Handover() {
    if (fd >= 0) ::close(fd);
    if (ssl) SSL_free(ssl);
}

std::optional<tcp::socket> Handover::take(boost::asio::io_context& ioc) {
    tcp::socket socket(ioc);
    error_code ec;
    socket.assign(protocol, fd, ec);
    if (ec) return std::nullopt;
    fd = -1;
    return socket;
}

std::optional<Handover> release(tcp::socket& socket) {
    Handover out;
    error_code ec;
    auto local = socket.local_endpoint(ec);
    if (ec) return std::nullopt;
    out.protocol = local.protocol();
    out.fd = socket.release(ec);
    if (ec) return std::nullopt;
    return out;
}

std::optional<Handover> release(qm::transport::TransportStream& stream) {
    auto* tls = stream.tls();
    if (!tls) return release(stream.tcp().socket());
    SSL* ssl = tls->native_handle();
    // Bytes already past TLS would be lost with the old stream's buffers; a client must not
    // send before the upgrade's answer anyway.
    if (SSL_pending(ssl) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0) return std::nullopt;
    auto out = release(stream.tcp().socket());
    if (!out) return std::nullopt;
    SSL_up_ref(ssl);
    // The old stream's pair of memory BIOs goes here, on the thread that owns that stream: the
    // new stream gives the TLS state a pair of its own on the other thread, and two threads
    // tearing down the two halves of one pair at once write into each other's freed memory.
    SSL_set_bio(ssl, nullptr, nullptr);
    out->ssl = ssl;
    return out;
}

}  // namespace qm::relay
