// Test transport: a byte stream in memory whose far end is either another MemoryTransport
// (link) or the test itself (inject what the peer "sent", read what the channel wrote). States
// are reported when the test says so, unless autoReady. Thread-safe.
#pragma once

#include "kit/runtime/channel_queue.h"
#include "kit/channel/channel_transport.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace qm::channel::test {

// Instances must be owned by a shared_ptr, because report() calls shared_from_this(). Handlers and
// completions are posted to the ChannelQueue given to start(), never run inside the calling
// method.
class MemoryTransport : public ChannelTransport, public std::enable_shared_from_this<MemoryTransport> {
public:
    explicit MemoryTransport(bool autoReady = true) : autoReady_(autoReady) {}

    // Sets both ends without locking, so link before either is in use. The weak references keep
    // the pair from owning each other in a cycle.
    static void link(const std::shared_ptr<MemoryTransport>& a, const std::shared_ptr<MemoryTransport>& b) {
        a->peer_ = b;
        b->peer_ = a;
    }

    void start(std::shared_ptr<ChannelQueue> queue, StateHandler onState) override {
        {
            std::lock_guard guard(lock_);
            std::lock_guard queueGuard(queueLock_);
            queue_ = std::move(queue);
            onState_ = std::move(onState);
            started_ = true;
        }
        // Runs after the block has released both locks, since report() takes them again and
        // std::mutex is not recursive.
        if (autoReady_) report(TransportState::ready());
    }

    void send(Bytes bytes, SendCompletion completion) override {
        std::shared_ptr<MemoryTransport> peer;
        {
            std::lock_guard guard(lock_);
            if (cancelled_) {
                // Posting with lock_ held is fine because post() takes only queueLock_. The
                // refused bytes are not recorded in written_.
                post([completion] { completion(TransportError(std::make_error_code(std::errc::operation_canceled))); });
                return;
            }
            written_.insert(written_.end(), bytes.begin(), bytes.end());
            ++sends_;
            changed_.notify_all();
            if (holdCompletions_) {
                held_.push_back(std::move(completion));
                // A moved-from std::function has an unspecified state, so it is cleared
                // explicitly; otherwise the check below could post a held completion.
                completion = nullptr;
            }
            peer = peer_.lock();
        }
        // Called without lock_ held: two linked ends sending at once would otherwise each hold
        // their own lock and wait for the other's.
        if (peer) peer->inject(bytes);
        if (completion) post([completion] { completion(std::nullopt); });
    }

    // Keeps one pending receive, which a later call replaces. Bytes already waiting are delivered
    // at once.
    void receive(ReceiveCompletion completion) override {
        std::lock_guard guard(lock_);
        pendingReceive_ = std::move(completion);
        deliverLocked();
    }

    void cancel() override {
        std::shared_ptr<MemoryTransport> peer;
        {
            std::lock_guard guard(lock_);
            // Counts each call, but the rest happens once: after two calls cancels() is 2, with
            // one cancelled state and one end of stream for the peer.
            ++cancels_;
            changed_.notify_all();
            if (cancelled_) return;
            cancelled_ = true;
            peer = peer_.lock();
        }
        if (started()) report(TransportState::cancelled());
        if (peer) peer->endStream();
    }

    std::optional<std::string> remoteHost() const override { return "memory"; }
    bool isWaiting() const override {
        std::lock_guard guard(lock_);
        return waiting_;
    }

