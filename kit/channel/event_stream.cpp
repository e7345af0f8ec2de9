/*
 * Passes channel events to one current reader, which blocks in next() or nextUntil() or leaves a
 * handler with asyncNext(). All three go through takeLocked(), which picks an event, an ending or
 * nothing yet. Handlers and drain callbacks are moved out under lock_ and run after it is
 * released, so they may call the queue again. weight_ follows the queued events and decides when a
 * paused producer is told to go on.
 */
#include "kit/channel/event_stream.h"

namespace qm::channel {

void EventQueue::push(ChannelEvent event) {
    std::vector<ChannelEvent> one;
    one.push_back(std::move(event));
    pushAll(std::move(one));
}

void EventQueue::pushAll(std::vector<ChannelEvent> events) {
    std::function<void(EventResult)> waiter;
    auto next = events.begin();
    {
        std::lock_guard guard(lock_);
        // Events pushed after finish() are dropped.
        if (failure_ || events.empty()) return;
        // A reader waiting asynchronously takes the first at once; the rest wait for it.
        if (waiter_ && waiterReader_ == reader_ && events_.empty()) {
            // Handed over directly only while the queue is empty, or this event would overtake
            // older ones. Of three events the first goes to the waiter and two are queued; the
            // first never counts in weight_.
            waiter = std::move(waiter_);
            waiter_ = nullptr;
            ++next;
        }
        if (next != events.end()) {
            for (auto it = next; it != events.end(); ++it) {
                weight_ += it->weight();
                events_.push_back(std::move(*it));
            }
            changed_.notify_all();
        }
    }
    // The loop above began past the first event, so it is still whole here.
    if (waiter) waiter(std::move(events.front()));
}

void EventQueue::finish(ChannelFailure failure) {
    std::function<void(EventResult)> waiter;
    // Copied before failure is moved into failure_ below.
    EventResult result = unexpected(failure);
    {
        std::lock_guard guard(lock_);
        if (failure_) return;
        failure_ = std::move(failure);
        changed_.notify_all();
        if (waiter_ && events_.empty()) {
            waiter = std::move(waiter_);
            waiter_ = nullptr;
        }
    }
    if (waiter) waiter(std::move(result));
}

// Retires the earlier reader: its waiting handler gets closed, and its blocked calls wake to find
// their number stale. Queued events stay for the new reader.
std::uint64_t EventQueue::attach() {
    std::function<void(EventResult)> waiter;
    std::uint64_t reader;
    {
        std::lock_guard guard(lock_);
        reader = ++reader_;
        if (waiter_) {
            waiter = std::move(waiter_);
            waiter_ = nullptr;
        }
        changed_.notify_all();
    }
    if (waiter) waiter(unexpected(ChannelFailure(ChannelError::closed())));
    return reader;
}

// Call with lock_ held, and run drained after unlocking. Queued events come before the failure, so
// a reader gets everything pushed before finish().
std::optional<EventResult> EventQueue::takeLocked(std::uint64_t reader, std::function<void()>& drained) {
    if (reader != reader_) return EventResult(unexpected(ChannelFailure(ChannelError::closed())));
    if (!events_.empty()) {
        ChannelEvent event = std::move(events_.front());
        events_.pop_front();
        weight_ -= event.weight();
        // Mirrors pauseIfOverBound() and fires once. With a bound of 100 and a weight of 130,
        // taking an event of 40 leaves 90 and releases the callback.
        if (onDrained_ && weight_ <= bound_) {
            drained = std::move(onDrained_);
            onDrained_ = nullptr;
        }
        return EventResult(std::move(event));
    }
    if (failure_) return EventResult(unexpected(*failure_));
    return std::nullopt;
}

EventResult EventQueue::next(std::uint64_t reader) {
    std::function<void()> drained;
    std::optional<EventResult> result;
    {
        std::unique_lock guard(lock_);
        // The predicate itself takes the event, and waiting stops at its first result, so one call
        // removes at most one.
        changed_.wait(guard, [&] { return (result = takeLocked(reader, drained)).has_value(); });
    }
    if (drained) drained();
    return std::move(*result);
}

std::optional<EventResult> EventQueue::nextUntil(std::uint64_t reader, std::chrono::steady_clock::time_point deadline) {
    std::function<void()> drained;
    std::optional<EventResult> result;
    {
        std::unique_lock guard(lock_);
        // The predicate runs once more at the deadline, so an event already there is still
        // returned; otherwise the result is empty.
        changed_.wait_until(guard, deadline, [&] { return (result = takeLocked(reader, drained)).has_value(); });
    }
    if (drained) drained();
    return result;
}

void EventQueue::asyncNext(std::uint64_t reader, std::function<void(EventResult)> handler) {
    std::function<void()> drained;
    std::optional<EventResult> result;
    {
        std::lock_guard guard(lock_);
        result = takeLocked(reader, drained);
        if (!result) {
            // There is one slot, so a reader should ask again only after its handler ran.
            waiter_ = std::move(handler);
            waiterReader_ = reader;
        }
    }
    if (drained) drained();
    if (result) handler(std::move(*result));
}

bool EventQueue::pauseIfOverBound(std::function<void()> onDrained) {
    std::lock_guard guard(lock_);
    // Test and store share one lock, so no drain can slip in between. On false, onDrained is
    // discarded uncalled.
    if (weight_ <= bound_) return false;
    onDrained_ = std::move(onDrained);
    return true;
}

std::size_t EventQueue::waitingBytes() const {
    std::lock_guard guard(lock_);
    return weight_;
}

}  // namespace qm::channel
