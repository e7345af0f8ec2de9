#include "kit/relay/desktop_relay_transport.h"

#include "constants/relay_labels.h"
#include "kit/runtime/channel_queue.h"

#include <algorithm>
#include <array>

#include <boost/beast/websocket/error.hpp>
#include <boost/system/error_code.hpp>

namespace qm::relay {

using channel::ChannelError;
using channel::ChannelFailure;
using channel::HandshakeError;
using channel::SecureChannel;
using channel::TransportError;
using channel::TransportState;

namespace {

// The socket's own "closed" is the channel's: cancelled, or the room broke its rules.
ChannelFailure failureOf(std::error_code error) {
    if (error == RendezvousErrc::closed) return ChannelError::closed();
    return error;
}

// The relay closing the WebSocket properly, or this side having closed it, is the end of the
// stream, not a failure.
bool isOrderlyEnd(std::error_code error) {
    static const std::error_code orderly = boost::system::error_code(boost::beast::websocket::error::closed);
    return error == orderly || error == RendezvousErrc::closed;
}

// One connect: the room and handshake on one side, the time limit on the other. Whichever ends
// first stops the other; the outcome is given only once the room side has ended, so nothing
// is left running behind it.
struct ConnectRun : std::enable_shared_from_this<ConnectRun> {
    using Attempt = DesktopRelayTransport::ConnectAttempt;

    std::shared_ptr<Attempt::State> outcome;
    channel::DeviceIdentity identity;
    std::vector<std::uint8_t> hostKey;
    SecureChannel::Timing timing;

    std::mutex lock;
    std::optional<DesktopRelayTransport::OpenAttempt> opening;
    std::shared_ptr<channel::OpenAttempt> handshake;
    bool timedOut = false;
    bool cancelled = false;

    ConnectRun(std::shared_ptr<Attempt::State> o, channel::DeviceIdentity id, std::vector<std::uint8_t> key,
               SecureChannel::Timing t)
        : outcome(std::move(o)), identity(std::move(id)), hostKey(std::move(key)), timing(t) {}

    // Stops the room side; it then ends through its own callbacks.
    void stop(bool byTimer) {
        std::shared_ptr<channel::OpenAttempt> running;
        {
            std::lock_guard guard(lock);
            if (byTimer) {
                timedOut = true;
            } else {
                cancelled = true;
            }
            running = handshake;
        }
        // `opening` is only replaced under the lock, never dropped while the run lives.
        if (opening) opening->cancel();
        if (running) running->cancel();
    }

    std::optional<ChannelFailure> stopReason() {
        std::lock_guard guard(lock);
        if (timedOut) return ChannelFailure(std::error_code(RendezvousErrc::timedOut));
        if (cancelled) return ChannelFailure(ChannelError::closed());
        return std::nullopt;
    }

    void fail(ChannelFailure error) {
        if (auto reason = stopReason()) error = *reason;
        outcome->finish(unexpected(std::move(error)));
    }

    void onOpened(DesktopRelayTransport::OpenAttempt::Result result) {
        if (!result) return fail(result.error());
        auto transport = *result;
        if (stopReason()) {
            transport->cancel();
            return fail(ChannelError::closed());
        }
        auto attempt = SecureChannel::connect(transport, identity, timing);
        {
            std::lock_guard guard(lock);
            handshake = attempt;
        }
        // A stop that came between the check above and storing the attempt saw no handshake.
        if (stopReason()) attempt->cancel();
        attempt->onDone([self = shared_from_this()](channel::OpenResult opened) { self->onHandshake(std::move(opened)); });
    }

