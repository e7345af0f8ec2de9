#include "kit/session_node/mesh_stream_transport.h"

#include "core/include/quillmere_net.h"
#include "kit/runtime/channel_queue.h"
#include "kit/session_node/session_node.h"

#include <algorithm>

namespace qm::mesh {

channel::TransportError MeshStreamTransport::closedError() {
    return std::make_error_code(std::errc::not_connected);
}

std::shared_ptr<MeshStreamTransport> MeshStreamTransport::make(const std::shared_ptr<SessionNode>& node,
                                                               std::int64_t id, std::array<std::uint8_t, 32> peer,
                                                               bool connected) {
    auto transport = std::make_shared<MeshStreamTransport>(Token{}, node, id, peer, connected);
    node->registerStream(id, transport);
    return transport;
}

MeshStreamTransport::MeshStreamTransport(Token, std::weak_ptr<SessionNode> node, std::int64_t id,
                                         std::array<std::uint8_t, 32> peer, bool connected)
    : node_(std::move(node)), id_(id), peer_(peer), connected_(connected), readBuffer_(readChunk) {}

void MeshStreamTransport::start(std::shared_ptr<channel::ChannelQueue> queue, StateHandler onState) {
    {
        std::lock_guard g(lock_);
        queue_ = queue;
        onState_ = onState;
        connected_ = true;
    }
    if (queue && onState) queue->post([onState] { onState(channel::TransportState::ready()); });
    pumpRead();
}

void MeshStreamTransport::send(Bytes bytes, SendCompletion completion) {
    std::shared_ptr<channel::ChannelQueue> queue;
    bool refused = false;
    {
        std::lock_guard g(lock_);
        queue = queue_;
        // Nothing to write would wait for a write pass that never takes anything.
        if (bytes.empty() || finished_) refused = true;
        else outbox_.push_back(Pending{std::make_shared<const Bytes>(std::move(bytes)), 0, std::move(completion)});
    }
    if (refused) {
        const bool closed = !bytes.empty();
        auto done = [completion = std::move(completion), closed] {
            if (completion) completion(closed ? std::optional(closedError()) : std::nullopt);
        };
        if (queue) queue->post(std::move(done));
        else done();
        return;
    }
    pumpWrite();
}

void MeshStreamTransport::receive(ReceiveCompletion completion) {
    bool hasQueue = false, held = false;
    {
        std::lock_guard g(lock_);
        reader_ = std::move(completion);
        hasQueue = queue_ != nullptr;
        held = heldBack_;
    }
    if (!hasQueue) return;
    if (held) pumpRead();
    else deliverRead();
}

void MeshStreamTransport::cancel() {
    std::deque<Pending> taken;
    StateHandler onState;
    std::shared_ptr<channel::ChannelQueue> queue;
    bool first = false;
    {
        std::lock_guard g(lock_);
        if (!finished_) {
            finished_ = true;
            first = true;
            taken.swap(outbox_);
            onState = onState_;
        }
        queue = queue_;
    }
    if (auto node = node_.lock()) {
        node->unregisterStream(id_);
        qm_stream_close(node->handle(), id_);
    }
    for (auto& pending : taken) {
        if (pending.completion) pending.completion(closedError());
    }
    if (first && onState && queue) queue->post([onState] { onState(channel::TransportState::cancelled()); });
}

bool MeshStreamTransport::sendDatagram(std::span<const std::uint8_t> datagram) {
    auto node = node_.lock();
    return node && node->sendDatagram(datagram, peer_);
}

std::size_t MeshStreamTransport::unsentBelow() const { return heldBelow(false); }

std::size_t MeshStreamTransport::unacknowledgedBelow() const { return heldBelow(true); }

std::size_t MeshStreamTransport::heldBelow(bool inFlightToo) const {
    auto node = node_.lock();
    if (!node) return 0;
    // The part of the send in progress that the core already took is still that sender's own.
    std::size_t writing = 0;
    {
        std::lock_guard g(lock_);
        if (finished_) return 0;
        if (!outbox_.empty()) writing = outbox_.front().offset;
    }
    const std::int64_t held = inFlightToo ? qm_stream_unsent(node->handle(), id_) : qm_stream_not_sent(node->handle(), id_);
    return held > 0 && std::size_t(held) > writing ? std::size_t(held) - writing : 0;
}

void MeshStreamTransport::handleStreamFlags(std::uint32_t flags) {
    if (flags & 4) {
        std::lock_guard g(lock_);
        connected_ = true;
    }
    if (flags & (2 | 4)) pumpWrite();
    if (flags & 1) pumpRead();
    if (flags & 8) pumpRead();
}

void MeshStreamTransport::finishByItself() {
    std::deque<Pending> taken;
    std::shared_ptr<channel::ChannelQueue> queue;
    {
        std::lock_guard g(lock_);
        finished_ = true;
        taken.swap(outbox_);
        queue = queue_;
    }
    if (taken.empty()) return;
    auto fail = [taken = std::move(taken)]() mutable {
        for (auto& pending : taken) {
            if (pending.completion) pending.completion(closedError());
        }
    };
    if (queue) queue->post(std::move(fail));
    else fail();
}

void MeshStreamTransport::pumpRead() {
    auto node = node_.lock();
    if (!node) {
        finishByItself();
        deliverRead();
        return;
    }
    std::lock_guard pass(readLock_);
    for (;;) {
        std::size_t buffered = 0;
        {
            std::lock_guard g(lock_);
            buffered = inbox_.size();
            heldBack_ = buffered >= readAheadLimit;
            if (heldBack_) break;
        }
        const std::size_t want = std::min(readAheadLimit - buffered, readBuffer_.size());
        const std::int64_t n = qm_stream_read(node->handle(), id_, readBuffer_.data(), want);
        if (n > 0) {
            std::lock_guard g(lock_);
            inbox_.insert(inbox_.end(), readBuffer_.begin(), readBuffer_.begin() + n);
            continue;
        }
        if (n == -2 || n == -3) finishByItself();
        break;
    }
    deliverRead();
}

void MeshStreamTransport::deliverRead() {
    ReceiveCompletion reader;
    std::shared_ptr<channel::ChannelQueue> queue;
    Bytes bytes;
    bool end = false;
    {
        std::lock_guard g(lock_);
        if (!reader_ || !queue_ || (inbox_.empty() && !finished_)) return;
        reader = std::move(reader_);
        reader_ = nullptr;
        bytes.swap(inbox_);
        end = finished_ && bytes.empty();
        queue = queue_;
    }
    queue->post([reader = std::move(reader), bytes = std::move(bytes), end]() mutable {
        reader(bytes.empty() ? std::nullopt : std::optional<Bytes>(std::move(bytes)), end, std::nullopt);
    });
}

void MeshStreamTransport::pumpWrite() {
    auto node = node_.lock();
    if (!node) return;
    std::lock_guard pass(writeLock_);
    std::unique_lock g(lock_);
    while (connected_ && !finished_ && !outbox_.empty()) {
        // Only this pass removes the head or moves its offset (under writeLock_); cancel may take
        // the outbox meanwhile, hence the bytes are held here too.
        const auto bytes = outbox_.front().bytes;
        const std::uint8_t* data = bytes->data() + outbox_.front().offset;
        std::size_t length = bytes->size() - outbox_.front().offset;
        g.unlock();
        const std::int64_t waiting = qm_stream_not_sent(node->handle(), id_);
        if (waiting >= unsentLimit) {
            scheduleWriteRetry(unsentRetryDelay);
            return;
        }
        if (waiting >= 0) length = std::min(length, std::size_t(unsentLimit - waiting));
        const std::int64_t n = qm_stream_write(node->handle(), id_, data, length);
        g.lock();
        if (outbox_.empty() || finished_) break;
        if (n >= 1) {
            Pending& now = outbox_.front();
            now.offset += std::size_t(n);
            if (now.offset >= now.bytes->size()) {
                auto completion = std::move(now.completion);
                outbox_.pop_front();
                auto queue = queue_;
                g.unlock();
                if (completion && queue) queue->post([completion = std::move(completion)] { completion(std::nullopt); });
                g.lock();
            }
            continue;
        }
        if (n == -2 || n == -3) {
            auto completion = std::move(outbox_.front().completion);
            outbox_.pop_front();
            auto queue = queue_;
            g.unlock();
            if (completion && queue) queue->post([completion = std::move(completion)] { completion(closedError()); });
            g.lock();
            continue;
        }
        g.unlock();
        scheduleWriteRetry();
        return;
    }
}

void MeshStreamTransport::scheduleWriteRetry(std::chrono::milliseconds delay) {
    std::shared_ptr<channel::ChannelQueue> queue;
    {
        std::lock_guard g(lock_);
        if (retryPending_ || finished_ || !queue_) return;
        retryPending_ = true;
        queue = queue_;
    }
    std::weak_ptr<MeshStreamTransport> weak = weak_from_this();
    queue->postAfter(delay, [weak] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard g(self->lock_);
            self->retryPending_ = false;
        }
        self->pumpWrite();
        self->pumpRead();
    });
}

}  // namespace qm::mesh
