// How the media receivers reach the network: a datagram link with one receive handler. The
// in-process pair hands datagrams across synchronously (with an optional rule that drops every
// n-th one), so receivers can be driven without a network; the UDP transport is udp_transport.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

namespace qm::mediaplane {

class DatagramTransport {
public:
    using Handler = std::function<void(std::span<const std::uint8_t>)>;
    virtual ~DatagramTransport() = default;
    // Never reports an error; a datagram that cannot go is dropped.
    virtual void send(std::span<const std::uint8_t> datagram) = 0;
    // Replaces any earlier handler. An owner's handler captures the owner weakly.
    virtual void setReceiveHandler(Handler handler) = 0;
    virtual void close() = 0;
};

// One end of an in-process pair. Each end has its own lock; the two are never held together and
// handlers run on the sending thread outside both, so a handler may send back.
class MemoryDatagramTransport final : public DatagramTransport {
public:
    static std::pair<std::shared_ptr<MemoryDatagramTransport>, std::shared_ptr<MemoryDatagramTransport>> pair();

    // Delivered to the peer's handler before this returns, or kept in the peer's backlog while it
    // has none. Dropped when `dropEvery` selects it or the peer is gone.
    void send(std::span<const std::uint8_t> datagram) override;
    // Hands the backlog, oldest first, to the new handler before returning.
    void setReceiveHandler(Handler handler) override;
    // Removes the handler; later datagrams collect in the backlog again.
    void close() override;

    // 0 or less: drop nothing; n > 0: drop the n-th, 2n-th, ... datagram sent from this end.
    void setDropEvery(int n);
    long sent() const;

private:
    mutable std::mutex lock_;
    Handler handler_;
    std::vector<std::vector<std::uint8_t>> backlog_;
    std::weak_ptr<MemoryDatagramTransport> peer_;
    int dropEvery_ = 0;
    long sent_ = 0;
};

}  // namespace qm::mediaplane
