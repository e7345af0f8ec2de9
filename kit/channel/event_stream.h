// The single consumer interface of a secure channel: an ordered queue of ChannelEvent that ends
// with the failure that ended the channel. Read it from a plain thread (next, nextFor), with a
// callback (asyncNext) or from an Asio coroutine (event_stream_asio.h). Thread-safe; only the
// newest stream of a channel receives events, an older one ends with ChannelError::closed.
#pragma once

#include "kit/channel/channel_event.h"
#include "kit/coding/expected.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace qm::channel {

using EventResult = Expected<ChannelEvent, ChannelFailure>;

// Shared between a channel (producer) and its streams (consumers). Has its own lock, never held
// while calling out.
class EventQueue {
public:
    explicit EventQueue(std::size_t bound) : bound_(bound) {}

    void push(ChannelEvent event);
    // Events that arrived together, in order: a waiting reader is woken once for all of them.
    void pushAll(std::vector<ChannelEvent> events);
    // Ends the queue; the first failure stays. Queued events are still read before it.
    void finish(ChannelFailure failure);
    // Makes the newest reader; earlier readers end with ChannelError::closed.
    std::uint64_t attach();

    EventResult next(std::uint64_t reader);
    std::optional<EventResult> nextUntil(std::uint64_t reader, std::chrono::steady_clock::time_point deadline);
    void asyncNext(std::uint64_t reader, std::function<void(EventResult)> handler);

    // Back-pressure: true when more than the bound waits; `onDrained` then runs once, on the
    // consumer's thread, when the consumer has taken enough to fall back under it.
    bool pauseIfOverBound(std::function<void()> onDrained);
    std::size_t waitingBytes() const;

private:
    std::optional<EventResult> takeLocked(std::uint64_t reader, std::function<void()>& drained);

    const std::size_t bound_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::deque<ChannelEvent> events_;
    std::size_t weight_ = 0;
    std::optional<ChannelFailure> failure_;
    std::uint64_t reader_ = 0;
    std::function<void(EventResult)> waiter_;
    std::uint64_t waiterReader_ = 0;
    std::function<void()> onDrained_;
};

class EventStream {
public:
    EventStream(std::shared_ptr<EventQueue> queue, std::uint64_t reader) : queue_(std::move(queue)), reader_(reader) {}

    // Blocks until the next event or the end; after the end, gives the failure again.
    EventResult next() { return queue_->next(reader_); }
    // As next(), but gives nothing once `timeout` has passed.
    std::optional<EventResult> nextFor(std::chrono::nanoseconds timeout) {
        return queue_->nextUntil(reader_, std::chrono::steady_clock::now() + timeout);
    }
    // Runs `handler` once with the next event or the end: at once when one is waiting,
    // otherwise on the channel's queue when it arrives. Keep it short; one call at a time.
    void asyncNext(std::function<void(EventResult)> handler) { queue_->asyncNext(reader_, std::move(handler)); }

private:
    std::shared_ptr<EventQueue> queue_;
    std::uint64_t reader_;
};

}  // namespace qm::channel
