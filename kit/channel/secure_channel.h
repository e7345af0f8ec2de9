// One authenticated, encrypted connection between two devices over a ChannelTransport: runs the
// handshake (connect on the client side, accept on the server side), then carries control
// messages and video, file and audio records as sealed records in channel frames, and delivers
// what it receives through its event stream. Send operations may be called from any thread;
// transport reports and received bytes are handled on the channel's own queue.
#pragma once

#include "kit/runtime/boot_clock.h"
#include "kit/channel/channel_event.h"
#include "kit/channel/channel_frame.h"
#include "kit/runtime/channel_queue.h"
#include "kit/channel/channel_transport.h"
#include "kit/channel/device_identity.h"
#include "kit/channel/event_stream.h"
#include "kit/channel/handshake_message.h"
#include "kit/channel/handshake_result.h"
#include "kit/channel/secure_session.h"
#include "kit/channel/pairing_code.h"
#include "kit/wire/wire_message.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm::channel {

class SecureChannel;

using OpenResult = Expected<std::shared_ptr<SecureChannel>, ChannelFailure>;

// A running connect or accept. Its owner waits for the outcome (blocking or by callback) and may
// cancel it; cancelling closes the channel. Thread-safe; the blocking waits must not be called
// from the channel runtime's own threads (inside channel or transport callbacks).
class OpenAttempt {
public:
    struct State;
    explicit OpenAttempt(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // Ends the attempt: the transport is cancelled, and the outcome is an error.
    void cancel();
    OpenResult wait();
    std::optional<OpenResult> waitFor(std::chrono::nanoseconds timeout);
    // Runs `handler` once with the outcome: at once if it is known, else on the channel's queue.
    void onDone(std::function<void(OpenResult)> handler);

private:
    std::shared_ptr<State> state_;
};

class SecureChannel : public std::enable_shared_from_this<SecureChannel> {
    struct Key {};

public:
    // Largest frame length accepted once open.
    static constexpr std::uint32_t maxRecord = 0x800000;
    static constexpr std::string_view queueLabel = "quillmere.channel";
    // Received events that wait for the consumer beyond this many bytes stop further reading
    // until the consumer catches up.
    static constexpr std::size_t receivedBound = 32u << 20;
    // Bytes a peer may leave unread and still be answered (sendReply): far above what any sender
    // here keeps in flight (a video budget, a file window, a clipboard), far below memory.
    static constexpr std::int64_t replyBacklogLimit = 4 << 20;

    struct Timing {
        // The server's whole accept, from before the transport starts; the client's whole connect.
        std::chrono::nanoseconds handshakeLimit;
        // How long an open channel tolerates a transport in its waiting state.
        std::chrono::nanoseconds waitingGrace = std::chrono::seconds(15);
        // How long sendThenClose waits for written frames before closing anyway.
        std::chrono::nanoseconds drainLimit = std::chrono::seconds(2);
        std::chrono::nanoseconds drainPoll = std::chrono::milliseconds(10);
    };
    static Timing serverTiming() { return Timing{std::chrono::seconds(10)}; }
    static Timing clientTiming() { return Timing{std::chrono::seconds(15)}; }

    // Client side over a transport that has not been started. The identity's purpose flags
    // choose the commit. Fails with the transport's error, ChannelError::closed, the handshake's
    // HandshakeError (a server refusal is HandshakeError::rejected), or a timeout.
    static std::shared_ptr<OpenAttempt> connect(std::shared_ptr<ChannelTransport> transport, DeviceIdentity identity,
                                                Timing timing = clientTiming());
    // Client side over a new TCP connection (no-delay, keep-alive after 10 s idle).
    static std::shared_ptr<OpenAttempt> connect(std::string host, std::uint16_t port, DeviceIdentity identity,
                                                Timing timing = clientTiming());
    // Server side. A refused client is told why (`rejected`) and the attempt fails with
    // ChannelError::handshake; every failed accept cancels its transport. `onFirstMessage`, when
    // given, is told on the channel's queue once the client's first handshake message has come
    // whole, before it is checked.
    static std::shared_ptr<OpenAttempt> accept(std::shared_ptr<ChannelTransport> transport, DeviceIdentity identity,
                                               Timing timing = serverTiming(),
                                               std::function<void()> onFirstMessage = {});

    // A channel in its initial state over `transport`; runs no handshake, so it sends nothing.
    static std::shared_ptr<SecureChannel> create(std::shared_ptr<ChannelTransport> transport,
                                                 std::shared_ptr<ChannelQueue> queue = nullptr);
    SecureChannel(Key, std::shared_ptr<ChannelTransport> transport, std::shared_ptr<ChannelQueue> queue, Timing timing);
    // Cancels the transport.
    ~SecureChannel();

    // A new stream on every call; the newest one receives the events, and earlier ones end with
    // ChannelError::closed. Events that arrived while nobody read wait for the next stream.
    EventStream events();

