/*
 * Joins two in-process endpoints so that a datagram sent on one reaches the other's handler on the
 * sender's thread, or waits in the other's backlog until a handler is set. Each endpoint's mutex
 * guards its own handler, backlog and counters. Handlers run with neither mutex held, so a handler
 * may itself send.
 */
#include "kit/media_plane/datagram_transport.h"

namespace qm::mediaplane {

std::pair<std::shared_ptr<MemoryDatagramTransport>, std::shared_ptr<MemoryDatagramTransport>>
MemoryDatagramTransport::pair() {
    auto a = std::make_shared<MemoryDatagramTransport>();
    auto b = std::make_shared<MemoryDatagramTransport>();
    a->peer_ = b;
    b->peer_ = a;
    return {a, b};
}

void MemoryDatagramTransport::send(std::span<const std::uint8_t> datagram) {
    std::weak_ptr<MemoryDatagramTransport> peerRef;
    {
        std::lock_guard guard(lock_);
        ++sent_;
        // A dropped datagram still counts: with dropEvery_ at 3, calls 3, 6 and 9 are lost and
        // sent() reports 9.
        if (dropEvery_ > 0 && sent_ % dropEvery_ == 0) return;
        peerRef = peer_;
    }
    auto peer = peerRef.lock();
    if (!peer) return;
    Handler handler;
    {
        std::lock_guard guard(peer->lock_);
        if (peer->handler_)
            handler = peer->handler_;
        else
            peer->backlog_.emplace_back(datagram.begin(), datagram.end());
    }
    if (handler) handler(datagram);
}

void MemoryDatagramTransport::setReceiveHandler(Handler handler) {
    std::vector<std::vector<std::uint8_t>> waiting;
    {
        std::lock_guard guard(lock_);
        handler_ = handler;
        waiting.swap(backlog_);
    }
    if (handler)
        for (const auto& d : waiting) handler(d);
}

void MemoryDatagramTransport::close() {
    std::lock_guard guard(lock_);
    handler_ = nullptr;
}

void MemoryDatagramTransport::setDropEvery(int n) {
    std::lock_guard guard(lock_);
    dropEvery_ = n;
}

long MemoryDatagramTransport::sent() const {
    std::lock_guard guard(lock_);
    return sent_;
}

}  // namespace qm::mediaplane
