/*
 * Runs either side of the handshake as a chain of callbacks on one queue, then turns received
 * bytes into events and outgoing bodies into sealed frames. An open attempt holds its channel
 * through start, the message exchange, installSession and succeed, and drops it as soon as there
 * is an outcome. Received bytes go through the frame buffer, handleFrame and a batch of events to
 * the event queue, and the next receive is issued only after that. Frames behind the last
 * handshake message stay buffered until the session is installed. Senders seal under one lock and
 * count bytes until the transport confirms them. Failures meet in fail, which keeps the first one
 * and cancels the transport.
 */
#include "kit/channel/secure_channel.h"

#include "kit/channel/client_handshake.h"
#include "kit/channel/once_flag.h"
#include "kit/channel/server_handshake.h"
#include "kit/channel/tcp_transport.h"

#include <algorithm>
#include <condition_variable>
#include <utility>

namespace qm::channel {
namespace {

// A handshake delivers at most two messages to each side; more waiting than this is a peer
// flooding the stream, not a handshake.
constexpr std::size_t maxQueuedHandshake = 4;

ChannelFailure malformed() { return ChannelError::malformed(); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Open attempts

struct OpenAttempt::State : std::enable_shared_from_this<OpenAttempt::State> {
    enum class Side { client, server };

    // Only the handshake of the chosen side is engaged, so runClient may use only `client` and
    // runServer only `server`.
    State(Side s, std::shared_ptr<SecureChannel> c, DeviceIdentity identity)
        : side(s), channel(std::move(c)) {
        if (side == Side::client) {
            client.emplace(std::move(identity));
        } else {
            server.emplace(std::move(identity));
        }
    }

    const Side side;
    std::shared_ptr<SecureChannel> channel;  // held until the attempt ends
    std::optional<ClientHandshake> client;
    std::optional<ServerHandshake> server;
    std::function<void()> onFirstMessage;  // server only

    std::mutex lock;
    std::condition_variable changed;
    // Written once and never cleared, so a later wait or onDone still finds the outcome. finish
    // treats a value here as the sign that the attempt is over.
    std::optional<OpenResult> result;
    std::vector<std::function<void(OpenResult)>> handlers;
    bool cancelled = false;

    bool done() {
        std::lock_guard guard(lock);
        return result.has_value();
    }

    // The first outcome wins and later calls return without effect. Handlers are called with the
    // lock released, because one may call back into this attempt.
    void finish(OpenResult outcome) {
        std::vector<std::function<void(OpenResult)>> toCall;
        {
            std::lock_guard guard(lock);
            if (result) return;
            result = outcome;
            // The list is emptied in the same locked section that sets the result. A handler added
            // by onDone is therefore either in this list or sees the result, and runs once in both
            // cases.
            toCall.swap(handlers);
            // Both callers of finish hold their own reference to the channel, so this reset cannot
            // run the channel's destructor while the lock is held.
            channel.reset();
            changed.notify_all();
        }
        // The transport keeps this state alive through its state handler; the handshakes' keys
        // need not live that long. (Every caller runs on the channel queue, as the steps do.)
        client.reset();
        server.reset();
        onFirstMessage = nullptr;
        for (auto& handler : toCall) handler(outcome);
    }

    // Client: every failure cancels the transport. Server: so does every failed accept, so that
    // no half-open connection is left behind.
    void failWith(ChannelFailure error) {
        std::shared_ptr<SecureChannel> c;
        {
            std::lock_guard guard(lock);
            if (result) return;
            c = channel;
        }
        // The lock is released first, since cancelling may lead to a report that comes back into
        // this attempt. Cancelling before finish means that whoever sees the failure finds the
        // transport already told to stop.
        if (c) c->transport()->cancel();
        finish(unexpected(std::move(error)));
    }

    // On the server a HandshakeError is sent to the client as a refusal and then becomes the
    // attempt's failure. Any other failure, and every failure on the client, ends the attempt
    // without a message to the peer.
    void refuse(const HandshakeFailure& failure) {
        if (const auto* e = std::get_if<HandshakeError>(&failure)) {
            if (side == Side::server) {
                std::shared_ptr<SecureChannel> c;
                {
                    std::lock_guard guard(lock);
                    c = channel;
                }
                // Must come before failWith, which cancels the transport that has to carry this
                // frame.
                if (c) c->writeFrame(FrameType::handshake, HandshakeMessage(Rejected{e->refusalReason()}).encode(), 0);
                failWith(ChannelError::handshake(*e));
                return;
            }
        }
        failWith(ChannelFailure(failure));
    }

    // The local copy keeps the channel alive while finish drops the attempt's own reference. It is
    // null when the attempt has already ended, and then nothing happens.
    void succeed() {
        std::shared_ptr<SecureChannel> c;
        {
            std::lock_guard guard(lock);
            c = channel;
        }
        if (c) finish(c);
    }

    // Null once finish has run. The step helpers check this before they call `next`, so a late
    // callback never reaches a handshake that finish has reset.
    std::shared_ptr<SecureChannel> current() {
        std::lock_guard guard(lock);
        return channel;
    }

    using Channel = std::shared_ptr<SecureChannel>;

    // Starts the channel's transport, then runs `next` with the channel; a failed start ends the
    // attempt, and a channel that has gone meanwhile ends it quietly.
    template <class Next>
    void whenStarted(const Channel& c, Next next) {
        // The callback owns the attempt, and through it the channel, while the transport starts.
        // The channel's start lets go of it at the first report, which ends that hold.
        c->start([self = shared_from_this(), next = std::move(next)](std::optional<ChannelFailure> error) {
            if (error) return self->failWith(std::move(*error));
            auto c = self->current();
            if (!c) return;
            next(c);
        });
    }

    // Waits for the peer's next handshake message and runs `next` with it, on the same terms.
    template <class Next>
    void whenMessage(const Channel& c, Next next) {
        c->nextHandshake(
            [self = shared_from_this(), next = std::move(next)](Expected<HandshakeMessage, ChannelFailure> message) {
                if (!message) return self->failWith(message.error());
                auto c = self->current();
                if (!c) return;
                next(*message, c);
            });
    }

    // Sends the commit, waits for the hello, sends the reveal, waits for the finish, then installs
    // the session. A reply that arrives before its whenMessage call is not lost: the channel
    // queues it until asked.
    void runClient() {
        auto self = shared_from_this();
        auto c = current();
        if (!c) return;
        whenStarted(c, [self](const Channel& c) {
            auto commit = self->client->start();
            if (!commit) return self->refuse(commit.error());
            c->writeFrame(FrameType::handshake, commit->encode(), 0);
            self->whenMessage(c, [self](const HandshakeMessage& hello, const Channel& c) {
                auto reveal = self->client->receive(hello);
                if (!reveal) return self->refuse(reveal.error());
                c->writeFrame(FrameType::handshake, reveal->encode(), 0);
                self->whenMessage(c, [self](const HandshakeMessage& finishMessage, const Channel& c) {
                    auto outcome = self->client->finish(finishMessage);
                    if (!outcome) return self->refuse(outcome.error());
                    // After the last message no wait is left through which a cancelled transport
                    // could end the attempt. Without this check, a cancel that came while the
                    // message was being handled could still produce an open channel.
                    bool cancelled;
                    {
                        std::lock_guard guard(self->lock);
                        cancelled = self->cancelled;
                    }
                    if (cancelled) return self->failWith(std::make_error_code(std::errc::operation_canceled));
                    // Comes before succeed, so that the handlers finish calls already see the
                    // peer's name, key and flags.
                    c->installSession(std::move(*outcome));
                    self->succeed();
                });
            });
        });
    }

    // Mirrors runClient: waits for the commit, answers with the hello, waits for the reveal, then
    // sends the finish and installs the session.
    void runServer() {
        auto self = shared_from_this();
        auto c = current();
        if (!c) return;
        whenStarted(c, [self](const Channel& c) {
            self->whenMessage(c, [self](const HandshakeMessage& commit, const Channel& c) {
                // Taking the callback out before calling it makes it run at most once and frees
                // what it captured right after the call.
                if (auto told = std::exchange(self->onFirstMessage, {})) told();
                auto hello = self->server->receive(commit);
                if (!hello) return self->refuse(hello.error());
                c->writeFrame(FrameType::handshake, hello->encode(), 0);
                self->whenMessage(c, [self](const HandshakeMessage& reveal, const Channel& c) {
                    auto outcome = self->server->complete(reveal);
                    if (!outcome) return self->refuse(outcome.error());
                    // Written before the session exists and before succeed hands the channel out,
                    // so this plain frame goes ahead of any sealed record. The client needs it to
                    // build its own session.
                    c->writeFrame(FrameType::handshake, outcome->first.encode(), 0);
                    c->installSession(std::move(outcome->second));
                    self->succeed();
                });
            });
        });
    }

    // The time limit: the server cancels the transport (the handshake then ends with the
    // transport's outcome); the client gives up with a timeout.
    void armLimit(const std::shared_ptr<ChannelQueue>& queue, std::chrono::nanoseconds limit) {
        // A weak reference, so the pending timer does not keep an abandoned or finished attempt
        // alive until the limit passes.
        std::weak_ptr<State> weak = shared_from_this();
        const Side s = side;
        queue->postAfter(limit, [weak, s] {
            auto self = weak.lock();
            if (!self || self->done()) return;
            auto c = self->current();
            if (s == Side::server) {
                if (c) c->transport()->cancel();
            } else {
                self->failWith(std::make_error_code(std::errc::timed_out));
            }
        });
    }
};

// Once the attempt has ended, its channel reference is null. A late cancel therefore leaves a
// channel that was already handed out open.
void OpenAttempt::cancel() {
    std::shared_ptr<SecureChannel> c;
    {
        std::lock_guard guard(state_->lock);
        state_->cancelled = true;
        c = state_->channel;
    }
    if (c) c->close();
}

OpenResult OpenAttempt::wait() {
    std::unique_lock guard(state_->lock);
    state_->changed.wait(guard, [&] { return state_->result.has_value(); });
    return *state_->result;
}

// An empty return means only that the time ran out. The attempt goes on, and the caller may wait
// again or cancel it.
std::optional<OpenResult> OpenAttempt::waitFor(std::chrono::nanoseconds timeout) {
    std::unique_lock guard(state_->lock);
    if (!state_->changed.wait_for(guard, timeout, [&] { return state_->result.has_value(); })) return std::nullopt;
    return *state_->result;
}

// The choice between calling now and storing is made under the lock that finish uses, so no
// outcome falls between the two. The handler is moved away only when stored, so the direct call
// below still has it.
void OpenAttempt::onDone(std::function<void(OpenResult)> handler) {
    std::optional<OpenResult> known;
    {
        std::lock_guard guard(state_->lock);
        if (state_->result) {
            known = state_->result;
        } else {
            state_->handlers.push_back(std::move(handler));
        }
    }
    if (known) handler(std::move(*known));
}

std::shared_ptr<OpenAttempt> SecureChannel::connect(std::shared_ptr<ChannelTransport> transport, DeviceIdentity identity,
                                                    Timing timing) {
    auto queue = ChannelQueue::create(std::string(queueLabel));
    auto channel = std::make_shared<SecureChannel>(Key{}, std::move(transport), queue, timing);
    auto state = std::make_shared<OpenAttempt::State>(OpenAttempt::State::Side::client, channel, std::move(identity));
    // Armed before the first step is posted, so time spent waiting on the queue counts towards the
    // limit.
    state->armLimit(queue, timing.handshakeLimit);
    // Posted rather than called, because the handshake steps belong on the channel's queue and not
    // on the caller's thread.
    queue->post([state] { state->runClient(); });
    return std::make_shared<OpenAttempt>(state);
}

std::shared_ptr<OpenAttempt> SecureChannel::connect(std::string host, std::uint16_t port, DeviceIdentity identity,
                                                    Timing timing) {
    return connect(TcpTransport::outgoing(std::move(host), port), std::move(identity), timing);
}

std::shared_ptr<OpenAttempt> SecureChannel::accept(std::shared_ptr<ChannelTransport> transport, DeviceIdentity identity,
                                                   Timing timing, std::function<void()> onFirstMessage) {
    auto queue = ChannelQueue::create(std::string(queueLabel));
    auto channel = std::make_shared<SecureChannel>(Key{}, std::move(transport), queue, timing);
    auto state = std::make_shared<OpenAttempt::State>(OpenAttempt::State::Side::server, channel, std::move(identity));
    // Has no lock of its own, so it must be set before runServer is posted; afterwards it is
    // touched on the queue.
    state->onFirstMessage = std::move(onFirstMessage);
    // The limit runs from before the transport starts.
    state->armLimit(queue, timing.handshakeLimit);
    queue->post([state] { state->runServer(); });
    return std::make_shared<OpenAttempt>(state);
}

// ---------------------------------------------------------------------------------------------
// The channel

std::shared_ptr<SecureChannel> SecureChannel::create(std::shared_ptr<ChannelTransport> transport,
                                                     std::shared_ptr<ChannelQueue> queue) {
    if (!queue) queue = ChannelQueue::create(std::string(queueLabel));
    return std::make_shared<SecureChannel>(Key{}, std::move(transport), std::move(queue), clientTiming());
}

// Key is a private type: make_shared can reach this public constructor, yet outside code cannot
// name the argument. The class needs shared ownership because its callbacks use weak_from_this.
SecureChannel::SecureChannel(Key, std::shared_ptr<ChannelTransport> transport, std::shared_ptr<ChannelQueue> queue,
                             Timing timing)
    : transport_(std::move(transport)),
      queue_(std::move(queue)),
      timing_(timing),
      eventQueue_(std::make_shared<EventQueue>(receivedBound)) {}

// A channel nobody holds can never be read or closed again; its connection goes with it.
SecureChannel::~SecureChannel() { transport_->cancel(); }

EventStream SecureChannel::events() {
    const auto reader = eventQueue_->attach();
    return EventStream(eventQueue_, reader);
}

void SecureChannel::start(std::function<void(std::optional<ChannelFailure>)> done) {
    // The transport keeps its state handler for as long as it lives, and the channel keeps the
    // transport: `done` (which holds the open attempt, and the attempt its channel) is let go at
    // the first report, so that nothing the handler holds leads back to the channel.
    auto flag = std::make_shared<OnceFlag>();
    auto pending = std::make_shared<std::function<void(std::optional<ChannelFailure>)>>(std::move(done));
    std::weak_ptr<SecureChannel> weak = weak_from_this();
    transport_->start(queue_, [weak, flag, pending](TransportState state) {
        // Only the first report touches `pending`.
        std::function<void(std::optional<ChannelFailure>)> first;
        // Leaves `pending` empty, so whatever `done` captured is released when this call returns.
        // Later reports find `first` empty and take the branches for an open channel.
        if (flag->fire()) first = std::exchange(*pending, nullptr);
        auto self = weak.lock();
        switch (state.kind) {
            // The opening step runs before the first receive, so the client's commit is written
            // and its waiter parked before any bytes are read. A later ready report needs no
            // action: the waiting check asks the transport for its state itself.
            case TransportState::Kind::ready:
                if (first) {
                    first(std::nullopt);
                    if (self) self->issueReceive();
                }
                break;
            case TransportState::Kind::waiting:
                // While opening, a waiting transport counts as a failure at once. The grace period
                // applies only to a channel whose start has already been reported.
                if (first) {
                    first(ChannelFailure(state.error));
                } else if (self) {
                    self->scheduleWaitingCheck(state.error);
                }
                break;
            case TransportState::Kind::failed:
                if (first) {
                    first(ChannelFailure(state.error));
                } else if (self) {
                    self->fail(ChannelFailure(state.error));
                }
                break;
            case TransportState::Kind::cancelled:
                if (first) {
                    // When fail itself cancelled the transport, this report leads back into fail,
                    // which keeps the earlier failure. `closed` is therefore recorded only if
                    // nothing else ended the channel first.
                    first(ChannelError::closed());
                } else if (self) {
                    self->fail(ChannelError::closed());
                }
                break;
        }
    });
}

void SecureChannel::scheduleWaitingCheck(TransportError error) {
    std::weak_ptr<SecureChannel> weak = weak_from_this();
    // The state is looked at when the grace ends, so a transport that has recovered by then is
    // left alone. The error reported is the one that came with the waiting report.
    queue_->postAfter(timing_.waitingGrace, [weak, error] {
        auto self = weak.lock();
        if (self && self->transport_->isWaiting()) self->fail(ChannelFailure(error));
    });
}

// Answers with the failure, else with the oldest queued message, else parks the waiter. Parked
// waiters and queued messages never exist together: a waiter parks only when the queue is empty,
// and handleFrame queues only when no waiter is parked.
void SecureChannel::nextHandshake(HandshakeWaiter waiter) {
    std::optional<Expected<HandshakeMessage, ChannelFailure>> ready;
    {
        std::lock_guard guard(lock_);
        if (failure_) {
            ready.emplace(unexpected(*failure_));
        } else if (!queuedHandshake_.empty()) {
            ready.emplace(std::move(queuedHandshake_.front()));
            queuedHandshake_.pop_front();
        } else {
            pendingHandshake_.push_back(std::move(waiter));
            return;
        }
    }
    // Posted even when the answer is known, so the waiter never runs inside this call or under
    // lock_. Waiters call back into functions that take lock_.
    queue_->post([waiter = std::move(waiter), message = std::move(*ready)]() mutable { waiter(std::move(message)); });
}

// The accessors for these fields take no lock. They rely on this running before succeed hands the
// channel out.
void SecureChannel::installSession(HandshakeResult result) {
    {
        std::lock_guard guard(lock_);
        session_.emplace(std::move(result.session));
        // Set in the same locked section as the session, so no sealed frame can be read under the
        // ordinary rules while admission is still due.
        awaitingRedemption_ = result.invitePairing;
        invitePairing_ = result.invitePairing;
        healthProbe_ = result.healthProbe;
        desktopSession_ = result.desktopSession;
        peerName_ = std::move(result.peerName);
        peerPublicKey_ = std::move(result.peerPublicKey);
        comparisonCode_ = std::move(result.comparisonCode);
    }
    std::weak_ptr<SecureChannel> weak = weak_from_this();
    // Resuming touches members that belong to the queue, so it is posted there.
    queue_->post([weak] {
        if (auto self = weak.lock()) self->resumeAfterSession();
    });
}

// Takes up the frames that arrived behind the last handshake message. The flag is cleared first,
// because the reading loop stops while it is set.
void SecureChannel::resumeAfterSession() {
    if (!waitingForSession_) return;
    waitingForSession_ = false;
    readFrames();
    // Raised only after the buffered frames were read, so records the peer sent just before
    // closing still reach the consumer.
    if (deferredReadError_) {
        auto error = std::move(*deferredReadError_);
        deferredReadError_.reset();
        fail(std::move(error));
        return;
    }
    continueReading();
}

// A single receive is outstanding at a time: the next is asked for only once the bytes of this one
// were handled. The weak reference lets the channel go while a receive is pending.
void SecureChannel::issueReceive() {
    std::weak_ptr<SecureChannel> weak = weak_from_this();
    transport_->receive([weak](std::optional<std::vector<std::uint8_t>> bytes, bool complete,
                               std::optional<TransportError> error) {
        if (auto self = weak.lock()) self->onReceive(std::move(bytes), complete, std::move(error));
    });
}

void SecureChannel::onReceive(std::optional<std::vector<std::uint8_t>> bytes, bool complete,
                              std::optional<TransportError> error) {
    // Bytes are read before `complete` or `error` is looked at, since one report can carry the
    // last data together with the end.
    if (bytes && !bytes->empty()) {
        buffer_.append(*bytes);
        readFrames();
    }
    // Example: a server sends its finish and one sealed record, then closes, and all of it arrives
    // in one report. Failing now would lose an opening that has succeeded, so the end is kept, the
    // session is installed, the record is delivered, and only then is the channel closed.
    if (waitingForSession_) {
        if (error) {
            deferredReadError_ = ChannelFailure(*error);
        } else if (complete) {
            deferredReadError_ = ChannelFailure(ChannelError::closed());
        }
        return;
    }
    if (error) return fail(ChannelFailure(*error));
    if (complete) return fail(ChannelError::closed());
    continueReading();
}

// Either issues the next receive or pauses until the consumer has caught up. While paused nothing
// more is asked of the transport, which keeps received events from growing without limit.
void SecureChannel::continueReading() {
    {
        std::lock_guard guard(lock_);
        if (failure_) return;
    }
    std::weak_ptr<SecureChannel> weak = weak_from_this();
    auto queue = queue_;
    const bool paused = eventQueue_->pauseIfOverBound([weak, queue] {
        queue->post([weak] {
            auto self = weak.lock();
            // The flag lets one wake-up restart reading once. A second one finds it cleared and
            // cannot start another receive beside the first.
            if (!self || !self->pausedForConsumer_) return;
            self->pausedForConsumer_ = false;
            self->continueReading();
        });
    });
    if (paused) {
        // The wake-up may already be posted here, but it runs on this same queue and so only after
        // this function returns. It will find the flag set.
        pausedForConsumer_ = true;
        return;
    }
    issueReceive();
}

void SecureChannel::readFrames() {
    readFramesUntilStopped();
    deliverArrived();
}

// Hands over the whole batch in one push and leaves arrived_ empty. fail calls this too, and the
// exchange keeps an event from being delivered twice.
void SecureChannel::deliverArrived() {
    if (!arrived_.empty()) eventQueue_->pushAll(std::exchange(arrived_, {}));
}

void SecureChannel::readFramesUntilStopped() {
    while (!waitingForSession_) {
        // Worked out anew for each frame, because the stage can change between two frames:
        // handshake before a session, admission while a redemption is awaited, then full records.
        std::uint32_t limit;
        {
            std::lock_guard guard(lock_);
            if (failure_) return;
            // Before the peer is known only handshake messages come, all of them small.
            limit = !session_ ? handshakeFrameLimit : awaitingRedemption_ ? admissionFrameLimit : maxRecord;
        }
        auto next = buffer_.nextView(limit);
        if (next.status == FrameBuffer::Status::needMore) return;
        if (next.status == FrameBuffer::Status::malformed) return fail(malformed());
        bool refused;
        {
            // Admission lets one sealed frame through, and nothing after it.
            std::lock_guard guard(lock_);
            // Example: while admission is awaited, the first sealed frame passes because
            // deliveredRedemption_ is false. Once its event is delivered, the next frame of any
            // type is malformed, until finishInviteAdmission clears awaitingRedemption_.
            refused = awaitingRedemption_ &&
                      (deliveredRedemption_ || next.type != std::uint8_t(FrameType::sealed));
        }
        if (refused) return fail(malformed());
        if (!handleFrame(next.type, next.payload)) return;
    }
}

// Returns true when reading may go on, false when the channel was failed and the loop must stop.
// The payload is writable because sealed records are opened in place.
bool SecureChannel::handleFrame(std::uint8_t type, std::span<std::uint8_t> payload) {
    if (type == std::uint8_t(FrameType::handshake)) {
        auto message = HandshakeMessage::decode(payload);
        if (!message) {
            fail(malformed());
            return false;
        }
        HandshakeWaiter waiter;
        // Decided under the lock and acted on after it, since fail takes lock_ itself. With four
        // messages already queued, a fifth is refused.
        bool refused = false;
        {
            std::lock_guard guard(lock_);
            // Nothing reads handshake messages once the session is installed.
            refused = session_ || queuedHandshake_.size() >= maxQueuedHandshake;
            if (!refused) {
            // These are the last handshake messages the server and the client receive. What
            // follows may be sealed, but the session is installed later, by the waiter. Without
            // this stop, a record right behind the message would find no session and fail the
            // channel as malformed.
            if (message->is<ClientReveal>() || message->is<ServerFinish>()) waitingForSession_ = true;
            if (!pendingHandshake_.empty()) {
                waiter = std::move(pendingHandshake_.front());
                pendingHandshake_.pop_front();
            } else {
                queuedHandshake_.push_back(std::move(*message));
            }
            }
        }
        if (refused) {
            fail(malformed());
            return false;
        }
        if (waiter) {
            queue_->post([waiter = std::move(waiter), m = std::move(*message)]() mutable { waiter(std::move(m)); });
        }
        return true;
    }
    if (type != std::uint8_t(FrameType::sealed)) {
        fail(malformed());
        return false;
    }
    // Opened where it lies in the receive buffer: the record is copied once, into its event.
    std::span<const std::uint8_t> plaintext;
    bool awaiting;
    // Stays false both when there is no session yet and when the record does not open; either way
    // the channel fails as malformed.
    bool opened = false;
    {
        std::lock_guard guard(lock_);
        if (session_) {
            auto result = session_->openInPlace(payload);
            if (result) {
                plaintext = *result;
                opened = true;
            }
        }
        awaiting = awaitingRedemption_;
    }
    if (!opened) {
        fail(malformed());
        return false;
    }
    RecordOutcome outcome = awaiting ? readAdmissionRecord(plaintext) : readRecord(plaintext);
    if (outcome.status == RecordOutcome::Status::malformed) {
        fail(malformed());
        return false;
    }
    // A dropped record ends nothing: it makes no event, and reading goes on with the next frame.
    if (outcome.status == RecordOutcome::Status::dropped) return true;
    if (awaiting) {
        std::lock_guard guard(lock_);
        deliveredRedemption_ = true;
    }
    arrived_.push_back(std::move(*outcome.event));
    return true;
}

// Callable from any thread, but arrived_ belongs to the queue, so the batch is flushed only when
// running there. The first failure is the one kept; later calls only wake senders and cancel the
// transport again.
void SecureChannel::fail(ChannelFailure error) {
    // Records read before the failure are still delivered ahead of it.
    if (queue_->isCurrent()) deliverArrived();
    std::deque<HandshakeWaiter> waiters;
    bool first = false;
    {
        std::lock_guard guard(lock_);
        if (!failure_) {
            failure_ = error;
            waiters.swap(pendingHandshake_);
            first = true;
        }
    }
    // Comes after failure_ is set, so a sender parked in waitForSendRoom wakes, sees the failure
    // and stops waiting.
    sendRoom_.notify_all();
    for (auto& waiter : waiters) {
        queue_->post([waiter = std::move(waiter), error]() mutable { waiter(unexpected(error)); });
    }
    if (first) eventQueue_->finish(error);
    transport_->cancel();
}

std::optional<ChannelFailure> SecureChannel::failure() const {
    std::lock_guard guard(lock_);
    return failure_;
}

void SecureChannel::writeFrame(FrameType type, std::span<const std::uint8_t> payload, std::int64_t videoBytes) {
    queueFrame(channel::writeFrame(std::uint8_t(type), payload), videoBytes);
}

void SecureChannel::queueFrame(std::vector<std::uint8_t> frame, std::int64_t videoBytes) {
    const auto total = std::int64_t(frame.size());
    {
        std::lock_guard guard(lock_);
        // Counted before the hand-over, because the confirmation may arrive on another thread
        // before send returns. Subtracting first would make the backlog look smaller than it is.
        pendingVideo_ += videoBytes;
        pendingAll_ += total;
    }
    std::weak_ptr<SecureChannel> weak = weak_from_this();
    transport_->send(std::move(frame), [weak, videoBytes, total](std::optional<TransportError> error) {
        auto self = weak.lock();
        if (!self) return;
        bool room = false;
        {
            std::lock_guard guard(self->lock_);
            self->pendingVideo_ -= videoBytes;
            self->pendingAll_ -= total;
            // Wakes parked senders once, when the backlog reaches the largest window among them,
            // and then disarms until one parks again.
            if (self->roomWanted_ >= 0 && self->pendingAll_ <= self->roomWanted_) {
                self->roomWanted_ = -1;
                room = true;
            }
        }
        if (room) self->sendRoom_.notify_all();
        if (error) self->fail(ChannelFailure(*error));
    });
}

void SecureChannel::sendRecord(std::uint8_t kind, std::span<const std::uint8_t> body, bool video) {
    sendRecords(kind, {&body, 1}, video);
}

void SecureChannel::sendRecords(std::uint8_t kind, std::span<const std::span<const std::uint8_t>> bodies, bool video) {
    // The frames are built around their records and each record sealed where it lies: one
    // buffer and one copy of the bodies, however large, and one hand-over to the transport.
    std::size_t total = 0;
    // A 100-byte body takes the frame header, one kind byte, 100 bytes and the tag. The sum is
    // exact, so the buffer does not grow while the frames are built.
    for (const auto& body : bodies) total += frameHeaderSize + 1 + body.size() + crypto::aead_tag_size;
    std::vector<std::uint8_t> frames;
    frames.reserve(total);
    for (const auto& body : bodies) {
        appendFrameHeader(frames, std::uint8_t(FrameType::sealed), 1 + body.size() + crypto::aead_tag_size);
        frames.push_back(kind);
        frames.insert(frames.end(), body.begin(), body.end());
        // Leaves room behind the body for the tag, so sealing can write it without moving the
        // frames that follow.
        frames.resize(frames.size() + crypto::aead_tag_size);
    }
    // Held through queueFrame, so frames from several threads reach the transport in the order
    // they were sealed. lock_ is released before that call, which takes it again.
    std::lock_guard sending(sendLock_);
    std::size_t sealed = 0;
    std::size_t records = 0;
    {
        std::lock_guard guard(lock_);
        if (!session_) return;
        // A record that cannot be sealed is dropped with the ones after it; those before it go.
        for (const auto& body : bodies) {
            std::uint8_t* record = frames.data() + sealed + frameHeaderSize;
            if (!session_->sealInto(record, {record, body.size() + 1})) break;
            sealed += frameHeaderSize + 1 + body.size() + crypto::aead_tag_size;
            ++records;
        }
    }
    if (records == 0) return;
    // Cuts off what was not sealed. If the second of three bodies fails, only the first frame
    // remains, and the plaintext of the other two never reaches the transport.
    frames.resize(sealed);
    // Video counts the sealed records without their frame headers.
    const auto videoBytes = std::int64_t(sealed - frameHeaderSize * records);
    // For one 100-byte video body, pendingVideo_ grows by 101 plus the tag, and pendingAll_ by
    // that and the frame header.
    queueFrame(std::move(frames), video ? videoBytes : 0);
}

void SecureChannel::send(const wire::WireMessage& message) {
    auto json = message.encode();
    if (!json) return;
    sendRecord(std::uint8_t(ChannelEvent::Kind::control), *json, false);
}

bool SecureChannel::sendReply(const wire::WireMessage& message) {
    // Looks at the backlog before this reply is added: exactly 4194304 pending bytes are still
    // answered, one more closes the channel.
    if (pendingSendBytes() > replyBacklogLimit) {
        close();
        return false;
    }
    send(message);
    return true;
}

void SecureChannel::sendControlBytes(std::span<const std::uint8_t> body) {
    sendRecord(std::uint8_t(ChannelEvent::Kind::control), body, false);
}

void SecureChannel::sendThenClose(const wire::WireMessage& message) {
    send(message);
    // A strong reference on purpose: if the caller let go of the channel now, its destructor would
    // cancel the transport before the message had drained.
    auto self = shared_from_this();
    const auto deadline = BootClock::now() + timing_.drainLimit;
    queue_->post([self, deadline] { drainThenCancel(self, deadline); });
}

void SecureChannel::drainThenCancel(std::shared_ptr<SecureChannel> self, BootClock::time_point deadline) {
    if (self->pendingSendBytes() > 0 && BootClock::now() < deadline) {
        // Copied out first, because `self` is moved into the posted closure and must not be used
        // to reach the queue or the interval in that same call.
        auto queue = self->queue_;
        const auto poll = self->timing_.drainPoll;
        queue->postAfter(poll, [self = std::move(self), deadline]() mutable { drainThenCancel(std::move(self), deadline); });
        return;
    }
    self->transport_->cancel();
}

void SecureChannel::sendVideo(std::span<const std::uint8_t> packet) {
    sendRecord(std::uint8_t(ChannelEvent::Kind::video), packet, true);
}
void SecureChannel::sendFileData(std::span<const std::uint8_t> chunk) {
    sendRecord(std::uint8_t(ChannelEvent::Kind::file), chunk, false);
}
void SecureChannel::sendFileChunks(std::span<const std::vector<std::uint8_t>> chunks) {
    // These are only views of the chunks. sendRecords copies the bytes before it returns, so the
    // caller's chunks need to last no longer than this call.
    std::vector<std::span<const std::uint8_t>> bodies(chunks.begin(), chunks.end());
    sendRecords(std::uint8_t(ChannelEvent::Kind::file), bodies, false);
}
void SecureChannel::sendAudio(std::span<const std::uint8_t> packet) {
    sendRecord(std::uint8_t(ChannelEvent::Kind::audio), packet, false);
}

bool SecureChannel::sendVideoDatagram(std::span<const std::uint8_t> datagram) {
    return transport_->sendDatagram(datagram);
}
bool SecureChannel::supportsDatagrams() const { return transport_->supportsDatagrams(); }

// Records nothing itself. The failure and the end of the event stream follow when the transport
// reports that it was cancelled.
void SecureChannel::close() { transport_->cancel(); }

void SecureChannel::finishInviteAdmission() {
    std::lock_guard guard(lock_);
    awaitingRedemption_ = false;
}

std::int64_t SecureChannel::pendingSendBytes() const {
    std::lock_guard guard(lock_);
    return pendingAll_;
}

bool SecureChannel::waitForSendRoom(std::int64_t window, std::chrono::nanoseconds limit) const {
    // Fixed once, so parking again after a wake-up does not extend the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock guard(lock_);
    // Example: senders with windows 100 and 300 are parked, so roomWanted_ is 300. When the
    // backlog falls to 300 both wake; the second returns true, and the first parks again with
    // roomWanted_ at 100.
    while (pendingAll_ > window && !failure_) {
        // Every parked waiter wakes when told, and parks again with its own window.
        roomWanted_ = std::max(roomWanted_, window);
        if (sendRoom_.wait_until(guard, deadline) == std::cv_status::timeout) break;
    }
    // The backlog alone decides the result, so a timeout or a failure still gives true if the
    // bytes are within the window.
    return pendingAll_ <= window;
}

std::int64_t SecureChannel::pendingVideoBytes() const {
    std::int64_t video = 0;
    {
        std::lock_guard guard(lock_);
        video = pendingVideo_;
    }
    // The transport is asked after lock_ is released, so the two figures are from slightly
    // different moments and the sum is an estimate.
    return video + std::int64_t(transport_->unsentBelow());
}

std::int64_t SecureChannel::undeliveredVideoBytes() const {
    std::int64_t video = 0;
    {
        std::lock_guard guard(lock_);
        video = pendingVideo_;
    }
    return video + std::int64_t(transport_->unacknowledgedBelow());
}

}  // namespace qm::channel