    void onHandshake(channel::OpenResult opened) {
        if (!opened) return fail(opened.error());
        auto channel = *opened;
        const auto& peerKey = channel->peerPublicKey();
        if (peerKey.size() != hostKey.size() || !std::equal(peerKey.begin(), peerKey.end(), hostKey.begin())) {
            channel->transport()->cancel();
            return fail(ChannelError::handshake(HandshakeError::badKey()));
        }
        if (stopReason()) {
            channel->close();
            return fail(ChannelError::closed());
        }
        outcome->finish(channel);
    }
};

}  // namespace

std::string_view DesktopRelayTransport::roleText(Role role) { return role == Role::host ? "host" : "client"; }

DesktopRelayTransport::OpenAttempt DesktopRelayTransport::open(std::span<const std::uint8_t> capability, Role role,
                                                               RendezvousOptions options) {
    auto state = std::make_shared<OpenAttempt::State>();
    OpenAttempt attempt(state);
    if (capability.size() != capabilitySize) {
        state->finish(unexpected(ChannelFailure(ChannelError::malformed())));
        return attempt;
    }
    crypto::SecretKey32 room;
    std::copy(capability.begin(), capability.end(), room.data());
    auto socket = std::make_shared<RendezvousSocket>(path, bearerText(room.bytes()), std::string(roleText(role)),
                                                     false, std::move(options));
    // Cancelling the attempt closes the connection, which ends whichever wait is under way.
    state->setCancelAction([socket] { socket->cancel(); });
    socket->connect([state, socket](std::error_code error) {
        if (error) {
            socket->cancel();
            state->finish(unexpected(failureOf(error)));
            return;
        }
        socket->expect("ready", [state, socket](std::error_code readyError) {
            if (readyError) {
                state->finish(unexpected(failureOf(readyError)));
                return;
            }
            if (state->isCancelled()) {
                socket->cancel();
                state->finish(unexpected(ChannelFailure(ChannelError::closed())));
                return;
            }
            state->finish(std::make_shared<DesktopRelayTransport>(socket));
        });
    });
    return attempt;
}

DesktopRelayTransport::ConnectAttempt DesktopRelayTransport::connect(std::span<const std::uint8_t> capability,
                                                                     channel::DeviceIdentity identity,
                                                                     std::span<const std::uint8_t> hostKey,
                                                                     ConnectOptions options) {
    auto state = std::make_shared<ConnectAttempt::State>();
    ConnectAttempt attempt(state);
    auto run = std::make_shared<ConnectRun>(state, std::move(identity),
                                            std::vector<std::uint8_t>(hostKey.begin(), hostKey.end()), options.timing);
    run->opening.emplace(open(capability, Role::client, std::move(options.relay)));
    std::weak_ptr<ConnectRun> weak = run;
    state->setCancelAction([weak] {
        if (auto self = weak.lock()) self->stop(false);
    });
    // The limit counts on the boot-time clock, so time asleep counts too.
    auto timerQueue = channel::ChannelQueue::create("quillmere.relay.connect");
    timerQueue->postAfter(options.limit, [weak, timerQueue] {
        if (auto self = weak.lock(); self && !self->outcome->isDone()) self->stop(true);
    });
    run->opening->onDone([run](OpenAttempt::Result result) { run->onOpened(std::move(result)); });
    return attempt;
}

crypto::SecretKey32 DesktopRelayTransport::pairedCapability(const channel::DeviceIdentity& identity,
                                                            std::span<const std::uint8_t> peerKey) {
    const auto label = constants::paired_desktop_relay_label;
    std::vector<std::uint8_t> message(label.begin(), label.end());
    message.insert(message.end(), peerKey.begin(), peerKey.end());
    crypto::Digest32 mac = crypto::hmac_sha256(identity.privateKey().view(), message);
    crypto::SecretKey32 capability(mac);
    crypto::wipe(mac.data(), mac.size());
    return capability;
}

DesktopRelayTransport::DesktopRelayTransport(std::shared_ptr<RendezvousSocket> socket) : socket_(std::move(socket)) {}

DesktopRelayTransport::~DesktopRelayTransport() { socket_->cancel(); }

bool DesktopRelayTransport::isClosed() const { return socket_->isClosed(); }

void DesktopRelayTransport::start(std::shared_ptr<channel::ChannelQueue> queue, StateHandler onState) {
    {
        std::lock_guard guard(lock_);
        callbackQueue_ = queue;
    }
    std::weak_ptr<RendezvousSocket> socket = socket_;
    queue->post([socket, onState = std::move(onState)] {
        auto alive = socket.lock();
        onState(!alive || alive->isClosed() ? TransportState::cancelled() : TransportState::ready());
    });
}

void DesktopRelayTransport::send(Bytes bytes, SendCompletion completion) {
    socket_->send(std::move(bytes), [completion = std::move(completion)](std::error_code error) {
        if (!completion) return;
        if (error) {
            completion(TransportError(error));
        } else {
            completion(std::nullopt);
        }
    });
}

void DesktopRelayTransport::receive(ReceiveCompletion completion) {
    std::shared_ptr<channel::ChannelQueue> queue;
    {
        std::lock_guard guard(lock_);
        queue = callbackQueue_;
    }
    if (!queue) {
        completion(std::nullopt, true, TransportError(std::error_code(RendezvousErrc::closed)));
        return;
    }
    std::weak_ptr<RendezvousSocket> weak = socket_;
    socket_->receive([weak, queue, completion = std::move(completion)](RendezvousSocket::Message message) mutable {
        const bool frame = !message.error && message.binary && !message.bytes.empty();
        // Anything but a frame ends the room for good.
        if (!frame) {
            if (auto socket = weak.lock()) socket->cancel();
        }
        queue->post([frame, message = std::move(message), completion = std::move(completion)]() mutable {
            if (frame) {
                completion(std::move(message.bytes), false, std::nullopt);
                return;
            }
            std::optional<TransportError> error;
            if (message.error && !isOrderlyEnd(message.error)) error = TransportError(message.error);
            completion(std::nullopt, true, std::move(error));
        });
    });
}

void DesktopRelayTransport::cancel() { socket_->cancel(); }

}  // namespace qm::relay
