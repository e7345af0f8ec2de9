// A channel transport over one user-space TCP stream of a SessionNode: a secure channel or a
// service relay runs over a mesh stream as it runs over a TCP connection. Reading stops while
// 1 MiB waits unread; a write the core cannot take yet is retried every 20 ms on the queue.
//
// Threads: the user's calls run their first read or write pass on the caller's thread, the
// core's stream flags run passes on the engine thread, retries on the transport's queue. One
// write pass and one read pass at a time (writeLock_, readLock_, never held together); lock_ is
// taken for short steps inside them and never while the core or a handler is called.
#pragma once

#include "kit/channel/channel_transport.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace qm::mesh {

class SessionNode;

class MeshStreamTransport final : public channel::ChannelTransport,
                                  public std::enable_shared_from_this<MeshStreamTransport> {
    struct Token {};

public:
    static constexpr std::size_t readAheadLimit = 1u << 20;
    static constexpr std::size_t readChunk = 65536;
    static constexpr std::chrono::milliseconds retryDelay{20};
    // Bytes the core may hold that it has not sent yet, as TcpTransport's kernel socket: what is
    // beyond waits in this transport's outbox, where the channel counts it, so that a slow road's
    // video backlog is seen (its rate lowered, its late pictures skipped) instead of waiting in
    // the stream's megabyte of send queue. Looked at again after `unsentRetryDelay`.
    static constexpr std::int64_t unsentLimit = 128 * 1024;
    static constexpr std::chrono::milliseconds unsentRetryDelay{4};

    // Made by SessionNode::accept (connected) and SessionNode::connect (not yet connected).
    static std::shared_ptr<MeshStreamTransport> make(const std::shared_ptr<SessionNode>& node, std::int64_t id,
                                                     std::array<std::uint8_t, 32> peer, bool connected);
    MeshStreamTransport(Token, std::weak_ptr<SessionNode> node, std::int64_t id, std::array<std::uint8_t, 32> peer,
                        bool connected);

    void start(std::shared_ptr<channel::ChannelQueue> queue, StateHandler onState) override;
    // An empty send completes at once; a send after the stream ended fails with `closed`.
    void send(Bytes bytes, SendCompletion completion) override;
    void receive(ReceiveCompletion completion) override;
    void cancel() override;
    std::optional<std::string> remoteHost() const override { return std::nullopt; }
    bool isWaiting() const override { return false; }
    bool sendDatagram(std::span<const std::uint8_t> datagram) override;
    bool supportsDatagrams() const override { return true; }
    // What the core holds of this stream's completed sends and has not sent yet / has not had
    // acknowledged yet.
    std::size_t unsentBelow() const override;
    std::size_t unacknowledgedBelow() const override;

    const std::array<std::uint8_t, 32>& peer() const { return peer_; }
    std::int64_t id() const { return id_; }

    // The error a send gets when its bytes cannot be sent.
    static channel::TransportError closedError();

    // The core's flags for this stream (1 readable, 2 writable, 4 connected, 8 closed).
    void handleStreamFlags(std::uint32_t flags);

private:
    void pumpRead();
    void pumpWrite();
    std::size_t heldBelow(bool inFlightToo) const;
    void deliverRead();
    void scheduleWriteRetry(std::chrono::milliseconds delay = retryDelay);
    // Marks the stream ended by itself and fails every queued send (so that no sender waits for
    // a stream that can no longer take bytes).
    void finishByItself();

    struct Pending {
        // Shared so that a write pass keeps the bytes alive while cancel takes the outbox.
        std::shared_ptr<const Bytes> bytes;
        std::size_t offset = 0;
        SendCompletion completion;
    };

    const std::weak_ptr<SessionNode> node_;
    const std::int64_t id_;
    const std::array<std::uint8_t, 32> peer_;

    mutable std::mutex lock_;
    std::shared_ptr<channel::ChannelQueue> queue_;
    StateHandler onState_;
    bool connected_ = false;
    bool finished_ = false;
    std::deque<Pending> outbox_;
    Bytes inbox_;
    bool heldBack_ = false;
    ReceiveCompletion reader_;
    bool retryPending_ = false;

    std::mutex writeLock_;
    std::mutex readLock_;
    std::vector<std::uint8_t> readBuffer_;
};

}  // namespace qm::mesh