    // None of the sends report failure: a failed transport ends the channel (seen on the event
    // stream); a message that cannot be encoded or sealed is dropped.
    void send(const wire::WireMessage& message);
    // Sends an answer to something the peer sent (a pong, a refusal), unless the peer has left
    // more than replyBacklogLimit bytes unread: one that keeps asking and never reads is closed
    // instead, so that its answers cannot pile up without bound. False when it was closed.
    bool sendReply(const wire::WireMessage& message);
    // Sends, then closes the transport once written frames drained or the drain limit passed.
    // Returns at once.
    void sendThenClose(const wire::WireMessage& message);
    void sendVideo(std::span<const std::uint8_t> packet);
    void sendAudio(std::span<const std::uint8_t> packet);
    void sendFileData(std::span<const std::uint8_t> chunk);
    // Several file chunks, sealed as consecutive records and handed to the transport together:
    // on the wire the same frames as one sendFileData each, at one hand-over for the lot.
    void sendFileChunks(std::span<const std::vector<std::uint8_t>> chunks);
    // A control record whose body is these bytes as they stand, whatever they encode: for test
    // peers that must send what no message encodes to.
    void sendControlBytes(std::span<const std::uint8_t> body);
    // Straight to the transport's datagrams: no frame, no sealing, no counting.
    bool sendVideoDatagram(std::span<const std::uint8_t> datagram);
    bool supportsDatagrams() const;
    void close();
    // Ends invite admission: the ordinary frame limit and record rules apply from the next frame.
    void finishInviteAdmission();

    // Bytes handed to the transport and not yet confirmed sent (all frames / sealed video).
    std::int64_t pendingSendBytes() const;
    // The video's backlog: sealed video not yet confirmed sent, and what the transport's operating
    // system still holds unsent behind it (on a slow road the kernel's send queue holds the
    // larger part; the video waits there whatever else is in it).
    std::int64_t pendingVideoBytes() const;
    // Sealed video not yet confirmed sent, and what the transport holds behind it that the peer
    // has not acknowledged.
    std::int64_t undeliveredVideoBytes() const;
    // Blocks until at most `window` bytes are pending, the channel has ended, or `limit` passed;
    // true when the pending bytes are within the window. For senders that keep a window of their
    // own in flight: they wake as the transport confirms a frame, with no polling.
    bool waitForSendRoom(std::int64_t window, std::chrono::nanoseconds limit) const;

    const std::shared_ptr<ChannelTransport>& transport() const { return transport_; }
    std::optional<std::string> remoteHost() const { return transport_->remoteHost(); }
    // The failure that ended the channel, once it has ended.
    std::optional<ChannelFailure> failure() const;

    // Set from the handshake before connect or accept hands the channel out; fixed afterwards.
    bool invitePairing() const { return invitePairing_; }
    bool healthProbe() const { return healthProbe_; }
    bool desktopSession() const { return desktopSession_; }
    const std::string& peerName() const { return peerName_; }
    const std::vector<std::uint8_t>& peerPublicKey() const { return peerPublicKey_; }
    const std::optional<pairing::PairingCode>& comparisonCode() const { return comparisonCode_; }
    std::string peerFingerprint() const { return DeviceIdentity::fingerprint(peerPublicKey_); }

private:
    friend struct OpenAttempt::State;
    using HandshakeWaiter = std::function<void(Expected<HandshakeMessage, ChannelFailure>)>;

    void start(std::function<void(std::optional<ChannelFailure>)> done);
    void nextHandshake(HandshakeWaiter waiter);
    void installSession(HandshakeResult result);
    void sendRecord(std::uint8_t kind, std::span<const std::uint8_t> body, bool video);
    void sendRecords(std::uint8_t kind, std::span<const std::span<const std::uint8_t>> bodies, bool video);
    void writeFrame(FrameType type, std::span<const std::uint8_t> payload, std::int64_t videoBytes);
    void queueFrame(std::vector<std::uint8_t> frame, std::int64_t videoBytes);
    void fail(ChannelFailure error);

    // On the queue.
    void issueReceive();
    void onReceive(std::optional<std::vector<std::uint8_t>> bytes, bool complete, std::optional<TransportError> error);
    void continueReading();
    void readFrames();
    void readFramesUntilStopped();
    void deliverArrived();
    bool handleFrame(std::uint8_t type, std::span<std::uint8_t> payload);
    void resumeAfterSession();
    void scheduleWaitingCheck(TransportError error);
    static void drainThenCancel(std::shared_ptr<SecureChannel> self, BootClock::time_point deadline);

    const std::shared_ptr<ChannelTransport> transport_;
    const std::shared_ptr<ChannelQueue> queue_;
    const Timing timing_;
    const std::shared_ptr<EventQueue> eventQueue_;

    bool invitePairing_ = false;
    bool healthProbe_ = false;
    bool desktopSession_ = false;
    std::string peerName_;
    std::vector<std::uint8_t> peerPublicKey_;
    std::optional<pairing::PairingCode> comparisonCode_;

    // Guards the members below it; never held while calling the transport or a waiter.
    mutable std::mutex lock_;
    std::optional<SecureSession> session_;
    bool awaitingRedemption_ = false;
    bool deliveredRedemption_ = false;
    std::optional<ChannelFailure> failure_;
    std::deque<HandshakeWaiter> pendingHandshake_;
    std::deque<HandshakeMessage> queuedHandshake_;
    std::int64_t pendingVideo_ = 0;
    std::int64_t pendingAll_ = 0;
    // Told when the channel fails, and when pendingAll_ falls to roomWanted_: the largest window
    // a parked waitForSendRoom waits for, or -1 once told until a waiter parks again. A transport
    // confirming frame after frame so wakes a parked sender once, not once per frame.
    mutable std::condition_variable sendRoom_;
    mutable std::int64_t roomWanted_ = -1;

    // Held from sealing a record until the transport took its frame; taken before lock_.
    std::mutex sendLock_;

    // Used on the queue only.
    FrameBuffer buffer_;
    // Events of the frames read so far from what the transport gave; delivered together.
    std::vector<ChannelEvent> arrived_;
    bool waitingForSession_ = false;
    bool pausedForConsumer_ = false;
    std::optional<ChannelFailure> deferredReadError_;
};

}  // namespace qm::channel