    // --- the test's end ---
    void report(TransportState state) {
        {
            std::lock_guard guard(lock_);
            // Changes at once, while the handler hears of the state later on the queue.
            waiting_ = state.kind == TransportState::Kind::waiting;
        }
        // The captured self keeps the transport alive until the queued work has run.
        post([this, self = shared_from_this(), state] {
            StateHandler handler;
            {
                std::lock_guard guard(lock_);
                handler = onState_;
            }
            // Called on a copy outside lock_, so the handler may call back into the transport.
            if (handler) handler(state);
        });
    }
    void inject(const Bytes& bytes) {
        std::lock_guard guard(lock_);
        inbound_.insert(inbound_.end(), bytes.begin(), bytes.end());
        deliverLocked();
    }
    void endStream() {
        std::lock_guard guard(lock_);
        ended_ = true;
        deliverLocked();
    }
    // Waits until the channel has written at least `count` bytes in all; gives what is new.
    std::optional<Bytes> takeWritten(std::size_t count = 1,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock guard(lock_);
        // The count is measured from the last take: after 10 bytes taken, a count of 4 waits for
        // 14 in all. A timeout leaves taken_ alone, so no bytes are lost.
        if (!changed_.wait_for(guard, timeout, [&] { return written_.size() - taken_ >= count; })) return std::nullopt;
        Bytes out(written_.begin() + std::ptrdiff_t(taken_), written_.end());
        taken_ = written_.size();
        return out;
    }
    std::size_t inboundSize() const {
        std::lock_guard guard(lock_);
        return inbound_.size();
    }
    std::size_t writtenSize() const {
        std::lock_guard guard(lock_);
        return written_.size();
    }
    bool waitCancelled(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, timeout, [&] { return cancels_ > 0; });
    }
    int cancels() const {
        std::lock_guard guard(lock_);
        return cancels_;
    }
    bool started() const {
        std::lock_guard guard(lock_);
        return started_;
    }
    // Send completions wait until releaseCompletions().
    void holdCompletions(bool hold) {
        std::lock_guard guard(lock_);
        holdCompletions_ = hold;
    }
    // Completes only the sends held so far; holding stays on until holdCompletions(false), which
    // itself releases nothing.
    void releaseCompletions() {
        std::deque<SendCompletion> held;
        {
            std::lock_guard guard(lock_);
            held.swap(held_);
        }
        for (auto& completion : held) post([completion] { completion(std::nullopt); });
    }
    void setWaiting(bool waiting) {
        std::lock_guard guard(lock_);
        waiting_ = waiting;
    }

private:
    void post(std::function<void()> work) {
        std::shared_ptr<ChannelQueue> queue;
        {
            std::lock_guard guard(queueLock_);
            queue = queue_;
        }
        // Before start() there is no queue and the work is dropped.
        if (queue) queue->post(std::move(work));
    }
    // The caller holds lock_. Delivery needs a pending receive, a queue, and either bytes or the
    // end of the stream.
    void deliverLocked() {
        std::shared_ptr<ChannelQueue> queue;
        {
            std::lock_guard guard(queueLock_);
            queue = queue_;
        }
        if (!pendingReceive_ || !queue) return;
        if (inbound_.empty() && !ended_) return;
        // Taken out before posting, so each receive completes at most once.
        auto completion = std::move(pendingReceive_);
        pendingReceive_ = nullptr;
        // Deliver in pieces of at most 64 KiB, as a socket would.
        const std::size_t n = std::min<std::size_t>(inbound_.size(), 65536);
        Bytes bytes(inbound_.begin(), inbound_.begin() + std::ptrdiff_t(n));
        inbound_.erase(inbound_.begin(), inbound_.begin() + std::ptrdiff_t(n));
        // True only with the last piece: 70000 bytes followed by the end arrive as 65536, not
        // complete, then 4464, complete, each needing its own receive. An ended, empty stream
        // gives zero bytes and complete.
        const bool complete = ended_ && inbound_.empty();
        // Posted rather than called, because a completion that asks for the next receive would
        // deadlock on lock_.
        queue->post([completion, bytes = std::move(bytes), complete]() mutable {
            completion(std::optional<Bytes>(std::move(bytes)), complete, std::nullopt);
        });
    }

    const bool autoReady_;
    mutable std::mutex lock_;
    std::mutex queueLock_;  // taken after lock_, never before
    std::condition_variable changed_;
    std::shared_ptr<ChannelQueue> queue_;
    StateHandler onState_;
    std::weak_ptr<MemoryTransport> peer_;
    bool started_ = false;
    bool cancelled_ = false;
    bool waiting_ = false;
    bool ended_ = false;
    bool holdCompletions_ = false;
    int cancels_ = 0;
    int sends_ = 0;
    std::deque<std::uint8_t> inbound_;
    ReceiveCompletion pendingReceive_;
    Bytes written_;
    // Length of the prefix of written_ already handed out; written_ itself only grows.
    std::size_t taken_ = 0;
    std::deque<SendCompletion> held_;
};

}  // namespace qm::channel::test
